"""Answers that test how the application server frames what an application writes, the same
routes as a WSGI and as an ASGI application:

  /transfer-encoding  a body of two parts with a Transfer-Encoding of the application's
  /two-lengths        two different Content-Length headers
  /same-length-twice  the same Content-Length twice
"""

HEADERS = {
    "/transfer-encoding": [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")],
    "/two-lengths": [("Content-Type", "text/plain"), ("Content-Length", "5"),
                     ("Content-Length", "6")],
    "/same-length-twice": [("Content-Type", "text/plain"), ("Content-Length", "5"),
                           ("Content-Length", "5")],
}
BODIES = {"/transfer-encoding": [b"framed by ", b"the web server\n"],
          "/two-lengths": [b"hello"], "/same-length-twice": [b"hello"]}


def wsgi(environ, start_response):
    path = environ.get("PATH_INFO", "")
    start_response("200 OK", HEADERS[path])
    return iter(BODIES[path])  # an iterator: no length for the server to add


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    await send({"type": "http.response.start", "status": 200,
                "headers": [(name.encode(), value.encode()) for name, value in HEADERS[path]]})
    for part in BODIES[path]:
        await send({"type": "http.response.body", "body": part, "more_body": True})
    await send({"type": "http.response.body", "body": b""})
