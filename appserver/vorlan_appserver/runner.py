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

    __slots__ = ("sock", "peer", "raw_environ", "exchange", "cut")

    def __init__(self, sock, peer, raw_environ):
        self.sock = sock
        self.peer = peer
        self.raw_environ = raw_environ
        self.exchange = None  # once run: the body not read, the answer not yet sent
        self.cut = False  # once run: the answer broke off, the connection is to be cut


def open_exchange(settings, request):
    """The request's CGI variables and its exchange, which the request keeps for the engine."""
    variables = protocol.cgi_variables(request.raw_environ, settings.script_name)
    request.exchange = Exchange(request.sock, protocol.body_length(variables), settings.timeout,
                                settings.spool_limit, settings.spools)
    return variables, request.exchange


def close_exchange(request, cut):
    """The application is done: the connection is to be cut, or its answer ends once sent."""
    request.cut = cut
    if not cut:
        request.exchange.end_answer()  # at once when the socket took the whole answer


def run_wsgi(app, settings, request):
    """Runs a WSGI application on one request, in the calling thread."""
    variables, exchange = open_exchange(settings, request)
    handler = protocol.CGIResponseHandler(BodyStream(exchange), AnswerStream(exchange),
                                          variables, log, request.peer, settings.multiprocess,
                                          lambda: exchange.failure)
    handler.run(app)
    close_exchange(request, handler.cut)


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
