"""Plain ASGI applications (no framework) for the application server's tests.

app, by path:
  /hello          200 "hello"
  /echo           the body's length and SHA-256, read as it comes ("disconnected" if it ends
                  short)
  /background     answers, then runs on until the file named by the query exists
  /state          what the lifespan startup put in the state
  /raise-before   an exception before the answer starts
  /raise-after    part of the answer, then an exception
  /bad-header     a header value with CR LF in it
  /no-answer      returns without answering
  /raise          ?NAME: raises the built-in exception NAME (SystemExit, ...) before answering
  /exit-later     answers, then a task of its own raises SystemExit once the file named by the
                  query exists
  /endless        64 KiB parts for ever, never calling receive(), until a send fails
  /two-receives   "waiting\n" once two receive() calls wait together, then the body that the
                  first gets; prints what the second got to standard error
Its lifespan appends "startup" and "shutdown" to VORLAN_TEST_LIFESPAN_LOG.

failing_startup: a lifespan startup that fails. no_lifespan: an application that knows only
http scopes.
"""

import asyncio
import builtins
import hashlib
import os
import sys


async def _answer(send, status, body, headers=()):
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain"), *headers]})
    await send({"type": "http.response.body", "body": body})


async def _lifespan(receive, send, scope):
    log = os.environ.get("VORLAN_TEST_LIFESPAN_LOG", os.devnull)
    while True:
        message = await receive()
        phase = message["type"].rpartition(".")[2]
        with open(log, "a") as out:
            out.write(phase + "\n")
        if phase == "startup":
            scope["state"]["marker"] = "from startup"
        await send({"type": f"lifespan.{phase}.complete"})
        if phase == "shutdown":
            return


async def _echo(receive, send):
    digest, size, more = hashlib.sha256(), 0, True
    while more:
        message = await receive()
        if message["type"] == "http.disconnect":
            return await _answer(send, 200, b"disconnected")
        digest.update(message.get("body", b""))
        size += len(message.get("body", b""))
        more = message.get("more_body", False)
    await _answer(send, 200, f"{size} {digest.hexdigest()}".encode())


_background = []  # the application's own tasks, kept from the garbage collector


async def _exit_once(release):
    while not os.path.exists(release):
        await asyncio.sleep(0.01)
    raise SystemExit("raised on purpose by a task of the application")


async def _two_receives(receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    calls = [asyncio.ensure_future(receive()) for _ in range(2)]
    await asyncio.sleep(0)  # both calls wait
    await send({"type": "http.response.body", "body": b"waiting\n", "more_body": True})
    first = await calls[0]
    await send({"type": "http.response.body", "body": first.get("body", b"")})
    second = await calls[1]
    print(f"second receive: {second['type']}", file=sys.stderr, flush=True)


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        return await _lifespan(receive, send, scope)
    path = scope["path"]
    if path == "/hello":
        await _answer(send, 200, b"hello")
    elif path == "/echo":
        await _echo(receive, send)
    elif path == "/background":
        await _answer(send, 200, b"answered")
        release = scope["query_string"].decode()
        for _ in range(6000):  # what a background task does after the answer, 60 s at most
            if os.path.exists(release):
                break
            await asyncio.sleep(0.01)
    elif path == "/state":
        await _answer(send, 200, scope["state"]["marker"].encode())
    elif path == "/raise-before":
        raise RuntimeError("failed before the answer")
    elif path == "/raise-after":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"partial", "more_body": True})
        raise RuntimeError("failed in the middle of the answer")
    elif path == "/bad-header":
        await _answer(send, 200, b"x", [(b"x-a", b"1\r\nSet-Cookie: evil=1")])
    elif path == "/no-answer":
        return
    elif path == "/raise":
        raise getattr(builtins, scope["query_string"].decode())("raised on purpose")
    elif path == "/exit-later":
        await _answer(send, 200, b"answered")
        _background.append(asyncio.get_running_loop().create_task(
            _exit_once(scope["query_string"].decode())))
    elif path == "/endless":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        while True:
            await send({"type": "http.response.body", "body": bytes(65536), "more_body": True})
    elif path == "/two-receives":
        await _two_receives(receive, send)
    else:
        await _answer(send, 404, b"not found")


async def failing_startup(scope, receive, send):
    if scope["type"] == "lifespan":
        await receive()
        await send({"type": "lifespan.startup.failed", "message": "database unreachable"})
        return
    await _answer(send, 200, b"never")


async def no_lifespan(scope, receive, send):
    assert scope["type"] == "http", "only http here"
    await _answer(send, 200, b"served without lifespan")
