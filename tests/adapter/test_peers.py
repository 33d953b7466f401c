"""The adapter against application servers and web servers that misbehave.

For each peer: the exit status, what reached standard output (exactly what the peer sent,
nothing more), and that the run ends within its bounds without spinning.
"""
import os
import resource
import shutil
import subprocess
import sys
import time
import unittest

from fake_appserver import FakeAppServer
from test_exchange import (RUNNER, RUN_TIMEOUT, WINE, AdapterCase, assert_ended_or_cut, binary_blob,
                           cgi_env, cut_line)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from trusted_dir import trusted_temp_dir  # noqa: E402


def child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class MisbehavingAppServer(AdapterCase):
    def start(self, behaviour, response=b"", hold=0.0):
        server = FakeAppServer(response, behaviour, hold=hold)
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\nConnectRetryDelay = 0\nMaxConnectAttempts = 0\n")
        return server

    def test_accepting_and_closing_at_once(self):
        self.start("close")
        body = binary_blob(300000)
        result = self.run_adapter({"CONTENT_LENGTH": str(len(body))}, body)
        assert_ended_or_cut(self, result)

    def test_a_reset_is_an_answer_cut_short(self):
        # What came before the reset is relayed whole; exit status 1 and one line say that the
        # answer ends there, whether the reset comes in the middle of the body or after a part
        # of the answer (as the application server cuts an answer that broke off).
        answer = b"Status: 200 OK\r\n\r\n" + binary_blob(300000)
        for body, response in ((binary_blob(4 * 1024 * 1024), b""), (b"", answer)):
            with self.subTest(body=len(body), answer=len(response)):
                server = self.start("reset", response)
                result = self.run_adapter({"CONTENT_LENGTH": str(len(body))}, body)
                self.assertEqual((result.returncode, result.stdout), (1, response))
                self.assertRegex(result.stderr.decode(), cut_line(len(response)))
                self.assertTrue(server.wait())
                self.assertEqual(server.received[0].body, body[:10000])

    def test_answer_trickling_one_byte_at_a_time(self):
        response = b"Status: 200 OK\r\n\r\n" + binary_blob(300)
        self.start("trickle", response)
        result = self.run_adapter({"CONTENT_LENGTH": "3"}, b"abc")
        self.assertEqual((result.returncode, result.stdout), (0, response))

    def test_server_that_never_answers_is_waited_for_without_spinning(self):
        hold = 2.0
        server = self.start("silent", hold=hold)
        cpu_before = child_cpu_seconds()
        result = self.run_adapter({"CONTENT_LENGTH": "5"}, b"12345")
        cpu = child_cpu_seconds() - cpu_before
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        self.assertGreaterEqual(result.seconds, hold * 0.9)  # it waited for the close
        self.assertTrue(server.wait())
        self.assertEqual(server.received[0].body, b"12345")
        # A busy loop would burn most of the wait; a blocked receive burns next to nothing.
        # The emulator's own start-up is charged here too, hence the generous bound.
        self.assertLess(cpu, hold * 0.5 if RUNNER else hold * 0.1)


class AnswerFraming(AdapterCase):
    def test_a_clean_end_short_of_the_content_length_is_a_cut_answer(self):
        # Over a Unix-domain socket (TCP under Wine, which has none) the end of a cut
        # answer looks like any other: only the answer's own Content-Length tells.
        directory = None if WINE else trusted_temp_dir("vorlan-framing-")
        if directory:
            self.addCleanup(shutil.rmtree, directory, True)
        head = b"Status: 200 OK\r\nContent-Type: text/plain\r\n"
        # Puts "Content" at the end of the adapter's first 8092-byte slice, "-Length" after it.
        filler = b"X-Filler: " + b"f" * (8092 - 7 - 12) + b"\r\n"
        length = b"Content-Length: 100\r\n\r\n"
        upload = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(1 << 20)}
        cases = {  # name: (answer, request, how the server sends it, cut)
            "short": (head + length + b"x" * 60, {}, "record", True),
            "whole": (head + b"content-length:  60 \r\n\r\n" + b"x" * 60, {}, "record", False),
            "no length": (head + b"\r\n" + b"x" * 60, {}, "record", False),
            "HEAD": (head + length, {"REQUEST_METHOD": "HEAD"}, "record", False),
            "304": (b"Status: 304 Not Modified\nContent-Length: 100\n\n", {}, "record", False),
            "split at a slice": (filler + b"Content-Length: 100\n\n" + b"x" * 60, {}, "record", True),
            "a byte at a time": (head + b"CONTENT-LENGTH:61\r\n\r\n" + b"x" * 60, {}, "trickle", True),
            "while the body goes": (head + length + b"x" * 60, upload, "answer_read_first", True),
            "head past 64 KiB": (filler * 9 + length + b"x" * 60, {}, "record", False),
        }
        for index, (name, (answer, request, behaviour, cut)) in enumerate(cases.items()):
            with self.subTest(name):
                path = directory and os.path.join(directory, f"app{index}.sock")
                server = FakeAppServer(answer, behaviour, path=path)
                self.addCleanup(server.close)
                where = f"Host = {path}\n" if path else f"Host = 127.0.0.1\nPort = {server.port}\n"
                self.write_config(where + "MaxConnectAttempts = 0\nConnectRetryDelay = 0\n")
                body = binary_blob(int(request.get("CONTENT_LENGTH", 0)))
                result = self.run_adapter({"REQUEST_METHOD": "GET", **request}, body)
                self.assertEqual((result.returncode, result.stdout), (int(cut), answer))
                if cut:
                    self.assertRegex(result.stderr.decode(), cut_line(len(answer)))
                else:
                    self.assertEqual(result.stderr, b"")


@unittest.skipIf(RUNNER, "the emulator opens standard streams of its own")
class ClosedStandardStreams(AdapterCase):
    """A web server may start the adapter with a standard stream closed. The socket must not
    take that stream's place: the body would be read from the application server, or the
    answer written back to it, and both sides would wait for each other."""

    def test_closed_streams_are_not_confused_with_the_connection(self):
        for closed in ((0,), (1,), (0, 1), (0, 1, 2)):
            with self.subTest(closed=closed):
                server = FakeAppServer(b"answer")
                self.addCleanup(server.close)
                self.write_config(f"Port = {server.port}\nConnectRetryDelay = 0\n")
                adapter = subprocess.Popen(
                    [self.program], cwd=self.directory, env=cgi_env({"CONTENT_LENGTH": "5"}),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=lambda: [os.close(fd) for fd in closed])
                out, _ = adapter.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual(adapter.returncode, 0)
                self.assertTrue(server.wait())
                got = server.received[0]
                self.assertEqual(got.body, b"")  # nothing to read: a short body, then the end
                self.assertEqual(out, b"" if 1 in closed else b"answer")


class EarlyClosedOutput(AdapterCase):
    def test_web_server_closing_standard_output_early(self):
        # The request goes whole and the exit status is 0; the relay ends at the first failed
        # write, and the closed connection makes the application server's next write fail.
        server = FakeAppServer(binary_blob(8 * 1024 * 1024))
        self.addCleanup(server.close)
        self.write_config(f"Port = {server.port}\nConnectRetryDelay = 0\n")
        read_end, write_end = os.pipe()
        os.close(read_end)  # nobody will ever read the response
        try:
            adapter = subprocess.Popen(RUNNER + [self.program], cwd=self.directory,
                                       env=cgi_env({}),
                                       stdin=subprocess.DEVNULL, stdout=write_end,
                                       stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        started = time.monotonic()
        _, stderr = adapter.communicate(timeout=RUN_TIMEOUT)
        self.assertLess(time.monotonic() - started, RUN_TIMEOUT)
        self.assertEqual((adapter.returncode, stderr), (0, b""))
        self.assertTrue(server.wait())
        self.assertIsNotNone(server.received[0].request)
        self.assertIsInstance(server.received[0].answer_failed, ConnectionError)


if __name__ == "__main__":
    unittest.main()
