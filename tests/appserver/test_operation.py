"""gunicorn with the worker operated as with gthread: the access log over every atom and the
statsd metrics through lighttpd and the adapter (VORLAN_ADAPTER), compared with gthread over
HTTP; the server hooks, --max-requests, --reload, the settings without effect named at start."""

import base64
import http.client
import os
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
    def command(self):  # gunicorn's own threaded worker over HTTP
        return [*super().command()[:3], "-k", "gthread", *super().command()[5:]]


def fetch(port, path):
    """(status, body) of a GET; (None, what came) when the answer was cut."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=STATE_WAIT)
    try:
        connection.request("GET", path, headers=HEADERS)
        response = connection.getresponse()
        try:
            return response.status, response.read()
        except http.client.IncompleteRead as cut:
            return None, cut.partial
    finally:
        connection.close()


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
            cls.statsd[name] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            cls.statsd[name].bind(("127.0.0.1", 0))
            cls.statsd[name].settimeout(STATE_WAIT)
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
        before = len(read_text(log).splitlines())
        answer = fetch(port, path)
        wait_for(lambda: len(read_text(log).splitlines()) > before)
        line = dict(zip(ATOMS, read_text(log).splitlines()[before].split("|")))
        return answer, line, request_metrics(self.statsd[name], line["s"])

    def test_every_atom_is_the_request_sent_and_the_answer_the_client_got(self):
        # query, status, body bytes, whole or cut (then short of its Content-Length). 20 MB
        # is five times the largest send buffer: most goes from the spool, and counts too.
        cases = (("status=201&size=1234", 201, 1234, "whole"),
                 ("size=20000000", 200, 20000000, "whole"), ("size=10&cut=5", 200, 10, "cut"))
        for interface in ("wsgi", "asgi"):
            worker_pid = self.servers[interface].serving_pids()[0]
            for query, status, size, answer in cases:
                with self.subTest(interface=interface, query=query):
                    path = f"/{interface}/vorlan/answer?{query}"
                    got, line, metrics = self.logged(interface, self.web.port, path)
                    self.assertEqual(got, (status if answer == "whole" else None, b"a" * size))
                    self.assertEqual(line, dict(line, **{
                        "h": "127.0.0.1", "l": "-", "u": "alice", "r": f"GET {path} HTTP/1.1",
                        "m": "GET", "U": "/answer", "q": query, "H": "HTTP/1.1",
                        "s": str(status), "B": str(size), "b": str(size),
                        "f": HEADERS["Referer"], "a": HEADERS["User-Agent"],
                        "p": f"<{worker_pid}>", "{x-probe}i": "probe-7",
                        "{x-answer}o": f"answer-{size}", "{vorlan.answer}e": answer}))
                    self.assert_times(line)
                    counted = ("1", "c", ["@1.0", *TAGS])
                    self.assertEqual(metrics, {
                        "site.gunicorn.requests": counted,
                        f"site.gunicorn.request.status.{status}": counted,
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
        self.assertTrue(wait_for(lambda: line in read_text(self.record).splitlines()),
                        f"no {line!r} in {read_text(self.record)!r}")
        return read_text(self.record).splitlines()

    def answers(self, size):
        message = hand_encoded_request(request_items("/answer", f"size={size}"))
        return exchange(self.server.port, message, timeout=STATE_WAIT).endswith(b"a" * size)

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
            self.assertTrue(self.answers(size))
            self.noted("post_request", first, "/answer", "200", size)
        self.assertIn("pre_request GET /answer", self.noted("worker_exit", first))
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
        self.assertTrue(self.answers(5))


if __name__ == "__main__":
    unittest.main()
