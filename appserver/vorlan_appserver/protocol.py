"""The request message that the Vorlan adapter writes, and the CGI answer it relays.

The adapter sends, over one stream connection:

  1. a 5-byte header: the byte b'i' and the length L of what follows, as a
     signed 32-bit little-endian integer;
  2. L bytes of marshal data: a dictionary {b"format": b"CGI", b"time": <int>,
     b"environ": {name: value, ...}}, names and values byte strings, a value
     possibly None;
  3. the request body (CONTENT_LENGTH bytes when that variable is set);
  4. the end of its sending direction (half-close).

The decoder below reads exactly that subset of the marshal format (the codes
'{', '0', 's', 'i' and 'N', without reference flags) and checks every length
against the bytes present, so no input makes it allocate more than the message
itself. Python's own marshal module is not meant for untrusted input.
"""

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


def cgi_variables(raw_environ):
    """PEP 3333 CGI variables: native strings holding the bytes as latin-1.

    A request that came through a web server (GATEWAY_INTERFACE is set) passes
    as it is, so an unset PATH_INFO stays unset; only a bare environment, the
    adapter run by hand, gets the CGI defaults.
    """
    variables = {name.decode("latin-1"): (value or b"").decode("latin-1")
                 for name, value in raw_environ.items()}
    for name in DROPPED_VARIABLES:
        variables.pop(name, None)
    if "GATEWAY_INTERFACE" not in variables:
        for name, value in CGI_DEFAULTS.items():
            variables.setdefault(name, value)
    return variables


def body_length(variables):
    """The body size announced by CONTENT_LENGTH, or None to read up to the half-close."""
    try:
        length = int(variables.get("CONTENT_LENGTH", "").strip())
    except ValueError:
        return None
    return length if length >= 0 else None


class CGIResponseHandler(SimpleHandler):
    """Runs one WSGI application call and writes its answer as a CGI response."""

    origin_server = False  # a "Status:" header instead of an HTTP status line
    os_environ = {}  # the application sees the request's variables, not the server's

    def __init__(self, body, output, variables, log, peer):
        super().__init__(body, output, sys.stderr, variables,
                         multithread=True, multiprocess=True)
        self.log = log
        self.peer = peer

    def log_exception(self, exc_info):
        if isinstance(exc_info[1], (TimeoutError, ConnectionError)):
            # The client stopped sending or reading: not an application fault.
            self.log.warning("%s: connection failed during the exchange: %s", self.peer, exc_info[1])
        else:
            self.log.error("%s: application error", self.peer, exc_info=exc_info)
