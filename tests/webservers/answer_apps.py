"""Answers that test how the application server frames and ends what an application writes,
the same routes as a WSGI and as an ASGI application:

  /transfer-encoding  a body of two parts with a Transfer-Encoding of the application's
  /two-lengths        two different Content-Length headers
  /same-length-twice  the same Content-Length twice
  /short              Content-Length 300000, then only the three parts of cut_parts
  /cut                the three parts of cut_parts, then an exception (WSGI: Django's view)
  /bad-write          (WSGI) two parts, then a str that the server cannot write
  /whole              the three parts, whole
"""

from framework_apps import CHUNK, django_app

PARTS = [bytes([part]) * CHUNK for part in b"ABC"]
HEADERS = {
    "/transfer-encoding": [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")],
    "/two-lengths": [("Content-Type", "text/plain"), ("Content-Length", "5"),
                     ("Content-Length", "6")],
    "/same-length-twice": [("Content-Type", "text/plain"), ("Content-Length", "5"),
                           ("Content-Length", "5")],
    "/short": [("Content-Type", "application/octet-stream"), ("Content-Length", "300000")],
    "/whole": [("Content-Type", "application/octet-stream")],
}
BODIES = {"/transfer-encoding": [b"framed by ", b"the web server\n"],
          "/two-lengths": [b"hello"], "/same-length-twice": [b"hello"]}


def wsgi(environ, start_response):
    path = environ.get("PATH_INFO", "")
    if path == "/cut":
        return django_app(environ, start_response)
    if path == "/bad-write":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return iter(PARTS[:2] + ["not bytes"])
    start_response("200 OK", HEADERS[path])
    return iter(BODIES.get(path, PARTS))  # an iterator: no length for the server to add


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    headers = HEADERS.get(path, [("Content-Type", "application/octet-stream")])
    await send({"type": "http.response.start", "status": 200,
                "headers": [(name.encode(), value.encode()) for name, value in headers]})
    for part in BODIES.get(path, PARTS):
        await send({"type": "http.response.body", "body": part, "more_body": True})
    if path == "/cut":
        raise RuntimeError("the application failed after three parts")
    await send({"type": "http.response.body", "body": b""})
