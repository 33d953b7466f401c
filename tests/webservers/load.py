"""Steady load through a web server: a fixed number of clients, each sending POST requests
one after another for a bounded time, every answer checked byte for byte."""

import hashlib
import http.client
import threading
import time


class LoadResult:
    def __init__(self):
        self.answered = 0
        self.last_answered_sent = None  # seconds after the start when it was sent
        self.failures = []  # (seconds since the start, what went wrong)
        self.lock = threading.Lock()

    def record(self, started, sent, failure=None):
        with self.lock:
            if failure is None:
                self.answered += 1
                self.last_answered_sent = max(self.last_answered_sent or 0.0, sent - started)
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
    """Load for `seconds`; events is a list of (seconds after the start, callable) run
    meanwhile, in order, from this thread."""
    result = LoadResult()
    started = time.monotonic()
    stop_at = started + seconds

    def client(index):
        count = 0
        while time.monotonic() < stop_at:
            body = b"client %d request %d " % (index, count) * 50
            expected = f"{len(body)} {hashlib.sha256(body).hexdigest()}\n".encode()
            count += 1
            sent = time.monotonic()
            try:
                status, answer = one_request(port, path, body)
            except OSError as error:
                result.record(started, sent, f"client error {error!r}")
                continue
            if status == 200 and answer == expected:
                result.record(started, sent)
            else:
                result.record(started, sent, f"{status} {answer[:80]!r}")

    threads = [threading.Thread(target=client, args=(i,)) for i in range(concurrency)]
    for thread in threads:
        thread.start()
    for at, action in events:
        time.sleep(max(0.0, started + at - time.monotonic()))
        action()
    for thread in threads:
        thread.join()
    result.seconds = time.monotonic() - started
    return result
