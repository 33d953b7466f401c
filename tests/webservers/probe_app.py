"""WSGI application behind the web servers in the end-to-end tests.

It reports what reached it so that the tests can compare with what the client sent:
  /environ[/...]  the CGI variables as JSON
  /body           the body's length and sha256 as JSON, read to the end of wsgi.input; the
                  same report goes to standard error with the ?tag= of the request, for the
                  cases where the web server does not let the answer reach the client
  /binary?mib=N   N MiB of binary data, the same bytes as binary_blob(N MiB)
  /flood?mib=N    binary_blob(N MiB) written before the body is read, then a newline and
                  the /body report of the body, read only then
  /endless        binary chunks for ever; "stream closed TAG" on standard error once the
                  generator has been closed
  /pid            the process id of the application server
  anything else   404 Not Found with a body of its own, so the client can tell it from the
                  web server's own 404 page
"""

import hashlib
import json
import os
import random
import sys
from urllib.parse import parse_qs

MIB = 1024 * 1024
CHUNK_SIZE = 64 * 1024
NOT_FOUND_BODY = b"probe_app: no such resource\n"


def binary_blob(size, seed=6):
    """Deterministic bytes with every byte value in them, CR, LF, NUL and ^Z included."""
    return random.Random(seed).randbytes(size)


def json_response(start_response, report):
    body = json.dumps(report).encode("ascii")
    start_response("200 OK", [("Content-Type", "application/json"),
                              ("Content-Length", str(len(body)))])
    return [body]


def report_body(stream):
    digest, length = hashlib.sha256(), 0
    while chunk := stream.read(CHUNK_SIZE):
        digest.update(chunk)
        length += len(chunk)
    return {"length": length, "sha256": digest.hexdigest()}


def binary_chunks(data):
    for start in range(0, len(data), CHUNK_SIZE):
        yield data[start:start + CHUNK_SIZE]


def log_body_report(environ, report):
    tag = parse_qs(environ["QUERY_STRING"]).get("tag", [""])[0]
    print(f"body report {json.dumps(dict(report, tag=tag))}", file=sys.stderr, flush=True)


def flood_then_report(environ, size):
    yield from binary_chunks(binary_blob(size))
    report = report_body(environ["wsgi.input"])
    log_body_report(environ, report)
    yield b"\n" + json.dumps(report).encode("ascii")


def endless(tag):
    try:
        chunk = binary_blob(CHUNK_SIZE)
        while True:
            yield chunk
    finally:
        print(f"stream closed {tag}", file=sys.stderr, flush=True)


def application(environ, start_response):
    path = environ["PATH_INFO"]
    if path == "/environ" or path.startswith("/environ/"):
        return json_response(start_response, {name: value for name, value in environ.items()
                                              if isinstance(value, str)})
    if path == "/body":
        report = report_body(environ["wsgi.input"])
        report["content_length"] = environ.get("CONTENT_LENGTH")
        log_body_report(environ, report)
        return json_response(start_response, report)
    if path == "/flood":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return flood_then_report(environ, int(parse_qs(environ["QUERY_STRING"])["mib"][0]) * MIB)
    if path == "/endless":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return endless(parse_qs(environ["QUERY_STRING"]).get("tag", [""])[0])
    if path == "/binary":
        size = int(parse_qs(environ["QUERY_STRING"])["mib"][0]) * MIB
        start_response("200 OK", [("Content-Type", "application/octet-stream"),
                                  ("Content-Length", str(size))])
        return binary_chunks(binary_blob(size))
    if path == "/pid":
        return json_response(start_response, os.getpid())
    start_response("404 Not Found", [("Content-Type", "text/plain"),
                                     ("Content-Length", str(len(NOT_FOUND_BODY)))])
    return [NOT_FOUND_BODY]
