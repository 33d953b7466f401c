"""Where the engine hands a request to be run, and how it comes back.

The engine owns a connection while its request message arrives and again once the
application is done with it (to send the rest of its answer and drop the rest of its body);
in between a runner owns it. A runner has these calls, all made from the engine's thread:

    start(finished, broken)
                      before the first request; finished(request) may be called from any
                      thread once a request is done with (its connection untouched after),
                      broken(reason, error) once the runner can serve no more (a thread of
                      its own has ended), from that thread
    submit(request)   a ReadyRequest whose message has arrived; never waits
    withdraw()        the requests submitted and not yet started, which it gives up
    stop()            after the last request of a stop that went as planned

ThreadRunner runs WSGI applications on a pool of threads; AsgiRunner (asgi.py) runs ASGI
applications on an event loop behind the same calls.
"""

import functools
import logging
import queue
import threading
import time

from . import protocol
from .exchange import AnswerStream, BodyStream, Exchange

log = logging.getLogger("vorlan.appserver")

class LifespanFailure(Exception):
    """An ASGI application's lifespan startup failed: the server must not serve."""


CO_COROUTINE = 0x80  # the flag of an `async def` function's code


def is_asgi(app):
    """Whether `app` is an ASGI application, as the usual servers tell: a coroutine function,
    or an object whose __call__ is one (an instance such as FastAPI's). Told from the code's
    flags, so that a WSGI server does not import asyncio (tens of milliseconds at every start)
    to find out."""
    return _is_coroutine_function(app) or _is_coroutine_function(getattr(app, "__call__", None))


def _is_coroutine_function(candidate):
    while isinstance(candidate, functools.partial):
        candidate = candidate.func
    code = getattr(getattr(candidate, "__func__", candidate), "__code__", None)
    return code is not None and bool(code.co_flags & CO_COROUTINE)


class ReadyRequest:
    """A request whose message has arrived, and what running it left behind."""

    __slots__ = ("sock", "peer", "raw_environ", "exchange", "cut", "started", "completion",
                 "context")

    def __init__(self, sock, peer, raw_environ, started=None):
        self.sock = sock
        self.peer = peer
        self.raw_environ = raw_environ
        self.exchange = None  # once run: the body not read, the answer not yet sent
        self.cut = False  # once run: the answer broke off, the connection is to be cut
        # With a completion callback only: (time.time(), time.perf_counter()) when the
        # message had arrived, and once run the Completion still waiting for its last bytes.
        self.started = started
        self.completion = None
        self.context = None  # what Settings.before_request returned for it


class Completion:
    """What one request's answer came to, given to Settings.on_completion(record) once the
    answer has been wholly sent or cut. Fields:

        environ   the request's CGI variables (PEP 3333 strings: bytes as latin-1), with
                  SCRIPT_NAME as the application saw it; not the WSGI keys (wsgi.*)
        peer      who sent the request message: "host:port", or "local peer" over a Unix socket
        status    the status code the answer began with (int): the application's, 500 for the
                  error page the server wrote in its place, 503 for a request that a stop kept
                  from running; 0 when not even the status line reached the client
        headers   the answer's header fields as sent, [(name, value), ...] of str, after
                  framing (no Transfer-Encoding, one Content-Length)
        sent      body bytes the client's socket took (the status line and headers not
                  counted); less than a Content-Length when the answer was cut
        cut       True when the connection was reset instead of ending the answer (the
                  application failed after its headers, wrote less than its Content-Length,
                  or the client failed or read too slowly)
        started   time.time() when the request message had arrived
        duration  seconds from then until the answer was wholly sent or cut (perf_counter)
        context   what Settings.before_request(environ) returned for the request, if set

    The callback runs on the thread that served the request (a worker thread, or the event
    loop's thread for ASGI) when the socket took the whole answer while the application ran,
    which is the usual case; otherwise on the selector thread once the rest has gone or the
    connection was cut. It may run on several threads at once and should not wait long; an
    exception it raises is logged and goes no further. Without a callback nothing is timed
    or recorded.
    """

    __slots__ = ("environ", "peer", "status", "headers", "sent", "cut", "started", "duration",
                 "context", "_began", "_head_length", "_exchange")

    def __init__(self, environ, peer, status, headers, started, head_length, exchange,
                 context=None):
        self.environ = environ
        self.context = context
        self.peer = peer
        self.status = status
        self.headers = headers
        self.started, self._began = started
        self._head_length = head_length  # of the status and headers in the bytes sent
        self._exchange = exchange
        self.sent = 0
        self.cut = False
        self.duration = 0.0

    def finish(self, callback, cut, sent=None):
        """Counts what went (sent: the answer bytes, when no exchange counted them) and hands
        the record over: the answer has wholly gone or is cut."""
        self.duration = time.perf_counter() - self._began
        if self._exchange is not None:
            sent = self._exchange.sent
        if sent < self._head_length:
            self.status, self.headers, self.sent = 0, [], 0  # the client never had the status
        else:
            self.sent = sent - self._head_length
        self.cut = cut
        self._exchange = None
        try:
            callback(self)
        except Exception:  # noqa: BLE001 - a logger's fault must not fail the request
            log.exception("%s: the request-completion callback failed", self.peer)


def request_started(settings):
    """The start of a request's timing, when anything will use it."""
    if settings.on_completion is None:
        return None
    return time.time(), time.perf_counter()


def status_code(status_line):
    try:
        return int(status_line[:3])
    except (TypeError, ValueError):
        return 0


def open_exchange(settings, request):
    """The request's CGI variables and its exchange, which the request keeps for the engine."""
    variables = protocol.cgi_variables(request.raw_environ, settings.script_name)
    request.exchange = Exchange(request.sock, protocol.body_length(variables), settings.timeout,
                                settings.spool_limit, settings.spools)
    return variables, request.exchange


def before_request(settings, request, variables):
    """Runs Settings.before_request(variables), when set, on the thread that serves the
    request, just before the application; what it returns goes to the completion record.
    The exception it raises, if any, is returned: the request then fails as if the
    application had raised it (the error page)."""
    hook = settings.before_request
    if hook is None:
        return None
    try:
        request.context = hook(variables)
    except Exception as error:  # noqa: BLE001 - answered as an application error
        return error
    return None


def _raise(error, *_):
    raise error


def close_exchange(settings, request, variables, cut, answer=None):
    """The application is done: the connection is to be cut, or its answer ends once sent.

    answer: (status line, headers, length of the status and headers as written) of what the
    application began, or None when nothing was. The completion record is handed over here
    when nothing more will go; else the engine does once the rest has gone or been cut."""
    request.cut = cut
    exchange = request.exchange
    if not cut:
        exchange.end_answer()  # at once when the socket took the whole answer
    if request.started is None:
        return
    status_line, headers, head_length = answer or (None, [], 1)
    completion = Completion(variables, request.peer, status_code(status_line), list(headers),
                            request.started, head_length, exchange, request.context)
    if not exchange.unsent or (cut and exchange.failure is not None):
        completion.finish(settings.on_completion, cut)
    else:
        request.completion = completion


def run_wsgi(app, settings, request):
    """Runs a WSGI application on one request, in the calling thread."""
    variables, exchange = open_exchange(settings, request)
    refused = before_request(settings, request, variables)
    if refused is not None:
        app = functools.partial(_raise, refused)
    handler = protocol.CGIResponseHandler(BodyStream(exchange), AnswerStream(exchange),
                                          variables, log, request.peer, settings.multiprocess,
                                          lambda: exchange.failure)
    handler.run(app)
    answer = None
    if handler.headers_sent:
        answer = (handler.status, handler.headers.items(), handler.head_length)
    close_exchange(settings, request, variables, handler.cut, answer)


class ThreadRunner:
    """A fixed pool of threads that take requests from a queue, first come first served."""

    def __init__(self, threads, run):
        """run(request): serves one request in the calling thread."""
        self._run = run
        self._jobs = queue.SimpleQueue()
        self._finished = self._broken = None
        self._threads = [threading.Thread(target=self._work, daemon=True, name=f"vorlan-{i}")
                         for i in range(threads)]

    def start(self, finished, broken):
        self._finished, self._broken = finished, broken
        for thread in self._threads:
            thread.start()

    def submit(self, request):
        self._jobs.put(request)

    def stop(self):
        pass  # the threads are daemons: they end with the process

    def withdraw(self):
        withdrawn = []
        while True:
            try:
                withdrawn.append(self._jobs.get_nowait())
            except queue.Empty:
                return withdrawn

    def _work(self):
        try:
            while True:
                request = self._jobs.get()
                try:
                    self._run(request)
                except BaseException:  # noqa: BLE001 - a fault of ours: the connection is cut
                    log.exception("%s: internal error", request.peer)
                    request.cut = True
                self._finished(request)
        except BaseException as error:  # noqa: BLE001 - a thread fewer than the engine counts
            self._broken(f"worker thread {threading.current_thread().name} ended", error)
