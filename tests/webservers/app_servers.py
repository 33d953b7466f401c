"""The application server in its two forms, on a loopback port fixed for its whole life so
that it can be stopped and started again on the same port, the way a restart goes.

Both run on /usr/bin/python3, where Debian's gunicorn, Flask and Django live. Every process
is started here and stopped by its PID.
"""

import os
import resource
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from loopback import STATE_WAIT, children, tcp_listening, unix_listening, wait_for  # noqa: E402

SYSTEM_PYTHON = os.environ.get("VORLAN_SYSTEM_PYTHON", "/usr/bin/python3")


def package_dir():
    return os.path.dirname(os.path.abspath(os.environ["VORLAN_APPSERVER"]))


def listening(address):
    """Whether a socket listens on the loopback port, or on the Unix socket path."""
    return unix_listening(address) if isinstance(address, str) else tcp_listening(address)


def system_python_has(module):
    return subprocess.run([SYSTEM_PYTHON, "-c", f"import {module}"],
                          capture_output=True).returncode == 0


class AppServer:
    """Base: start() runs the server, stop() sends SIGTERM and waits for the exit."""

    def __init__(self, app, port, log_path, extra_env=None, options=(), descriptor_limit=None):
        """port: a TCP port on 127.0.0.1, or the path of a Unix-domain socket."""
        self.app, self.port, self.log_path = app, port, log_path
        self.descriptor_limit = descriptor_limit
        self.options = list(options)
        self.env = dict(os.environ, PYTHONPATH=package_dir() + os.pathsep + HERE,
                        PYTHONDONTWRITEBYTECODE="1", **(extra_env or {}))
        self.process = None
        self.retired = []  # processes told to stop that may still finish their requests

    def start(self):
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(self.command(), cwd=HERE, env=self.env,
                                            stdout=subprocess.DEVNULL, stderr=log,
                                            preexec_fn=self._limit_descriptors)
        # The port counts as this server's only because any server before it on the same port
        # has let go of it first (retire_and_wait).
        wait_for(lambda: self.process.poll() is not None or listening(self.port))
        if self.process.poll() is not None or not listening(self.port):
            raise RuntimeError(f"{self.command()} did not start:\n{self.log_text()}")

    def _limit_descriptors(self):
        if self.descriptor_limit:
            limit = (self.descriptor_limit, self.descriptor_limit)
            resource.setrlimit(resource.RLIMIT_NOFILE, limit)

    def serving_pids(self):
        return [self.process.pid]

    def signal(self, signum):
        os.kill(self.process.pid, signum)

    def retire(self):
        """SIGTERM: the process stops accepting and finishes in its own time."""
        self.signal(signal.SIGTERM)
        self.retired.append(self.process)

    def retire_and_wait(self):
        """SIGTERM, and once the process no longer listens, the port is free for the next one."""
        self.retire()
        if not wait_for(lambda: not listening(self.port)):
            raise RuntimeError(f"{self.command()} still listens after SIGTERM")

    def stop(self):
        if self.process is not None and self.process.poll() is None \
                and self.process not in self.retired:
            self.retire()
        self.process = None
        codes = []
        for process in self.retired:
            try:
                codes.append(process.wait(STATE_WAIT))
            except subprocess.TimeoutExpired:
                process.kill()
                codes.append(process.wait())
        self.retired = []
        return codes

    def log_text(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()


class Standalone(AppServer):
    kind = "standalone"

    def command(self):
        where = ["--unix", self.port] if isinstance(self.port, str) else ["--port", str(self.port)]
        return [SYSTEM_PYTHON, "-m", "vorlan_appserver", *where, "--app", self.app, *self.options]


class Gunicorn(AppServer):
    kind = "gunicorn"

    def command(self):
        return [SYSTEM_PYTHON, "-m", "gunicorn", "-k", "vorlan_appserver.worker.VorlanWorker",
                "-b", f"unix:{self.port}" if isinstance(self.port, str) else f"127.0.0.1:{self.port}",
                "--log-level", "warning",
                "--graceful-timeout", "30", *self.options, self.app]

    def start(self):
        super().start()
        # The master listens before its workers have loaded the application.
        wait_for(self.serving_pids)

    def serving_pids(self):
        return children(self.process.pid)


class Uvicorn(AppServer):
    """Debian's uvicorn serving the same application over HTTP, for comparison."""

    kind = "uvicorn"

    def command(self):
        return [SYSTEM_PYTHON, "-m", "uvicorn", "--host", "127.0.0.1", "--port", str(self.port),
                "--no-access-log", "--log-level", "warning", *self.options, self.app]
