#!/usr/bin/env python3
"""Vorlan reference application server.

The Vorlan adapter is a CGI program that forwards each request to this server
over one TCP connection:

  1. a 5-byte header: the byte b'i' and the length L of what follows, as a
     signed 32-bit little-endian integer;
  2. L bytes of Python marshal data: a dict {"format": "CGI", "time": <int>,
     "environ": {name: value, ...}} whose strings arrive as bytes;
  3. the request body (CONTENT_LENGTH bytes when that variable is set);
  4. the end of its sending direction (half-close).

The server runs a WSGI application on the request and answers with a CGI
response ("Status:" line, headers, blank line, body), which the adapter copies
to its standard output unchanged. Then the server closes the connection.

An environ value of None (a variable without a value) is passed to the
application as the empty string.

Run it as "python3 vorlan_appserver.py [--host H] [--port P] [--app module:callable]";
see --help for the rest.
"""

import argparse
import hashlib
import importlib
import logging
import marshal
import os
import signal
import socket
import socketserver
import sys
import time
from wsgiref.handlers import SimpleHandler

log = logging.getLogger("vorlan.appserver")

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8086
DEFAULT_TIMEOUT = 60.0
DEFAULT_MAX_HEADER = 1 << 20
HEADER_SIZE = 5
CHUNK_SIZE = 64 * 1024

# Variables every CGI request carries. A web server always sets them; these
# neutral values only matter when the adapter is run by hand with a bare
# environment, so that WSGI applications still find what they may rely on.
CGI_DEFAULTS = {
    "REQUEST_METHOD": "GET",
    "SCRIPT_NAME": "",
    "PATH_INFO": "",
    "QUERY_STRING": "",
    "SERVER_NAME": "localhost",
    "SERVER_PORT": "80",
    "SERVER_PROTOCOL": "HTTP/1.0",
}


class BadRequest(Exception):
    """The peer sent something that is not a well-formed request message."""


# --- Reading the request message -------------------------------------------

def read_exactly(stream, count, what):
    data = stream.read(count)
    if len(data) < count:
        raise BadRequest(f"connection ended after {len(data)} of {count} bytes of the {what}")
    return data


def read_message_length(stream, max_length):
    header = read_exactly(stream, HEADER_SIZE, "length header")
    if header[:1] != b"i":
        raise BadRequest(f"length header starts with {header[:1]!r}, expected b'i'")
    length = int.from_bytes(header[1:], "little", signed=True)
    if not 0 <= length <= max_length:
        raise BadRequest(f"announced request length {length} is outside 0..{max_length}")
    return length


def as_text(value):
    """Top-level keys and the format name arrive as bytes; accept str as well."""
    return value.decode("latin-1") if isinstance(value, bytes) else value


def decode_message(data):
    """Check the request dictionary and return its environment as a str -> str dict."""
    try:
        message = marshal.loads(data)
    except Exception as exc:  # marshal reports bad data with several exception types
        raise BadRequest(f"request is not valid marshal data ({exc})") from None
    if not isinstance(message, dict):
        raise BadRequest(f"request is a {type(message).__name__}, not a dict")
    fields = {as_text(key): value for key, value in message.items()}
    if as_text(fields.get("format")) != "CGI":
        raise BadRequest(f"request format is {fields.get('format')!r}, expected 'CGI'")
    if type(fields.get("time")) is not int:
        raise BadRequest(f"request time is {fields.get('time')!r}, expected an int")
    environ = fields.get("environ")
    if not isinstance(environ, dict):
        raise BadRequest(f"request environ is a {type(environ).__name__}, not a dict")
    for name, value in environ.items():
        if not isinstance(name, bytes) or not isinstance(value, (bytes, type(None))):
            raise BadRequest(f"environ entry {name!r}: {value!r} is not a pair of byte strings")
    # PEP 3333: CGI variables are native strings holding the bytes as latin-1.
    return {name.decode("latin-1"): (value or b"").decode("latin-1")
            for name, value in environ.items()}


def read_request_environ(stream, max_length):
    length = read_message_length(stream, max_length)
    return decode_message(read_exactly(stream, length, "request dictionary"))


def body_length(environ):
    """The body size announced by CONTENT_LENGTH, or None to read up to the half-close."""
    try:
        length = int(environ.get("CONTENT_LENGTH", "").strip())
    except ValueError:
        return None
    return length if length >= 0 else None


# --- The request body --------------------------------------------------------

class RequestBody:
    """wsgi.input: the body, read from the connection as the application asks for it.

    It never hands out more than CONTENT_LENGTH bytes, so an application that
    reads "everything" does not wait for the half-close; without a length it
    ends where the adapter half-closes.
    """

    def __init__(self, stream, length):
        self._stream = stream
        self._remaining = length  # None: up to the end of input

    def _limit(self, size):
        if size is None or size < 0:
            return -1 if self._remaining is None else self._remaining
        return size if self._remaining is None else min(size, self._remaining)

    def _took(self, data, wanted):
        if self._remaining is not None:
            # A short read means the input ended early: nothing more will come.
            self._remaining = self._remaining - len(data) if len(data) == wanted else 0
        return data

    def read(self, size=-1):
        limit = self._limit(size)
        return self._took(self._stream.read(limit), limit)

    def readline(self, size=-1):
        limit = self._limit(size)
        line = self._stream.readline(limit)
        if self._remaining is not None:
            self._remaining -= len(line)
        return line

    def readlines(self, hint=-1):
        lines, total = [], 0
        for line in self:
            lines.append(line)
            total += len(line)
            if 0 < hint <= total:
                break
        return lines

    def __iter__(self):
        return iter(self.readline, b"")

    def discard_rest(self, deadline):
        """Read and drop what the application left unread.

        Closing a socket with unread input makes the kernel reset the
        connection, and the adapter could lose the answer; it also cannot read
        the answer before it has sent the whole body.
        """
        try:
            while time.monotonic() < deadline and self.read(CHUNK_SIZE):
                pass
        except OSError:
            pass  # the answer has gone out; a peer that vanished since is no concern


# --- Running the application ---------------------------------------------------

class CGIResponseHandler(SimpleHandler):
    """Runs one WSGI application call and writes its answer as a CGI response."""

    origin_server = False  # "Status:" header instead of an HTTP status line
    os_environ = {}  # the application sees the request's variables, not the server's

    def __init__(self, body, output, environ, peer):
        super().__init__(body, output, sys.stderr, environ, multithread=True, multiprocess=True)
        self.peer = peer

    def log_exception(self, exc_info):
        if isinstance(exc_info[1], TimeoutError):
            # The client stopped sending or reading: not an application fault.
            log.warning("%s: connection timed out during the exchange", self.peer)
        else:
            super().log_exception(exc_info)


class ConnectionHandler(socketserver.StreamRequestHandler):
    disable_nagle_algorithm = True

    def setup(self):
        self.timeout = self.server.client_timeout  # applied to the socket by setup()
        super().setup()

    def handle(self):
        peer = "%s:%s" % self.client_address[:2]
        try:
            cgi_environ = read_request_environ(self.rfile, self.server.max_header)
        except BadRequest as exc:
            log.warning("%s: rejected request: %s", peer, exc)
            return
        except OSError as exc:
            log.warning("%s: connection failed while reading the request: %s", peer, exc)
            return
        for name, value in CGI_DEFAULTS.items():
            cgi_environ.setdefault(name, value)
        body = RequestBody(self.rfile, body_length(cgi_environ))
        CGIResponseHandler(body, self.wfile, cgi_environ, peer).run(self.server.app)
        self.wfile.flush()
        body.discard_rest(time.monotonic() + self.server.client_timeout)


class AppServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A web server starts one adapter per request, so connections arrive in bursts; the
    # default backlog of 5 would refuse or reset them before a thread could take them.
    request_queue_size = socket.SOMAXCONN

    def __init__(self, address, app, client_timeout=DEFAULT_TIMEOUT, max_header=DEFAULT_MAX_HEADER):
        self.app = app
        self.client_timeout = client_timeout
        self.max_header = max_header
        super().__init__(address, ConnectionHandler)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        peer = "%s:%s" % client_address[:2]
        if isinstance(exc, OSError):  # resets, timeouts: the peer's doing, one line is enough
            log.warning("%s: connection failed: %s", peer, exc)
        else:
            log.exception("%s: internal error", peer)


# --- Built-in demo application ----------------------------------------------------

SHOWN_VARIABLES = ("SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL", "REMOTE_ADDR",
                   "HTTP_HOST", "CONTENT_TYPE", "CONTENT_LENGTH")


def readable(value):
    """Recover the original bytes of a CGI variable and show them as UTF-8 where possible."""
    return value.encode("latin-1").decode("utf-8", "backslashreplace")


def demo_app(environ, start_response):
    """Default application: describes the request it received, as plain text."""
    digest, length = hashlib.sha256(), 0
    while chunk := environ["wsgi.input"].read(CHUNK_SIZE):
        digest.update(chunk)
        length += len(chunk)
    lines = [
        f"method: {readable(environ['REQUEST_METHOD'])}",
        f"path: {readable(environ['SCRIPT_NAME'] + environ['PATH_INFO'])}",
        f"query: {readable(environ['QUERY_STRING'])}",
        f"scheme: {environ['wsgi.url_scheme']}",
        *(f"{name}: {readable(environ[name])}" for name in SHOWN_VARIABLES if name in environ),
        f"body length: {length}",
        f"body sha256: {digest.hexdigest()}",
    ]
    text = ("\n".join(lines) + "\n").encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8"),
                              ("Content-Length", str(len(text)))])
    return [text]


# --- Command line ----------------------------------------------------------------

def load_app(target):
    """Import "module:callable" (the callable may be a dotted attribute path)."""
    module_name, _, attribute = target.partition(":")
    if not module_name or not attribute:
        raise ValueError("expected module:callable")
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())  # run as a script, sys.path[0] is this file's directory
    app = importlib.import_module(module_name)
    for name in attribute.split("."):
        app = getattr(app, name)
    return app


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Vorlan reference application server.")
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to listen on (default %(default)s)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port to listen on; 0 picks a free one (default %(default)s)")
    parser.add_argument("--app", help="WSGI application as module:callable (default: built-in demo)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                        help="seconds a connection may stay silent (default %(default)s)")
    parser.add_argument("--max-header", type=int, default=DEFAULT_MAX_HEADER,
                        help="largest accepted request dictionary, in bytes (default %(default)s)")
    args = parser.parse_args(argv)
    try:
        args.app = load_app(args.app) if args.app else demo_app
    except Exception as exc:
        parser.error(f"cannot load --app {args.app}: {exc}")
    return args


def raise_keyboard_interrupt(signum, frame):
    raise KeyboardInterrupt  # unwinds serve_forever() in the main thread


def main(argv=None):
    args = parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="%(asctime)s vorlan_appserver: %(message)s")
    signal.signal(signal.SIGTERM, raise_keyboard_interrupt)
    with AppServer((args.host, args.port), args.app, args.timeout, args.max_header) as server:
        host, port = server.server_address[:2]
        try:  # a signal may come as soon as the line below is out
            print(f"listening on {host}:{port}", flush=True)
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
