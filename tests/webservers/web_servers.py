"""Real web servers on loopback with the adapter installed as a CGI program behind them.

Everything a server needs (configuration, document root, cgi-bin directories, logs, pid
file) lives in one temporary directory; the server runs in the foreground as a child of the
test and is stopped by its PID.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from loopback import STATE_WAIT, tcp_listening, unused_port, wait_for  # noqa: E402

SYSTEM_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])

# Runs the adapter and tells the server's CGI log how it ended: the web server cannot
# report the exit status or whether the adapter wrote anything. The adapter's output
# still reaches the server byte for byte.
EXIT_REPORTING_WRAPPER = """#!/bin/sh
captured=$(mktemp) || exit 2
"$(dirname "$0")/vorlan-adapter" >"$captured"
status=$?
echo "adapter exit status $status, stdout bytes $(wc -c <"$captured")" >&2
cat "$captured"
rm -f "$captured"
exit $status
"""


def find_program(name):
    return shutil.which(name, path=SYSTEM_PATH)


def world_readable_temp_dir(prefix):
    """A temporary directory that a server worker running as nobody can read and enter."""
    base = tempfile.gettempdir()
    if not all(os.stat(directory).st_mode & stat.S_IXOTH for directory in ancestors(base)):
        base = "/tmp"
    directory = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(directory, 0o755)
    return directory


def ancestors(path):
    path = os.path.abspath(path)
    while True:
        yield path
        parent = os.path.dirname(path)
        if parent == path:
            return
        path = parent


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            return log.read()
    except FileNotFoundError:
        return ""


def stop_process(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(STATE_WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STATE_WAIT)


class ApplicationServer:
    """The reference application server running the probe application on a free port, or on
    a Unix-domain socket at `unix_path` whose group is `socket_group`."""

    def __init__(self, appserver_script, log_path, unix_path=None, socket_group=None):
        self.log_path = log_path
        where = ["--host", "127.0.0.1", "--port", "0"]
        if unix_path:
            where = ["--unix", unix_path] + (["--socket-group", socket_group] if socket_group else [])
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(
                [sys.executable, appserver_script, *where, "--app", "probe_app:application"],
                cwd=HERE, stdout=subprocess.PIPE, stderr=log,
                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = self.process.stdout.readline().decode()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"the application server did not start: {line!r}\n"
                               + read_text(log_path))
        self.port = None if unix_path else int(line.rsplit(":", 1)[1])

    def body_report(self, tag):
        """What the probe application logged about the body of the request with ?tag=TAG."""
        def report():
            for line in read_text(self.log_path).splitlines():
                if line.startswith("body report "):
                    found = json.loads(line[len("body report "):])
                    if found["tag"] == tag:
                        return found
            return None
        return wait_for(report, interval=0.05)

    def stop(self):
        stop_process(self.process)
        self.process.stdout.close()


def install_adapter(directory, adapter, config_text, report_exit=False):
    """Copies the adapter into a cgi-bin directory of its own beside its vorlan.cfg."""
    os.makedirs(directory)
    os.chmod(directory, 0o755)
    if report_exit:
        shutil.copy2(adapter, os.path.join(directory, "vorlan-adapter"))
        with open(os.path.join(directory, "vorlan"), "w") as wrapper:
            wrapper.write(EXIT_REPORTING_WRAPPER)
        os.chmod(os.path.join(directory, "vorlan"), 0o755)
    else:
        shutil.copy2(adapter, os.path.join(directory, "vorlan"))
    with open(os.path.join(directory, "vorlan.cfg"), "w") as config:
        config.write(config_text)
    os.chmod(os.path.join(directory, "vorlan.cfg"), 0o644)


class WebServer:
    """Base: writes a configuration, starts the server in the foreground, waits for its port."""

    name = ""

    def __init__(self, root, script_directories):
        """script_directories: URL prefix (such as /cgi-bin/) -> directory holding the adapter."""
        self.root = root
        self.script_directories = script_directories
        self.error_log = os.path.join(root, f"{self.name}-error.log")
        self.cgi_log = self.error_log
        self.pid_file = os.path.join(root, f"{self.name}.pid")
        self.document_root = os.path.join(root, "htdocs")
        os.makedirs(self.document_root, exist_ok=True)
        self.process = None
        self.port = None

    def start(self):
        for _ in range(3):  # another process may take the free port before the server binds it
            self.port = unused_port()
            config = os.path.join(self.root, f"{self.name}.conf")
            with open(config, "w") as out:
                out.write(self.config_text())
            with open(os.path.join(self.root, f"{self.name}.out"), "w") as output:
                self.process = subprocess.Popen(self.command(config), stdout=output,
                                                stderr=subprocess.STDOUT)
            if self.wait_until_listening():
                return
            stop_process(self.process)
        raise RuntimeError(f"{self.name} did not start:\n" + read_text(self.error_log)
                           + read_text(os.path.join(self.root, f"{self.name}.out")))

    def wait_until_listening(self):
        """Whether the server came to listen on its port (False when it ended first, as it
        does when it cannot bind the port)."""
        wait_for(lambda: self.process.poll() is not None or tcp_listening(self.port))
        return self.process.poll() is None and tcp_listening(self.port)

    def stop(self):
        if self.process is not None:
            stop_process(self.process)

    def cgi_log_text(self):
        return read_text(self.cgi_log)


class Lighttpd(WebServer):
    name = "lighttpd"
    program = find_program("lighttpd")
    cgi_group = "root"  # started by root without server.username, it runs CGI programs as root
    # What it passes on a GET, as observed; the tests pin it down.
    content_length_on_get = "0"

    def __init__(self, root, script_directories):
        super().__init__(root, script_directories)
        self.cgi_log = os.path.join(root, "lighttpd-cgi-stderr.log")

    def command(self, config):
        return [self.program, "-D", "-f", config]

    def config_text(self):
        aliases = ", ".join(f'"{prefix}" => "{directory}/"'
                            for prefix, directory in self.script_directories.items())
        prefixes = "|".join(prefix.strip("/") for prefix in self.script_directories)
        return f"""
server.modules = ("mod_alias", "mod_cgi")
server.bind = "127.0.0.1"
server.port = {self.port}
server.document-root = "{self.document_root}"
server.pid-file = "{self.pid_file}"
server.errorlog = "{self.error_log}"
# CGI standard error is dropped unless it has a log of its own.
server.breakagelog = "{self.cgi_log}"
alias.url = ({aliases})
$HTTP["url"] =~ "^/({prefixes})/" {{
    cgi.assign = ("/vorlan" => "")
    # Without limits a CGI program that never answers holds its connection for ever.
    cgi.limits = ("read-timeout" => 60, "write-timeout" => 60, "tcp-fin-propagate" => "SIGTERM")
}}
"""


class Apache(WebServer):
    name = "apache"
    program = find_program("apache2")
    cgi_group = "nogroup"  # the Group below: its CGI programs run as nobody
    content_length_on_get = None  # unset, as observed
    MODULES = ("mpm_event", "cgid", "alias", "authz_core")

    def command(self, config):
        return [self.program, "-d", self.root, "-f", config, "-DFOREGROUND"]

    def config_text(self):
        modules = "\n".join(f"LoadModule {module}_module /usr/lib/apache2/modules/mod_{module}.so"
                            for module in self.MODULES)
        aliases = "\n".join(f"ScriptAlias {prefix} {directory}/\n"
                            f"<Directory {directory}>\n"
                            f"    Require all granted\n"
                            # Without it Authorization is withheld from CGI programs.
                            f"    CGIPassAuth On\n"
                            f"</Directory>"
                            for prefix, directory in self.script_directories.items())
        return f"""
{modules}
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
# Apache refuses to run its workers as root.
User nobody
Group nogroup
PidFile {self.pid_file}
ErrorLog {self.error_log}
LogLevel warn
DefaultRuntimeDir {self.root}
ScriptSock {self.root}/cgid.sock
DocumentRoot {self.document_root}
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
MinSpareThreads 8
MaxSpareThreads 32
{aliases}
"""
