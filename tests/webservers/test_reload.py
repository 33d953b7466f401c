"""--reload-file under load: 8 clients send requests through lighttpd and the adapter (which
starts the server) while the reload file is touched 20 times, each time with a new generation
of the application; the server hands its socket over, or, with --idle-exit, leaves for the
next request to start it. Environment: as test_on_demand."""

import os
import threading
import time
import unittest

from test_on_demand import LighttpdAsUser, Site, fetch
from loopback import running, wait_for  # noqa: E402 - web_servers put it on the path

CLIENTS = 8
TOUCHES = 20
REQUESTS_BETWEEN = 2 * CLIENTS  # answers of each generation before the next touch


class Load:
    """CLIENTS threads sending one request after another until stopped: the time each answer's
    request was sent and its generation, or the failure."""

    def __init__(self, port):
        self.port, self.answers, self.failures = port, [], []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client) for _ in range(CLIENTS)]
        for thread in self.threads:
            thread.start()

    def client(self):
        while not self.stopping.is_set():
            sent = time.monotonic()
            try:
                status, _, body = fetch(self.port, "/cgi-bin/vorlan/")
            except OSError as error:
                status, body = repr(error), b""
            if status == 200:
                self.answers.append((sent, int(body.split()[0])))
            else:
                self.failures.append((status, body[:200]))

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()


class ReloadUnderLoadTest(unittest.TestCase):
    def test_no_request_fails_and_none_is_answered_by_old_code_after_the_switch(self):
        for form, options, stop_line in (
                ("handover", (), "changed: the new code takes over the socket"),
                ("on demand", ("--idle-exit", "600"),
                 "changed: the next request starts the new code")):
            with self.subTest(form=form):
                self.reload_under_load(options, stop_line)

    def reload_under_load(self, options, stop_line):
        site = Site(self, LighttpdAsUser, app="reload_app:application",
                    options=("--reload-file", "restart.txt", *options))
        generation_file = os.path.join(site.app_dir, "generation")
        restart = os.path.join(site.app_dir, "restart.txt")
        for path in (generation_file, restart):
            with open(path, "w") as out:
                out.write("0")
        os.utime(restart, ns=(0, 0))
        load = Load(site.web.port)
        switched = []  # when each generation's old code was seen gone

        def more_answers():
            answered = len(load.answers)
            return wait_for(lambda: len(load.answers) >= answered + REQUESTS_BETWEEN
                            or load.failures)

        try:
            for generation in range(1, TOUCHES + 1):
                self.assertTrue(more_answers(), site.diagnostics())
                old_pid = site.starts()[-1]
                with open(generation_file, "w") as out:
                    out.write(str(generation))
                os.utime(restart, ns=(generation * 10**9, generation * 10**9))
                self.assertTrue(wait_for(lambda: site.diagnostics().count(stop_line) == generation
                                         and (not options or not running(old_pid))),
                                site.diagnostics())
                switched.append(time.monotonic())
            more_answers()
        finally:
            load.stop()
        self.assertEqual(load.failures, [], site.diagnostics())
        stale = [(sent, generation) for sent, generation in load.answers
                 if generation < sum(1 for at in switched if at <= sent)]
        self.assertEqual(stale, [], "answered by old code after the switch")
        self.assertEqual(max(generation for _, generation in load.answers), TOUCHES)
        self.assertEqual(len(site.starts()), 1 if not options else TOUCHES + 1)


if __name__ == "__main__":
    unittest.main()
