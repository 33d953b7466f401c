"""Tests of the Vorlan application server, driven over TCP the way the adapter drives it.

The server runs as a subprocess: the standalone server (the script in VORLAN_APPSERVER),
and every test again under gunicorn with the package's worker class (Debian's gunicorn on
/usr/bin/python3; those classes are skipped where it is missing). Each test writes the
request bytes itself: the 5-byte length header, the marshal request dictionary,
the body, then the half-close; and reads the answer until the server closes.
"""

import concurrent.futures
import errno
import hashlib
import json
import marshal
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import unittest.mock
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from recording_app import BAD_HEADERS, big_chunk  # noqa: E402
from loopback import (STATE_WAIT, accept_backlog, children, listening_ports,  # noqa: E402
                      running, tcp_listening, wait_for)

SERVER_SCRIPT = os.environ.get("VORLAN_APPSERVER") or os.path.join(
    HERE, "..", "..", "appserver", "serve.py")
PACKAGE_DIR = os.path.dirname(os.path.abspath(SERVER_SCRIPT))
RECORDING_APP = "recording_app:application"
with open(os.path.join(PACKAGE_DIR, "vorlan_appserver", "__init__.py")) as package:
    VERSION = re.search(r'__version__ = "(.+)"', package.read()).group(1)
# Debian's gunicorn runs on Debian's Python, whatever python3 comes first on the PATH.
SYSTEM_PYTHON = os.environ.get("VORLAN_SYSTEM_PYTHON", "/usr/bin/python3")
MiB = 1 << 20


def gunicorn_available():
    return os.path.exists(SYSTEM_PYTHON) and subprocess.run(
        [SYSTEM_PYTHON, "-c", "import gunicorn"], capture_output=True).returncode == 0


HAVE_GUNICORN = gunicorn_available()


# --- Request encoding, as the adapter writes it --------------------------------

def marshal_int(value):
    return b"i" + struct.pack("<i", value)


def marshal_string(data):
    return b"s" + struct.pack("<i", len(data)) + data


def hand_encoded_request(environ_items, when=1700000000):
    """Header and dictionary written item by item, the adapter's way; values may be None."""
    environ = b"{" + b"".join(
        marshal_string(name) + (b"N" if value is None else marshal_string(value))
        for name, value in environ_items) + b"0"
    dictionary = (b"{" + marshal_string(b"format") + marshal_string(b"CGI")
                  + marshal_string(b"time") + marshal_int(when)
                  + marshal_string(b"environ") + environ + b"0")
    return marshal_int(len(dictionary)) + dictionary


def framed(dictionary):
    return b"i" + struct.pack("<i", len(dictionary)) + dictionary


def marshal_dumps_request(environ_items, when=1700000000):
    """The same request produced by Python's own marshal writer (version 2 writes the same
    subset as the adapter; later versions add reference flags, which the server refuses)."""
    return framed(marshal.dumps({b"format": b"CGI", b"time": when, b"environ": dict(environ_items)}, 2))


ENCODERS = {"hand-written encoder": hand_encoded_request, "marshal.dumps": marshal_dumps_request}


# --- Talking to the server ---------------------------------------------------------

def exchange(port, message, body=b"", half_close=True, timeout=10):
    """Send one request and return everything the server answers until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(message + body)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        return read_to_end(sock)


def read_to_end(sock):
    chunks = []
    while chunk := sock.recv(256 * 1024):
        chunks.append(chunk)
    return b"".join(chunks)


def send_request(port, message):
    """A connection that has sent its whole request and half-closed; the answer is to be read."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=STATE_WAIT)
    sock.sendall(message)
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError as error:
        # A server that needs no body may have answered and cut the connection already; what
        # it sent can still be read.
        if error.errno != errno.ENOTCONN:
            raise
    return sock


def read_until_cut(sock):
    """Everything the server sent, and whether the connection ended in a reset."""
    chunks = []
    try:
        while chunk := sock.recv(256 * 1024):
            chunks.append(chunk)
    except ConnectionResetError:
        return b"".join(chunks), True
    return b"".join(chunks), False


def read_until(sock, marker):
    received = b""
    while marker not in received:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection ended before {marker!r}: {received[:200]!r}")
        received += chunk
    return received


def rejected_exchange(port, message):
    """Like exchange(), but a connection the server already dropped counts as a close with no
    answer: a reset, a broken pipe, or a half-close on a socket that is no longer connected."""
    try:
        return exchange(port, message)
    except (ConnectionResetError, BrokenPipeError):
        return b""
    except OSError as error:
        if error.errno == errno.ENOTCONN:
            return b""
        raise


def parse_cgi_response(raw):
    head, separator, body = raw.partition(b"\r\n\r\n")
    if not separator:
        raise AssertionError(f"no end of headers in response {raw[:200]!r}")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    if not status_line.startswith("Status: "):
        raise AssertionError(f"response does not start with a Status header: {status_line!r}")
    headers = dict(line.split(": ", 1) for line in header_lines)
    return status_line[len("Status: "):], headers, body


def request_items(path="/", query="", method="GET", body=None, extra=()):
    items = [(b"REQUEST_METHOD", method.encode()), (b"SCRIPT_NAME", b""),
             (b"PATH_INFO", path.encode()), (b"QUERY_STRING", query.encode()),
             (b"SERVER_NAME", b"www.example.test"), (b"SERVER_PORT", b"80"),
             (b"SERVER_PROTOCOL", b"HTTP/1.1")]
    if body is not None:
        items.append((b"CONTENT_LENGTH", str(len(body)).encode()))
    return items + list(extra)


class ServerProcess:
    """The standalone server as a subprocess on a free port, with its stderr collected.

    Options are given the standalone server's way; GunicornServer translates them."""

    def __init__(self, *args, descriptor_limit=None, wait_until_serving=True, extra_env=None):
        """descriptor_limit: a number for both limits, or a (soft, hard) pair.
        wait_until_serving: False to return as soon as the server listens, before the process
        that runs the application may be ready."""
        self.wait_until_serving = wait_until_serving
        self.extra_env = extra_env or {}
        def limit_descriptors():
            limits = descriptor_limit if isinstance(descriptor_limit, tuple) else (descriptor_limit,) * 2
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)

        self.proc = subprocess.Popen(
            self.command(args), cwd=HERE, env=self.environment(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=limit_descriptors if descriptor_limit else None)
        self.log_lines = []
        self.life_lines = []  # the standalone server's lines at its start and stop
        self._log_changed = threading.Condition()
        self._collector = threading.Thread(target=self._collect_stderr, daemon=True)
        self._collector.start()
        self.port = self._read_port()

    def command(self, args):
        return [sys.executable, SERVER_SCRIPT, "--port", "0", *args]

    def environment(self, args):
        return dict(os.environ, VORLAN_SERVER_ONLY_MARKER="must not reach the application",
                    **self.extra_env)

    @property
    def serving_pid(self):
        """The process that runs the application."""
        return self.proc.pid

    def _read_port(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], STATE_WAIT)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("listening on 127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"server did not start: {line!r} {b''.join(self.log_lines)!r}")
        return int(line.rsplit(":", 1)[1])

    def _collect_stderr(self):
        for line in self.proc.stderr:
            with self._log_changed:
                life = re.search(rb"vorlan-appserver (\S+ \(pid \d+, .*\) starting on|stopped \()",
                                 line)
                (self.life_lines if life else self.log_lines).append(line)
                self._log_changed.notify_all()

    def wait_for_log_lines(self, count, timeout=STATE_WAIT):
        with self._log_changed:
            self._log_changed.wait_for(lambda: len(self.log_lines) >= count, timeout)
            return len(self.log_lines)

    def wait_for_log_line(self, text, timeout=STATE_WAIT):
        """The first line of the log that holds text, once it is there (None if it never is)."""
        def first_match():
            return next((line for line in self.log_lines if text in line), None)
        with self._log_changed:
            self._log_changed.wait_for(first_match, timeout)
            return first_match()

    def stop(self, signum=signal.SIGTERM):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signum)
            try:
                self.proc.wait(STATE_WAIT)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._collector.join(STATE_WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class GunicornServer(ServerProcess):
    """gunicorn with the package's worker class, one worker process, on a port of its choosing.

    The master listens before its worker has loaded the application; unless told not to, the
    server counts as started once a first request has been answered (which logs nothing)."""

    SETTINGS = {"--timeout": "VORLAN_TIMEOUT", "--max-header": "VORLAN_MAX_HEADER",
                "--request-timeout": "VORLAN_REQUEST_TIMEOUT", "--max-spool": "VORLAN_MAX_SPOOL",
                "--max-spool-total": "VORLAN_MAX_SPOOL_TOTAL", "--script-name": "VORLAN_SCRIPT_NAME"}
    OWN_OPTIONS = ("--max-requests",)  # gunicorn's, passed on as they are

    def command(self, args):
        options = dict(zip(args[::2], args[1::2]))
        extra = ["-c", options["--gunicorn-config"]] if "--gunicorn-config" in options else []
        extra += [word for name in self.OWN_OPTIONS if name in options
                  for word in (name, options[name])]
        return [SYSTEM_PYTHON, "-m", "gunicorn", "-k", "vorlan_appserver.worker.VorlanWorker",
                "-b", "127.0.0.1:0", "--threads", options.get("--threads", "16"),
                "--log-level", "warning",
                "--graceful-timeout", options.get("--grace", "10"), *extra,
                options.get("--app", "vorlan_appserver.demo:application")]

    def environment(self, args):
        options = dict(zip(args[::2], args[1::2]))
        env = dict(super().environment(args), PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1")
        env.update({name: options[option] for option, name in self.SETTINGS.items() if option in options})
        return env

    @property
    def serving_pid(self):
        worker = wait_for(lambda: children(self.proc.pid))
        if not worker:
            raise RuntimeError("gunicorn started no worker")
        return worker[0]

    def _read_port(self):
        ports = wait_for(lambda: listening_ports(self.proc.pid) or self.proc.poll() is not None)
        if ports is True or not ports:
            self.stop()
            raise RuntimeError(f"gunicorn did not start: {b''.join(self.log_lines)!r}")
        if self.wait_until_serving:
            exchange(ports[0], hand_encoded_request(request_items("/")), timeout=STATE_WAIT)
        return ports[0]


def cpu_seconds(pid):
    """User and system time of a process and all its threads so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def seconds_until_closed(sock, limit):
    """How long the server takes to close a connection that the client keeps open."""
    started = time.monotonic()
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except (ConnectionResetError, TimeoutError, socket.timeout):
        pass
    return time.monotonic() - started


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise unittest.SkipTest("no VmHWM in /proc")


def spool_sizes(pid):
    """The sizes of the unnamed temporary files (answer spools) that the process holds."""
    sizes = []
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
            if target.startswith(tempfile.gettempdir() + "/") and target.endswith(" (deleted)"):
                sizes.append(os.stat(f"/proc/{pid}/fd/{descriptor}").st_size)
        except OSError:
            continue  # closed meanwhile
    return sizes


def reading_nothing(port, message):
    """A connection that has sent its request and whose receive buffer is small: what the
    server cannot send waits in the server's spool, not in the buffers of the connection."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(STATE_WAIT)
    sock.connect(("127.0.0.1", port))
    sock.sendall(message)
    sock.shutdown(socket.SHUT_WR)
    return sock


# --- Tests ---------------------------------------------------------------------------

class DemoAppTest(unittest.TestCase):
    SERVER = ServerProcess
    """The built-in application, used when no --app is given."""

    @classmethod
    def setUpClass(cls):
        cls.server = cls.SERVER()
        cls.addClassCleanup(cls.server.stop)

    def test_describes_the_request_it_received(self):
        body = b"name=value&x=\x00\xff"
        items = request_items("/hello/w\u00f6rld", "x=1&y=2", "POST", body)  # path sent as UTF-8
        items[1] = (b"SCRIPT_NAME", b"/cgi-bin/vorlan")
        for encoder_name, encode in ENCODERS.items():
            with self.subTest(encoder_name):
                raw = exchange(self.server.port, encode(items), body)
                status, headers, text = parse_cgi_response(raw)
                self.assertEqual(status, "200 OK")
                self.assertTrue(headers["Content-Type"].startswith("text/plain"))
                lines = text.decode("utf-8").splitlines()
                self.assertIn("method: POST", lines)
                self.assertIn("path: /cgi-bin/vorlan/hello/w\u00f6rld", lines)
                self.assertIn("query: x=1&y=2", lines)
                self.assertIn("scheme: http", lines)
                self.assertIn(f"body length: {len(body)}", lines)
                self.assertIn(f"body sha256: {hashlib.sha256(body).hexdigest()}", lines)

    def test_bare_environment_gets_cgi_defaults(self):
        status, _, text = parse_cgi_response(exchange(self.server.port, hand_encoded_request([])))
        self.assertEqual(status, "200 OK")
        self.assertIn("method: GET", text.decode().splitlines())

    def test_the_examples_health_check_is_answered_at_once(self):
        # A load balancer's check sends the request and waits; it cannot half-close.
        with open(os.path.join(HERE, "..", "..", "examples", "haproxy", "vorlan.cfg")) as example:
            check = re.search(r"tcp-check send-binary ([0-9a-f]+)", example.read()).group(1)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=STATE_WAIT) as sock:
            sock.sendall(bytes.fromhex(check))
            self.assertEqual(parse_cgi_response(read_to_end(sock))[0], "200 OK")

    def test_large_body_is_streamed_not_held_in_memory(self):
        block = os.urandom(MiB)
        blocks = 64
        expected = hashlib.sha256(block * blocks).hexdigest()
        peak_before = peak_memory_kib(self.server.serving_pid)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as sock:
            sock.sendall(hand_encoded_request(request_items("/upload", method="PUT",
                                                            body=b"x" * (blocks * MiB))))
            for _ in range(blocks):
                sock.sendall(block)
            sock.shutdown(socket.SHUT_WR)
            status, _, text = parse_cgi_response(read_to_end(sock))
        self.assertEqual(status, "200 OK")
        self.assertIn(f"body sha256: {expected}", text.decode().splitlines())
        growth_mib = (peak_memory_kib(self.server.serving_pid) - peak_before) / 1024
        self.assertLess(growth_mib, 16, "server memory grew with the body size")


class RecordingAppTest(unittest.TestCase):
    SERVER = ServerProcess
    """A custom --app that reports what it received."""

    MAX_HEADER = 65536

    @classmethod
    def setUpClass(cls):
        cls.server = cls.SERVER("--app", RECORDING_APP, "--timeout", "30", "--max-header", str(cls.MAX_HEADER))
        cls.addClassCleanup(cls.server.stop)

    def test_environ_arrives_exactly(self):
        extra = [(b"HTTP_X_NAME", b"caf\xc3\xa9 \xff\x80"),   # non-ASCII bytes
                 (b"HTTP_X_CAF\xc9", b"latin-1 name"),
                 (b"EQUALS", b"v=w=x"),
                 (b"NO_VALUE", None),                          # passed on as ""
                 (b"REMOTE_ADDR", b"192.0.2.7")]
        for https in (None, b"on"):
            items = request_items("/environ", "a=%20b") + extra
            if https:
                items.append((b"HTTPS", https))
            expected = {name.decode("latin-1"): (value or b"").decode("latin-1")
                        for name, value in items}
            expected["wsgi.url_scheme"] = "https" if https else "http"
            # One process runs the application: the standalone server, or one gunicorn worker.
            expected.update({"wsgi.version": [1, 0], "wsgi.multithread": True,
                             "wsgi.multiprocess": False, "wsgi.run_once": False,
                             "wsgi.input_terminated": True})
            for encoder_name, encode in ENCODERS.items():
                with self.subTest(encoder_name, https=https):
                    status, _, body = parse_cgi_response(exchange(self.server.port, encode(items)))
                    self.assertEqual(status, "200 OK")
                    self.assertEqual(json.loads(body), expected)

    def test_server_name_and_port_left_out_by_the_web_server_come_from_the_host(self):
        cases = {b"www.example.test:8080": ("www.example.test", "8080"),
                 b"[2001:db8::1]": ("[2001:db8::1]", "80"), None: ("localhost", "80")}
        for host, expected in cases.items():
            with self.subTest(host=host):
                items = [(b"GATEWAY_INTERFACE", b"CGI/1.1"), (b"REQUEST_METHOD", b"GET"),
                         (b"PATH_INFO", b"/environ"), (b"QUERY_STRING", b"")]
                if host is not None:
                    items.append((b"HTTP_HOST", host))
                status, _, body = parse_cgi_response(
                    exchange(self.server.port, hand_encoded_request(items)))
                self.assertEqual(status, "200 OK")
                environ = json.loads(body)
                self.assertEqual((environ["SERVER_NAME"], environ["SERVER_PORT"]), expected)

    def test_an_empty_mount_point_replaces_script_name_and_leaves_path_info(self):
        # The site's root behind a rewrite rule: "" is a mount point, not an unset one.
        server = self.SERVER("--app", RECORDING_APP, "--script-name", "")
        self.addCleanup(server.stop)
        items = request_items("/environ", extra=[(b"GATEWAY_INTERFACE", b"CGI/1.1")])
        items[1] = (b"SCRIPT_NAME", b"/cgi-bin/vorlan")
        answer = exchange(server.port, hand_encoded_request(items))
        environ = json.loads(parse_cgi_response(answer)[2])
        self.assertEqual((environ["SCRIPT_NAME"], environ["PATH_INFO"]), ("", "/environ"))

    def test_body_arrives_exactly(self):
        big = os.urandom(3 * MiB + 17)
        cases = [  # name, body, CONTENT_LENGTH or None for a chunked upload, half-close
            ("3 MiB with CONTENT_LENGTH", big, str(len(big)).encode(), True),
            ("CONTENT_LENGTH without half-close", big[:100000], b"100000", False),
            ("3 MiB chunked, read to end of input", big, None, True),
            ("non-numeric CONTENT_LENGTH, read to end", b"line\nline\n", b"abc", True),
            ("empty body", b"", b"0", True),
        ]
        for name, body, content_length, half_close in cases:
            with self.subTest(name):
                extra = [(b"HTTP_TRANSFER_ENCODING", b"chunked") if content_length is None
                         else (b"CONTENT_LENGTH", content_length)]
                message = hand_encoded_request(request_items("/body", method="POST", extra=extra))
                raw = exchange(self.server.port, message, body, half_close=half_close)
                status, _, report = parse_cgi_response(raw)
                self.assertEqual(status, "200 OK")
                self.assertEqual(report.decode(), f"{len(body)} {hashlib.sha256(body).hexdigest()}")

    def test_large_binary_response_arrives_byte_exact(self):
        chunks = 80  # 5 MiB
        raw = exchange(self.server.port, hand_encoded_request(request_items("/big", f"chunks={chunks}")))
        status, headers, body = parse_cgi_response(raw)
        self.assertEqual(status, "200 OK")
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        expected = b"".join(hashlib.sha256(b"%d" % i).digest() * 2048 for i in range(chunks))
        self.assertEqual(len(body), len(expected))
        self.assertTrue(body == expected, "response body differs from what the application sent")

    def test_response_chunks_are_sent_as_the_application_yields_them(self):
        with tempfile.TemporaryDirectory() as scratch:
            release = os.path.join(scratch, "release")
            message = hand_encoded_request(request_items("/stream", f"release={release}"))
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as sock:
                sock.sendall(message)
                sock.shutdown(socket.SHUT_WR)
                received = b""
                while b"first chunk\n" not in received:  # the app is still waiting for us
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk, "connection closed before the first chunk")
                    received += chunk
                open(release, "w").close()
                received += read_to_end(sock)
        _, _, body = parse_cgi_response(received)
        self.assertEqual(body, b"first chunk\nsecond chunk\n")

    def test_error_status_passes_through_even_with_unread_body(self):
        for name, body in (("no body", b""), ("16 MiB body left unread", os.urandom(16 * MiB))):
            with self.subTest(name):
                message = hand_encoded_request(request_items("/missing", method="POST", body=body))
                status, _, text = parse_cgi_response(exchange(self.server.port, message, body))
                self.assertEqual(status, "404 Not Found")
                self.assertEqual(text, b"no such resource\n")

    def test_large_answer_reaches_a_client_that_sends_its_whole_body_first(self):
        # The application writes 64 MiB before it reads any of the 64 MiB body; the client
        # reads nothing until it has sent everything. Neither may wait for the other, and
        # the body stays whole for the application to read after its answer.
        body = os.urandom(MiB) * 64
        message = hand_encoded_request(request_items("/flood", "mib=64", "POST", body))
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as sock:
            sock.sendall(message + body)
            sock.shutdown(socket.SHUT_WR)
            status, _, answer = parse_cgi_response(read_to_end(sock))
        self.assertEqual(status, "200 OK")
        expected = hashlib.sha256()
        for index in range(64 * 16):
            expected.update(hashlib.sha256(b"%d" % index).digest() * 2048)
        flood, _, report = answer.rpartition(b"\n")
        self.assertEqual(len(flood), 64 * MiB)
        self.assertEqual(hashlib.sha256(flood).hexdigest(), expected.hexdigest())
        self.assertEqual(report.decode(), f"{len(body)} {hashlib.sha256(body).hexdigest()}")

    def test_malformed_input_is_logged_and_closed(self):
        good = hand_encoded_request(request_items("/body"))
        valid_fields = {b"format": b"CGI", b"time": 1, b"environ": {b"A": b"1"}}
        oversized = hand_encoded_request(request_items("/body", extra=[(b"HTTP_X_BIG", b"x" * self.MAX_HEADER)]))
        cases = {
            "dictionary longer than --max-header": oversized,
            "garbage": b"GET / HTTP/1.0\r\nHost: example\r\n\r\n",
            "nothing at all": b"",
            "truncated header": good[:3],
            "truncated dictionary": good[:40],
            "wrong header byte": b"I" + good[1:],
            "length of 2 GiB (negative as signed)": b"i" + struct.pack("<I", 1 << 31) + good[5:],
            "length just under 2 GiB": b"i" + struct.pack("<i", (1 << 31) - 1) + good[5:],
            "undecodable marshal data": framed(b"\xff\xfe\xfd\xfc"),
            "a list instead of a dict": framed(marshal.dumps([b"format", b"CGI"])),
            "dict without environ": framed(marshal.dumps({b"format": b"CGI", b"time": 1})),
            "wrong format": framed(marshal.dumps({**valid_fields, b"format": b"XML"})),
            "time is not an int": framed(marshal.dumps({**valid_fields, b"time": b"1"})),
            "environ value not bytes": framed(marshal.dumps({**valid_fields, b"environ": {b"A": 1}})),
            "environ name not bytes": framed(marshal.dumps({**valid_fields, b"environ": {1: b"A"}})),
        }
        within_limit = hand_encoded_request(request_items("/body", extra=[(b"HTTP_X_BIG", b"x" * 60000)]))
        self.assertEqual(parse_cgi_response(exchange(self.server.port, within_limit))[0], "200 OK")
        for name, message in cases.items():
            with self.subTest(name):
                lines_before = len(self.server.log_lines)
                self.assertEqual(rejected_exchange(self.server.port, message), b"")
                self.assertEqual(self.server.wait_for_log_lines(lines_before + 1), lines_before + 1)
                status, _, report = parse_cgi_response(exchange(self.server.port, good))
                self.assertEqual((status, report.decode()), ("200 OK", f"0 {hashlib.sha256().hexdigest()}"))
                self.assertEqual(len(self.server.log_lines), lines_before + 1, "expected one log line")
        self.assertIsNone(self.server.proc.poll())

    def test_concurrent_clients_all_get_their_own_answer(self):
        def one_client(index):
            body = os.urandom(200000 + index)
            message = marshal_dumps_request(request_items("/body", method="POST", body=body))
            _, _, report = parse_cgi_response(exchange(self.server.port, message, body))
            return report.decode(), f"{len(body)} {hashlib.sha256(body).hexdigest()}"

        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            results = list(pool.map(one_client, range(20)))
        for got, expected in results:
            self.assertEqual(got, expected)

    def test_stalled_clients_do_not_block_others(self):
        lines_before = len(self.server.log_lines)
        silent = socket.create_connection(("127.0.0.1", self.server.port))
        half_sent = socket.create_connection(("127.0.0.1", self.server.port))
        try:
            half_sent.sendall(hand_encoded_request(request_items("/body"))[:20])
            self.assertEqual(wait_for(lambda: accept_backlog(self.server.port) == 0), True)
            # Were the stalled clients in the way, this would wait for their --timeout of 30 s.
            raw = exchange(self.server.port, hand_encoded_request(request_items("/body")), timeout=20)
            self.assertEqual(parse_cgi_response(raw)[0], "200 OK")
        finally:
            silent.close()
            half_sent.close()
        # Both dropped connections are reported once they end.
        self.assertEqual(self.server.wait_for_log_lines(lines_before + 2), lines_before + 2)

    def test_a_client_that_leaves_an_endless_answer_ends_it(self):
        # The visitor went away: the failed write closes the application's iterable, so the
        # generator ends and its thread is free, with one line in the log and no traceback.
        lines_before = len(self.server.log_lines)
        sock = send_request(self.server.port, hand_encoded_request(request_items("/endless")))
        read_until(sock, b"\r\n\r\n")
        sock.close()  # unread answer bytes make this a reset
        self.assertTrue(self.server.wait_for_log_line(b"endless stream closed"))
        failure = self.server.wait_for_log_line(b"connection failed during the exchange")
        self.assertIsNotNone(failure)
        later = b"".join(self.server.log_lines[lines_before:])
        self.assertNotIn(b"Traceback", later)
        self.assertEqual(later.count(b"connection failed during the exchange"), 1, later)

    def test_an_error_once_the_answer_has_begun_cuts_it(self):
        # The iterable's close() fails after the whole body has gone: no second answer may
        # follow the first, and the connection is cut, not ended as if the answer were whole.
        with send_request(self.server.port, hand_encoded_request(request_items("/closefails"))) as sock:
            raw, reset = read_until_cut(sock)
        self.assertEqual(raw, b"Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world\n")
        self.assertTrue(reset, "the connection ended as if the answer were whole")
        self.assertTrue(self.server.wait_for_log_line(b"after the answer had begun"))

    def test_headers_that_cannot_be_sent_as_they_stand_give_a_clean_500(self):
        for case in BAD_HEADERS:
            with self.subTest(case):
                query = urllib.parse.urlencode({"case": case})
                raw = exchange(self.server.port, hand_encoded_request(request_items("/header", query)))
                self.assertNotIn(b"evil", raw)
                self.assertEqual(parse_cgi_response(raw), (
                    "500 Internal Server Error",
                    {"Content-Type": "text/plain", "Content-Length": "59"},
                    b"A server error occurred.  Please contact the administrator."))
        # An answer longer than its own Content-Length is cut at that length.
        raw = exchange(self.server.port, hand_encoded_request(request_items("/overrun")))
        self.assertEqual(parse_cgi_response(raw),
                         ("200 OK", {"Content-Type": "text/plain", "Content-Length": "5"}, b"hello"))
        self.assertTrue(self.server.wait_for_log_line(b"more than its Content-Length"))


class HostileInputTest(unittest.TestCase):
    SERVER = ServerProcess
    """Floods of bad input: the server keeps serving, bounds its memory, and answers a
    well-formed request correctly afterwards."""

    @classmethod
    def setUpClass(cls):
        cls.server = cls.SERVER("--app", RECORDING_APP, "--timeout", "5", "--request-timeout", "2")
        cls.addClassCleanup(cls.server.stop)

    def assert_still_serving(self):
        body = b"still here"
        message = hand_encoded_request(request_items("/body", method="POST", body=body))
        status, _, report = parse_cgi_response(exchange(self.server.port, message, body))
        self.assertEqual((status, report.decode()),
                         ("200 OK", f"{len(body)} {hashlib.sha256(body).hexdigest()}"))
        self.assertIsNone(self.server.proc.poll())

    def test_random_bytes(self):
        generator = random.Random(20261208)
        for _ in range(60):
            size = generator.choice((1, 5, 9, 64, 4096))
            noise = bytes(generator.getrandbits(8) for _ in range(size))
            if generator.random() < 0.5:  # a plausible header in front of the noise
                noise = b"i" + struct.pack("<i", generator.randrange(-10, 70000)) + noise
            rejected_exchange(self.server.port, noise)
        self.assert_still_serving()

    def test_marshal_data_of_other_types(self):
        for value in (0, -1, 3.5, None, True, b"CGI", "CGI", (b"format", b"CGI"), {b"format"},
                      frozenset(), [], {b"format": b"CGI", b"time": 1, b"environ": [b"A=1"]},
                      {b"format": b"CGI", b"time": 1, b"environ": {b"A": {b"nested": b"x"}}}):
            with self.subTest(value=repr(value)[:40]):
                self.assertEqual(rejected_exchange(self.server.port, framed(marshal.dumps(value))), b"")
        self.assert_still_serving()

    def test_dictionary_claiming_more_than_it_carries_is_refused_at_once(self):
        # 10-byte requests whose 5-byte dictionary announces a huge item: a decoder that
        # trusts the announced sizes allocates them.
        bombs = {"tuple of 2**27 items": b"(" + struct.pack("<i", 1 << 27),
                 "string of 2**31-1 bytes": b"s" + struct.pack("<i", (1 << 31) - 1),
                 "environ name of 2**30 bytes": b"{s" + struct.pack("<i", 1 << 30)[:3],
                 "list of 2**31-1 items": b"[" + struct.pack("<i", (1 << 31) - 1)}
        peak_before = peak_memory_kib(self.server.serving_pid)
        for name, dictionary in bombs.items():
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.server.port)) as sock:
                sock.sendall(framed(dictionary))  # and keep the connection open
                seconds_until_closed(sock, STATE_WAIT)
                # Refused for what it claims, not dropped later at the request deadline.
                line = self.server.wait_for_log_line(b"127.0.0.1:%d: " % sock.getsockname()[1])
                self.assertIn(b"rejected request", line)
        growth_mib = (peak_memory_kib(self.server.serving_pid) - peak_before) / 1024
        self.assertLess(growth_mib, 16)
        self.assert_still_serving()

    def test_trickling_client_is_dropped_at_the_request_deadline(self):
        # One byte every 0.4 s keeps a 5 s idle timeout from ever running out; only the
        # 2 s deadline for the whole request message ends it.
        message = hand_encoded_request(request_items("/body"))
        dropped = False
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as sock:
            started = time.monotonic()
            try:
                for byte in message:
                    sock.send(bytes([byte]))
                    if select.select([sock], [], [], 0.4)[0]:
                        dropped = sock.recv(1) == b""
                        break
            except (BrokenPipeError, ConnectionResetError):
                dropped = True
            elapsed = time.monotonic() - started
        # Without the deadline the whole message would go through, one byte per 0.4 s.
        self.assertTrue(dropped, "the whole message went through")
        self.assertGreaterEqual(elapsed, 2)
        self.assert_still_serving()

    def test_body_shorter_than_its_content_length(self):
        message = hand_encoded_request(request_items("/body", method="POST", body=b"x" * 1000))
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as sock:
            sock.sendall(message + b"only ten b")
            sock.shutdown(socket.SHUT_WR)
            raw = read_to_end(sock)  # an answer or a close, but within the timeout
        if raw:
            self.assertEqual(parse_cgi_response(raw)[2].decode(),
                             f"10 {hashlib.sha256(b'only ten b').hexdigest()}")
        self.assert_still_serving()

    def test_two_hundred_concurrent_connections(self):
        peak_before = peak_memory_kib(self.server.serving_pid)
        good = hand_encoded_request(request_items("/body"))
        expected = f"0 {hashlib.sha256().hexdigest()}"

        def one_client(index):
            kind = index % 4
            if kind == 0:  # a silent client that leaves after a moment
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=10):
                    time.sleep(0.2)
                return None
            if kind == 1:  # a header announcing 2 GiB
                rejected_exchange(self.server.port, b"i" + struct.pack("<I", 1 << 31))
                return None
            return parse_cgi_response(exchange(self.server.port, good, timeout=20))[2].decode()

        with concurrent.futures.ThreadPoolExecutor(200) as pool:
            answers = [a for a in pool.map(one_client, range(200)) if a is not None]
        self.assertEqual(answers, [expected] * 100)
        growth_mib = (peak_memory_kib(self.server.serving_pid) - peak_before) / 1024
        self.assertLess(growth_mib, 64, "memory grew without bound under many connections")
        self.assert_still_serving()


class ServerLifecycleTest(unittest.TestCase):
    SERVER = ServerProcess

    def test_silent_connection_is_dropped_after_timeout(self):
        server = self.SERVER("--timeout", "0.5")
        self.addCleanup(server.stop)
        with socket.create_connection(("127.0.0.1", server.port), timeout=STATE_WAIT) as sock:
            self.assertEqual(sock.recv(1), b"")
        self.assertGreaterEqual(server.wait_for_log_lines(1), 1)

    def test_sigterm_lets_the_request_in_flight_finish(self):
        server = self.SERVER("--app", RECORDING_APP)
        self.addCleanup(server.stop)
        with tempfile.TemporaryDirectory() as scratch:
            release = os.path.join(scratch, "release")
            message = hand_encoded_request(request_items("/stream", f"release={release}"))
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                sock.sendall(message)
                sock.shutdown(socket.SHUT_WR)
                received = sock.recv(65536)
                while b"first chunk\n" not in received:
                    received += sock.recv(65536)
                os.kill(server.proc.pid, signal.SIGTERM)
                self.assertTrue(wait_for(lambda: not tcp_listening(server.port)),
                                "still accepting after SIGTERM")
                open(release, "w").close()
                received += read_to_end(sock)
        self.assertEqual(parse_cgi_response(received)[2], b"first chunk\nsecond chunk\n")
        self.assertEqual(server.proc.wait(STATE_WAIT), 0)

    def test_idle_connections_beyond_the_descriptor_limit_do_not_stop_the_service(self):
        server = self.SERVER("--app", RECORDING_APP, descriptor_limit=256)
        self.addCleanup(server.stop)
        idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(300)]
        self.addCleanup(lambda: [sock.close() for sock in idle])
        time.sleep(1)  # older than a request that is about to complete
        cpu_before = cpu_seconds(server.serving_pid)
        time.sleep(1)
        self.assertLess(cpu_seconds(server.serving_pid) - cpu_before, 0.3, "server spins")
        good = hand_encoded_request(request_items("/body"))
        for _ in range(20):
            raw = exchange(server.port, good, timeout=STATE_WAIT)
            self.assertEqual(parse_cgi_response(raw)[0], "200 OK")

    def test_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        # Read as soon as the serving process exists: it must never run with the lower limit.
        server = self.SERVER(descriptor_limit=(256, 1024), wait_until_serving=False)
        self.addCleanup(server.stop)
        with open(f"/proc/{server.serving_pid}/limits") as limits:
            line = next(line for line in limits if line.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["1024", "1024"])

    def test_stops_cleanly_on_signal(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            name = signal.Signals(signum).name
            with self.subTest(name):
                server = self.SERVER(wait_until_serving=False)  # the signal may come first
                self.addCleanup(server.stop)
                self.assertEqual(server.stop(signum), 0)
                self.assertEqual(server.log_lines, [])
                if self.SERVER is ServerProcess:  # its start and its stop, with why
                    pid, version = server.proc.pid, VERSION
                    self.assertRegex(b"".join(server.life_lines).decode(), (
                        rf"^\S+ \S+ vorlan_appserver: vorlan-appserver {version} \(pid {pid}, "
                        r"Python [\d.]+\) starting on 127\.0\.0\.1:0 with the built-in demo "
                        rf"application\n\S+ \S+ vorlan_appserver: vorlan-appserver stopped \(pid "
                        rf"{pid}\) after [\d.]+ s with status 0: {name}\n$"))

    def queue_behind_a_running_request(self, server, release, count):
        """A request that runs until release exists, then count more behind it, all of them
        in the listen backlog together when the server next looks (it is stopped meanwhile),
        as under load. Once the first runs: its connection, what it has answered so far, and
        the other connections."""
        os.kill(server.serving_pid, signal.SIGSTOP)
        try:
            first = send_request(server.port, hand_encoded_request(
                request_items("/stream", f"release={release}")))
            others = [send_request(server.port, hand_encoded_request(request_items("/pid")))
                      for _ in range(count)]
        finally:
            os.kill(server.serving_pid, signal.SIGCONT)
        self.addCleanup(lambda: [sock.close() for sock in [first, *others]])
        return first, read_until(first, b"first chunk\n"), others

    def test_requests_beyond_the_threads_wait_in_the_listen_backlog(self):
        # Where a sibling worker or the next server can take them, not in this process.
        server = self.SERVER("--app", RECORDING_APP, "--threads", "1")
        self.addCleanup(server.stop)
        with tempfile.TemporaryDirectory() as scratch:
            release = os.path.join(scratch, "release")
            first, received, others = self.queue_behind_a_running_request(server, release, 10)
            # One thread, busy: the server holds no more than a few requests beyond it.
            self.assertGreaterEqual(accept_backlog(server.port), 6)
            open(release, "w").close()
            received += read_to_end(first)
            self.assertEqual(parse_cgi_response(received)[2], b"first chunk\nsecond chunk\n")
            for sock in others:
                self.assertEqual(parse_cgi_response(read_to_end(sock))[0], "200 OK")

    def test_an_out_of_band_byte_does_not_stop_the_timeout(self):
        # Urgent data that nobody reads must not keep a wait awake for ever (64 MiB: more
        # than the socket buffers hold, so the answer has to wait for the client).
        server = self.SERVER("--app", RECORDING_APP, "--timeout", "1")
        self.addCleanup(server.stop)
        with socket.create_connection(("127.0.0.1", server.port)) as sock:
            sock.sendall(hand_encoded_request(request_items("/big", "chunks=1024")))
            sock.send(b"!", socket.MSG_OOB)
            # The client neither half-closes nor reads: the server gives up after 1 s.
            line = server.wait_for_log_line(b"127.0.0.1:%d: " % sock.getsockname()[1])
            self.assertIn(b"read nothing for 1 s", line)

    def test_clients_that_never_read_hold_no_thread(self):
        server = self.SERVER("--app", RECORDING_APP, "--threads", "2", "--timeout", "600",
                             "--max-spool", str(32 * MiB))
        self.addCleanup(server.stop)
        chunks = 256  # 16 MiB each, read only at the end
        later = [send_request(server.port, hand_encoded_request(request_items("/big", f"chunks={chunks}")))
                 for _ in range(4)]
        self.addCleanup(lambda: [sock.close() for sock in later])
        with send_request(server.port, hand_encoded_request(request_items("/big", "chunks=1024"))) as never:
            # Were the threads writing to those that do not read, this would wait for their
            # 600 s timeout.
            raw = exchange(server.port, hand_encoded_request(request_items("/pid")), timeout=STATE_WAIT)
            self.assertEqual(parse_cgi_response(raw)[0], "200 OK")
            # 64 MiB do not fit in a spool of 32.
            line = server.wait_for_log_line(b"127.0.0.1:%d: " % never.getsockname()[1])
            self.assertIn(b"unread", line)
        expected = b"".join(big_chunk(i) for i in range(chunks))
        for sock in later:
            self.assertTrue(parse_cgi_response(read_to_end(sock))[2] == expected)

    def test_a_request_that_cannot_start_before_the_grace_ends_is_answered_503(self):
        if self.SERVER is not ServerProcess:
            self.skipTest("gunicorn's master kills its workers when --graceful-timeout ends")
        server = self.SERVER("--app", RECORDING_APP, "--threads", "1", "--grace", "1")
        self.addCleanup(server.stop)
        with tempfile.TemporaryDirectory() as scratch:
            _, _, (waiting,) = self.queue_behind_a_running_request(
                server, os.path.join(scratch, "never"), 1)
            os.kill(server.proc.pid, signal.SIGTERM)
            self.assertEqual(server.proc.wait(STATE_WAIT), 0)
            status, headers, body = parse_cgi_response(read_until_cut(waiting)[0])
            self.assertEqual((status, int(headers["Content-Length"])),
                             ("503 Service Unavailable", len(body)))


class UnixSocketStopTest(unittest.TestCase):
    """The standalone server on a Unix-domain socket, as the adapter starts it on demand."""

    def start(self, *options):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        path = os.path.join(scratch.name, "app.sock")
        server = subprocess.Popen([sys.executable, SERVER_SCRIPT, "--unix", path, "--app",
                                   RECORDING_APP, *options], cwd=HERE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.stderr.close)
        self.assertEqual(server.stdout.readline(), f"listening on unix:{path}\n".encode())
        return server, path, scratch.name

    def send(self, path, target, query=""):
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.settimeout(STATE_WAIT)
        sock.connect(path)
        sock.sendall(hand_encoded_request(request_items(target, query)))
        sock.shutdown(socket.SHUT_WR)
        return sock

    def test_a_stop_removes_the_socket_file_first_and_answers_what_reached_it(self):
        server, path, scratch = self.start("--threads", "1")
        release = os.path.join(scratch, "release")
        os.kill(server.pid, signal.SIGSTOP)  # so that the others wait in the listen backlog
        try:
            first = self.send(path, "/stream", f"release={release}")
            others = [self.send(path, "/pid") for _ in range(8)]
        finally:
            os.kill(server.pid, signal.SIGCONT)
        received = read_until(first, b"first chunk\n")
        os.kill(server.pid, signal.SIGTERM)
        # Gone while a request still runs: the next adapter starts a new server at once.
        self.assertTrue(wait_for(lambda: not os.path.exists(path)))
        open(release, "w").close()
        self.assertEqual(parse_cgi_response(received + read_to_end(first))[2],
                         b"first chunk\nsecond chunk\n")
        self.assertEqual([parse_cgi_response(read_to_end(sock))[0] for sock in others],
                         ["200 OK"] * 8)
        self.assertEqual(server.wait(STATE_WAIT), 0)

    def test_of_two_servers_starting_on_one_path_one_serves_and_the_other_says_why(self):
        # The first is held where it would start listening, the second starts meanwhile and
        # gets as far as it can: it answers, ends, or waits for a lock.
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, True)
        path, at_listen, go_on = (os.path.join(scratch, name)
                                  for name in ("app.sock", "at-listen", "go-on"))

        def start(*command):
            server = subprocess.Popen(
                [*command, "--unix", path, "--app", RECORDING_APP], cwd=HERE,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=dict(os.environ, VORLAN_AT_LISTEN=at_listen, VORLAN_GO_ON=go_on))
            self.addCleanup(server.communicate)
            self.addCleanup(lambda: server.poll() is None and server.kill())
            return server
        first = start(sys.executable, "-c", HELD_AT_LISTEN, SERVER_SCRIPT)
        self.assertTrue(wait_for(lambda: os.path.exists(at_listen)))
        second = start(sys.executable, SERVER_SCRIPT)
        self.assertTrue(wait_for(lambda: second.poll() is not None or waits_for_a_lock(second.pid)
                                 or select.select([second.stdout], [], [], 0)[0]))
        open(go_on, "w").close()
        self.assertEqual(first.stdout.readline(), f"listening on unix:{path}\n".encode())
        self.assertEqual(second.stdout.readline(), b"")
        self.assertEqual(second.wait(STATE_WAIT), 2)
        self.assertIn(b"another server is listening", second.stderr.read())
        answer = parse_cgi_response(read_to_end(self.send(path, "/pid")))
        self.assertEqual(answer[2], b"%d" % first.pid)

    def test_an_application_that_cannot_be_loaded_shows_its_traceback_and_version(self):
        with tempfile.TemporaryDirectory() as scratch:
            with open(os.path.join(scratch, "broken_app.py"), "w") as broken:
                broken.write("def application(:\n")
            loaded = subprocess.run([sys.executable, SERVER_SCRIPT, "--unix",
                                     os.path.join(scratch, "app.sock"), "--app",
                                     "broken_app:application"], cwd=scratch, capture_output=True,
                                    timeout=STATE_WAIT)
        errors = loaded.stderr.decode()
        self.assertEqual((loaded.returncode, loaded.stdout), (2, b""), errors)
        self.assertRegex(errors, r"cannot load the application broken_app:application:\n"
                                 r"Traceback \(most recent call last\):\n(.*\n)*SyntaxError: ")
        self.assertRegex(errors, r"stopped \(pid \d+\) after [\d.]+ s with status 2: the "
                                 r"application cannot be loaded\n$")
        self.assertNotIn("usage:", errors)
        version = subprocess.run([sys.executable, SERVER_SCRIPT, "--version"], capture_output=True,
                                 timeout=STATE_WAIT)
        self.assertEqual(version.stdout.decode(), f"vorlan-appserver {VERSION}\n")

    def test_idle_exit(self):
        server, path, _ = self.start("--idle-exit", "0.5")
        self.assertEqual(parse_cgi_response(read_to_end(self.send(path, "/pid")))[0], "200 OK")
        self.assertEqual(server.wait(STATE_WAIT), 0)
        self.assertFalse(os.path.exists(path))
        log = server.stderr.read().decode()
        self.assertIn(f"(pid {server.pid}, Python ", log)
        self.assertIn(f"starting on unix:{path} with {RECORDING_APP}\n", log)
        self.assertIn("no connection for 0.5 s: stopping", log)
        self.assertRegex(log, r"with status 0: no connection for 0\.5 s\n$")


def waits_for_a_lock(pid):
    """Whether the process waits for a file lock that another holds."""
    with open("/proc/locks") as locks:
        return any(fields[1] == "->" and str(pid) in fields
                   for fields in (line.split() for line in locks))


# Runs the server script given after it with its Unix-domain socket held before listen() until
# the file VORLAN_GO_ON exists; makes the file VORLAN_AT_LISTEN once it is held.
HELD_AT_LISTEN = """
import os, runpy, socket, sys, time

listen = socket.socket.listen

def held_listen(sock, backlog):
    if sock.family == socket.AF_UNIX:
        open(os.environ["VORLAN_AT_LISTEN"], "w").close()
        while not os.path.exists(os.environ["VORLAN_GO_ON"]):
            time.sleep(0.01)
    return listen(sock, backlog)

socket.socket.listen = held_listen
sys.argv = sys.argv[1:]
sys.path.insert(0, os.path.dirname(sys.argv[0]))
runpy.run_path(sys.argv[0], run_name="__main__")
"""


# --- The same tests under gunicorn ----------------------------------------------------

ASGI_APP = "asgi_raw_app:app"
WSGI_ERROR_PAGE = ("500 Internal Server Error",
                   {"Content-Type": "text/plain", "Content-Length": "59"},
                   b"A server error occurred.  Please contact the administrator.")


class AsgiTest(unittest.TestCase):
    """An ASGI application, told from a WSGI one by the server itself."""

    SERVER = ServerProcess

    def start(self, app=ASGI_APP, **environment):
        server = self.SERVER("--app", app, extra_env=environment)
        self.addCleanup(server.stop)
        return server

    def ask(self, server, path, body=None):
        return exchange(server.port, hand_encoded_request(request_items(path, body=body)),
                        body or b"")

    def test_answers_and_failures_are_those_of_a_wsgi_application(self):
        server = self.start()
        self.assertEqual(parse_cgi_response(self.ask(server, "/hello")),
                         ("200 OK", {"content-type": "text/plain"}, b"hello"))
        for path in ("/raise-before", "/bad-header", "/no-answer"):
            with self.subTest(path):
                raw = self.ask(server, path)
                self.assertNotIn(b"evil", raw)
                self.assertEqual(parse_cgi_response(raw), WSGI_ERROR_PAGE)
        with send_request(server.port, hand_encoded_request(request_items("/raise-after"))) as sock:
            raw, reset = read_until_cut(sock)
        self.assertEqual(raw, b"Status: 200 OK\r\n\r\npartial")
        self.assertTrue(reset, "the connection ended as if the answer were whole")
        self.assertTrue(server.wait_for_log_line(b"after the answer had begun"))

    def test_body_arrives_in_pieces_as_it_comes(self):
        server = self.start()
        body = os.urandom(3 * MiB + 17)
        raw = self.ask(server, "/echo", body)
        self.assertEqual(parse_cgi_response(raw)[2],
                         f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode())
        # A body that ends short of its CONTENT_LENGTH: the client has gone.
        message = hand_encoded_request(request_items("/echo", body=b"x" * 100))
        self.assertEqual(parse_cgi_response(exchange(server.port, message, b"x" * 10))[2],
                         b"disconnected")

    def test_a_whole_answer_ends_while_the_application_runs_on(self):
        # A background task after the answer must not keep the visitor waiting.
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, True)  # after the server's stop, which waits
        server = self.start()
        release = os.path.join(scratch, "release")
        message = hand_encoded_request(request_items("/background", release))
        try:
            self.assertEqual(parse_cgi_response(exchange(server.port, message))[2], b"answered")
        finally:
            open(release, "w").close()

    def test_lifespan_startup_before_the_first_request_and_shutdown_at_the_stop(self):
        with tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, "lifespan.log")
            server = self.start(VORLAN_TEST_LIFESPAN_LOG=log)
            self.assertEqual(parse_cgi_response(self.ask(server, "/state"))[2], b"from startup")
            self.assertEqual(server.stop(), 0)
            with open(log) as phases:
                self.assertEqual(phases.read(), "startup\nshutdown\n")

    def test_an_application_without_lifespan_support_is_served(self):
        server = self.start("asgi_raw_app:no_lifespan")
        self.assertEqual(parse_cgi_response(self.ask(server, "/"))[2], b"served without lifespan")

    def test_an_answer_to_a_request_without_a_body_is_held_for_its_reader(self):
        # A GET through Apache or busybox httpd has no CONTENT_LENGTH, through nginx an empty
        # one: no body is coming, so an application that streams without calling receive()
        # waits for a reader that reads nothing until the timeout, and never fills the spool.
        server = self.SERVER("--app", ASGI_APP, "--timeout", "1", "--max-spool", str(16 * MiB))
        self.addCleanup(server.stop)
        for name, extra in (("unset", []), ("empty", [(b"CONTENT_LENGTH", b"")])):
            with self.subTest(CONTENT_LENGTH=name):
                sock = send_request(server.port,
                                    hand_encoded_request(request_items("/endless", extra=extra)))
                self.addCleanup(sock.close)
                line = server.wait_for_log_line(b"127.0.0.1:%d: " % sock.getsockname()[1])
                self.assertIn(b"client silent for 1 s", line)

    def test_two_receive_calls_at_once_are_both_answered(self):
        server = self.start()
        message = hand_encoded_request(request_items("/two-receives", body=b"hello"))
        with socket.create_connection(("127.0.0.1", server.port), timeout=STATE_WAIT) as sock:
            sock.sendall(message)
            received = read_until(sock, b"waiting\n")
            sock.sendall(b"hello")
            sock.shutdown(socket.SHUT_WR)
            received += read_to_end(sock)
        self.assertEqual(parse_cgi_response(received)[2], b"waiting\nhello")
        self.assertTrue(server.wait_for_log_line(b"second receive: http.disconnect"))


class AsgiStartupFailureTest(unittest.TestCase):
    def test_a_failed_lifespan_startup_stops_the_server_with_its_reason(self):
        forms = {
            "standalone": [sys.executable, SERVER_SCRIPT, "--port", "0", "--app",
                           "asgi_raw_app:failing_startup"],
            "gunicorn": [SYSTEM_PYTHON, "-m", "gunicorn", "-k",
                         "vorlan_appserver.worker.VorlanWorker", "-b", "127.0.0.1:0",
                         "asgi_raw_app:failing_startup"],
        }
        for form, command in forms.items():
            if form == "gunicorn" and not HAVE_GUNICORN:
                continue
            with self.subTest(form):
                done = subprocess.run(command, cwd=HERE, capture_output=True, timeout=STATE_WAIT,
                                      env=dict(os.environ, PYTHONPATH=PACKAGE_DIR))
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(b"lifespan startup failed: database unreachable", done.stderr)


class FailureTest(unittest.TestCase):
    """Whatever an application raises fails its own request only; a process that can serve no
    more says so and ends, so that its supervisor starts another."""

    SERVER = ServerProcess

    def test_any_exception_is_its_requests_500_and_the_next_request_is_served(self):
        for app, query in ((RECORDING_APP, "kind={}"), (ASGI_APP, "{}")):
            server = self.SERVER("--app", app, "--threads", "1")
            self.addCleanup(server.stop)
            for kind in ("SystemExit", "KeyboardInterrupt", "GeneratorExit"):
                with self.subTest(app=app, kind=kind):
                    message = hand_encoded_request(request_items("/raise", query.format(kind)))
                    self.assertEqual(parse_cgi_response(exchange(server.port, message)),
                                     WSGI_ERROR_PAGE)
                    self.assertTrue(server.wait_for_log_line(b"%s: raised on purpose" % kind.encode()))

    def test_a_process_whose_event_loop_ended_makes_way_for_a_new_one(self):
        # A task of the application's own raises SystemExit, which asyncio lets end the loop.
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, True)
        server = self.SERVER("--app", ASGI_APP)
        self.addCleanup(server.stop)
        ended, release = server.serving_pid, os.path.join(scratch, "release")
        message = hand_encoded_request(request_items("/exit-later", release))
        self.assertEqual(parse_cgi_response(exchange(server.port, message))[2], b"answered")
        open(release, "w").close()
        self.assertIn(b"the event loop ended", server.wait_for_log_line(b"can serve no more"))
        self.assertTrue(wait_for(lambda: not running(ended)))
        if self.SERVER is ServerProcess:
            self.assertEqual(server.proc.wait(STATE_WAIT), 1)
        else:  # gunicorn's master starts another worker
            message = hand_encoded_request(request_items("/hello"))
            self.assertEqual(parse_cgi_response(exchange(server.port, message))[2], b"hello")


class SpoolTest(unittest.TestCase):
    """What is kept for clients that read slowly: a spool file stays near its unsent part, and
    the spools of all connections within --max-spool-total."""

    SERVER = ServerProcess

    def test_a_spool_file_holds_little_more_than_its_unsent_bytes(self):
        # The application stays 16 MiB ahead of its reader, more than the socket buffers take,
        # so that its spool never empties while 128 MiB go through it.
        server = self.SERVER("--app", RECORDING_APP)
        self.addCleanup(server.stop)
        signals = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, signals, True)
        mebibytes, largest = 128, 0
        query = urllib.parse.urlencode({"mib": mebibytes, "lag": 16, "signals": signals})
        expected, digest = hashlib.sha256(), hashlib.sha256()
        with send_request(server.port, hand_encoded_request(request_items("/paced", query))) as sock:
            body = read_until(sock, b"\r\n\r\n").partition(b"\r\n\r\n")[2]
            received, read = len(body), 0  # bytes of the body, whole MiB of it
            digest.update(body)
            while read < mebibytes:
                if received >= (read + 1) * MiB:
                    largest = max(largest, *spool_sizes(server.serving_pid), 0)
                    open(os.path.join(signals, str(read)), "w").close()
                    read += 1
                    continue
                body = sock.recv(MiB)
                self.assertTrue(body, "the answer ended early")
                received += len(body)
                digest.update(body)
            self.assertEqual(sock.recv(1), b"")
        for index in range(mebibytes * 16):
            expected.update(big_chunk(index))
        self.assertEqual((received, digest.hexdigest()), (mebibytes * MiB, expected.hexdigest()))
        self.assertLessEqual(largest, 2 * 16 * MiB + MiB)

    def test_past_the_bound_of_all_spools_the_largest_is_dropped(self):
        # Two answers of 14 MiB to clients that read nothing, one after the other (one
        # thread), within 16 MiB for both: the second makes room by dropping the first, which
        # holds more (the socket's buffer takes at most 4 MiB of it, Linux's tcp_wmem), and
        # stays whole.
        server = self.SERVER("--app", RECORDING_APP, "--threads", "1",
                             "--max-spool-total", str(16 * MiB))
        self.addCleanup(server.stop)
        message = hand_encoded_request(request_items("/big", "chunks=224"))
        first, second = reading_nothing(server.port, message), reading_nothing(server.port, message)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        line = server.wait_for_log_line(b"127.0.0.1:%d: " % first.getsockname()[1])
        self.assertIn(b"answer dropped", line)
        raw, reset = read_until_cut(first)
        self.assertTrue(reset and len(raw) < 14 * MiB, "the first answer went whole")
        self.assertLessEqual(sum(spool_sizes(server.serving_pid)), 16 * MiB)
        expected = b"".join(big_chunk(index) for index in range(224))
        self.assertTrue(parse_cgi_response(read_to_end(second))[2] == expected)


def under_gunicorn(test_class):
    variant = type("Gunicorn" + test_class.__name__, (test_class,), {"SERVER": GunicornServer})
    return unittest.skipUnless(HAVE_GUNICORN, "needs gunicorn on /usr/bin/python3")(variant)


GunicornDemoAppTest = under_gunicorn(DemoAppTest)
GunicornRecordingAppTest = under_gunicorn(RecordingAppTest)
GunicornHostileInputTest = under_gunicorn(HostileInputTest)
GunicornServerLifecycleTest = under_gunicorn(ServerLifecycleTest)
GunicornAsgiTest = under_gunicorn(AsgiTest)
GunicornFailureTest = under_gunicorn(FailureTest)
GunicornSpoolTest = under_gunicorn(SpoolTest)

# A gunicorn hook that holds a new worker, before it has signal handlers of its own, until the
# master has sent it a signal; it leaves a file behind once the worker exists.
HOLD_WORKER_UNTIL_SIGNALLED = """
import os, time

def post_fork(server, worker):
    open(os.environ["VORLAN_FORKED_MARKER"], "w").close()
    deadline = time.monotonic() + 60
    while not server.SIG_QUEUE and time.monotonic() < deadline:  # the master's handler, inherited
        time.sleep(0.01)
"""


@unittest.skipUnless(HAVE_GUNICORN, "needs gunicorn on /usr/bin/python3")
class GunicornWorkerStartTest(unittest.TestCase):
    def test_stop_signal_before_the_worker_has_its_handlers(self):
        # gunicorn's master stops its workers with SIGQUIT (after SIGINT) or SIGTERM; one that
        # arrives while a new worker still runs the master's handlers must not be lost, or the
        # worker serves on until the master kills it at the end of the graceful timeout.
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(signum).name), \
                    tempfile.TemporaryDirectory() as scratch:
                config = os.path.join(scratch, "hooks.py")
                with open(config, "w") as hooks:
                    hooks.write(HOLD_WORKER_UNTIL_SIGNALLED)
                marker = os.path.join(scratch, "forked")
                server = GunicornServer("--gunicorn-config", config, "--grace", "600",
                                        wait_until_serving=False,
                                        extra_env={"VORLAN_FORKED_MARKER": marker})
                self.addCleanup(server.stop, signal.SIGKILL)
                self.assertTrue(wait_for(lambda: os.path.exists(marker)))
                os.kill(server.proc.pid, signum)
                self.assertEqual(server.proc.wait(STATE_WAIT), 0)


@unittest.skipUnless(HAVE_GUNICORN, "needs gunicorn on /usr/bin/python3")
class GunicornBacklogTest(unittest.TestCase):
    queue_behind_a_running_request = ServerLifecycleTest.queue_behind_a_running_request

    def test_a_stopping_worker_leaves_the_backlog_to_whoever_comes_next(self):
        # Retired after --max-requests, a worker leaves what waits to the worker that
        # replaces it; when the master shuts down no one comes next, and the worker answers
        # the backlog itself before the listening socket closes, which would reset it.
        for how in ("--max-requests", "SIGTERM to the master"):
            with self.subTest(how), tempfile.TemporaryDirectory() as scratch:
                options = ("--max-requests", "2") if how == "--max-requests" else ()
                server = GunicornServer("--app", RECORDING_APP, "--threads", "1", *options)
                self.addCleanup(server.stop)
                retiring = server.serving_pid
                release = os.path.join(scratch, "release")
                first, received, others = self.queue_behind_a_running_request(server, release, 10)
                if how != "--max-requests":
                    os.kill(server.proc.pid, signal.SIGTERM)
                    self.assertTrue(wait_for(lambda: not tcp_listening(server.port)))
                open(release, "w").close()  # the first request, the worker's second, ends
                received += read_to_end(first)
                self.assertEqual(parse_cgi_response(received)[2],
                                 b"first chunk\nsecond chunk\n")
                answers = [parse_cgi_response(read_to_end(sock)) for sock in others]
                self.assertEqual([status for status, _, _ in answers], ["200 OK"] * 10)
                if how == "--max-requests":  # the retiring worker took no more than a few
                    self.assertLessEqual(sum(body == b"%d" % retiring for _, _, body in answers), 4)


class EngineTest(unittest.TestCase):
    """The engine in this process."""

    def test_a_late_wake_writes_nowhere(self):
        # A thread still running the application when the grace period ends may wake the
        # engine after it has closed its wake pipe, whose descriptor number another file may
        # have taken by then.
        sys.path.insert(0, PACKAGE_DIR)
        from vorlan_appserver.engine import Engine, Settings
        listener = socket.create_server(("127.0.0.1", 0))
        engine = Engine([listener], lambda environ, start_response: [], Settings(threads=1, grace=0))
        number = engine.wake_write
        engine.stop()
        engine.serve()
        reader, writer = os.pipe()
        os.dup2(writer, number)  # the number now belongs to another file
        os.close(writer)
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, number)
        engine.wake()
        os.set_blocking(reader, False)
        self.assertRaises(BlockingIOError, os.read, reader, 1)

    def test_a_wake_while_the_pipe_is_read_is_not_lost(self):
        # A request that ends while the selector thread empties the wake pipe: the engine must
        # not be left believing a byte is pending in a pipe that is empty, or no wake would
        # ever reach it again.
        sys.path.insert(0, PACKAGE_DIR)
        from vorlan_appserver import engine as engine_module
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        engine = engine_module.Engine([listener], lambda environ, start_response: [],
                                      engine_module.Settings(threads=1))
        self.addCleanup(engine._close_all)
        engine.wake()
        woken_meanwhile = []

        def read_with_a_wake_in_between(descriptor, count):
            if not woken_meanwhile:
                woken_meanwhile.append(True)
                engine.wake()  # another thread, at the worst moment
            return os.read(descriptor, count)
        shim = types.SimpleNamespace(read=read_with_a_wake_in_between, write=os.write)
        with unittest.mock.patch.object(engine_module, "os", shim):
            engine._drain_wake()
        engine.wake()
        readable, _, _ = select.select([engine.wake_read], [], [], 0)
        self.assertEqual(readable, [engine.wake_read], "the last wake wrote nothing")


class AnswerFramingTest(unittest.TestCase):
    """The framing rule that both runners apply to an application's headers, and when an
    answer counts as cut short of its Content-Length."""

    def setUp(self):
        sys.path.insert(0, PACKAGE_DIR)
        from vorlan_appserver import protocol
        self.protocol = protocol

    def test_framing_headers(self):
        text = ("Content-Type", "text/plain")
        cases = [  # the application's headers -> what goes out and the length, or refused
            ([text], ([text], None)),
            ([text, ("Transfer-Encoding", "chunked")], ([text], None)),
            ([("transfer-encoding", "gzip, chunked"), ("Content-Length", "5")],
             ([("Content-Length", "5")], 5)),
            ([("Content-Length", "5"), text, ("content-length", " 5")],
             ([("Content-Length", "5"), text], 5)),
            ([("Content-Length", "5"), ("Content-Length", "6")], None),
            ([("Content-Length", "5"), ("Content-Length", "")], None),
            ([("Content-Length", "-5")], None)]
        for headers, expected in cases:
            with self.subTest(headers):
                if expected is None:
                    self.assertRaises(self.protocol.InvalidAnswer, self.protocol.framed_headers,
                                      "200 OK", headers)
                else:
                    self.assertEqual(self.protocol.framed_headers("200 OK", headers), expected)

    def test_an_answer_short_of_its_length(self):
        cases = [(("GET", "200 OK", 10, 9), True), (("GET", "200 OK", 10, 10), False),
                 (("GET", "200 OK", None, 0), False), (("HEAD", "200 OK", 10, 0), False),
                 (("GET", "304 Not Modified", 10, 0), False), (("GET", "204 No Content", 1, 0), False),
                 (("POST", "500 Internal Server Error", 59, 0), True)]
        for arguments, expected in cases:
            with self.subTest(arguments):
                self.assertEqual(self.protocol.cut_short(*arguments), expected)


if __name__ == "__main__":
    unittest.main()
