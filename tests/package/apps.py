"""Applications for the autopkgtests: each answers with what it received."""

import hashlib
import json


def report(interface, method, path, body):
    return json.dumps({"interface": interface, "method": method, "path": path,
                       "length": len(body), "sha256": hashlib.sha256(body).hexdigest()}).encode()


def wsgi(environ, start_response):
    start_response("200 OK", [("Content-Type", "application/json")])
    return [report("wsgi", environ["REQUEST_METHOD"], environ["PATH_INFO"],
                   environ["wsgi.input"].read())]


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        return  # no lifespan of its own
    body, more = b"", True
    while more:
        message = await receive()
        body, more = body + message.get("body", b""), message.get("more_body", False)
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body",
                "body": report("asgi", scope["method"], scope["path"], body)})
