"""Applications for the tests of the installed packages: each answers with what it received."""

import hashlib
import json


def report(interface, method, path, body):
    return json.dumps({"interface": interface, "method": method, "path": path,
                       "length": len(body), "sha256": hashlib.sha256(body).hexdigest()}).encode()


def wsgi(environ, start_response):
    answer = report("wsgi", environ["REQUEST_METHOD"], environ.get("PATH_INFO", ""),
                    environ["wsgi.input"].read())
    start_response("200 OK", [("Content-Type", "application/json"),
                              ("Content-Length", str(len(answer)))])
    return [answer]


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        return  # no lifespan of its own
    body, more = b"", True
    while more:
        message = await receive()
        body += message.get("body", b"")
        more = message.get("more_body", False)
    answer = report("asgi", scope["method"], scope["path"], body)
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": answer})
