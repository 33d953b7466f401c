"""The built-in application: it describes the request it received, as plain text."""

import hashlib

CHUNK_SIZE = 64 * 1024
SHOWN_VARIABLES = ("SERVER_NAME", "SERVER_PORT", "SERVER_PROTOCOL", "REMOTE_ADDR",
                   "HTTP_HOST", "CONTENT_TYPE", "CONTENT_LENGTH")


def readable(value):
    """Recover the original bytes of a CGI variable and show them as UTF-8 where possible."""
    return value.encode("latin-1").decode("utf-8", "backslashreplace")


def application(environ, start_response):
    digest, length = hashlib.sha256(), 0
    while chunk := environ["wsgi.input"].read(CHUNK_SIZE):
        digest.update(chunk)
        length += len(chunk)
    lines = [
        f"method: {readable(environ.get('REQUEST_METHOD', ''))}",
        f"path: {readable(environ.get('SCRIPT_NAME', '') + environ.get('PATH_INFO', ''))}",
        f"query: {readable(environ.get('QUERY_STRING', ''))}",
        f"scheme: {environ['wsgi.url_scheme']}",
        *(f"{name}: {readable(environ[name])}" for name in SHOWN_VARIABLES if name in environ),
        f"body length: {length}",
        f"body sha256: {digest.hexdigest()}",
    ]
    text = ("\n".join(lines) + "\n").encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8"),
                              ("Content-Length", str(len(text)))])
    return [text]
