"""The request message that the Vorlan adapter writes, and the CGI answer it relays.

The adapter sends, over one stream connection:

  1. a 5-byte header: the byte b'i' and the length L of what follows, as a
     signed 32-bit little-endian integer;
  2. L bytes of marshal data: a dictionary {b"format": b"CGI", b"time": <int>,
     b"environ": {name: value, ...}}, names and values byte strings, a value
     possibly None;
  3. the request body: CONTENT_LENGTH bytes when that variable is set, else, for a
     chunked upload (HTTP_TRANSFER_ENCODING), everything up to the half-close, else none;
  4. the end of its sending direction (half-close).

The decoder below reads exactly that subset of the marshal format (the codes
'{', '0', 's', 'i' and 'N', without reference flags) and checks every length
against the bytes present, so no input makes it allocate more than the message
itself. Python's own marshal module is not meant for untrusted input.
"""

import re
import sys
from wsgiref.handlers import SimpleHandler

HEADER_SIZE = 5
INT_SIZE = 4
REQUEST_KEYS = (b"format", b"time", b"environ")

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

# Web servers pass the body's length and type both as CONTENT_* and, copied from the
# request headers, as HTTP_CONTENT_*; PEP 3333 allows only the first.
DROPPED_VARIABLES = ("HTTP_CONTENT_LENGTH", "HTTP_CONTENT_TYPE")


class BadRequest(Exception):
    """The peer sent something that is not a well-formed request message."""


def message_length(header, max_length):
    """The dictionary length announced by a 5-byte header."""
    if header[:1] != b"i":
        raise BadRequest(f"length header starts with {header[:1]!r}, expected b'i'")
    length = int.from_bytes(header[1:HEADER_SIZE], "little", signed=True)
    if not 0 <= length <= max_length:
        raise BadRequest(f"announced request length {length} is outside 0..{max_length}")
    return length


class _Reader:
    """A cursor over the dictionary bytes; every read is checked against what is left."""

    def __init__(self, data):
        self.data = memoryview(data)
        self.offset = 0

    def take(self, count, what):
        end = self.offset + count
        if count < 0 or end > len(self.data):
            raise BadRequest(f"{what} claims {count} bytes, {len(self.data) - self.offset} are left")
        chunk = self.data[self.offset:end]
        self.offset = end
        return chunk

    def code(self):
        return bytes(self.take(1, "type code"))

    def int32(self):
        return int.from_bytes(self.take(INT_SIZE, "integer"), "little", signed=True)

    def string_body(self):
        return bytes(self.take(self.int32(), "string"))

    def string(self, what):
        code = self.code()
        if code != b"s":
            raise BadRequest(f"{what} has type code {code!r}, expected b's'")
        return self.string_body()


def _read_environ(reader):
    code = reader.code()
    if code != b"{":
        raise BadRequest(f"environ has type code {code!r}, expected a dictionary")
    environ = {}
    while True:
        code = reader.code()
        if code == b"0":
            return environ
        if code != b"s":
            raise BadRequest(f"environ name has type code {code!r}, expected b's'")
        name = reader.string_body()
        code = reader.code()
        if code == b"s":
            environ[name] = reader.string_body()
        elif code == b"N":
            environ[name] = None
        else:
            raise BadRequest(f"environ value of {name[:60]!r} has type code {code!r}")


def decode_request(data):
    """The environ of a request dictionary, as a dict of byte strings (values may be None)."""
    reader = _Reader(data)
    if reader.code() != b"{":
        raise BadRequest("request is not a dictionary")
    fields = {}
    while True:
        code = reader.code()
        if code == b"0":
            break
        if code != b"s":
            raise BadRequest(f"request key has type code {code!r}, expected b's'")
        key = reader.string_body()
        if key not in REQUEST_KEYS or key in fields:
            raise BadRequest(f"unexpected or repeated request key {key[:60]!r}")
        if key == b"format":
            fields[key] = reader.string("request format")
        elif key == b"time":
            code = reader.code()
            if code != b"i":
                raise BadRequest(f"request time has type code {code!r}, expected b'i'")
            fields[key] = reader.int32()
        else:
            fields[key] = _read_environ(reader)
    if reader.offset != len(reader.data):
        raise BadRequest(f"{len(reader.data) - reader.offset} bytes after the request dictionary")
    missing = [key.decode() for key in REQUEST_KEYS if key not in fields]
    if missing:
        raise BadRequest(f"request lacks {', '.join(missing)}")
    if fields[b"format"] != b"CGI":
        raise BadRequest(f"request format is {fields[b'format'][:60]!r}, expected b'CGI'")
    return fields[b"environ"]


def parse_script_name(text):
    """The mount point as the visitors see it (--script-name, VORLAN_SCRIPT_NAME): "" for the
    site's root, else a path that starts with "/"; a trailing "/" is dropped."""
    if text and not text.startswith("/"):
        raise ValueError(f"the mount point must be empty or start with /: {text!r}")
    return text.rstrip("/")


def cgi_variables(raw_environ, mount_point=None):
    """PEP 3333 CGI variables: native strings holding the bytes as latin-1.

    A request that came through a web server (GATEWAY_INTERFACE is set) passes
    as it is, so an unset PATH_INFO stays unset; only a bare environment, the
    adapter run by hand, gets the CGI defaults.

    mount_point (see parse_script_name; None: as the web server says) replaces SCRIPT_NAME, the
    path of the adapter, with the one the visitors see when a rewrite rule hides the
    adapter; PATH_INFO stays as it is. Every runner takes SCRIPT_NAME from here (an ASGI
    runner as its root_path), so that links come out the same whatever runs the application.
    """
    variables = {name.decode("latin-1"): (value or b"").decode("latin-1")
                 for name, value in raw_environ.items()}
    for name in DROPPED_VARIABLES:
        variables.pop(name, None)
    if "GATEWAY_INTERFACE" not in variables:
        for name, value in CGI_DEFAULTS.items():
            variables.setdefault(name, value)
    elif "SERVER_NAME" not in variables or "SERVER_PORT" not in variables:
        # Never empty for a WSGI application, yet some web servers leave them out: the Host
        # header names the server as the client reached it.
        name, port = _named_host(variables)
        variables.setdefault("SERVER_NAME", name)
        variables.setdefault("SERVER_PORT", port)
    if mount_point is not None:
        variables["SCRIPT_NAME"] = mount_point
    return variables


def is_https(variables):
    """Whether the web server says the request came over TLS."""
    return variables.get("HTTPS", "").lower() in ("on", "1")


def _named_host(variables):
    """(name, port) from HTTP_HOST, with the scheme's port when it names none."""
    host = variables.get("HTTP_HOST", "")
    name, colon, port = host.rpartition(":")
    if not colon or not port.isdigit():  # no port, or a bracketed IPv6 address alone
        name, port = host, "443" if is_https(variables) else "80"
    return name or CGI_DEFAULTS["SERVER_NAME"], port


def body_length(variables):
    """The body size announced by CONTENT_LENGTH, or None to read up to the half-close.

    Without a length (unset, or empty as nginx sets it) a body comes only with chunked as its
    last transfer coding; otherwise there is none (a GET through Apache or busybox httpd),
    as the adapter sees it too."""
    text = variables.get("CONTENT_LENGTH", "").strip()
    if not text:
        codings = variables.get("HTTP_TRANSFER_ENCODING", "").rstrip(" \t").lower()
        return None if codings.endswith("chunked") else 0
    try:
        length = int(text)
    except ValueError:
        return None
    return length if length >= 0 else None


class InvalidAnswer(ValueError):
    """The application's status or headers cannot be sent as they stand."""


# What an answer's status and headers may hold: a header name is a token, a value or a reason
# phrase holds visible latin-1 characters, spaces and tabs, never a line break that would
# start a header of its own.
HEADER_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
HEADER_VALUE = re.compile(r"[ \t\x21-\x7e\x80-\xff]*")
STATUS = re.compile(r"[0-9]{3} [ \t\x21-\x7e\x80-\xff]*")
CONTENT_LENGTH = re.compile(r"[ \t]*[0-9]+[ \t]*")


def check_answer_head(status, headers):
    """Raises InvalidAnswer for a status or header that would not reach the client intact."""
    if not isinstance(status, str) or not STATUS.fullmatch(status):
        raise InvalidAnswer(f"status {status!r} is not three digits, a space and a reason phrase")
    for header in headers:
        if not isinstance(header, tuple) or len(header) != 2:
            raise InvalidAnswer(f"header {header!r} is not a (name, value) tuple")
        name, value = header
        if not isinstance(name, str) or not HEADER_NAME.fullmatch(name):
            raise InvalidAnswer(f"header name {name!r} is not a token")
        if not isinstance(value, str) or not HEADER_VALUE.fullmatch(value):
            raise InvalidAnswer(f"value of header {name} {value!r} holds a line break, a"
                                " control character or a character outside latin-1")
        if name.lower() == "content-length" and not CONTENT_LENGTH.fullmatch(value):
            raise InvalidAnswer(f"Content-Length {value!r} is not a number")


def framed_headers(status, headers):
    """The status and headers checked (InvalidAnswer), as they go out, and the Content-Length
    they declare (None: none). The one rule of every runner: the web server frames the answer
    it passes on over CGI, so a Transfer-Encoding of the application's is dropped (it would
    describe a body that never comes that way); two different Content-Length values leave no
    length to go by, and are refused; the same value twice goes out once."""
    check_answer_head(status, headers)
    kept, declared = [], None
    for name, value in headers:
        lowered = name.lower()
        if lowered == "transfer-encoding":
            continue
        if lowered == "content-length":
            length = int(value)
            if declared is not None:
                if length != declared:
                    raise InvalidAnswer(f"Content-Length {declared} and {length}: two lengths"
                                        " for one answer")
                continue
            declared = length
        kept.append((name, value))
    return kept, declared


def cut_short(method, status, declared, sent):
    """Whether an answer ended before the length its Content-Length declared. An answer to a
    HEAD request, and a 1xx, 204 or 304 answer, has no body whatever length it declares."""
    if declared is None or sent >= declared or method == "HEAD":
        return False
    code = status[:3]
    return not (code.startswith("1") or code in ("204", "304"))


class CGIResponseHandler(SimpleHandler):
    """Runs one WSGI application call and writes its answer as a CGI response.

    Status and headers are checked and framed (framed_headers) when the application gives
    them, so a bad one gives a clean 500 instead of a broken answer. Once the headers have
    gone out nothing can be answered again: an error is then logged, and `cut` tells the
    caller to cut the connection, so that the client sees the answer end early. A body longer
    than its Content-Length is cut at that length; one shorter is cut as after an error.
    """

    origin_server = False  # a "Status:" header instead of an HTTP status line
    os_environ = {}  # the application sees the request's variables, not the server's
    error_body = b"A server error occurred.  Please contact the administrator."
    error_headers = [("Content-Type", "text/plain"), ("Content-Length", str(len(error_body)))]

    def __init__(self, body, output, variables, log, peer, multiprocess=False,
                 client_failure=lambda: None):
        """client_failure: a callable giving what went wrong with the client, if anything,
        so that it is told apart from the application's own errors."""
        super().__init__(body, output, sys.stderr, variables,
                         multithread=True, multiprocess=multiprocess)
        self.log = log
        self.peer = peer
        self.client_failure = client_failure
        self.cut = False
        self.content_length = None  # announced by the application, once the headers are out
        self.overrun = 0  # bytes beyond the Content-Length, dropped
        self._head = b""  # the status and headers, not yet written
        self.head_length = 0  # of the status and headers, once they are out

    def add_cgi_vars(self):
        super().add_cgi_vars()
        # wsgi.input ends with the body whether CONTENT_LENGTH is set or the body runs to the
        # half-close (a chunked upload): an application may read it to its end.
        self.environ["wsgi.input_terminated"] = True

    def run(self, application):
        """Runs the application; every failure ends up logged, never raised."""
        error = None
        try:
            self.setup_environ()
            self.result = application(self.environ, self.start_response)
            self._send_result()
        except BaseException as failure:  # noqa: BLE001 - the application's, whatever it is:
            error = failure  # SystemExit too, which would end the thread that serves requests
        error = self._close_result(error)
        if error is not None:
            self._answer_failure(error)
        elif self.overrun:
            self.log.warning("%s: the application wrote more than its Content-Length of %d"
                             " bytes; answer cut at that length", self.peer, self.content_length)
        elif cut_short(self.environ.get("REQUEST_METHOD"), self.status, self.content_length,
                       self.bytes_sent):
            self.log.error("%s: the application wrote %d bytes of its Content-Length of %d;"
                           " answer cut short", self.peer, self.bytes_sent, self.content_length)
            self.cut = True

    def _send_result(self):
        for data in self.result:
            self.write(data)
            if self.overrun:
                break  # the answer is complete; the rest would be dropped anyway
        self.finish_content()

    def _close_result(self, error):
        """Calls the iterable's close() whatever happened; its own failure counts when
        nothing failed before it."""
        result, self.result = self.result, None
        close = getattr(result, "close", None)
        if close is not None:
            try:
                close()
            except BaseException as failure:  # noqa: BLE001
                if error is None:
                    return failure
                self.log.error("%s: close() of the answer failed too", self.peer,
                               exc_info=failure)
        return error

    def _answer_failure(self, error):
        failure = self.client_failure()
        if failure is not None:
            # The client stopped sending or reading: not an application fault.
            self.log.warning("%s: connection failed during the exchange: %s", self.peer, failure)
            self.cut = True
        elif self.headers_sent:
            self.log.error("%s: application error after the answer had begun; answer cut short",
                           self.peer, exc_info=error)
            self.cut = True
        else:
            if isinstance(error, InvalidAnswer):  # the reason says it all
                self.log.error("%s: application error: %s", self.peer, error)
            else:
                self.log.error("%s: application error", self.peer, exc_info=error)
            self._send_error_page()

    def _send_error_page(self):
        self.status = self.headers = None
        self.content_length = None
        try:
            self.start_response(self.error_status, self.error_headers[:])
            self.write(self.error_body)
        except OSError as error:
            self.log.warning("%s: connection failed during the exchange: %s", self.peer, error)
            self.cut = True

    def start_response(self, status, headers, exc_info=None):
        headers, _ = framed_headers(status, headers)
        return super().start_response(status, headers, exc_info)

    def send_headers(self):
        """Keeps the status and headers back, to leave with the first piece of the body in one
        send: every system call is a chance for another thread to take the interpreter."""
        self.cleanup_headers()
        self.headers_sent = True
        self._head = b"Status: %s\r\n%s" % (self.status.encode("latin-1"), bytes(self.headers))
        self.head_length = len(self._head)
        length = self.headers.get("Content-Length")
        self.content_length = int(length) if length is not None else None

    def _write(self, data):
        if self._head:
            data, self._head = self._head + data, b""
        super()._write(data)

    def finish_content(self):
        super().finish_content()
        if self._head:
            self._write(b"")

    def write(self, data):
        """'write()' callable as specified by PEP 3333; the headers wait for the first
        non-empty write (or the end of the answer)."""
        if type(data) is not bytes:
            raise TypeError(f"the answer must be bytes, not {type(data).__name__}")
        if not self.status:
            raise AssertionError("write() before start_response()")
        if not data:
            return
        if not self.headers_sent:
            self.bytes_sent = len(data)  # the Content-Length of a single-block answer
            self.send_headers()
            self.bytes_sent = 0
        if self.content_length is not None:
            room = self.content_length - self.bytes_sent
            if len(data) > room:
                self.overrun += len(data) - room
                data = data[:room]
        self.bytes_sent += len(data)
        if data:
            self._write(data)


# The error page of CGIResponseHandler as a whole answer, for a runner that writes bytes.
ERROR_ANSWER = ("Status: %s\r\n%s\r\n" % (
    CGIResponseHandler.error_status,
    "".join(f"{name}: {value}\r\n" for name, value in CGIResponseHandler.error_headers),
)).encode("latin-1") + CGIResponseHandler.error_body
