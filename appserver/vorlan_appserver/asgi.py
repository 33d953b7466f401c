"""ASGI applications (FastAPI, Starlette, ...) behind the same engine as WSGI ones.

The engine reads each request message as for WSGI; AsgiRunner takes the place of the thread
pool behind the runner's calls (see runner.py): one asyncio event loop per process, in a
thread of its own, runs each request as a task. The body is read from the same non-blocking
socket as WSGI's (the exchange), the answer goes out through the same spool, and the engine
sends what is left of it, drains the body and keeps every deadline, as for WSGI.

What the application sees:
- an `http` scope built from the CGI variables (root_path is SCRIPT_NAME, --script-name when
  given); never a `websocket` scope: a CGI request cannot be upgraded;
- receive(): the body in `http.request` events as it arrives, then `http.disconnect` once the
  answer is complete or the client is gone (found when a write to it fails: that send still
  returns, the next one raises);
- send(): `http.response.start` becomes the CGI `Status:` line and headers, checked as a WSGI
  application's are; `http.response.body` goes out as it comes;
- `lifespan`: startup before the first request, shutdown after the last at a stop; an
  application without lifespan support is served all the same.
"""

import asyncio
import collections
import functools
import http
import logging
import threading
import time
import urllib.parse

from . import protocol
from .exchange import CHUNK_SIZE
from .runner import LifespanFailure, before_request, close_exchange, open_exchange

log = logging.getLogger("vorlan.appserver")

ASGI_VERSIONS = {"version": "3.0", "spec_version": "2.3"}
HTTP_VERSIONS = {"1.0": "1.0", "1.1": "1.1", "2": "2", "2.0": "2"}
# While the body is no longer coming, a task that has this much of its answer unsent waits
# until the client has taken some: the spool then holds no more than this for a fast producer.
# While the body is still coming the answer is only spooled, never waited for: a client may
# send its whole body before it reads anything.
ANSWER_HIGH_WATER = 256 * 1024
STATUS_LINES = {status.value: f"{status.value} {status.phrase}" for status in http.HTTPStatus}


# --- the scope ---------------------------------------------------------------------------

def http_scope(variables, state):
    """The `http` scope of one request, from its CGI variables (PEP 3333 strings)."""
    protocol_name = variables.get("SERVER_PROTOCOL", "HTTP/1.0")
    version = protocol_name.partition("/")[2] or "1.0"
    secure = protocol.is_https(variables) \
        or variables.get("REQUEST_SCHEME", "").lower() == "https"
    path = variables.get("PATH_INFO", "")
    root_path = variables.get("SCRIPT_NAME", "")
    scope = {
        "type": "http",
        "asgi": dict(ASGI_VERSIONS),
        "http_version": HTTP_VERSIONS.get(version, "1.1"),
        "method": variables.get("REQUEST_METHOD", "GET").upper(),
        "scheme": "https" if secure else "http",
        # The web server has decoded the path already (PATH_INFO holds its bytes as latin-1);
        # ASGI's path is text. As with a proxy that strips the mount point, the path is the
        # part below root_path, which is where the application's routes start.
        "path": _text_of(path),
        "raw_path": _raw_path(variables, root_path, path),
        "query_string": variables.get("QUERY_STRING", "").encode("latin-1"),
        "root_path": _text_of(root_path),
        "headers": _headers(variables),
        "client": _address(variables.get("REMOTE_ADDR"), variables.get("REMOTE_PORT")),
        "server": _address(variables.get("SERVER_NAME"), variables.get("SERVER_PORT")),
        "extensions": {},
    }
    if state is not None:
        scope["state"] = dict(state)  # each request its own shallow copy
    return scope


def _text_of(variable):
    return variable.encode("latin-1").decode("utf-8", "replace")


def _raw_path(variables, root_path, path):
    """The path below root_path as the client sent it: REQUEST_URI less the query and the mount
    point where the web server passes it, else the decoded path quoted again."""
    uri = variables.get("REQUEST_URI", "").partition("?")[0].encode("latin-1")
    mount = urllib.parse.quote(root_path.encode("latin-1")).encode("ascii")
    if uri and uri.startswith(mount) and urllib.parse.unquote_to_bytes(uri[len(mount):]) \
            == path.encode("latin-1"):
        return uri[len(mount):]
    return urllib.parse.quote(path.encode("latin-1")).encode("ascii")


def _headers(variables):
    headers = []
    for name, value in variables.items():
        if name.startswith("HTTP_"):
            header = name[5:].replace("_", "-").lower()
        elif name in ("CONTENT_TYPE", "CONTENT_LENGTH"):
            if not value:
                continue  # a GET through nginx: CONTENT_LENGTH is set and empty
            header = name.replace("_", "-").lower()
        else:
            continue
        headers.append((header.encode("latin-1"), value.encode("latin-1")))
    return headers


def _address(host, port):
    if not host:
        return None
    try:
        return [host, int(port)]
    except (TypeError, ValueError):
        return [host, 0]


# --- one request -------------------------------------------------------------------------

class AsgiExchange:
    """receive() and send() of one request, over the request's exchange."""

    def __init__(self, exchange, loop, peer, method="GET"):
        self.exchange = exchange
        self.loop = loop
        self.peer = peer
        self.method = method  # a HEAD answer declares a length it does not send
        self.status_line = None
        self.headers = []  # as sent
        self.head_length = 0  # of the status line and headers as written
        self.fd = exchange.sock.fileno()
        self.head = None  # the status and headers, kept back to leave with the first body
        self.started = False
        self.complete = False
        self.cut = False
        self.content_length = None
        self.sent = 0
        self.overrun = False
        self.lost = None  # what a write to the client raised, once it is gone
        self._ending = None  # the task that sends the rest of a whole answer, then ends it
        self._body_done = False
        self._receiving = None  # a lock once receive() is called: one call at a time
        self._gone = loop.create_future()  # done once the answer is complete or the client left

    # --- receive

    async def receive(self):
        """One call at a time takes the body, in the order of the calls: a second call that
        came meanwhile gets what follows, or, after the end, http.disconnect as any call
        after the end does; it never waits for a socket that the first has stopped watching
        (the loop keeps one reader for each socket)."""
        if self._receiving is None:
            self._receiving = asyncio.Lock()
        async with self._receiving:
            return await self._receive_one()

    async def _receive_one(self):
        if not self._body_done:
            data = await self._read_body()
            self._body_done = not self.exchange.body_pending()
            if not data and self.exchange.body_cut_short:
                self._client_gone()  # it stopped sending before the body was whole
                return {"type": "http.disconnect"}
            return {"type": "http.request", "body": data, "more_body": not self._body_done}
        await asyncio.shield(self._gone)
        return {"type": "http.disconnect"}

    async def _read_body(self):
        quiet_since = time.monotonic()
        while self.exchange.body_pending():
            data = self.exchange.receive_now(CHUNK_SIZE)
            if data is not None:
                return data
            if await self._wait_socket(True, quiet_since):
                quiet_since = time.monotonic()
        return b""

    async def _wait_socket(self, for_body, quiet_since):
        """Waits until the socket has body bytes (for_body) or room for the answer, sending
        spooled answer bytes meanwhile; True when that made progress. The client's silence
        past the timeout fails the exchange."""
        ready = self.loop.create_future()

        def wake():
            if not ready.done():
                ready.set_result(None)

        timeout = self.exchange.timeout
        for_answer = bool(self.exchange.unsent)
        if for_body:
            self.loop.add_reader(self.fd, wake)
        if for_answer:
            self.loop.add_writer(self.fd, wake)
        try:
            remaining = quiet_since + timeout - time.monotonic()
            await asyncio.wait_for(ready, max(0.0, remaining))
        except asyncio.TimeoutError:
            self._client_gone()
            raise self.exchange.fail(TimeoutError(f"client silent for {timeout:g} s")) from None
        finally:  # only its own: the end of the answer may wait for room meanwhile
            if for_body:
                self.loop.remove_reader(self.fd)
            if for_answer:
                self.loop.remove_writer(self.fd)
        return self.exchange.flush()

    # --- send

    async def send(self, message):
        if self.lost is not None:
            raise self.lost
        kind = message.get("type")
        if kind == "http.response.start":
            self._start(message)
        elif kind == "http.response.body":
            await self._body(message)
        elif kind == "http.response.trailers":
            pass  # a CGI answer has none
        else:
            raise RuntimeError(f"unexpected ASGI message {kind!r} in an http exchange")

    def _start(self, message):
        if self.started:
            raise RuntimeError("http.response.start sent twice")
        status = message["status"]
        if isinstance(status, int):
            status_line = STATUS_LINES.get(status) or f"{status} Unknown"
        else:
            status_line = repr(status)
        headers = [(_text(name), _text(value)) for name, value in message.get("headers", ())]
        headers, self.content_length = protocol.framed_headers(status_line, headers)
        self.status_line, self.headers = status_line, headers
        lines = [f"Status: {status_line}\r\n"]
        lines.extend(f"{name}: {value}\r\n" for name, value in headers)
        lines.append("\r\n")
        self.head = "".join(lines).encode("latin-1")
        self.head_length = len(self.head)
        self.started = True

    async def _body(self, message):
        if not self.started:
            raise RuntimeError("http.response.body before http.response.start")
        if self.complete:
            raise RuntimeError("http.response.body after the answer was complete")
        data = bytes(message.get("body", b""))
        if self.content_length is not None and self.sent + len(data) > self.content_length:
            data = data[:self.content_length - self.sent]
            self.overrun = True
        self.sent += len(data)
        more = message.get("more_body", False)
        if self.head is not None:
            data, self.head = self.head + data, None
        try:
            if data:
                self.exchange.write(data)
            if more and self.exchange.unsent > ANSWER_HIGH_WATER \
                    and not self.exchange.body_pending():
                await self._drain()
        except OSError as error:
            # The client is gone. This send returns all the same, so that an application that
            # listens for http.disconnect (Starlette's streaming answers do) learns it there
            # and stops in its own way; a send after that raises.
            self.lost = error
            self._client_gone()
            return
        if not more:
            self.complete = True
            self._client_gone()
            if not self._cut_short():  # else the engine cuts it, once sent
                self._end_answer_soon()

    def _cut_short(self):
        return protocol.cut_short(self.method, self.status_line, self.content_length, self.sent)

    def _end_answer_soon(self):
        """The answer is whole: the client gets its end now, not once the application returns
        (a background task may run on for long after its answer)."""
        if not self.exchange.unsent:
            self.exchange.end_answer()
        else:
            self._ending = self.loop.create_task(self._end_when_sent())

    async def _end_when_sent(self):
        quiet_since = time.monotonic()
        try:
            while self.exchange.unsent:
                if await self._wait_socket(False, quiet_since):
                    quiet_since = time.monotonic()
            self.exchange.end_answer()
        except OSError:
            pass  # what is left goes to the engine once the application returns

    async def stop_ending(self):
        """The engine takes the connection back: the spool must be left to it alone."""
        if self._ending is not None and not self._ending.done():
            self._ending.cancel()
            try:
                await self._ending
            except asyncio.CancelledError:
                pass

    async def _drain(self):
        quiet_since = time.monotonic()
        while self.exchange.unsent > ANSWER_HIGH_WATER:
            if await self._wait_socket(False, quiet_since):
                quiet_since = time.monotonic()

    def _client_gone(self):
        if not self._gone.done():
            self._gone.set_result(None)

    # --- the end

    def finish(self, error):
        """After the application returned (error None) or raised: what the client gets."""
        self._client_gone()
        failure = self.exchange.failure
        if failure is not None:
            log.warning("%s: connection failed during the exchange: %s", self.peer, failure)
            self.cut = True
        elif self.complete and self._cut_short():
            log.error("%s: the application wrote %d bytes of its Content-Length of %d; answer"
                      " cut short", self.peer, self.sent, self.content_length, exc_info=error)
            self.cut = True
        elif error is not None and self.complete:
            # Starlette sends its own error page, then raises again: the answer is whole.
            log.error("%s: application error after its answer was complete", self.peer,
                      exc_info=error)
        elif error is not None and self.started and self.head is None:
            log.error("%s: application error after the answer had begun; answer cut short",
                      self.peer, exc_info=error)
            self.cut = True
        elif error is not None or not self.started:
            if error is None:
                log.error("%s: the application returned without starting an answer", self.peer)
            elif isinstance(error, protocol.InvalidAnswer):  # the reason says it all
                log.error("%s: application error: %s", self.peer, error)
            else:
                log.error("%s: application error", self.peer, exc_info=error)
            self._write_error_page()
        elif not self.complete:
            log.error("%s: the application returned before its answer was complete; answer"
                      " cut short", self.peer)
            self.cut = True
        elif self.overrun:
            log.warning("%s: the application wrote more than its Content-Length of %d bytes;"
                        " answer cut at that length", self.peer, self.content_length)

    def _write_error_page(self):
        self.head = None
        self.status_line = protocol.CGIResponseHandler.error_status
        self.headers = protocol.CGIResponseHandler.error_headers
        self.head_length = len(protocol.ERROR_ANSWER) - len(protocol.CGIResponseHandler.error_body)
        try:
            self.exchange.write(protocol.ERROR_ANSWER)
        except OSError as error:
            log.warning("%s: connection failed during the exchange: %s", self.peer, error)
            self.cut = True


def _text(value):
    """A header name or value as the latin-1 text that check_answer_head examines."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("latin-1")
    return value  # not bytes: check_answer_head turns it down


async def _refuse(error, *_):
    raise error


async def serve_request(app, settings, request, loop, state):
    """Runs an ASGI application on one request, as a task of the loop."""
    variables, exchange = open_exchange(settings, request)
    refused = before_request(settings, request, variables)
    if refused is not None:
        app = functools.partial(_refuse, refused)
    call = AsgiExchange(exchange, loop, request.peer, variables.get("REQUEST_METHOD", "GET"))
    error = None
    try:
        await app(http_scope(variables, state), call.receive, call.send)
    except BaseException as failure:  # noqa: BLE001 - the application's, whatever it is: a
        error = failure  # SystemExit let through would end the event loop of every request
    await call.stop_ending()
    call.finish(error)
    answer = None
    if call.status_line is not None and call.head is None:  # the head has been written
        answer = (call.status_line, call.headers, call.head_length)
    close_exchange(settings, request, variables, call.cut, answer)


# --- lifespan ------------------------------------------------------------------------------

class Lifespan:
    """The application's `lifespan` scope: one task for the process's life."""

    def __init__(self, app, loop):
        self.app = app
        self.loop = loop
        self.state = {}
        self.supported = True
        self._events = self._answers = None  # made in the loop, which they belong to
        self._task = None

    async def startup(self):
        self._events, self._answers = asyncio.Queue(), asyncio.Queue()
        self._task = self.loop.create_task(self._run())
        await self._events.put({"type": "lifespan.startup"})
        answer = await self._answers.get()
        if answer["type"] == "lifespan.startup.failed":
            raise LifespanFailure(answer.get("message") or "the application's startup failed")

    async def shutdown(self):
        if not self.supported or self._task is None or self._task.done():
            return
        await self._events.put({"type": "lifespan.shutdown"})
        answer = await self._answers.get()
        if answer["type"] == "lifespan.shutdown.failed":
            log.error("lifespan shutdown failed: %s", answer.get("message", ""))

    async def _run(self):
        scope = {"type": "lifespan", "asgi": dict(ASGI_VERSIONS), "state": self.state}
        answered = False

        async def send(message):
            nonlocal answered
            answered = True
            await self._answers.put(message)

        try:
            await self.app(scope, self._events.get, send)
        except BaseException as error:  # noqa: BLE001 - the application's, as for a request
            if answered:
                log.error("lifespan: application error", exc_info=error)
                await self._answers.put({"type": "lifespan.shutdown.failed",
                                         "message": str(error)})
                return
            log.info("the application does not support lifespan events (%s)", error)
        if not answered:  # returned or raised before answering: no lifespan support
            self.supported = False
            await self._answers.put({"type": "lifespan.startup.complete"})


# --- the runner ------------------------------------------------------------------------------

class AsgiRunner:
    """Runs requests as tasks on one event loop in a thread of its own, at most `limit` at a
    time (--threads: what runs at once); the rest wait in order, and withdraw() gives back
    those that have not started."""

    def __init__(self, app, settings):
        self.app = app
        self.settings = settings
        self.limit = settings.threads
        self.loop = asyncio.new_event_loop()
        self.lifespan = Lifespan(app, self.loop)
        self._lock = threading.Lock()
        self._waiting = collections.deque()  # beyond the limit, not started
        self._arrived = []  # submitted, for the loop to start
        self._begin_pending = False  # the loop has been asked to start what arrived
        self._active = 0
        self._finished = self._broken = None
        self._stopping = False
        self._state = None  # what the lifespan startup left, when the application has one
        self._thread = threading.Thread(target=self._run_loop, daemon=True, name="vorlan-asgi")

    def _run_loop(self):
        """Runs the loop until stop(). A loop that ends before (the application stopped it, or
        a task or callback of its own raised SystemExit or KeyboardInterrupt, which asyncio
        lets through) can run no request: the engine is told."""
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_forever()
        except BaseException as error:  # noqa: BLE001 - reported to the engine
            self._broken("the event loop ended", error)
            return
        if not self._stopping:
            self._broken("the event loop was stopped, not by the server", None)

    def _call(self, coroutine, timeout=None):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def start(self, finished, broken):
        """Starts the loop and runs the lifespan startup; LifespanFailure when it failed."""
        self._finished, self._broken = finished, broken
        self._thread.start()
        self._call(self.lifespan.startup())
        self._state = self.lifespan.state if self.lifespan.supported else None

    def submit(self, request):
        with self._lock:
            if self._active >= self.limit:
                self._waiting.append(request)
                return
            self._active += 1
            self._arrived.append(request)
            if self._begin_pending:
                return  # the loop takes it with the others: one wake-up for all
            self._begin_pending = True
        self.loop.call_soon_threadsafe(self._begin_arrived)

    def withdraw(self):
        with self._lock:
            withdrawn = list(self._waiting)
            self._waiting.clear()
        return withdrawn

    def stop(self):
        """After the last request: the lifespan shutdown, within the grace period."""
        if not self._thread.is_alive():
            return
        try:
            self._call(self.lifespan.shutdown(), self.settings.grace)
        except Exception as error:  # noqa: BLE001 - logged; the process ends anyway
            log.error("lifespan shutdown did not complete: %s", error)
        self._stopping = True
        self.loop.call_soon_threadsafe(self.loop.stop)

    def _begin_arrived(self):
        with self._lock:
            arrived, self._arrived = self._arrived, []
            self._begin_pending = False
        for request in arrived:
            self._begin(request)

    def _begin(self, request):
        self.loop.create_task(self._serve(request))

    async def _serve(self, request):
        try:
            await serve_request(self.app, self.settings, request, self.loop, self._state)
        except BaseException:  # noqa: BLE001 - a fault of ours
            log.exception("%s: internal error", request.peer)
            request.cut = True
        self._finished(request)
        with self._lock:
            if self._waiting:
                following = self._waiting.popleft()
            else:
                following = None
                self._active -= 1
        if following is not None:
            self._begin(following)
