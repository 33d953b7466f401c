"""The application server as it is deployed: on a Unix-domain socket, under systemd's socket
activation, and the systemd units shipped in appserver/systemd/."""

import grp
import hashlib
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

from test_appserver import (HAVE_GUNICORN, HERE, PACKAGE_DIR, RECORDING_APP, SERVER_SCRIPT,
                            SYSTEM_PYTHON, hand_encoded_request, parse_cgi_response, read_to_end,
                            request_items)
from loopback import (STATE_WAIT, listening_ports, tcp_listening, unix_listening,  # noqa: E402
                      unused_port, wait_for)

UNITS = os.path.join(PACKAGE_DIR, "systemd")


def unix_exchange(path, message, body=b""):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(10)
        sock.connect(path)
        sock.sendall(message + body)
        sock.shutdown(socket.SHUT_WR)
        return read_to_end(sock)


def body_request(body):
    return hand_encoded_request(request_items("/body", method="POST", body=body)), body


def assert_body_echoed(test, raw, body):
    status, _, report = parse_cgi_response(raw)
    test.assertEqual((status, report.decode()),
                     ("200 OK", f"{len(body)} {hashlib.sha256(body).hexdigest()}"))


def wait_until_listening_at(path, proc):
    wait_for(lambda: unix_listening(path) or proc.poll() is not None)
    return unix_listening(path)


def stop(proc):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(STATE_WAIT)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode


class UnixSocketTest(unittest.TestCase):
    """--unix PATH with --socket-mode and --socket-group."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="vorlan-unix-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.path = os.path.join(self.directory, "app.sock")

    def start(self, *options):
        proc = subprocess.Popen([sys.executable, SERVER_SCRIPT, "--unix", self.path,
                                 "--app", RECORDING_APP, *options], cwd=HERE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(stop, proc)
        return proc

    def started(self, *options):
        proc = self.start(*options)
        self.assertEqual(proc.stdout.readline().decode().strip(), f"listening on unix:{self.path}")
        return proc

    def test_serves_with_the_mode_and_group_given_and_removes_the_socket_on_exit(self):
        group = grp.getgrgid(os.getgid() if os.getgid() != 0 else 65534)
        for options, mode, gid in (((), 0o660, os.getgid()),
                                   (("--socket-mode", "0600", "--socket-group", group.gr_name),
                                    0o600, group.gr_gid)):
            with self.subTest(options=options):
                proc = self.started(*options)
                status = os.stat(self.path)
                self.assertTrue(stat.S_ISSOCK(status.st_mode))
                self.assertEqual((stat.S_IMODE(status.st_mode), status.st_gid), (mode, gid))
                assert_body_echoed(self, unix_exchange(self.path, *body_request(b"x" * 70000)),
                                   b"x" * 70000)
                self.assertEqual(stop(proc), 0)
                self.assertFalse(os.path.exists(self.path), "socket file left behind")

    def test_stale_socket_is_replaced_but_a_live_one_or_another_file_is_not(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.path)
        stale.close()  # the file stays, nothing listens on it
        live = self.started()
        assert_body_echoed(self, unix_exchange(self.path, *body_request(b"abc")), b"abc")

        second = self.start()
        self.assertEqual(second.wait(STATE_WAIT), 2)
        self.assertIn(b"another server is listening", second.stderr.read())
        stop(live)

        with open(self.path, "w") as regular:
            regular.write("not a socket")
        third = self.start()
        self.assertEqual(third.wait(STATE_WAIT), 2)
        self.assertIn(b"exists and is not a socket", third.stderr.read())
        with open(self.path) as regular:
            self.assertEqual(regular.read(), "not a socket")


class PackageTest(unittest.TestCase):
    def test_installs_into_a_venv_without_an_index_and_runs_as_a_command(self):
        # As docs/production.md says: Debian's Python refuses pip outside a venv (PEP 668), and
        # Debian's setuptools builds the package with no network.
        work = tempfile.mkdtemp(prefix="vorlan-pip-")
        self.addCleanup(shutil.rmtree, work, True)
        source = shutil.copytree(PACKAGE_DIR, os.path.join(work, "appserver"),
                                 ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
        venv = os.path.join(work, "venv")
        steps = ([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", venv],
                 [os.path.join(venv, "bin", "pip"), "install", "--no-index", "--no-build-isolation",
                  source])
        for step in steps:
            result = subprocess.run(step, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        run = subprocess.run([os.path.join(venv, "bin", "vorlan-appserver"), "--help"],
                             cwd=work, capture_output=True, text=True)
        self.assertIn("--unix PATH", run.stdout)


@unittest.skipUnless(HAVE_GUNICORN, "needs gunicorn on /usr/bin/python3")
class GunicornDeploymentTest(unittest.TestCase):
    """gunicorn with the worker class as the systemd units run it."""

    def gunicorn(self, *arguments, launcher=(), user=None):
        env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1")
        proc = subprocess.Popen([*launcher, SYSTEM_PYTHON, "-m", "gunicorn", "-k",
                                 "vorlan_appserver.worker.VorlanWorker", "--log-level", "warning",
                                 *arguments, RECORDING_APP], cwd=HERE, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                user=user, group=user and pwd.getpwnam(user).pw_gid,
                                extra_groups=user and [])
        self.addCleanup(proc.stderr.close)
        self.addCleanup(stop, proc)
        return proc

    @unittest.skipUnless(os.geteuid() == 0, "needs root to be another user")
    def test_unix_socket_with_gunicorns_own_umask_run_as_a_user(self):
        # As docs/production.md has it: a gunicorn that is not root, in a setgid directory of the
        # web server's group, gets a socket of that group with --umask alone (its --group would
        # switch the process's own group, which only root may).
        directory = tempfile.mkdtemp(prefix="vorlan-gunicorn-")
        self.addCleanup(shutil.rmtree, directory, True)
        web_group = grp.getgrnam("www-data").gr_gid
        os.chown(directory, pwd.getpwnam("nobody").pw_uid, web_group)
        os.chmod(directory, 0o2750)
        path = os.path.join(directory, "app.sock")
        proc = self.gunicorn("-b", f"unix:{path}", "--umask", "0o117", user="nobody")
        self.assertTrue(wait_until_listening_at(path, proc), proc.stderr.read1() if proc.poll() else "")
        status = os.stat(path)
        self.assertEqual((stat.S_IMODE(status.st_mode), status.st_gid), (0o660, web_group))
        assert_body_echoed(self, unix_exchange(path, *body_request(b"y" * 100000)), b"y" * 100000)
        self.assertEqual(stop(proc), 0)

    def test_worker_recycled_after_max_requests_and_alive_through_a_long_request(self):
        # Every third request ends the worker and gunicorn starts a new one: none of the
        # requests queued meanwhile may be lost. A request longer than gunicorn's --timeout
        # must not get the worker killed: it reports to the master while a thread works.
        proc = self.gunicorn("-b", "127.0.0.1:0", "--max-requests", "3", "--timeout", "2")
        port = wait_for(lambda: listening_ports(proc.pid))[0]
        for index in range(10):
            body = b"request %d" % index
            message = hand_encoded_request(request_items("/body", method="POST", body=body))
            with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
                sock.sendall(message + body)
                sock.shutdown(socket.SHUT_WR)
                assert_body_echoed(self, read_to_end(sock), body)
        message = hand_encoded_request(request_items("/sleep", "seconds=3.5"))
        with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
            sock.sendall(message)
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(parse_cgi_response(read_to_end(sock))[2], b"slept\n")

    @unittest.skipUnless(shutil.which("systemd-socket-activate"), "needs systemd-socket-activate")
    def test_socket_activation_serves_on_the_socket_passed_in(self):
        for _ in range(3):  # the launcher takes no port 0: another process may hold the one chosen
            port = unused_port()
            # The launcher passes on only the variables named with -E.
            proc = self.gunicorn(launcher=("systemd-socket-activate", "-l", f"127.0.0.1:{port}",
                                           "-E", "PYTHONPATH", "-E", "PYTHONDONTWRITEBYTECODE"))
            if wait_for(lambda: tcp_listening(port) or proc.poll() is not None) and proc.poll() is None:
                break
        # The first connection starts gunicorn, which takes over the listening socket.
        with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
            message, body = body_request(b"activated")
            sock.sendall(message + body)
            sock.shutdown(socket.SHUT_WR)
            assert_body_echoed(self, read_to_end(sock), body)
        self.assertIsNone(proc.poll())

    @unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze")
    def test_systemd_units_verify(self):
        # An instance of each template, as systemctl would load it.
        units = [os.path.join(UNITS, name)
                 for name in ("vorlan-appserver@check.socket", "vorlan-appserver@check.service")]
        # Their man page comes with the package, not with the source tree.
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", *units],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
