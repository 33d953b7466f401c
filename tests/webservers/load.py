"""Steady load through a web server: a fixed number of clients, each sending POST requests
one after another for a bounded time, every answer checked byte for byte."""

import hashlib
import http.client
import threading
import time


class LoadResult:
    def __init__(self):
        self.answered = 0
        self.answered_after_events = 0  # of requests sent once every event had run
        self.failures = []  # (seconds since the start, what went wrong)
        self.lock = threading.Lock()

    def record(self, started, after_events, failure=None):
        with self.lock:
            if failure is None:
                self.answered += 1
                self.answered_after_events += after_events
            else:
                self.failures.append((round(time.monotonic() - started, 2), failure))


def one_request(port, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("POST", path, body=body, headers={"Content-Type": "text/plain"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def run_load(port, path, seconds, concurrency=8, events=()):
    """Load for `seconds` and until every client has sent one more request after the last
    event; events is a list of (seconds after the start, callable) run meanwhile, in order,
    from this thread. However long the events take, the load goes on through all of them."""
    result = LoadResult()
    started = time.monotonic()
    stop_at = started + seconds
    events_done = threading.Event()

    def client(index):
        count = 0
        sent_after_events = False
        while time.monotonic() < stop_at or not sent_after_events:
            after_events = events_done.is_set()
            body = b"client %d request %d " % (index, count) * 50
            expected = f"{len(body)} {hashlib.sha256(body).hexdigest()}\n".encode()
            count += 1
            try:
                status, answer = one_request(port, path, body)
            except OSError as error:
                result.record(started, after_events, f"client error {error!r}")
                continue
            finally:
                sent_after_events = sent_after_events or after_events
            if status == 200 and answer == expected:
                result.record(started, after_events)
            else:
                result.record(started, after_events, f"{status} {answer[:80]!r}")

    threads = [threading.Thread(target=client, args=(i,)) for i in range(concurrency)]
    for thread in threads:
        thread.start()
    for at, action in events:
        time.sleep(max(0.0, started + at - time.monotonic()))
        action()
    events_done.set()
    for thread in threads:
        thread.join()
    result.seconds = time.monotonic() - started
    return result
