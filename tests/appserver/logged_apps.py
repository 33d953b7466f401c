"""The answer that the operation tests ask for, as a WSGI and as an ASGI application.

/answer?status=S&size=N&cut=C answers status S with N body bytes and the header X-Answer,
declaring a Content-Length of N + C: with C > 0 the answer falls short of its length, and the
server cuts it once the bytes written have gone."""

import urllib.parse


def _answer(query):
    fields = dict(urllib.parse.parse_qsl(query))
    size, cut = int(fields.get("size", "0")), int(fields.get("cut", "0"))
    headers = [("Content-Type", "text/plain"), ("Content-Length", str(size + cut)),
               ("X-Answer", f"answer-{size}")]
    return int(fields.get("status", "200")), headers, b"a" * size


def application(environ, start_response):
    status, headers, body = _answer(environ.get("QUERY_STRING", ""))
    start_response(f"{status} Whatever", headers)
    return [body]


async def app(scope, receive, send):
    if scope["type"] != "http":
        return  # no lifespan support: served all the same
    status, headers, body = _answer(scope["query_string"].decode("latin-1"))
    await send({"type": "http.response.start", "status": status,
                "headers": [(name.encode(), value.encode()) for name, value in headers]})
    await send({"type": "http.response.body", "body": body})
