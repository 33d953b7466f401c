"""The application server started on demand behind real web servers, the way a host that runs
only CGI programs has it: the CGI programs run as the account's user (here www-data: Apache's
User, lighttpd's server.username), the adapter's StartProgram is a start script that execs the
standalone server on a Unix-domain socket in a directory of that user's own (mode 0700).

Environment: VORLAN_ADAPTER (the adapter), VORLAN_APPSERVER (appserver/serve.py, whose directory
holds the package). Skipped where a web server, Flask or Django is missing.
"""

import concurrent.futures
import itertools
import os
import pwd
import shutil
import signal
import socket
import time
import unittest

from app_servers import SYSTEM_PYTHON, system_python_has
from web_servers import HERE, Apache, Lighttpd, Nginx, install_adapter, read_text
# After web_servers, which puts tests/support on the path.
from loopback import (STATE_WAIT, listed_pids, running, stop_listed,  # noqa: E402
                      unix_listening, wait_for)
from trusted_dir import trusted_temp_dir  # noqa: E402

ADAPTER = os.environ["VORLAN_ADAPTER"]
PACKAGE_DIR = os.path.dirname(os.path.abspath(os.environ["VORLAN_APPSERVER"]))
CGI_USER = "www-data"
VISITOR = {"Cookie": "session=visitor-secret", "Authorization": "Basic dmlzaXRvcjpwYXNz"}
BURST = 20
# docs/cgi-only-hosts.md's: every URL of the site goes to the adapter, but the adapter's own
# (which the same file would otherwise rewrite again and again, the cgi-bin being inside the site).
HTACCESS = ("RewriteEngine On\n"
            "RewriteCond %{REQUEST_URI} !^/cgi-bin/\n"
            "RewriteRule ^(.*)$ /cgi-bin/vorlan/$1 [L]\n")


class LighttpdAsUser(Lighttpd):
    rewrite = ""  # url.rewrite-once rules, if any

    def start(self):
        user = pwd.getpwnam(CGI_USER)
        for log in (self.error_log, self.cgi_log):  # opened once it runs as the user
            open(log, "a").close()
            os.chown(log, user.pw_uid, user.pw_gid)
        super().start()

    def config_text(self):
        text = super().config_text() + (f'server.username = "{CGI_USER}"\n'
                                        f'server.groupname = "{CGI_USER}"\n')
        if self.rewrite:
            text += f'server.modules += ("mod_rewrite")\nurl.rewrite-once = ({self.rewrite})\n'
        return text


class LighttpdRewritingRoot(LighttpdAsUser):
    rewrite = '"^/cgi-bin/" => "$0", "^/(.*)$" => "/cgi-bin/vorlan/$1"'  # docs/cgi-only-hosts.md's


class ApacheAsUser(Apache):
    """Apache running its CGI programs as www-data, with .htaccess files that may rewrite."""

    MODULES = Apache.MODULES + ("rewrite",)

    def config_text(self):
        text = super().config_text().replace("User nobody\nGroup nogroup",
                                             f"User {CGI_USER}\nGroup {CGI_USER}")
        return text + (f"<Directory {self.document_root}>\n"
                       "    AllowOverride FileInfo\n"
                       "    Require all granted\n"
                       "</Directory>\n")


def fetch(port, path, headers=None):
    """One HTTP/1.0 request, read until the web server closes: (status, headers, body). The
    close comes only once the adapter's output has ended, so a started server that kept the
    adapter's standard output would hold the request open."""
    lines = [f"GET {path} HTTP/1.0", "Host: 127.0.0.1"]
    lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
    with socket.create_connection(("127.0.0.1", port), timeout=STATE_WAIT) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    fields = dict(line.split(": ", 1) for line in header_lines)
    return int(status_line.split()[1]), fields, body


class Site:
    """A web server with the adapter in /cgi-bin/vorlan, its vorlan.cfg naming a start script
    of www-data's; nothing runs behind it until the first request."""

    def __init__(self, test, web_class, app="probe_app:application", options=(), config="",
                 start_program=True):
        """config: more lines for vorlan.cfg, where {root} stands for the site's directory."""
        helpers = getattr(web_class, "helpers_installed", lambda: True)
        if web_class.program is None or not helpers():
            raise unittest.SkipTest(f"{web_class.name} is not installed")
        if os.geteuid() != 0:
            raise unittest.SkipTest(f"only root can run a web server whose CGI user is {CGI_USER}")
        # Where only root and www-data may write each directory on the way to the start script,
        # its log, the socket and the page, as the adapter demands.
        self.root = trusted_temp_dir("vorlan-on-demand-", 0o755)
        test.addCleanup(shutil.rmtree, self.root, True)
        user = pwd.getpwnam(CGI_USER)
        self.app_dir = os.path.join(self.root, "app")  # the account's own files
        run_dir = os.path.join(self.root, "run")
        os.mkdir(self.app_dir, 0o755)
        os.mkdir(run_dir, 0o700)
        self.socket = os.path.join(run_dir, "app.sock")
        self.script = os.path.join(self.app_dir, "start-appserver")
        with open(self.script, "w") as script:
            script.write("#!/bin/sh\n"
                         "echo $$ >> starts\n"
                         f"PYTHONPATH={PACKAGE_DIR}:{HERE} PYTHONDONTWRITEBYTECODE=1 \\\n"
                         f"    exec {SYSTEM_PYTHON} -m vorlan_appserver --unix {self.socket}"
                         f" --app {app} {' '.join(options)}\n")
        os.chmod(self.script, 0o700)
        for path in (self.app_dir, run_dir, self.script):
            os.chown(path, user.pw_uid, user.pw_gid)
        self.log = os.path.join(self.app_dir, "appserver.log")
        # Many attempts: on a busy machine the first start may take a while.
        start = f"StartProgram = {self.script}\nStartProgramLog = {self.log}\n"
        # The cgi-bin inside the document root, as shared hosts have it.
        self.cgi_dir = os.path.join(self.root, "htdocs", "cgi-bin")
        install_adapter(self.cgi_dir, ADAPTER,
                        f"Host = {self.socket}\n{start if start_program else ''}"
                        f"MaxConnectAttempts = 60\n" + config.replace("{root}", self.root))
        test.addCleanup(self.stop_started_servers)
        self.web = web_class(self.root, {"/cgi-bin/": self.cgi_dir})
        self.web.start()
        test.addCleanup(self.web.stop)

    def starts(self):
        return listed_pids(os.path.join(self.app_dir, "starts"))

    def stop_started_servers(self):
        stop_listed(self.starts())

    def burst(self, path, count=BURST, headers=None):
        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            return list(pool.map(lambda _: fetch(self.web.port, path, headers), range(count)))

    def diagnostics(self):
        logs = {self.log, self.web.error_log, self.web.cgi_log}
        return "".join(read_text(log) for log in sorted(logs))


class OnDemand:
    """The cases every web server must pass; a subclass names the server and is the TestCase."""

    web_class = None

    def test_twenty_first_requests_at_once_start_one_server_that_keeps_nothing_of_theirs(self):
        site = Site(self, self.web_class)
        answers = site.burst("/cgi-bin/vorlan/pid", headers=VISITOR)
        self.assertEqual([status for status, _, _ in answers], [200] * BURST, site.diagnostics())
        self.assertEqual(len(site.starts()), 1, "one server for all twenty")
        pid = site.starts()[0]
        self.assertEqual({int(body) for _, _, body in answers}, {pid})
        # Every request has ended (the web server closed each connection) while the server
        # runs on: it holds none of the adapter's standard streams.
        self.assertTrue(running(pid))
        self.assertEqual([os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)],
                         ["/dev/null", "/dev/null", site.log])
        with open(f"/proc/{pid}/environ", "rb") as environ:
            raw = environ.read()
        names = {entry.split(b"=", 1)[0].decode() for entry in raw.split(b"\0") if entry}
        # The adapter gives PATH, HOME and LANG; the start script adds its own.
        self.assertEqual(names - {"PWD", "PYTHONPATH", "PYTHONDONTWRITEBYTECODE"},
                         {"HOME", "LANG", "PATH"})
        self.assertNotIn(b"visitor-secret", raw)
        self.assertEqual(os.stat(f"/proc/{pid}").st_uid, pwd.getpwnam(CGI_USER).pw_uid)

    def test_spent_attempts_answer_503_with_the_page(self):
        # Without StartProgram and with nothing listening; the adapter exits with status 1.
        page = b"<!DOCTYPE html>\n<p>Back in a moment.</p>\n"
        site = Site(self, self.web_class, start_program=False,
                    config="MaxConnectAttempts = 0\nConnectRetryDelay = 0\n"
                           "UnavailablePage = {root}/busy.html\n")
        with open(os.path.join(site.root, "busy.html"), "wb") as out:
            out.write(page)
        status, headers, body = fetch(site.web.port, "/cgi-bin/vorlan/pid")
        self.assertEqual((status, headers.get("Retry-After"), body), (503, "10", page),
                         site.diagnostics())
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertTrue(wait_for(lambda: "no application server at" in site.diagnostics()))


class LighttpdOnDemand(OnDemand, unittest.TestCase):
    web_class = LighttpdAsUser


class ApacheOnDemand(OnDemand, unittest.TestCase):
    web_class = ApacheAsUser


class NginxUnavailable(unittest.TestCase):
    """fcgiwrap runs the adapter as root here, so only the 503 case: it must pass on the answer
    of a CGI program that exits with status 1."""

    web_class = Nginx
    test_spent_attempts_answer_503_with_the_page = (
        OnDemand.test_spent_attempts_answer_503_with_the_page)


class IdleExitUnderBursts(unittest.TestCase):
    CYCLES = 5
    GAP = 3.0  # seconds between bursts, longer than the server's --idle-exit 2

    def test_each_burst_after_a_gap_is_served_by_a_new_server(self):
        site = Site(self, LighttpdAsUser, options=["--idle-exit", "2"])
        servers = []
        for cycle in range(self.CYCLES):
            answers = site.burst("/cgi-bin/vorlan/pid")
            self.assertEqual([status for status, _, _ in answers], [200] * BURST,
                             f"cycle {cycle}: {site.diagnostics()}")
            servers.append({int(body) for _, _, body in answers})
            ended = time.monotonic()
            # The gap of the scenario; then the server of this burst has left (a state: on a
            # busy machine it may take longer).
            time.sleep(max(0.0, ended + self.GAP - time.monotonic()))
            self.assertTrue(wait_for(lambda: not running(site.starts()[-1])))
            self.assertFalse(os.path.exists(site.socket))
        self.assertEqual(servers, [{pid} for pid in site.starts()])
        self.assertEqual(len(set(site.starts())), self.CYCLES)
        self.assertEqual(read_text(site.log).count("no connection for 2 s: stopping"), self.CYCLES)


class KilledServer(unittest.TestCase):
    def test_the_next_request_replaces_a_server_that_the_host_killed(self):
        # Some hosts kill what a CGI request leaves running: its socket file stays behind.
        site = Site(self, LighttpdAsUser)
        status, _, first = fetch(site.web.port, "/cgi-bin/vorlan/pid")
        self.assertEqual(status, 200, site.diagnostics())
        os.kill(int(first), signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not running(int(first))))
        self.assertFalse(unix_listening(site.socket))
        self.assertTrue(os.path.exists(site.socket))
        status, _, second = fetch(site.web.port, "/cgi-bin/vorlan/pid")
        self.assertEqual(status, 200, site.diagnostics())
        self.assertEqual([int(first), int(second)], site.starts())


class FrameworksBehindRewrite(unittest.TestCase):
    """The site's root rewritten to the adapter (Apache: in .htaccess; lighttpd: url.rewrite-once);
    the application is told that it is mounted at the root, and its links leave the adapter's
    path out."""

    def test_pages_and_links_without_the_adapters_path(self):
        for web_class, framework in itertools.product((ApacheAsUser, LighttpdRewritingRoot),
                                                      ("flask", "django")):
            with self.subTest(web_class.name, framework=framework):
                if not system_python_has(framework):
                    self.skipTest(f"{SYSTEM_PYTHON} lacks {framework}")
                site = Site(self, web_class, app=f"framework_apps:{framework}_site",
                            options=["--script-name", "''"])
                with open(os.path.join(site.web.document_root, ".htaccess"), "w") as rules:
                    rules.write(HTACCESS)
                self.assertEqual(fetch(site.web.port, "/")[::2], (200, f"index of {framework}\n".encode()),
                                 site.diagnostics())
                self.assertEqual(fetch(site.web.port, "/link")[::2], (200, b"/form"))


if __name__ == "__main__":
    unittest.main()
