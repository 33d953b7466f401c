"""The connection engine that both servers run: one selector thread and a runner.

The selector thread owns the listening sockets and every client connection but while the
application runs on it. It takes connections in when there is room (admission), reads each
request message, hands the whole request to the runner (a pool of threads for a WSGI
application, an event loop for an ASGI one), and
once the runner gives the connection back, sends the rest of the answer and drops the rest of
the body (connection). A stop takes nothing more in and lets what was taken finish within the
grace period; a request that never got to start by then is answered 503, not dropped. With
an idle bound (settings.idle_exit), a server that has had no connection open for that long
stops the same way.
"""

import functools
import logging
import os
import queue
import selectors
import socket
import threading
import time

from .admission import AcceptPolicy
from .connection import (CLOSED, CUTTING, HANDSHAKING, RECEIVING, RUNNING, SENDING, Connection,
                         RequestRejected)
from .exchange import DEFAULT_SPOOL_LIMIT, DEFAULT_SPOOL_TOTAL, SpoolAccount
from . import protocol
from .runner import Completion, ThreadRunner, is_asgi, run_wsgi

log = logging.getLogger("vorlan.appserver")

SWEEP_INTERVAL = 0.1
WAKE, LISTENER = "wake", "listener"
INTERFACES = ("auto", "asgi", "wsgi")  # "auto": as the application looks
NOT_STARTED_TEXT = b"The server stopped before it could run the request.\n"
NOT_STARTED_HEADERS = (("Content-Type", "text/plain"),
                       ("Content-Length", str(len(NOT_STARTED_TEXT))), ("Retry-After", "1"))
NOT_STARTED_ANSWER = b"Status: 503 Service Unavailable\r\n%s\r\n%s" % (
    "".join(f"{name}: {value}\r\n" for name, value in NOT_STARTED_HEADERS).encode(),
    NOT_STARTED_TEXT)


class RunnerBroken(Exception):
    """The runner can serve no more; the process is to end, so that a new one takes over."""


class Settings:
    def __init__(self, timeout=60.0, request_timeout=10.0, max_header=1 << 20, threads=16,
                 max_connections=1000, grace=30.0, multiprocess=False,
                 spool_limit=DEFAULT_SPOOL_LIMIT, script_name=None, idle_exit=None,
                 interface="auto", spool_total=DEFAULT_SPOOL_TOTAL, on_completion=None,
                 before_request=None, tls=None):
        self.timeout = timeout  # seconds of silence allowed in any phase
        self.request_timeout = request_timeout  # the whole request message must arrive by then
        self.max_header = max_header
        self.threads = threads
        self.max_connections = max_connections
        self.grace = grace  # seconds a stop waits for requests in flight
        self.multiprocess = multiprocess  # whether other processes run the same application
        self.spool_limit = spool_limit  # answer bytes held for a client that reads slowly
        self.spools = SpoolAccount(spool_total)  # what the spools of all connections take
        self.script_name = script_name  # the visitors' mount point; None: the web server's
        self.idle_exit = idle_exit  # seconds without any connection after which to stop
        self.interface = interface  # "wsgi", "asgi", or "auto": as the application looks
        # on_completion(record): called with a runner.Completion once each request's answer
        # has wholly gone or been cut (an access log, metrics); None: nothing is recorded.
        self.on_completion = on_completion
        # before_request(environ): called on the thread that serves each request just before
        # the application; what it returns is the completion record's context.
        self.before_request = before_request
        self.tls = tls  # a tls.ServerTls: every connection is TLS


def runner_for(app, settings):
    """A WSGI application runs on settings.threads threads, an ASGI one on an event loop."""
    interface = settings.interface
    if interface == "asgi" or (interface == "auto" and is_asgi(app)):
        from .asgi import AsgiRunner  # here: asyncio is no part of a WSGI server's start
        return AsgiRunner(app, settings)
    return ThreadRunner(settings.threads, functools.partial(run_wsgi, app, settings))


class Engine:
    """Serves requests on listening sockets until stop() or keep_running() says no."""

    def __init__(self, listeners, app, settings, on_request_done=None, runner=None,
                 backlog_is_ours=lambda: True, on_stop_listening=lambda: None,
                 every_second=lambda: None):
        """on_request_done: called in the selector thread after each request.
        runner: what runs ready requests (default: runner_for the application).
        backlog_is_ours: asked at a stop; True when no other process will take what the listen
        backlog holds (closing the last descriptor of a listener resets those connections).
        on_stop_listening: called once a stop begins, before the backlog is taken (a Unix
        socket's file is removed there, so that the next client finds no server at once).
        every_second: called in the selector thread about once a second, busy or not, for
        checks that must cost the requests nothing (a reload file's time)."""
        self.listeners = list(listeners)
        self.settings = settings
        self.on_request_done = on_request_done
        self.runner = runner or runner_for(app, settings)
        self.backlog_is_ours = backlog_is_ours
        self.on_stop_listening = on_stop_listening
        self.every_second = every_second
        self.next_second = 0.0
        self.policy = AcceptPolicy(settings.threads, settings.max_connections)
        self.selector = selectors.DefaultSelector()
        self.connections = {}  # descriptor -> Connection, every client connection open
        self.receiving = {}  # descriptor -> Connection still sending its request, oldest first
        self.running = {}  # ReadyRequest -> Connection, while the runner has it
        self.returned = queue.SimpleQueue()  # requests the runner is done with
        self.keep_going = threading.Event()
        self.keep_going.set()
        self.stopping = False
        self.broken = None  # why the runner can serve no more, once it cannot
        self.listening = False
        self.next_sweep = 0.0
        self.busy_at = time.monotonic()  # when a connection was last open
        self._wake_lock = threading.RLock()  # a signal handler may wake while it is held
        self._wake_pending = False  # a byte is in the wake pipe, not yet read
        self.wake_read, self.wake_write = os.pipe()
        os.set_blocking(self.wake_read, False)
        os.set_blocking(self.wake_write, False)

    # --- control ----------------------------------------------------------

    def wake(self):
        """Makes the selector thread look round; safe from any thread and from a signal
        handler, also once the engine has closed. A wake that finds one still pending writes
        nothing: the selector thread looks round for both (under load, most requests end
        while the selector has one to take already)."""
        with self._wake_lock:
            if self.wake_write is None or self._wake_pending:
                return
            self._wake_pending = True
            try:
                os.write(self.wake_write, b"x")
            except OSError:
                pass  # already woken

    def stop(self):
        """Stop accepting; finish what is in flight. Safe to call from a signal handler."""
        self.keep_going.clear()
        self.wake()

    def serve(self, keep_running=lambda: True, heartbeat=lambda: None):
        for listener in self.listeners:
            listener.setblocking(False)
        self.selector.register(self.wake_read, selectors.EVENT_READ, WAKE)
        self.runner.start(self._finished, self._runner_broken)
        try:
            self._update_listening(time.monotonic())
            while self.keep_going.is_set() and keep_running() and self.broken is None:
                self._turn()
                heartbeat()
            if self.broken is not None:
                raise RunnerBroken(self.broken)
            self._wind_down(heartbeat)
            self.runner.stop()
            if self.settings.tls is not None:
                log.info("%s", self.settings.tls.summary())
        finally:
            self._close_all()

    def _finished(self, request):
        """The runner is done with a request (any thread)."""
        self.returned.put(request)
        self.wake()

    def _runner_broken(self, reason, error):
        """The runner can serve no more (its thread): the process says so and ends at once,
        since the requests it holds cannot finish; its supervisor (gunicorn's master, systemd,
        the adapter's next start) puts a new one in its place."""
        log.critical("%s: this process can serve no more and exits", reason, exc_info=error)
        self.broken = reason
        self.wake()

    # --- the selector loop --------------------------------------------------

    def _turn(self):
        now = time.monotonic()
        wait = max(0.0, min(1.0, self.next_sweep - now))
        if not self.listening and not self.stopping and self.policy.room() > 0:
            wait = min(wait, max(0.0, self.policy.rests_until - now))
        for key, events in self.selector.select(wait):
            if key.data is WAKE:
                self._drain_wake()
            elif key.data is LISTENER:
                self._accept(key.fileobj)
            elif key.data.phase != CLOSED:  # else shed earlier in this round
                self._on_event(key.data, events)
        self._take_returned()
        now = time.monotonic()
        if now >= self.next_sweep:
            self._sweep(now)
            self.next_sweep = now + SWEEP_INTERVAL
            if now >= self.next_second:
                self.next_second = now + 1.0
                self.every_second()
        self._update_listening(now)
        self._stop_when_idle(now)

    def _stop_when_idle(self, now):
        idle_exit = self.settings.idle_exit
        if idle_exit and not self.stopping and not self.connections \
                and now - self.busy_at >= idle_exit:
            log.info("no connection for %g s: stopping", idle_exit)
            self.keep_going.clear()

    def _update_listening(self, now):
        wanted = not self.stopping and self.policy.wants_listening(now)
        if wanted == self.listening:
            return
        for listener in self.listeners:
            if wanted:
                self.selector.register(listener, selectors.EVENT_READ, LISTENER)
            else:
                self.selector.unregister(listener)
        self.listening = wanted

    def _drain_wake(self):
        # Emptied before the flag is cleared: a wake in between finds it still set and writes
        # nothing, and what it announced (a request put back, a stop) is already in place for
        # the rest of this round. Cleared first, a byte written in between would be read here
        # and the flag left set over an empty pipe, and no wake would ever write again.
        try:
            while os.read(self.wake_read, 4096):
                pass
        except BlockingIOError:
            pass
        self._wake_pending = False

    def _accept(self, listener, everything=False):
        self.policy.take(listener, self._admit, self.receiving, self._drop, everything)
        self._update_listening(time.monotonic())

    def _admit(self, sock, address):
        sock.setblocking(False)
        if sock.family in (socket.AF_INET, socket.AF_INET6):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        tls = self.settings.tls
        if tls is not None:
            sock = tls.wrap(sock)
        conn = Connection(sock, address, time.monotonic(), self.settings, tls)
        self.busy_at = conn.accepted
        self.connections[conn.fd] = conn
        self.receiving[conn.fd] = conn
        # The adapter sends its message right after connecting: it is often here already.
        self._on_event(conn, selectors.EVENT_READ)

    def _on_event(self, conn, events):
        now = time.monotonic()
        if conn.phase in (HANDSHAKING, RECEIVING):
            try:
                request = conn.receive_request(now)
            except RequestRejected as reason:
                log.warning("%s: %s", conn.peer, reason)
                conn.close()
            else:
                if request is not None:
                    self.running[request] = conn
                    self.policy.ready += 1
                    self.runner.submit(request)
        else:
            conn.on_event(events, now)
        self._watch(conn)

    def _watch(self, conn):
        """Brings the selector and the tables in line with the connection's phase. The
        selector holds descriptor numbers, so that a connection is let go of after its
        socket has closed."""
        events = conn.events if conn.phase != CLOSED else 0
        if events != conn.watched:
            if not conn.watched:
                self.selector.register(conn.fd, events, conn)
            elif events:
                self.selector.modify(conn.fd, events, conn)
            else:
                self.selector.unregister(conn.fd)
            conn.watched = events
        if conn.phase != RECEIVING:
            self.receiving.pop(conn.fd, None)
        if conn.phase == CLOSED:
            del self.connections[conn.fd]
            self.policy.open -= 1
            self.busy_at = time.monotonic()

    def _drop(self, conn):
        conn.close()
        self._watch(conn)

    def _take_returned(self):
        while True:
            try:
                request = self.returned.get_nowait()
            except queue.Empty:
                return
            conn = self.running.pop(request)
            self.policy.ready -= 1
            conn.take_back(request, time.monotonic())
            self._watch(conn)
            if self.on_request_done is not None:
                self.on_request_done()

    def _sweep(self, now):
        for conn in list(self.connections.values()):
            if conn.phase == CUTTING:  # the kernel says nothing when it has sent all: asked here
                if conn.cut_once_delivered(now):
                    self._watch(conn)
                continue
            reason = conn.overdue(now)
            if reason is None:
                continue
            if reason:
                log.warning("%s: %s", conn.peer, reason)
            conn.cut() if conn.phase == SENDING else conn.close()
            self._watch(conn)

    # --- stopping -------------------------------------------------------------

    def _wind_down(self, heartbeat):
        """Takes nothing more in (but the backlog, when nobody else will take it), then lets
        every connection already taken finish within the grace period."""
        self.stopping = True
        self._update_listening(time.monotonic())
        self.on_stop_listening()
        take_backlog = self.backlog_is_ours()
        for listener in self.listeners:
            if take_backlog:
                self._accept(listener, everything=True)
            listener.close()
        self.listeners = []
        deadline = time.monotonic() + self.settings.grace
        while self.connections and time.monotonic() < deadline:
            self._turn()
            heartbeat()
        self._give_up()

    def _give_up(self):
        """The grace period is over: requests that never started are answered 503."""
        withdrawn = self.runner.withdraw()
        for request in withdrawn:
            conn = self.running.pop(request)
            try:
                sent = conn.sock.send(NOT_STARTED_ANSWER)
                conn.sock.shutdown(socket.SHUT_WR)
            except OSError:
                sent = 0
            self._record_not_started(request, sent)
            conn.close()
            self._watch(conn)
        if withdrawn or self.running:
            log.warning("grace period of %g s over: %d requests answered 503 before they could"
                        " start, %d cut off while running", self.settings.grace, len(withdrawn),
                        len(self.running))

    def _record_not_started(self, request, sent):
        if request.started is None:
            return
        head_length = len(NOT_STARTED_ANSWER) - len(NOT_STARTED_TEXT)
        completion = Completion(
            protocol.cgi_variables(request.raw_environ, self.settings.script_name), request.peer,
            503, list(NOT_STARTED_HEADERS), request.started, head_length, None)
        completion.finish(self.settings.on_completion, False, sent)

    def _close_all(self):
        for conn in self.connections.values():
            if conn.phase == CUTTING or self.broken is not None:
                conn.cut()  # the client sees a failure, not the end of a whole answer
            elif conn.phase != RUNNING:  # a thread still running the application keeps its own
                conn.close()
        for listener in self.listeners:
            listener.close()
        self.selector.close()
        with self._wake_lock:
            wake_write, self.wake_write = self.wake_write, None
        os.close(wake_write)
        os.close(self.wake_read)
