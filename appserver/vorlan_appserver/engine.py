"""The connection engine that both servers run: one selector thread and a pool of workers.

A connection costs a worker thread only once its whole request message (header
and dictionary) has arrived. Until then it waits in the selector with a small
buffer, and a client that has not finished its message by the request deadline,
or stays silent for the idle timeout, is dropped. When connections or file
descriptors run out, the oldest connection still in its request phase is shed
to make room, and if there is none the listener is left alone for a moment
(new connections wait in the listen backlog) instead of failing accept() in a
busy loop. After the answer, a connection whose client is still sending the
rest of its body is drained in the selector too, so that closing it does not
reset the client before it has read the answer.
"""

import collections
import errno
import logging
import os
import queue
import selectors
import socket
import threading
import time

from . import protocol
from .exchange import AnswerStream, BodyStream, Exchange

log = logging.getLogger("vorlan.appserver")

DESCRIPTORS_EXHAUSTED = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
LISTENER_PAUSE = 0.05  # seconds the listener is left alone when nothing can be shed
SHED_MIN_AGE = 0.5  # a request younger than this is most likely about to complete
SWEEP_INTERVAL = 0.1
ACCEPTS_PER_EVENT = 64
DRAIN_CHUNK = 64 * 1024
SHED_LOG_INTERVAL = 5.0


class Settings:
    def __init__(self, timeout=60.0, request_timeout=10.0, max_header=1 << 20, threads=16,
                 max_connections=1000, grace=30.0, multiprocess=True):
        self.timeout = timeout  # seconds of silence allowed in any phase
        self.request_timeout = request_timeout  # the whole request message must arrive by then
        self.max_header = max_header
        self.threads = threads
        self.max_connections = max_connections
        self.grace = grace  # seconds a stop waits for requests in flight
        self.multiprocess = multiprocess


def peer_name(address):
    if isinstance(address, tuple):
        return "%s:%s" % address[:2]
    return "local peer"  # a Unix-domain client has no address of its own


class Pending:
    """A connection in its request phase: the header and dictionary arrive here."""

    def __init__(self, sock, peer, now, settings):
        self.sock = sock
        self.peer = peer
        self.accepted = now
        self.deadline = now + settings.request_timeout
        self.idle_deadline = now + settings.timeout
        self.data = bytearray()
        self.length = None  # of the dictionary, once the header is in

    def missing(self):
        if self.length is None:
            return protocol.HEADER_SIZE - len(self.data)
        return protocol.HEADER_SIZE + self.length - len(self.data)

    def describe_missing(self):
        if self.length is None:
            return f"{len(self.data)} of {protocol.HEADER_SIZE} bytes of the length header"
        return (f"{len(self.data) - protocol.HEADER_SIZE} of {self.length} bytes"
                " of the request dictionary")


class Lingering:
    """A connection whose answer is complete; the rest of its body is read and dropped."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline


class Engine:
    """Serves WSGI requests on listening sockets until stop() or keep_running() says no."""

    def __init__(self, listeners, app, settings, on_request_done=None):
        self.listeners = list(listeners)
        self.app = app
        self.settings = settings
        self.on_request_done = on_request_done
        self.selector = selectors.DefaultSelector()
        self.pending = collections.OrderedDict()  # socket -> Pending, oldest first
        self.lingering = {}
        self.connections = 0  # every client socket open, in whatever phase
        self.busy = 0  # requests handed to the workers and not yet back
        self.running = threading.Event()
        self.running.set()
        self.jobs = queue.SimpleQueue()
        self.returned = queue.SimpleQueue()  # sockets handed back by the workers
        self.listening = False
        self.listener_resumes = 0.0
        self.next_sweep = 0.0
        self.shed_count = 0
        self.shed_logged = 0.0
        self.wake_read, self.wake_write = os.pipe()
        os.set_blocking(self.wake_read, False)
        os.set_blocking(self.wake_write, False)
        self.workers = [threading.Thread(target=self._work, daemon=True, name=f"vorlan-{i}")
                        for i in range(settings.threads)]

    # --- control ----------------------------------------------------------

    def wake(self):
        try:
            os.write(self.wake_write, b"x")
        except (BlockingIOError, OSError):
            pass  # already woken, or shutting down

    def stop(self):
        """Stop accepting; finish what is in flight. Safe to call from a signal handler."""
        self.running.clear()
        self.wake()

    def serve(self, keep_running=lambda: True, heartbeat=lambda: None):
        for listener in self.listeners:
            listener.setblocking(False)
        self.selector.register(self.wake_read, selectors.EVENT_READ, "wake")
        self._listen(True)
        for worker in self.workers:
            worker.start()
        try:
            while self.running.is_set() and keep_running():
                self._turn()
                heartbeat()
            self._wind_down(heartbeat)
        finally:
            self._close_all()

    # --- the selector loop --------------------------------------------------

    def _listen(self, on):
        if on == self.listening:
            return
        for listener in self.listeners:
            if on:
                self.selector.register(listener, selectors.EVENT_READ, "listener")
            else:
                self.selector.unregister(listener)
        self.listening = on

    def _turn(self, accepting=True):
        now = time.monotonic()
        wait = max(0.0, min(1.0, self.next_sweep - now))
        if accepting and not self.listening and not self._workers_full():
            wait = min(wait, max(0.0, self.listener_resumes - now))
        for key, _ in self.selector.select(wait):
            if key.data == "wake":
                self._drain_wake()
            elif key.data == "listener":
                self._accept(key.fileobj)
            elif key.data.sock.fileno() < 0:
                continue  # closed earlier in this round (shed to make room)
            elif isinstance(key.data, Pending):
                self._read_request(key.data)
            else:
                self._drain(key.data)
        self._take_returned()
        now = time.monotonic()
        if now >= self.next_sweep:
            self._sweep(now)
            self.next_sweep = now + SWEEP_INTERVAL
        if accepting and not self.listening and now >= self.listener_resumes \
                and not self._workers_full():
            self._listen(True)

    def _workers_full(self):
        """Every worker has a request: new connections wait in the listen backlog, where
        another process on the same socket (a second gunicorn worker) can take them."""
        return self.busy >= self.settings.threads

    def _drain_wake(self):
        try:
            while os.read(self.wake_read, 4096):
                pass
        except BlockingIOError:
            pass

    def _accept(self, listener):
        for _ in range(ACCEPTS_PER_EVENT):
            if self._workers_full():
                self._listen(False)
                return
            if self.connections >= self.settings.max_connections and not self._shed_oldest():
                self._pause_listener()
                return
            try:
                sock, address = listener.accept()
            except BlockingIOError:
                return
            except ConnectionAbortedError:
                continue
            except OSError as error:
                if error.errno not in DESCRIPTORS_EXHAUSTED:
                    log.warning("accept failed: %s", error)
                    self._pause_listener()
                    return
                if not self._shed_oldest():
                    self._pause_listener()
                    return
                continue
            self._admit(sock, address)

    def _admit(self, sock, address):
        sock.setblocking(False)
        if sock.family in (socket.AF_INET, socket.AF_INET6):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Pending(sock, peer_name(address), time.monotonic(), self.settings)
        self.connections += 1
        self.pending[sock] = conn
        self.selector.register(sock, selectors.EVENT_READ, conn)

    def _pause_listener(self):
        self._listen(False)
        self.listener_resumes = time.monotonic() + LISTENER_PAUSE

    def _shed_oldest(self):
        """Drops the oldest connection still in its request phase; False when there is none."""
        if not self.pending:
            return False
        conn = next(iter(self.pending.values()))
        now = time.monotonic()
        if now - conn.accepted < SHED_MIN_AGE:
            return False
        self._close_pending(conn)
        self.shed_count += 1
        if now - self.shed_logged >= SHED_LOG_INTERVAL:
            log.warning("out of connections or descriptors: shed %d connections still sending"
                        " their request", self.shed_count)
            self.shed_count, self.shed_logged = 0, now
        return True

    def _read_request(self, conn):
        try:
            data = conn.sock.recv(min(conn.missing(), DRAIN_CHUNK))
        except BlockingIOError:
            return
        except OSError as error:
            self._reject(conn, f"connection failed while reading the request: {error}")
            return
        if not data:
            self._reject(conn, f"connection ended after {conn.describe_missing()}")
            return
        conn.data += data
        conn.idle_deadline = time.monotonic() + self.settings.timeout
        try:
            if conn.length is None and len(conn.data) == protocol.HEADER_SIZE:
                conn.length = protocol.message_length(conn.data, self.settings.max_header)
            if conn.length is not None and conn.missing() == 0:
                raw_environ = protocol.decode_request(conn.data[protocol.HEADER_SIZE:])
            else:
                return
        except protocol.BadRequest as error:
            self._reject(conn, f"rejected request: {error}")
            return
        self.selector.unregister(conn.sock)
        del self.pending[conn.sock]
        self.busy += 1
        self.jobs.put((conn.sock, conn.peer, raw_environ))

    def _reject(self, conn, reason):
        log.warning("%s: %s", conn.peer, reason)
        self._close_pending(conn)

    def _close_pending(self, conn):
        self._close_watched(self.pending, conn)

    def _close_watched(self, table, conn):
        """Ends a connection that the selector watches, in the request or the drain phase."""
        self.selector.unregister(conn.sock)
        del table[conn.sock]
        self._close(conn.sock)

    def _close(self, sock):
        sock.close()
        self.connections -= 1

    def _take_returned(self):
        while True:
            try:
                sock, linger = self.returned.get_nowait()
            except queue.Empty:
                return
            self.busy -= 1
            if not linger:
                self._close(sock)
                continue
            conn = Lingering(sock, time.monotonic() + self.settings.timeout)
            self.lingering[sock] = conn
            self.selector.register(sock, selectors.EVENT_READ, conn)

    def _drain(self, conn):
        try:
            if conn.sock.recv(DRAIN_CHUNK):
                return
        except BlockingIOError:
            return
        except OSError:
            pass
        self._end_lingering(conn)

    def _end_lingering(self, conn):
        self._close_watched(self.lingering, conn)

    def _sweep(self, now):
        for conn in [c for c in self.pending.values() if now >= min(c.deadline, c.idle_deadline)]:
            if now >= conn.deadline:
                self._reject(conn, f"request deadline of {self.settings.request_timeout:g} s"
                                   f" passed after {conn.describe_missing()}")
            else:
                self._reject(conn, f"silent for {self.settings.timeout:g} s after"
                                   f" {conn.describe_missing()}")
        for conn in [c for c in self.lingering.values() if now >= c.deadline]:
            self._end_lingering(conn)

    # --- stopping -------------------------------------------------------------

    def _wind_down(self, heartbeat):
        """Takes what the listen backlog still holds, stops listening, then lets every
        connection already taken finish within the grace period."""
        self._listen(False)
        for listener in self.listeners:
            self._take_backlog(listener)
            listener.close()
        self.listeners = []
        deadline = time.monotonic() + self.settings.grace
        while time.monotonic() < deadline and (
                self.pending or self.lingering or self.connections > 0):
            self._turn(accepting=False)
            heartbeat()

    def _take_backlog(self, listener):
        while True:
            try:
                sock, address = listener.accept()
            except (BlockingIOError, OSError):
                return
            self._admit(sock, address)

    def _close_all(self):
        for conn in list(self.pending.values()):
            self._close_pending(conn)
        for conn in list(self.lingering.values()):
            self._end_lingering(conn)
        for listener in self.listeners:
            listener.close()
        self.selector.close()
        os.close(self.wake_read)
        os.close(self.wake_write)

    # --- the workers ------------------------------------------------------------

    def _work(self):
        while True:
            sock, peer, raw_environ = self.jobs.get()
            linger = False
            try:
                linger = self._serve_request(sock, peer, raw_environ)
            except OSError as error:
                log.warning("%s: connection failed: %s", peer, error)
            except Exception:
                log.exception("%s: internal error", peer)
            self.returned.put((sock, linger))
            self.wake()
            if self.on_request_done is not None:
                self.on_request_done()

    def _serve_request(self, sock, peer, raw_environ):
        """Runs the application on one request; True when the client is still sending."""
        variables = protocol.cgi_variables(raw_environ)
        exchange = Exchange(sock, protocol.body_length(variables), self.settings.timeout)
        handler = protocol.CGIResponseHandler(BodyStream(exchange), AnswerStream(exchange),
                                              variables, log, peer)
        handler.wsgi_multiprocess = self.settings.multiprocess
        try:
            handler.run(self.app)
        finally:
            exchange.finish()
        return not exchange.body_taken()
