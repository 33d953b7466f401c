"""The standalone server's --access-log (the line of each request, field by field, and the
reopen on SIGUSR1 after logrotate's rename) and a stop that comes during a --reload-file
handover (the reload under load is tests/webservers/test_reload.py)."""

import datetime
import os
import re
import shutil
import signal
import tempfile
import time
import unittest

from test_appserver import (RECORDING_APP, ServerProcess, exchange, hand_encoded_request,
                            read_to_end, read_until, read_until_cut, request_items,
                            send_request)
from loopback import wait_for

LINE = re.compile(r'(\S+) - (\S+) \[([^]]+)\] "((?:[^"\\]|\\.)*)" (\d+) (\S+) '
                  r'"((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)" (\d+)( cut)?\n')
THROUGH_WEB_SERVER = (
    (b"REQUEST_URI", b"/cgi-bin/vorlan/pid?x=1"), (b"REMOTE_ADDR", b"203.0.113.9"),
    (b"REMOTE_USER", b"alice"), (b"HTTP_REFERER", b"http://example.test/"),
    (b"HTTP_USER_AGENT", b'agent "quoted" \\ \x01'))


def lines(path):
    with open(path, encoding="latin-1") as log:
        return log.readlines()


def scratch_dir(test):
    directory = tempfile.mkdtemp(prefix="vorlan-operating-")
    test.addCleanup(shutil.rmtree, directory, True)
    return directory


class AccessLogTest(unittest.TestCase):
    def test_one_line_per_request_and_a_new_file_after_sigusr1(self):
        path = os.path.join(scratch_dir(self), "access.log")
        server = ServerProcess("--app", RECORDING_APP, "--access-log", path)
        self.addCleanup(server.stop)
        cases = (  # path, query, CGI variables, the fields expected
            ("/pid", "x=1", THROUGH_WEB_SERVER,
             ("203.0.113.9", "alice", "GET /cgi-bin/vorlan/pid?x=1 HTTP/1.1", "200",
              "http://example.test/", r'agent \"quoted\" \\ \x01', None)),
            ("/nothing", "", (), ("-", "-", "GET /nothing HTTP/1.1", "404", "-", "-", None)),
            ("/closefails", "", (),
             ("-", "-", "GET /closefails HTTP/1.1", "200", "-", "-", " cut")),
        )
        for count, (target, query, extra, expected) in enumerate(cases, 1):
            with self.subTest(path=target):
                before, started = int(time.time()), time.perf_counter()
                with send_request(server.port, hand_encoded_request(
                        request_items(target, query, extra=extra))) as sock:
                    answer, cut = read_until_cut(sock)
                elapsed_us = (time.perf_counter() - started) * 1e6
                self.assertEqual(cut, expected[-1] is not None)
                self.assertTrue(wait_for(lambda: len(lines(path)) == count))
                fields = LINE.fullmatch(lines(path)[-1])
                self.assertIsNotNone(fields, lines(path)[-1])
                host, user, stamp, request, status, sent, referer, agent, micros, marker = \
                    fields.groups()
                self.assertEqual((host, user, request, status, referer, agent, marker), expected)
                self.assertEqual(int(sent), len(answer.partition(b"\r\n\r\n")[2]))
                when = datetime.datetime.strptime(stamp, "%d/%b/%Y:%H:%M:%S %z").timestamp()
                self.assertTrue(before <= when <= time.time(), stamp)
                self.assertLess(int(micros), elapsed_us)

        os.rename(path, path + ".1")
        os.kill(server.proc.pid, signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: os.path.exists(path)), "not reopened")
        exchange(server.port, hand_encoded_request(request_items("/pid")))
        self.assertTrue(wait_for(lambda: len(lines(path)) == 1))
        self.assertIn('"GET /pid HTTP/1.1" 200', lines(path)[0])
        self.assertEqual(len(lines(path + ".1")), len(cases))


class ReloadStopTest(unittest.TestCase):
    def test_sigterm_while_the_old_code_finishes_stops_the_new_start_gracefully(self):
        directory = scratch_dir(self)
        reload_file, release = (os.path.join(directory, name) for name in ("restart", "release"))
        server = ServerProcess("--app", RECORDING_APP, "--reload-file", reload_file)
        self.addCleanup(server.stop)
        held = send_request(server.port, hand_encoded_request(
            request_items("/stream", f"release={release}")))
        with held:
            read_until(held, b"first chunk\n")
            open(reload_file, "w").close()
            self.assertTrue(server.wait_for_log_line(b"then the new code takes over the socket"))
            os.kill(server.proc.pid, signal.SIGTERM)
            open(release, "w").close()
            self.assertTrue(read_to_end(held).endswith(b"second chunk\n"))
        self.assertEqual(server.proc.wait(60), 0)
        server.stop()
        stops = [line for line in server.life_lines if b"stopped (pid" in line]
        self.assertEqual(len(stops), 2, server.life_lines)
        self.assertIn(b"the new code takes over the socket", stops[0])
        self.assertTrue(stops[1].rstrip().endswith(b"SIGTERM"), stops[1])


if __name__ == "__main__":
    unittest.main()
