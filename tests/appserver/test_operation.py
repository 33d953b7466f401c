"""gunicorn with the worker class operated as with its own threaded worker: the access log over
every atom and the statsd metrics of requests through lighttpd and the adapter, compared with
gthread over HTTP; the server hooks, --max-requests, --reload, and the settings that have no
effect named at the start.

Environment: VORLAN_ADAPTER (the adapter), VORLAN_APPSERVER (appserver/serve.py, whose
directory holds the package). Skipped where lighttpd or gunicorn is missing.
"""

import base64
import http.client
import os
import re
import shutil
import signal
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "webservers"))
from app_servers import Gunicorn, system_python_has  # noqa: E402
from web_servers import (Lighttpd, install_adapter, read_text, unused_port,  # noqa: E402
                         world_readable_temp_dir)
from loopback import STATE_WAIT, wait_for  # noqa: E402
from test_appserver import exchange, hand_encoded_request, request_items  # noqa: E402

ATOMS = ("h l u t r m U q H s B b f a T M D L p {x-probe}i {x-answer}o {vorlan.answer}e"
         .split())
LOG_FORMAT = "|".join(f"%({atom})s" for atom in ATOMS)
# Fields that differ by nature between the worker through the adapter and gthread over HTTP:
# the time of the request and how long it took, the process, and the worker's own variable.
BY_NATURE = ("t", "T", "M", "D", "L", "p", "{vorlan.answer}e")
HEADERS = {"Host": "site.example", "User-Agent": "probe-agent/1.0",
           "Referer": "http://site.example/from", "X-Probe": "probe-7",
           "Authorization": "Basic " + base64.b64encode(b"alice:secret").decode()}
TAGS = ["#site:test"]
HOOKS = """
import os
def _note(*words):
    with open(os.environ["HOOK_RECORD"], "a") as record:
        record.write(" ".join(str(word) for word in words) + "\\n")
def post_worker_init(worker): _note("post_worker_init", os.getpid())
def pre_request(worker, req): req.noted = os.getpid(); _note("pre_request", req.method, req.path)
def post_request(worker, req, environ, resp):
    _note("post_request", req.noted, environ["PATH_INFO"], resp.status, resp.sent)
def worker_int(worker): _note("worker_int", os.getpid())
def worker_abort(worker): _note("worker_abort", os.getpid())
def worker_exit(server, worker): _note("worker_exit", worker.pid)
keepalive = 5
limit_request_line = 100
"""


class Gthread(Gunicorn):
    """gunicorn's own threaded worker over HTTP, for comparison."""

    def command(self):
        return [*super().command()[:3], "-k", "gthread", "--threads", "2",
                *super().command()[5:]]


def fetch(port, path, headers=HEADERS):
    """(status, body) of a GET; (None, what came) when the answer was cut."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=STATE_WAIT)
    try:
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        try:
            return response.status, response.read()
        except http.client.IncompleteRead as cut:
            return None, cut.partial
    finally:
        connection.close()


def statsd_listener():
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    listener.settimeout(STATE_WAIT)
    return listener


def request_metrics(listener, status):
    """{name: (value, type, tags)} of one request's metrics: gunicorn sends its duration, the
    request count, then the status count (its log counters pass in between)."""
    metrics, last = {}, f"site.gunicorn.request.status.{status}"
    while last not in metrics:
        name, _, rest = listener.recv(65536).decode().partition(":")
        value, kind, *tags = rest.split("|")
        if name.startswith("site.gunicorn.request"):
            metrics[name] = (value, kind, tags)
    return metrics


def log_lines(path):
    return read_text(path).splitlines()


class AccessLogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if Lighttpd.program is None or not system_python_has("gunicorn"):
            raise unittest.SkipTest("lighttpd or gunicorn is missing")
        cls.root = world_readable_temp_dir("vorlan-operation-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.statsd = {}
        cls.servers = {}
        for name, kind, app, extra_env in (
                ("wsgi", Gunicorn, "logged_apps:application", {}),
                ("asgi", Gunicorn, "logged_apps:app", {}),
                ("gthread", Gthread, "logged_apps:application", {"SCRIPT_NAME": "/wsgi/vorlan"})):
            cls.statsd[name] = statsd_listener()
            cls.addClassCleanup(cls.statsd[name].close)
            options = ("--pythonpath", HERE, "--access-logfile",
                       os.path.join(cls.root, f"{name}-access.log"),
                       "--access-logformat", LOG_FORMAT, "--statsd-prefix", "site",
                       "--dogstatsd-tags", "site:test",
                       "--statsd-host", "127.0.0.1:%d" % cls.statsd[name].getsockname()[1])
            server = kind(app, unused_port(), os.path.join(cls.root, f"{name}.log"), extra_env,
                          options)
            server.start()
            cls.addClassCleanup(server.stop)
            cls.servers[name] = server
        directories = {f"/{name}/": os.path.join(cls.root, name) for name in ("wsgi", "asgi")}
        for name in ("wsgi", "asgi"):
            install_adapter(directories[f"/{name}/"], os.environ["VORLAN_ADAPTER"],
                            f"Host = 127.0.0.1\nPort = {cls.servers[name].port}\n")
        cls.web = Lighttpd(cls.root, directories)
        cls.web.start()
        cls.addClassCleanup(cls.web.stop)

    def logged(self, name, port, path):
        """What the client got, the access log's line and the metrics of one request."""
        log = os.path.join(self.root, f"{name}-access.log")
        before = len(log_lines(log))
        answer = fetch(port, path)
        wait_for(lambda: len(log_lines(log)) > before)
        line = dict(zip(ATOMS, log_lines(log)[before].split("|")))
        return answer, line, request_metrics(self.statsd[name], line["s"])

    def test_every_atom_is_the_request_sent_and_the_answer_the_client_got(self):
        cases = (  # query, what the client gets, fields of the line that depend on the case
            ("status=201&size=1234", (201, b"a" * 1234),
             {"s": "201", "B": "1234", "b": "1234", "{x-answer}o": "answer-1234",
              "{vorlan.answer}e": "whole"}),
            # Five times the largest send buffer: the rest goes from the spool (as a rule the
            # selector thread then hands the record over), and its bytes count too.
            ("size=20000000", (200, b"a" * 20000000),
             {"s": "200", "B": "20000000", "b": "20000000", "{x-answer}o": "answer-20000000",
              "{vorlan.answer}e": "whole"}),
            ("size=10&cut=5", (None, b"a" * 10),
             {"s": "200", "B": "10", "b": "10", "{x-answer}o": "answer-10",
              "{vorlan.answer}e": "cut"}),
        )
        for interface in ("wsgi", "asgi"):
            worker_pid = self.servers[interface].serving_pids()[0]
            for query, answer, fields in cases:
                with self.subTest(interface=interface, query=query):
                    path = f"/{interface}/vorlan/answer?{query}"
                    got, line, metrics = self.logged(interface, self.web.port, path)
                    self.assertEqual(got, answer)
                    self.assertEqual(line, dict(line, **fields, **{
                        "h": "127.0.0.1", "l": "-", "u": "alice", "r": f"GET {path} HTTP/1.1",
                        "m": "GET", "U": "/answer", "q": query, "H": "HTTP/1.1",
                        "f": HEADERS["Referer"], "a": HEADERS["User-Agent"],
                        "p": f"<{worker_pid}>", "{x-probe}i": "probe-7"}))
                    self.assert_times(line)
                    self.assertEqual(metrics, {
                        "site.gunicorn.requests": ("1", "c", ["@1.0", *TAGS]),
                        f"site.gunicorn.request.status.{fields['s']}": ("1", "c", ["@1.0", *TAGS]),
                        "site.gunicorn.request.duration": (str(int(line["D"]) / 1000), "ms",
                                                           TAGS)})

    def assert_times(self, line):
        self.assertRegex(line["t"], r"^\[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\]$")
        micro = int(line["D"])
        self.assertEqual((int(line["T"]), int(line["M"]), line["L"]),
                         (micro // 10**6, micro // 1000, "%d.%06d" % divmod(micro, 10**6)))

    def test_gthread_over_http_logs_the_same_line_and_sends_the_same_metrics(self):
        path = "/wsgi/vorlan/answer?status=201&size=1234"
        lines, metrics = {}, {}
        for name, port in (("wsgi", self.web.port), ("gthread", self.servers["gthread"].port)):
            answer, lines[name], metrics[name] = self.logged(name, port, path)
            self.assertEqual(answer, (201, b"a" * 1234))
            metrics[name]["site.gunicorn.request.duration"] = "a time"
        self.assertEqual({atom: value for atom, value in lines["wsgi"].items()
                          if atom not in BY_NATURE},
                         {atom: value for atom, value in lines["gthread"].items()
                          if atom not in BY_NATURE})
        self.assertEqual(metrics["wsgi"], metrics["gthread"])


class SettingsTest(unittest.TestCase):
    """The server hooks, --max-requests, --reload and SIGABRT with the worker, and the line
    that names the settings without effect."""

    def setUp(self):
        if not system_python_has("gunicorn"):
            self.skipTest("gunicorn is missing")
        self.root = world_readable_temp_dir("vorlan-settings-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.record = os.path.join(self.root, "hooks.record")
        config = os.path.join(self.root, "hooks.py")
        with open(config, "w") as hooks:
            hooks.write(HOOKS)
        self.app = os.path.join(self.root, "reloaded_app.py")
        shutil.copy(os.path.join(HERE, "logged_apps.py"), self.app)
        self.server = Gunicorn("reloaded_app:application", unused_port(),
                               os.path.join(self.root, "gunicorn.log"),
                               {"HOOK_RECORD": self.record},
                               ("-c", config, "--pythonpath", self.root, "--max-requests", "2",
                                "--reload"))
        self.server.start()
        self.addCleanup(self.server.stop)

    def noted(self, *words):
        """Waits for the hook record to hold the line; the record's lines so far."""
        line = " ".join(str(word) for word in words)
        wait_for(lambda: line in read_text(self.record).splitlines())
        return read_text(self.record).splitlines()

    def request(self, query):
        return exchange(self.server.port, hand_encoded_request(request_items("/answer", query)),
                        timeout=STATE_WAIT)

    def new_worker(self, old):
        wait_for(lambda: self.server.serving_pids() and self.server.serving_pids() != [old])
        return self.server.serving_pids()[0]

    def test_hooks_and_settings(self):
        self.assertRegex(read_text(self.server.log_path),
                         r"no effect with this worker: --keep-alive \(one request per"
                         r" connection[^;]*\); --limit-request-line \(the web server")
        first = self.server.serving_pids()[0]
        self.noted("post_worker_init", first)
        for size in (3, 4):  # --max-requests 2: the second request is the first worker's last
            self.assertTrue(self.request(f"size={size}").endswith(b"a" * size))
            self.noted("post_request", first, "/answer", "200", size)
        self.assertIn(f"pre_request GET /answer", self.noted("worker_exit", first))
        second = self.new_worker(first)
        self.noted("post_worker_init", second)

        os.kill(second, signal.SIGABRT)
        self.noted("worker_abort", second)
        third = self.new_worker(second)
        self.noted("worker_exit", second)

        self.noted("post_worker_init", third)
        # --reload: a changed application file brings a new worker. A change made before the
        # reloader first looked at the file goes unseen, so it is made again until one is seen.
        for generation in range(1, 1000):
            with open(self.app, "a") as app:
                app.write(f"\nGENERATION = {generation}\n")
            if wait_for(lambda: third not in self.server.serving_pids(), timeout=1):
                break
        self.noted("worker_int", third)
        self.assertTrue(self.request("size=5").endswith(b"a" * 5))


if __name__ == "__main__":
    unittest.main()
