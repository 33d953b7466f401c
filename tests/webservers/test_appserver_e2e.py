"""The application server behind lighttpd and the adapter, in both its forms (standalone and
gunicorn with the worker class): real frameworks checked by PEP 3333's validator, a large
answer to a client that sends its whole body first, and restarts under steady load.

Environment: VORLAN_ADAPTER (the adapter), VORLAN_APPSERVER (appserver/serve.py, whose
directory holds the package). Skipped where lighttpd, gunicorn, Flask or Django is missing.
"""

import http.client
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from answer_apps import PARTS
from app_servers import Gunicorn, Standalone, system_python_has
from framework_apps import CHUNK
from load import run_load
from probe_app import MIB, binary_blob
from web_servers import Lighttpd, install_adapter, unused_port, world_readable_temp_dir
from loopback import STATE_WAIT, wait_for  # noqa: E402 (its path comes with web_servers)

ADAPTER = os.environ["VORLAN_ADAPTER"]
SERVER_KINDS = {"standalone": Standalone, "gunicorn": Gunicorn}
LOG_COMPLAINTS = ("Traceback", "Error", "Warning", "rejected", "failed")


def request(port, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def requirements_missing(*modules):
    if Lighttpd.program is None:
        return "lighttpd is not installed"
    missing = [module for module in modules if not system_python_has(module)]
    return f"/usr/bin/python3 lacks {', '.join(missing)}" if missing else None


class LighttpdCase(unittest.TestCase):
    """Base: app servers, each behind its own cgi-bin directory of one lighttpd."""

    @classmethod
    def start_everything(cls, servers, report_exit=False):
        """servers: URL prefix -> AppServer (not yet started). report_exit: the adapter's exit
        status goes to the web server's CGI log (see install_adapter)."""
        cls.root = world_readable_temp_dir("vorlan-appserver-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.servers = servers
        directories = {}
        for prefix, server in servers.items():
            server.start()
            cls.addClassCleanup(server.stop)
            directory = os.path.join(cls.root, prefix.strip("/"))
            host = server.port if isinstance(server.port, str) else f"127.0.0.1\nPort = {server.port}"
            install_adapter(directory, ADAPTER, f"Host = {host}\n", report_exit)
            directories[prefix] = directory
        cls.web = Lighttpd(cls.root, directories)
        cls.web.start()
        cls.addClassCleanup(cls.web.stop)

    @classmethod
    def new_server(cls, kind, app, name, unix=False, **settings):
        where = os.path.join(cls.root_for_logs, f"{name}.sock") if unix else unused_port()
        return SERVER_KINDS[kind](app, where, os.path.join(cls.root_for_logs, f"{name}.log"),
                                  **settings)


class FrameworksBehindLighttpd(LighttpdCase):
    FRAMEWORKS = ("flask", "django")

    @classmethod
    def setUpClass(cls):
        reason = requirements_missing("gunicorn", "flask", "django")
        if reason:
            raise unittest.SkipTest(reason)
        cls.root_for_logs = world_readable_temp_dir("vorlan-appserver-logs-")
        cls.addClassCleanup(shutil.rmtree, cls.root_for_logs, True)
        cls.start_everything({
            f"/{framework}-{kind}/": cls.new_server(kind, f"framework_apps:{framework}_site",
                                                    f"{framework}-{kind}")
            for framework in cls.FRAMEWORKS for kind in SERVER_KINDS})

    def each_site(self):
        for prefix, server in self.servers.items():
            with self.subTest(prefix):
                yield prefix.strip("/").split("-")[0], f"{prefix}vorlan", server

    def assert_quiet_log(self, server):
        text = server.log_text()
        for word in LOG_COMPLAINTS:
            self.assertNotIn(word, text)

    def test_mount_point_without_trailing_slash_is_the_index(self):
        # The web server leaves PATH_INFO unset here; an empty one makes Flask redirect.
        for framework, url, server in self.each_site():
            status, body = request(self.web.port, "GET", url)
            self.assertEqual((status, body), (200, f"index of {framework}\n".encode()))
            self.assert_quiet_log(server)

    def test_form_post_passes_the_validator(self):
        form = b"name=J%C3%BCrgen&x=1+2&empty="
        for framework, url, server in self.each_site():
            status, body = request(self.web.port, "POST", f"{url}/form", form,
                                   {"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body), {"name": "J\u00fcrgen", "x": "1 2", "empty": ""})
            self.assert_quiet_log(server)

    def test_unread_16_mib_body_and_a_16_mib_answer(self):
        body = os.urandom(16 * MIB)
        expected = binary_blob(16 * MIB)
        for framework, url, server in self.each_site():
            status, answer = request(self.web.port, "POST", f"{url}/flood?mib=16", body,
                                     {"Content-Type": "application/octet-stream"})
            self.assertEqual(status, 200)
            self.assertTrue(answer == expected, f"{len(answer)} bytes, not the 16 MiB sent")
            self.assert_quiet_log(server)


class AnswersBehindLighttpd(LighttpdCase):
    """How what an application writes reaches the visitor through lighttpd and curl: framed by
    the web server, whatever framing headers the application set; and, when the application
    breaks off, as far as it had written, with the adapter's exit status 1 and one line in
    lighttpd's log. The WSGI server runs under python3 -O, where no assert of wsgiref's holds."""

    @classmethod
    def setUpClass(cls):
        reason = requirements_missing("django") or (shutil.which("curl") is None and "no curl")
        if reason:
            raise unittest.SkipTest(reason)
        cls.root_for_logs = world_readable_temp_dir("vorlan-appserver-logs-")
        cls.addClassCleanup(shutil.rmtree, cls.root_for_logs, True)
        cls.start_everything({
            "/wsgi/": cls.new_server("standalone", "answer_apps:wsgi", "wsgi",
                                     extra_env={"PYTHONOPTIMIZE": "1"}),
            "/asgi/": cls.new_server("standalone", "answer_apps:asgi", "asgi")}, report_exit=True)

    def curl(self, url):
        """(curl's exit status, the HTTP status, the body); 18 is curl's short read. Without
        keep-alive: on a kept-alive connection lighttpd ends an answer short of its
        Content-Length only after its keep-alive idle time (5 s)."""
        done = subprocess.run(["curl", "-s", "-H", "Connection: close", "-w", "\n%{http_code}",
                               f"http://127.0.0.1:{self.web.port}{url}"],
                              capture_output=True, timeout=STATE_WAIT)
        body, _, status = done.stdout.rpartition(b"\n")
        return done.returncode, int(status), body

    def test_framing_headers_of_the_application(self):
        cases = {"/transfer-encoding": (0, 200, b"framed by the web server\n"),
                 "/two-lengths": (0, 500, b"A server error occurred.  Please contact the"
                                          b" administrator."),
                 "/same-length-twice": (0, 200, b"hello")}
        for prefix, server in self.servers.items():
            logged = len(server.log_text())
            for path, expected in cases.items():
                with self.subTest(prefix + path):
                    self.assertEqual(self.curl(f"{prefix}vorlan{path}"), expected)
            with self.subTest(prefix + " log"):  # the 500's one line, with its reason
                lines = wait_for(lambda: server.log_text()[logged:].splitlines())
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("Content-Length 5 and 6: two lengths for one answer", lines[0])

    def test_a_cut_answer_reaches_the_visitor_as_far_as_it_was_written(self):
        parts = b"".join(PARTS)
        cases = [  # prefix, path, curl's exit status, body, whether the answer was cut
            ("/wsgi/", "/cut", 0, parts, True),  # Django's view; lighttpd ends its chunks
            ("/asgi/", "/cut", 0, parts, True),
            ("/wsgi/", "/bad-write", 0, parts[:2 * CHUNK], True),
            ("/wsgi/", "/short", 18, parts, True),  # its Content-Length: a short read
            ("/asgi/", "/short", 18, parts, True),
            ("/wsgi/", "/whole", 0, parts, False)]
        cut = (r"vorlan: the application server cut its answer short after (\d+) bytes"
               r" \(Connection reset by peer\); its log says why\nadapter exit status 1,"
               r" stdout bytes \1")
        for prefix, path, curl_status, body, was_cut in cases:
            with self.subTest(prefix + path):
                logged = len(self.web.cgi_log_text())
                status, http_status, got = self.curl(f"{prefix}vorlan{path}")
                self.assertEqual((status, http_status, len(got)), (curl_status, 200, len(body)))
                self.assertTrue(got == body)
                lines = wait_for(lambda: "adapter exit" in self.web.cgi_log_text()[logged:]
                                 and self.web.cgi_log_text()[logged:].strip())
                self.assertRegex(lines, f"^{cut}$" if was_cut
                                 else r"^adapter exit status 0, stdout bytes \d+$")


class RestartsUnderLoad(LighttpdCase):
    """Concurrency 8 through lighttpd while the application server restarts: every request
    is answered, by the old process (in flight) or by the new one (the adapter retries its
    connect meanwhile). The full-size run is tests/webservers/measure_appserver.py."""

    SECONDS = 4
    RESTARTS_AT = (1.0, 2.5)

    UNIX = False

    @classmethod
    def setUpClass(cls):
        reason = requirements_missing("gunicorn")
        if reason:
            raise unittest.SkipTest(reason)
        cls.root_for_logs = world_readable_temp_dir("vorlan-appserver-logs-")
        cls.addClassCleanup(shutil.rmtree, cls.root_for_logs, True)
        gunicorn = ("--workers", "2", "--threads", "4")
        cls.start_everything({
            "/standalone/": cls.new_server("standalone", "framework_apps:slow_echo", "standalone",
                                           unix=cls.UNIX),
            "/gunicorn-term/": cls.new_server("gunicorn", "framework_apps:slow_echo",
                                              "gunicorn-term", unix=cls.UNIX, options=gunicorn),
            "/gunicorn-hup/": cls.new_server("gunicorn", "framework_apps:slow_echo",
                                             "gunicorn-hup", unix=cls.UNIX, options=gunicorn)})

    def assert_no_request_lost(self, prefix, restart):
        result = run_load(self.web.port, f"{prefix}vorlan/echo", self.SECONDS,
                          events=[(at, restart) for at in self.RESTARTS_AT])
        self.assertEqual(result.failures, [])
        # The load went on through every restart: each client was answered after the last one.
        self.assertGreaterEqual(result.answered_after_events, 8)
        print(f"\n{prefix} ({'Unix socket' if self.UNIX else 'TCP'}): {result.answered} requests answered in {result.seconds:.1f} s with"
              f" {len(self.RESTARTS_AT)} restarts, {len(result.failures)} failed", end=" ")

    def replace(self, server):
        def restart():
            server.retire_and_wait()
            time.sleep(0.45)  # a moment without any server: the adapter's attempts bridge it
            server.start()
        return restart

    def test_sigterm_and_a_new_standalone_server(self):
        self.assert_no_request_lost("/standalone/", self.replace(self.servers["/standalone/"]))
        self.assertEqual(self.servers["/standalone/"].stop(), [0] * (len(self.RESTARTS_AT) + 1))

    def test_sigterm_and_a_new_gunicorn_master(self):
        self.assert_no_request_lost("/gunicorn-term/", self.replace(self.servers["/gunicorn-term/"]))

    def test_gunicorn_reload_with_hup(self):
        server = self.servers["/gunicorn-hup/"]
        self.assert_no_request_lost("/gunicorn-hup/", lambda: server.signal(signal.SIGHUP))


class RestartsUnderLoadOnUnixSockets(RestartsUnderLoad):
    """The same over Unix-domain sockets (the adapter's Host is the socket's path): the
    stopping server removes its socket file, the new one creates it again."""

    UNIX = True


if __name__ == "__main__":
    unittest.main()
