"""WSGI application that the application server tests run with --app.

It reports what it received so that the tests can compare it with what they sent:
  /environ   the CGI variables and the wsgi.* flags, as JSON
  /body      length and sha256 of the body, read in uneven pieces
  /big       ?chunks=N: N chunks of 64 KiB of binary data (see big_chunk)
  /stream    ?release=PATH: one chunk, then waits for PATH to exist, then a second chunk
  /endless   binary chunks for ever; logs "endless stream closed" once its close() ends it
  /sleep     ?seconds=S: answers "slept" after S seconds
  /flood     ?mib=N: N MiB of binary data (see big_chunk) before it reads the body, then
             one line with the length and sha256 of the body, read only then
  /pid       the process id of the server process that ran the request
  /closefails  "hello world", then the answer's close() raises
  /header    ?case=NAME: a header that cannot be sent as it stands (see BAD_HEADERS)
  /overrun   a body longer than its Content-Length of 5
  /raise     ?kind=NAME: raises the built-in exception NAME (SystemExit, ...) before answering
  /paced     ?mib=N&lag=L&signals=DIR: N MiB of binary data (see big_chunk), MiB i only once
             the client has made the file DIR/i-L (it has read MiB i-L)
  anything else: 404 Not Found, without reading the body
"""

import builtins
import hashlib
import json
import os
import sys
import time
from urllib.parse import parse_qs


def big_chunk(index):
    return hashlib.sha256(b"%d" % index).digest() * 2048


def report_environ(environ):
    report = {name: value for name, value in environ.items() if isinstance(value, str)}
    for flag in ("wsgi.version", "wsgi.multithread", "wsgi.multiprocess", "wsgi.run_once",
                 "wsgi.input_terminated"):
        report[flag] = environ[flag]
    return json.dumps(report).encode("ascii")


def digest_body(body):
    # Mixed reads: single bytes, lines and odd-sized blocks all draw on the same stream.
    digest, length = hashlib.sha256(), 0
    pieces = [body.read(1), body.readline(), body.readline(100)]
    while True:
        for piece in pieces:
            digest.update(piece)
            length += len(piece)
        pieces = [body.read(7001)]
        if not pieces[0]:
            return f"{length} {digest.hexdigest()}".encode("ascii")


def flood_then_digest(mebibytes, body):
    for index in range(mebibytes * 16):
        yield big_chunk(index)
    yield b"\n" + digest_body(body)


def stream_until_released(release_path):
    yield b"first chunk\n"
    deadline = time.monotonic() + 60  # only so that a test that failed leaves no thread behind
    while not os.path.exists(release_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    yield b"second chunk\n"


def paced(mebibytes, lag, signals):
    for index in range(mebibytes):
        if index >= lag:
            released = os.path.join(signals, str(index - lag))
            deadline = time.monotonic() + 60  # only so that a failed test leaves no thread
            while not os.path.exists(released) and time.monotonic() < deadline:
                time.sleep(0.01)
        yield b"".join(big_chunk(16 * index + part) for part in range(16))


def endless_stream():
    try:
        index = 0
        while True:
            yield big_chunk(index)
            index += 1
    finally:
        print("endless stream closed", file=sys.stderr, flush=True)


BAD_HEADERS = {"outside latin-1": ("X-A", "\u20ac"),
               "line break in the value": ("X-A", "1\r\nSet-Cookie: evil=1"),
               "space in the name": ("X A", "1"),
               "Content-Length not a number": ("Content-Length", "12abc")}


class FailingClose:
    """An answer whose close() fails once the whole body has gone out."""

    def __iter__(self):
        return iter([b"hello world\n"])

    def close(self):
        raise RuntimeError("close() fails on purpose")


def application(environ, start_response):
    path = environ["PATH_INFO"]
    query = parse_qs(environ["QUERY_STRING"])
    if path == "/environ":
        start_response("200 OK", [("Content-Type", "application/json")])
        return [report_environ(environ)]
    if path == "/body":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [digest_body(environ["wsgi.input"])]
    if path == "/big":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return (big_chunk(i) for i in range(int(query["chunks"][0])))
    if path == "/stream":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return stream_until_released(query["release"][0])
    if path == "/endless":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return endless_stream()
    if path == "/sleep":
        time.sleep(float(query["seconds"][0]))
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [b"slept\n"]
    if path == "/flood":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return flood_then_digest(int(query["mib"][0]), environ["wsgi.input"])
    if path == "/pid":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [b"%d" % os.getpid()]
    if path == "/closefails":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return FailingClose()
    if path == "/header":
        start_response("200 OK", [("Content-Type", "text/plain"), BAD_HEADERS[query["case"][0]]])
        return [b"not to be sent\n"]
    if path == "/overrun":
        start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "5")])
        return [b"hello", b" world\n"]
    if path == "/raise":
        raise getattr(builtins, query["kind"][0])("raised on purpose")
    if path == "/paced":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return paced(int(query["mib"][0]), int(query["lag"][0]), query["signals"][0])
    start_response("404 Not Found", [("Content-Type", "text/plain")])
    return [b"no such resource\n"]
