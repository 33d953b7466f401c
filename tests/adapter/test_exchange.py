"""The adapter binary against application servers on loopback.

Environment: VORLAN_ADAPTER (the executable), VORLAN_ADAPTER_RUNNER (a command placed in front
of it, such as an emulator; optional), VORLAN_EXACT_ENV ("0" where the runner adds variables of
its own), VORLAN_EXEC_WITH_ENV (helper that starts a program with raw environment entries;
optional), VORLAN_APPSERVER (the reference application server script), VORLAN_STDERR_CRLF ("1"
where standard error ends its lines with CR LF, as text mode does on Windows), VORLAN_RUNNER_ENV
(names of variables that the runner needs passed on, such as its settings directory),
VORLAN_SANITIZED ("1" for a sanitizer build, whose memory figures describe the sanitizer).
"""
import grp
import hashlib
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from fake_appserver import FakeAppServer, environment_pairs

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import refusing_port, wait_for  # noqa: E402
from trusted_dir import trusted_temp_dir  # noqa: E402

ADAPTER = os.environ["VORLAN_ADAPTER"]
ADAPTER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "adapter")
RUNNER = shlex.split(os.environ.get("VORLAN_ADAPTER_RUNNER", ""))
# Variables of this process that the runner itself needs, added to the environment each test gives.
RUNNER_ENV = {name: os.environ[name] for name in os.environ.get("VORLAN_RUNNER_ENV", "").split()
              if name in os.environ}
# Which emulator the runner is: Wine (the Windows build) or qemu-user (another processor).
WINE = bool(RUNNER) and os.path.basename(RUNNER[0]).startswith("wine")
QEMU = bool(RUNNER) and os.path.basename(RUNNER[0]).startswith("qemu")
EXACT_ENV = os.environ.get("VORLAN_EXACT_ENV", "1") == "1"
EXEC_WITH_ENV = os.environ.get("VORLAN_EXEC_WITH_ENV", "")
APPSERVER = os.environ.get("VORLAN_APPSERVER", "")
# Standard error stays in text mode, which on Windows ends each line with CR LF.
STDERR_NEWLINE = "\r\n" if os.environ.get("VORLAN_STDERR_CRLF", "0") == "1" else "\n"
SANITIZED = os.environ.get("VORLAN_SANITIZED", "0") == "1"
RUN_TIMEOUT = 60
# What every web server sets; without it the adapter takes itself to be run by hand.
WEB_SERVER_ENV = {"GATEWAY_INTERFACE": "CGI/1.1"}

# Every byte value that a text-mode stream would mangle, in both orders.
AWKWARD = b"\r\n\x1a\x00\n\r\x1a\xff" * 3


def cut_line(received):
    """The adapter's line for an answer that the application server cut short (a reset)."""
    return (rf"^vorlan: the application server cut its answer short after {received} bytes"
            rf" \(.+\); its log says why{STDERR_NEWLINE}$")


def assert_ended_or_cut(case, result):
    """A server that accepts and closes at once: its close resets the connection when the
    request has come first (exit status 1 and the adapter's line) and ends it when the request
    comes after it. Either way nothing is written."""
    case.assertEqual(result.stdout, b"")
    if result.returncode != 0:
        case.assertEqual(result.returncode, 1)
        case.assertRegex(result.stderr.decode(), cut_line(0))
    else:
        case.assertEqual(result.stderr, b"")


def cgi_env(env):
    """`env` as a web server gives it to the adapter, with what the runner needs."""
    return {**WEB_SERVER_ENV, **RUNNER_ENV, **env}


def binary_blob(size, seed=b"vorlan"):
    block = b"".join(hashlib.sha256(seed + bytes([n])).digest() + AWKWARD for n in range(251))
    return (block * (size // len(block) + 1))[:size]


class AdapterCase(unittest.TestCase):
    """Runs a copy of the adapter in a directory of its own, beside its vorlan.cfg."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="vorlan-test-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.program = os.path.join(self.directory, os.path.basename(ADAPTER))
        shutil.copy2(ADAPTER, self.program)

    def refusing_port(self):
        """A port where nothing listens, for the rest of the test."""
        holder, port = refusing_port()
        self.addCleanup(holder.close)
        return port

    def write_config(self, text):
        with open(os.path.join(self.directory, "vorlan.cfg"), "w") as config:
            config.write(text)

    def serve(self, response=b"", behaviour="record"):
        server = FakeAppServer(response, behaviour)
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\nConnectRetryDelay = 0\nMaxConnectAttempts = 0\n")
        return server

    def run_adapter(self, env, body=b"", stdin=None, command=None, cwd=None, env_given=None):
        """Runs the adapter with `env` as a web server gives it, or with `env_given` as it
        stands."""
        command = command or RUNNER + [self.program]
        env = cgi_env(env) if env is not None else env_given
        started = time.monotonic()
        result = subprocess.run(
            command, env=env, input=None if stdin is not None else body, stdin=stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT,
            cwd=cwd or self.directory)
        result.seconds = time.monotonic() - started
        return result

    def run_adapter_measured(self, env, body, timeout=RUN_TIMEOUT, server=None, answer_size=None):
        """Like run_adapter, with the body fed and the answer read at the same time. Given the
        server (a FakeAppServer holding its close) and the answer's size, it also returns the
        adapter's peak resident size in KiB, read once the whole answer has arrived and before
        the server lets the exchange end (None under a runner, or without /proc)."""
        adapter = subprocess.Popen(RUNNER + [self.program], cwd=self.directory,
                                   env=cgi_env(env), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        answer = bytearray()

        def feed():
            try:
                adapter.stdin.write(body)
                adapter.stdin.close()
            except BrokenPipeError:
                pass

        def read():
            while chunk := adapter.stdout.read1(1 << 20):
                answer.extend(chunk)

        threads = [threading.Thread(target=feed, daemon=True),
                   threading.Thread(target=read, daemon=True)]
        for thread in threads:
            thread.start()
        peak = None
        try:
            if server is not None:
                if answer_size is not None and not RUNNER:
                    wait_for(lambda: len(answer) >= answer_size or adapter.poll() is not None)
                    peak = self.peak_memory_kib(adapter)
                server.release()
            adapter.wait(timeout)
        finally:
            if adapter.returncode is None:
                adapter.kill()
                adapter.wait()
            for thread in threads:
                thread.join(RUN_TIMEOUT)
            adapter.stdout.close()
        return adapter.returncode, bytes(answer), peak

    @staticmethod
    def peak_memory_kib(process):
        """The high-water mark of the process's own memory since its exec (the rusage of a child
        would also count the memory of the process that started it)."""
        try:
            with open(f"/proc/{process.pid}/status") as status:
                lines = [line for line in status if line.startswith("VmHWM:")]
        except OSError:
            return None
        return int(lines[0].split()[1]) if lines else None

    def assert_environment(self, got, expected):
        expected = {k.encode() if isinstance(k, str) else k: v.encode() if isinstance(v, str) else v
                    for k, v in {**WEB_SERVER_ENV, **expected}.items()}
        if EXACT_ENV:
            self.assertEqual(got, expected)
        else:
            self.assertLessEqual(expected.items(), got.items())


class RequestMessage(AdapterCase):
    def test_environment_arrives_exactly_as_given(self):
        server = self.serve(b"Status: 200 OK\r\n\r\nok")
        env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
               "QUERY_STRING": "a=1&b=2=3", "EMPTY": "", "HTTP_X_SPACES": "  two  words  "}
        result = self.run_adapter(env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"Status: 200 OK\r\n\r\nok")
        self.assertEqual(result.stderr, b"")
        self.assertTrue(server.wait())
        got = server.received[0]
        self.assertEqual(got.header[:1], b"i")
        request = got.request
        self.assertEqual(list(request), [b"format", b"time", b"environ"])
        self.assertEqual(request[b"format"], b"CGI")
        self.assertLessEqual(abs(request[b"time"] - time.time()), 120)
        self.assert_environment(request[b"environ"], env)
        self.assertEqual(got.body, b"")

    def test_environment_of_a_megabyte_arrives_exactly(self):
        # More than the adapter's fixed heap holds: the rest comes from the C library's heap.
        server = self.serve(b"big")
        env = {f"HTTP_X_{n:05d}": f"{n:05d}" + "w" * 100 for n in range(4000)}
        result = self.run_adapter(env)
        self.assertEqual((result.returncode, result.stdout), (0, b"big"))
        self.assertTrue(server.wait())
        self.assert_environment(server.received[0].request[b"environ"], env)

    @unittest.skipUnless(EXACT_ENV, "the runner rewrites non-ASCII environment values")
    def test_non_ascii_bytes_pass_unchanged(self):
        server = self.serve()
        env = {b"LATIN": b"caf\xe9", b"UTF8": "na\u00efve \u2603".encode(), b"HIGH": bytes(range(1, 256))}
        self.assertEqual(self.run_adapter(env).returncode, 0)
        server.wait()
        self.assert_environment(server.received[0].request[b"environ"], env)

    @unittest.skipUnless(EXEC_WITH_ENV, "needs the raw environment helper")
    def test_odd_entries_keep_their_order_and_split_at_the_first_equals(self):
        server = self.serve()
        entries = ["GATEWAY_INTERFACE=CGI/1.1", "A=1", "NOEQUALS", "=leading=equals", "A=2", "K=v=w"]
        result = self.run_adapter(None, command=[EXEC_WITH_ENV, *entries, "--", self.program])
        self.assertEqual(result.returncode, 0, result.stderr)
        server.wait()
        self.assertEqual(server.received[0].length, 47 + 2 + sum(10 + len(e) - ('=' in e) for e in entries))
        self.assertEqual(environment_pairs(server.received[0].dictionary),
                         [(b"GATEWAY_INTERFACE", b"CGI/1.1"), (b"A", b"1"), (b"NOEQUALS", b""),
                          (b"", b"leading=equals"),
                          (b"A", b"2"), (b"K", b"v=w")])


class Body(AdapterCase):
    def exchange(self, body, content_length, response=b"done"):
        server = self.serve(response)
        env = {"REQUEST_METHOD": "POST"}
        if content_length is not None:
            env["CONTENT_LENGTH"] = content_length
        result = self.run_adapter(env, body)
        self.assertTrue(server.wait())
        return result, server.received[0]

    def test_binary_body_across_several_slices_arrives_exactly(self):
        for size in (1, 8092, 8092 * 2 + 17, 3 * 1024 * 1024 + 5):
            with self.subTest(size=size):
                body = binary_blob(size)
                result, got = self.exchange(body, str(size))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"done")
                self.assertEqual(len(got.body), size)
                self.assertEqual(hashlib.sha256(got.body).hexdigest(),
                                 hashlib.sha256(body).hexdigest())

    def test_only_content_length_bytes_are_forwarded(self):
        result, got = self.exchange(b"0123456789", " +4xyz")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(got.body, b"0123")

    def test_short_body_ends_the_request_without_hanging(self):
        result, got = self.exchange(b"only ten b", "100000")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"done")
        self.assertEqual(got.body, b"only ten b")

    def test_no_body_is_read_unless_content_length_is_positive(self):
        for content_length in (None, "0", "-5", "abc", ""):
            with self.subTest(content_length=content_length):
                server = self.serve(b"answer")
                env = {"REQUEST_METHOD": "GET"}
                if content_length is not None:
                    env["CONTENT_LENGTH"] = content_length
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, write_end)
                self.addCleanup(os.close, read_end)
                os.write(write_end, b"must stay unread")
                # The write end stays open: reading would block, and the run would time out.
                result = self.run_adapter(env, stdin=read_end)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"answer")
                self.assertTrue(server.wait())
                self.assertEqual(server.received[0].body, b"")
                os.set_blocking(read_end, False)
                self.assertEqual(os.read(read_end, 100), b"must stay unread")

    def test_server_answering_before_the_body_is_relayed(self):
        server = FakeAppServer(b"early answer", "answer_first")
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\n")
        body = binary_blob(200000)
        result = self.run_adapter({"CONTENT_LENGTH": str(len(body))}, body)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"early answer")
        server.wait()
        self.assertEqual(server.received[0].body, body)

    def test_answer_and_body_cross_without_waiting_for_each_other(self):
        # The server answers before it reads any of the body; once both directions fill their
        # socket buffers, an adapter that sends the whole body first and only then reads waits
        # for ever. Wine's pipes are slow, so the emulated run moves less.
        sizes = (1 << 20, 16 << 20) if RUNNER else (1 << 20, 16 << 20, 64 << 20)
        peaks = {}
        for body_size in sizes:
            for answer_size in sizes:
                with self.subTest(body=body_size, answer=answer_size):
                    answer = binary_blob(answer_size, seed=b"answer")
                    body = binary_blob(body_size, seed=b"body")
                    server = FakeAppServer(answer, "answer_first", hold_close=True)
                    self.addCleanup(server.close)
                    self.write_config(f"Port = {server.port}\nMaxConnectAttempts = 0\n")
                    status, output, peak = self.run_adapter_measured(
                        {"CONTENT_LENGTH": str(body_size)}, body, server=server,
                        answer_size=answer_size)
                    self.assertEqual(status, 0)
                    self.assertEqual(len(output), answer_size)
                    self.assertEqual(hashlib.sha256(output).digest(), hashlib.sha256(answer).digest())
                    self.assertTrue(server.wait())
                    self.assertEqual(hashlib.sha256(server.received[0].body).digest(),
                                     hashlib.sha256(body).digest())
                    peaks[body_size, answer_size] = peak
        if not RUNNER and not SANITIZED:
            # Both streams move through fixed slices: 64 MiB each way take no more memory than
            # 16 MiB each way. (A sanitizer's shadow memory and quarantine move with the load.)
            big, small = peaks[64 << 20, 64 << 20], peaks[16 << 20, 16 << 20]
            self.assertIsNotNone(big)
            self.assertIsNotNone(small)
            self.assertLess(big - small, 256, peaks)

    def feed_before_reading(self, env, chunks):
        """Runs the adapter the way Apache and fcgiwrap drive a CGI program: the whole body is
        written to its standard input before any of its output is read. Returns the exit
        status, the output and the body's digest."""
        adapter = subprocess.Popen(RUNNER + [self.program], cwd=self.directory,
                                   env=cgi_env(env), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        digest = hashlib.sha256()

        def feed():
            for chunk in chunks:
                digest.update(chunk)
                adapter.stdin.write(chunk)
            adapter.stdin.close()

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        feeder.join(RUN_TIMEOUT)
        try:
            self.assertFalse(feeder.is_alive(), "the adapter stopped reading its input")
            output = adapter.stdout.read()
            adapter.wait(RUN_TIMEOUT)
        finally:
            if adapter.returncode is None:
                adapter.kill()
                adapter.wait()
            adapter.stdout.close()
        return adapter.returncode, output, digest.digest()

    def test_whole_body_written_before_any_output_is_read(self):
        # The server answers 16 MiB while it reads the body; an adapter that waits in a write
        # to standard output stops reading its input, and both sides wait for ever.
        answer = binary_blob(16 << 20, seed=b"answer")
        body = binary_blob(16 << 20, seed=b"body")
        server = FakeAppServer(answer, "duplex")
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\nMaxConnectAttempts = 0\n")
        slices = [body[start:start + (1 << 20)] for start in range(0, len(body), 1 << 20)]
        status, output, digest = self.feed_before_reading(
            {"CONTENT_LENGTH": str(len(body))}, slices)
        self.assertEqual(status, 0)
        self.assertEqual(hashlib.sha256(output).digest(), hashlib.sha256(answer).digest())
        self.assertTrue(server.wait())
        self.assertEqual((server.received[0].body_size, server.received[0].body_digest),
                         (len(body), digest))

    @unittest.skipIf(RUNNER, "two gigabytes through an emulator take minutes on a busy machine "
                     "(the parse of such a CONTENT_LENGTH is a unit test run on each target)")
    def test_body_beyond_two_gigabytes_arrives_whole(self):
        size = 2_147_483_700
        block = binary_blob(1 << 20)
        server = FakeAppServer(b"done", "duplex")
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\nMaxConnectAttempts = 0\n")
        chunks = [block] * (size // len(block)) + [block[:size % len(block)]]
        status, output, digest = self.feed_before_reading({"CONTENT_LENGTH": str(size)}, chunks)
        self.assertEqual((status, output), (0, b"done"))
        self.assertTrue(server.wait())
        self.assertEqual((server.received[0].body_size, server.received[0].body_digest),
                         (size, digest))

    def test_chunked_body_without_length_is_forwarded_to_its_end(self):
        body = binary_blob(100000)
        result, got = self.exchange_chunked(body)
        self.assertEqual((result.returncode, result.stdout), (0, b"done"))
        self.assertEqual(got.body, body)

    def exchange_chunked(self, body):
        server = self.serve(b"done")
        result = self.run_adapter({"REQUEST_METHOD": "POST", "HTTP_TRANSFER_ENCODING": "chunked"},
                                  body)
        self.assertTrue(server.wait())
        return result, server.received[0]

    def test_refusal_before_the_body_reaches_the_client(self):
        # An application server that refuses an upload answers and closes without reading it:
        # the adapter stops sending, still consumes its input, and relays the refusal. Closed
        # with the upload unread, the connection is reset, which the exit status reports.
        refusal = b"Status: 413 Payload Too Large\r\n\r\ntoo large"
        server = FakeAppServer(refusal, "refuse")
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\nMaxConnectAttempts = 0\n")
        body = binary_blob(16 * 1024 * 1024)
        status, output, _ = self.run_adapter_measured({"CONTENT_LENGTH": str(len(body))}, body)
        self.assertEqual((status, output), (1, refusal))

    def test_environment_and_body_sharing_slices_arrive_exactly(self):
        # The header, the dictionary and the body leave through the same 8092-byte slices;
        # wherever the boundaries fall, each part arrives whole and in order.
        for variables, size in ((1, 8000), (300, 8092 * 2 + 5), (900, 3)):
            with self.subTest(variables=variables, size=size):
                server = self.serve(b"done")
                env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(size)}
                env.update({f"HTTP_X_{n:04d}": "v" * (n % 50) for n in range(variables)})
                body = binary_blob(size)
                result = self.run_adapter(env, body)
                self.assertEqual((result.returncode, result.stdout), (0, b"done"))
                self.assertTrue(server.wait())
                self.assert_environment(server.received[0].request[b"environ"], env)
                self.assertEqual(server.received[0].body, body)


class Response(AdapterCase):
    def test_large_binary_response_arrives_unchanged(self):
        response = b"Status: 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + binary_blob(12 * 1024 * 1024 + 3)
        self.serve(response)
        result = self.run_adapter({})
        self.assertEqual(result.returncode, 0)
        self.assertEqual(len(result.stdout), len(response))
        self.assertEqual(result.stdout, response)

    def test_empty_response_gives_empty_output(self):
        self.serve(b"")
        result = self.run_adapter({})
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def test_server_closing_at_once_gives_empty_output(self):
        server = FakeAppServer(behaviour="close")
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\n")
        result = self.run_adapter({"CONTENT_LENGTH": "5"}, b"12345")
        assert_ended_or_cut(self, result)


class Unreachable(AdapterCase):
    def test_server_down_exits_one_with_no_output(self):
        self.write_config(f"Port = {self.refusing_port()}\nConnectRetryDelay = 0\n")
        result = self.run_adapter({})
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b""))

    def test_retry_pauses_between_attempts(self):
        self.write_config(f"Port = {self.refusing_port()}\nMaxConnectAttempts = 0\nConnectRetryDelay = 1\n")
        result = self.run_adapter({})
        self.assertEqual(result.returncode, 1)
        self.assertGreaterEqual(result.seconds, 0.9)  # two attempts, one pause of a second

    def test_unknown_host_fails_without_output(self):
        # Longer than any DNS name, so no resolver sends it off the machine: both C libraries
        # give up before asking a name server (tests/adapter/test_name_lookup.py asks one of its
        # own on loopback).
        host = ".".join(["x" * 60] * 5) + ".invalid"
        self.write_config(f"Host = {host}\nConnectRetryDelay = 0\nMaxConnectAttempts = 1\n")
        result = self.run_adapter({})
        self.assertEqual((result.returncode, result.stdout), (1, b""))

    def test_rejected_dotted_host_is_not_dialled(self):
        self.write_config("Host = 256.256.256.256\nConnectRetryDelay = 0\nMaxConnectAttempts = 1\n")
        result = self.run_adapter({})
        self.assertEqual((result.returncode, result.stdout), (1, b""))


class ByHand(AdapterCase):
    def test_run_without_a_web_server_says_what_it_is_and_does_nothing_else(self):
        with open(os.path.join(os.path.dirname(ADAPTER_SOURCE), "CMakeLists.txt")) as cmake:
            version = re.search(r"project\(vorlan VERSION (\S+)", cmake.read()).group(1)
        self.write_config(f"Port = {self.refusing_port()}\nMaxConnectAttempts = 1\n"
                          "ConnectRetryDelay = 0\n")
        line = rf"vorlan {version} is a CGI adapter: it waits for a web server to run it.*--help"
        cases = [  # arguments: exit status, standard output, standard error (patterns)
            ([], 2, "^$", rf"^\S+: {line} says more\n$"),
            (["--version"], 0, rf"^vorlan {version}\n$", "^$"),
            (["--help"], 0, r"^Usage: .*vorlan\.cfg.*GATEWAY_INTERFACE=CGI/1\.1 ", "^$"),
        ]
        for arguments, status, output, errors in cases:
            with self.subTest(arguments=arguments):
                result = self.run_adapter(None, command=RUNNER + [self.program, *arguments],
                                          env_given=RUNNER_ENV)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stdout.decode().replace("\r\n", "\n"), f"(?s){output}")
                self.assertRegex(result.stderr.decode().replace("\r\n", "\n"), f"(?s){errors}")
        # A web server may pass a query's words as arguments: they are no options.
        server = self.serve(b"answer")
        result = self.run_adapter({}, command=RUNNER + [self.program, "--version"])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"answer", b""))
        self.assertTrue(server.wait())


class SettingsFile(AdapterCase):
    def exchange_with_config(self, text):
        server = FakeAppServer(b"answer")
        self.addCleanup(server.close)
        self.write_config(text.format(port=server.port))
        result = self.run_adapter({"REQUEST_METHOD": "GET"})
        return result, server

    def test_lower_case_key_quoted_host_and_list_block(self):
        result, server = self.exchange_with_config(
            "# test settings\r\nhost = '127.0.0.1'  # quoted\r\n"
            "PORT = {{\r\n  1\r\n  {port}\r\n}}\r\nconnectretrydelay=0")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"answer", b""))
        self.assertTrue(server.wait())

    def test_malformed_line_is_reported_and_the_run_goes_on(self):
        result, server = self.exchange_with_config(
            "Port = {port}\nConnectRetryDelay = 0\nMaxConnectAttempts = 80x\nPort = 1\n")
        self.assertEqual((result.returncode, result.stdout), (0, b"answer"))
        first, second, rest = result.stderr.decode().split(STDERR_NEWLINE)
        self.assertTrue(first.endswith("vorlan.cfg(3): MaxConnectAttempts = 80x"), first)
        self.assertEqual((second, rest), ("Invalid number", ""))

    def test_file_beside_the_executable_wins_over_the_working_directory(self):
        # Started by its full path from elsewhere, as a web server does (on Windows the path
        # comes with backslashes), beside a decoy file that would send it to a closed port.
        server = FakeAppServer(b"answer")
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\nConnectRetryDelay = 0\nMaxConnectAttempts = 0\n")
        elsewhere = tempfile.mkdtemp(prefix="vorlan-cwd-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        with open(os.path.join(elsewhere, "vorlan.cfg"), "w") as decoy:
            decoy.write(f"Port = {self.refusing_port()}\nConnectRetryDelay = 0\nMaxConnectAttempts = -1\n")
        result = self.run_adapter({}, cwd=elsewhere)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"answer", b""))
        self.assertTrue(server.wait())

    def test_no_file_means_the_defaults(self):
        try:
            server = FakeAppServer(b"default port", port=8086)
        except OSError:
            self.skipTest("port 8086 is taken on this machine")
        self.addCleanup(server.close)
        result = self.run_adapter({})
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"default port", b""))


class LocalSocket(AdapterCase):
    """Host = a path: the same exchange over a Unix-domain socket. Wine (8.0) has no
    Unix-domain sockets: there a path only ever gives failed attempts."""

    def socket_path(self, name="app.sock"):
        return os.path.join(self.directory, name)

    @unittest.skipIf(WINE, "Wine has no Unix-domain sockets")
    def test_exchange_is_byte_identical_to_the_one_over_tcp(self):
        env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "70000", "HTTP_COOKIE": "a=1"}
        body = binary_blob(70000)
        answer = b"Status: 200 OK\r\n\r\n" + binary_blob(300000, seed=b"answer")
        seen = []
        for path in (None, self.socket_path()):
            server = FakeAppServer(answer, path=path)
            self.addCleanup(server.close)
            host = f"Host = {path}\n" if path else f"Host = 127.0.0.1\nPort = {server.port}\n"
            self.write_config(host + "MaxConnectAttempts = 0\n")
            result = self.run_adapter(env, body)
            self.assertTrue(server.wait())
            got = server.received[0]
            # The time stamp is the one part that may differ between the two runs.
            seen.append((result.returncode, result.stdout, result.stderr, got.header,
                         got.dictionary[:30] + got.dictionary[34:], got.body))
        self.assertEqual(seen[0], seen[1])
        self.assertEqual(seen[1][:3], (0, answer, b""))

    @unittest.skipIf(WINE, "Wine has no Unix-domain sockets")
    def test_attempts_go_on_until_the_socket_appears(self):
        path = self.socket_path()
        self.write_config(f"Host = {path}\nMaxConnectAttempts = 3\nConnectRetryDelay = 1\n")
        adapter = subprocess.Popen(RUNNER + [self.program], cwd=self.directory,
                                   env=cgi_env({}),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(adapter.stdout.close)
        # The first attempt has failed once the adapter pauses; only then does the server come.
        self.assertTrue(wait_for(lambda: "nanosleep" in self.wait_channel(adapter)))
        server = FakeAppServer(b"late", path=path)
        self.addCleanup(server.close)
        self.assertEqual((adapter.wait(RUN_TIMEOUT), adapter.stdout.read()), (0, b"late"))

    @staticmethod
    def wait_channel(process):
        try:
            with open(f"/proc/{process.pid}/wchan") as channel:
                return channel.read()
        except OSError:
            return ""

    def test_unusable_paths_are_failed_attempts(self):
        regular_file = self.socket_path("not-a-socket")
        open(regular_file, "w").close()
        for path in (regular_file, self.socket_path("missing.sock")):
            with self.subTest(path=path):
                self.write_config(f"Host = {path}\nMaxConnectAttempts = 1\nConnectRetryDelay = 0\n")
                result = self.run_adapter({})
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b""))

    @unittest.skipIf(WINE, "Wine has no Unix-domain sockets")
    def test_truncated_path_is_never_dialled(self):
        # The first 107 bytes of a longer path name a socket that must not be reached.
        directory = tempfile.mkdtemp(prefix="vorlan-long-", dir="/tmp")
        self.addCleanup(shutil.rmtree, directory, True)
        prefix = os.path.join(directory, "s" * (107 - len(directory) - 1))
        server = FakeAppServer(b"wrong server", path=prefix)
        self.addCleanup(server.close)
        self.write_config(f"Host = {prefix}xyz\nMaxConnectAttempts = 0\nConnectRetryDelay = 0\n")
        result = self.run_adapter({})
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertFalse(server.wait(0.2))


    @unittest.skipIf(WINE, "Wine has no Unix-domain sockets")
    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to be others")
    def test_only_the_socket_group_reaches_the_server(self):
        # The deployment docs/security.md recommends: a directory of its own (0750, group of the web
        # server's CGI user) and a socket of mode 0660 in it. A local user outside the group can
        # neither send a request of its own making nor put a socket of its own in its place.
        group = grp.getgrnam("www-data").gr_gid
        nobody = pwd.getpwnam("nobody")
        os.chmod(self.directory, 0o755)
        run_directory = os.path.join(self.directory, "run")
        os.mkdir(run_directory)
        os.chown(run_directory, 0, group)
        os.chmod(run_directory, 0o750)
        path = os.path.join(run_directory, "app.sock")
        server = FakeAppServer(b"answer", path=path)
        self.addCleanup(server.close)
        os.chown(path, 0, group)
        os.chmod(path, 0o660)
        self.write_config(f"Host = {path}\nMaxConnectAttempts = 0\nConnectRetryDelay = 0\n")

        def as_user(groups):
            def switch():
                os.setgroups(groups)
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
            return switch

        probe = ("import errno, socket, sys\n"
                 "for act in ('connect', 'bind'):\n"
                 "    s = socket.socket(socket.AF_UNIX)\n"
                 "    try:\n"
                 "        getattr(s, act)(sys.argv[1] if act == 'connect' else sys.argv[2])\n"
                 "        print(act, 'allowed')\n"
                 "    except OSError as e:\n"
                 "        print(act, errno.errorcode[e.errno])\n")
        # The system's interpreter: one under root's home is out of the outsider's reach.
        outsider = subprocess.run(["/usr/bin/python3", "-c", probe, path,
                                   os.path.join(run_directory, "squat.sock")],
                                  preexec_fn=as_user([]), capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(outsider.stdout.decode().split("\n"),
                         ["connect EACCES", "bind EACCES", ""], outsider.stderr)
        # No waiting mends a connect that is not permitted: the adapter says at once what must
        # change, with UnavailablePage or without.
        page_directory = trusted_temp_dir("vorlan-page-", 0o755)
        self.addCleanup(shutil.rmtree, page_directory, True)
        with open(os.path.join(page_directory, "busy.html"), "wb") as page:
            page.write(b"<p>busy</p>\n")
        denied = (f"vorlan: permission denied connecting to {path}: the web server's CGI user "
                  f"(nobody) must be in the socket's group and able to enter its directory\n")
        for page, output in (("", b""), (f"{page_directory}/busy.html", b"<p>busy</p>\n")):
            with self.subTest(page=page):
                self.write_config(f"Host = {path}\nMaxConnectAttempts = 1000\n"
                                  f"ConnectRetryDelay = 1\nUnavailablePage = {page}\n")
                refused = subprocess.run(RUNNER + [self.program], env=dict(WEB_SERVER_ENV),
                                         preexec_fn=as_user([]), capture_output=True,
                                         timeout=RUN_TIMEOUT)
                self.assertEqual((refused.returncode, refused.stderr.decode()), (1, denied))
                self.assertTrue(refused.stdout.endswith(output))
        self.assertEqual(server.received, [])
        self.write_config(f"Host = {path}\nMaxConnectAttempts = 0\nConnectRetryDelay = 0\n")
        member = subprocess.run(RUNNER + [self.program], env=dict(WEB_SERVER_ENV),
                                preexec_fn=as_user([group]),
                                capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual((member.returncode, member.stdout), (0, b"answer"))


@unittest.skipUnless(APPSERVER, "needs the reference application server")
class ReferenceAppServer(AdapterCase):
    def test_demo_application_answers_through_the_adapter(self):
        server = subprocess.Popen([sys.executable, APPSERVER, "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(server.stderr.close)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        port = int(server.stdout.readline().decode().rsplit(":", 1)[1])
        self.write_config(f"Host = 127.0.0.1\nPort = {port}\n")
        env = {"REQUEST_METHOD": "POST", "SCRIPT_NAME": "/cgi-bin/vorlan", "PATH_INFO": "/hello",
               "QUERY_STRING": "name=world", "SERVER_NAME": "localhost", "SERVER_PORT": "80",
               "SERVER_PROTOCOL": "HTTP/1.1", "CONTENT_LENGTH": "5", "CONTENT_TYPE": "text/plain"}
        result = self.run_adapter(env, b"hello")
        self.assertEqual(result.returncode, 0, result.stderr)
        head, _, body = result.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"Status: 200"), head)
        self.assertIn(b"/hello", body)
        self.assertIn(b"name=world", body)
        self.assertIn(hashlib.sha256(b"hello").hexdigest().encode(), body)


if __name__ == "__main__":
    unittest.main()
