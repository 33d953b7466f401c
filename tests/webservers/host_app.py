"""The application of each application host: says which host answered, with the length and
SHA-256 of the body it read; ?big=N answers N bytes of big_answer(N) instead. Every request is
a line in VORLAN_TEST_RECORD when it starts and when it ends (pid, tag, REMOTE_USER), so that
the test sees what reached the application and what was in flight on it; while the file
VORLAN_TEST_HOLD exists, a request that starts waits for it to go (the test holds requests in
flight on a host that it is about to fail)."""

import hashlib
import os
import time

HOST = os.environ.get("VORLAN_TEST_HOST", "?")
RECORD = os.environ.get("VORLAN_TEST_RECORD", os.devnull)
HOLD = os.environ.get("VORLAN_TEST_HOLD", "")


def big_answer(size):
    block = hashlib.sha256(b"answer").digest() * 2048  # 64 KiB
    return (block * (size // len(block) + 1))[:size]


def record(what, tag, user):
    line = f"{what} {os.getpid()} {tag or '-'} {user or '-'}\n".encode()
    descriptor = os.open(RECORD, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(descriptor, line)  # one write in append mode: whole lines from any process
    finally:
        os.close(descriptor)


def application(environ, start_response):
    tag, user = environ.get("QUERY_STRING", ""), environ.get("REMOTE_USER")
    record("start", tag, user)
    while HOLD and os.path.exists(HOLD):
        time.sleep(0.01)
    body = environ["wsgi.input"].read()
    if tag.startswith("big="):
        answer = big_answer(int(tag[4:]))
    else:
        answer = f"{HOST} {len(body)} {hashlib.sha256(body).hexdigest()}\n".encode()
    record("end", tag, user)
    start_response("200 OK", [("Content-Type", "application/octet-stream"),
                              ("Content-Length", str(len(answer)))])
    return [answer]
