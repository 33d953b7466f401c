"""A client connection's life, from accept to close, in these phases:

    handshaking  (a TLS listener) the selector runs the TLS handshake, a step whenever the
               socket is ready
    receiving  the selector reads the length header and the request dictionary
    running    a runner has it: the application reads the body and writes the answer
    sending    the application is done; the selector sends what the answer's spool still
               holds as the client reads it, and drops body bytes that still arrive (a
               client may send its whole body before it reads anything)
    draining   the answer is complete and the sending side ended; the rest of the body (over
               TLS, all that comes until the client's end) is read and dropped, so that
               closing does not reset the client before it has read the answer
    cutting    the answer broke off (the application failed once it had begun, or wrote
               less than its Content-Length): what it wrote has been sent as in sending;
               once the client has all of it, the connection is reset

The selector watches every phase but running. Each has its bound: the whole request message
within the request deadline, and no phase silent for the timeout (sending: the client reads
nothing; draining: the whole drain; cutting: the client takes nothing more). A connection
whose answer broke off is cut (reset), so that the client sees the answer end early rather
than whole; but only once everything the application wrote has reached the client, since a
reset throws away what the kernel still holds. When the client itself failed, nothing more
can reach it, and it is reset at once.
"""

import fcntl
import logging
import selectors
import socket
import struct
import sys
import termios

from . import protocol
from .runner import ReadyRequest, request_started

log = logging.getLogger("vorlan.appserver")

HANDSHAKING, RECEIVING, RUNNING, SENDING, DRAINING, CUTTING, CLOSED = (
    "handshaking", "receiving", "running", "sending", "draining", "cutting", "closed")
READ_CHUNK = 64 * 1024
RESET_ON_CLOSE = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: close() sends a reset
# Linux's SIOCOUTQ (the same number as TIOCOUTQ): bytes of a TCP socket not yet acknowledged.
UNACKNOWLEDGED = termios.TIOCOUTQ if sys.platform.startswith("linux") else None
TCP_FAMILIES = (socket.AF_INET, socket.AF_INET6)


class RequestRejected(Exception):
    """The request message is malformed or incomplete; the message says what came."""


def unacknowledged(sock):
    """Answer bytes that the kernel still holds for a TCP client, which a reset would throw
    away. A Unix-domain socket hands them over at once (a close leaves them to the client),
    and where the count cannot be asked the answer counts as delivered."""
    if UNACKNOWLEDGED is None or sock.family not in TCP_FAMILIES:
        return 0
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), UNACKNOWLEDGED, bytes(4)))[0]
    except OSError:
        return 0


def _tls_buffered(sock):
    """Body bytes that TLS has decrypted already (none on a plain socket)."""
    buffered = getattr(sock, "buffered", None)
    return buffered() if buffered is not None else 0


def peer_name(address):
    if isinstance(address, tuple):
        return "%s:%s" % address[:2]
    return "local peer"  # a Unix-domain client has no address of its own


class Connection:
    def __init__(self, sock, address, now, settings, tls=None):
        self.sock = sock
        self.fd = sock.fileno()  # what the selector knows it by, also once it is closed
        self.watched = 0  # the events the selector watches for
        self.peer = peer_name(address)
        self.settings = settings
        self.accepted = now
        self.tls = tls  # a ServerTls: the handshake comes first
        self.tls_wants = selectors.EVENT_READ  # what the handshake waits for
        self.phase = HANDSHAKING if tls is not None else RECEIVING
        self.deadline = now + settings.request_timeout  # the handshake and message by then
        self.idle_deadline = now + settings.timeout
        self.data = bytearray()
        self.length = None  # of the dictionary, once the header is in
        self.exchange = None  # once run
        self.cutting = False  # once run: the answer broke off; it ends in a reset once sent
        self.held_back = 0  # cutting: answer bytes the kernel held at the last look
        self.completion = None  # the request's record, until its answer has gone or is cut

    @property
    def events(self):
        if self.phase == HANDSHAKING:
            return self.tls_wants
        if self.phase == SENDING:
            wanted = selectors.EVENT_WRITE
            return wanted | selectors.EVENT_READ if self.exchange.body_pending() else wanted
        if self.phase == CUTTING:
            return selectors.EVENT_READ if self.exchange.body_pending() else 0
        if self.phase == DRAINING:
            return selectors.EVENT_READ if self.exchange.input_pending() else 0
        return selectors.EVENT_READ if self.phase == RECEIVING else 0

    # --- receiving --------------------------------------------------------

    def _missing(self):
        if self.length is None:
            return protocol.HEADER_SIZE - len(self.data)
        return protocol.HEADER_SIZE + self.length - len(self.data)

    def _handshake(self):
        """One step of the TLS handshake; True once it is done. Raises RequestRejected."""
        wants = self.tls.handshake_step(self.sock)
        if wants is not None:
            self.tls_wants = selectors.EVENT_READ if wants == "read" else selectors.EVENT_WRITE
            return False
        self.phase = RECEIVING
        return True

    def describe_missing(self):
        if self.phase == HANDSHAKING:
            return "the TLS handshake"
        if self.length is None:
            return f"{len(self.data)} of {protocol.HEADER_SIZE} bytes of the length header"
        return (f"{len(self.data) - protocol.HEADER_SIZE} of {self.length} bytes"
                " of the request dictionary")

    def receive_request(self, now):
        """Reads what has arrived of the request message (after the TLS handshake, if any); a
        ReadyRequest once it is whole."""
        if self.phase == HANDSHAKING and not self._handshake():
            return None
        while self._receive_some(now):
            pass
        if self.length is None or self._missing():
            return None
        try:
            raw_environ = protocol.decode_request(self.data[protocol.HEADER_SIZE:])
        except protocol.BadRequest as error:
            raise RequestRejected(f"rejected request: {error}") from None
        self.phase, self.data = RUNNING, None
        return ReadyRequest(self.sock, self.peer, raw_environ, request_started(self.settings))

    def _receive_some(self, now):
        """One recv of the header or the dictionary; False when there is no more to read now
        (none has arrived, or the message is whole). Never reads into the body."""
        missing = self._missing()
        if not missing:
            return False
        try:
            data = self.sock.recv(min(missing, READ_CHUNK))
        except BlockingIOError:
            return False
        except OSError as error:
            raise RequestRejected(f"connection failed while reading the request: {error}")
        if not data:
            raise RequestRejected(f"connection ended after {self.describe_missing()}")
        self.data += data
        self.idle_deadline = now + self.settings.timeout
        if self.length is None and len(self.data) == protocol.HEADER_SIZE:
            try:
                self.length = protocol.message_length(self.data, self.settings.max_header)
            except protocol.BadRequest as error:
                raise RequestRejected(f"rejected request: {error}") from None
        return True

    # --- after the run ----------------------------------------------------

    def take_back(self, request, now):
        """The runner is done with the connection: on to sending, draining or closing, or,
        when the answer broke off, to cutting it once it is sent."""
        self.exchange = request.exchange
        self.completion = request.completion
        if self.exchange is None or (request.cut and self.exchange.failure is not None):
            self.cut()  # the client failed: nothing more reaches it
            return
        self.cutting = request.cut
        if self.exchange.unsent:
            self._enter(SENDING, now)
        else:
            self._after_answer(now)

    def _enter(self, phase, now):
        self.phase = phase
        self.deadline = now + self.settings.timeout

    def _after_answer(self, now):
        self._complete(self.cutting)
        if self.cutting:
            self._enter(CUTTING, now)
            self.cut_once_delivered(now)
            return
        self.exchange.end_answer()
        if self.exchange.body_pending() and _tls_buffered(self.sock):
            self.exchange.discard_body()  # no readiness of the socket would announce it
            self.exchange.end_answer()  # over TLS, only now that the body has ended
        if self.exchange.unsent:
            self._enter(SENDING, now)  # TLS's close_notify waits for room in the socket
        elif self.exchange.input_pending():
            self._enter(DRAINING, now)
        else:
            self.close()

    def on_event(self, events, now):
        """The selector saw the socket ready in the sending, draining or cutting phase. While
        an answer is cut, the body is dropped as it comes, so that a client that sends its
        whole body before it reads (Apache and fcgiwrap's way) gets to read the answer."""
        try:
            if events & selectors.EVENT_READ and not self.exchange.discard_body() \
                    and self.phase == DRAINING:
                self._after_answer(now)  # over TLS, the answer ends only now
                return
            if self.phase == CUTTING:
                self.deadline = now + self.settings.timeout
                return
            if events & selectors.EVENT_WRITE and self.phase == SENDING and self.exchange.flush():
                self.deadline = now + self.settings.timeout
                if not self.exchange.unsent:
                    self._after_answer(now)
        except OSError as error:
            if self.phase == SENDING:
                log.warning("%s: connection failed while sending the answer: %s", self.peer, error)
                self.cut()
            elif self.phase == CUTTING:
                self.cut()
            else:
                self.close()

    def cut_once_delivered(self, now):
        """Cutting: resets the connection once the kernel holds nothing of the answer, or once
        the client has taken nothing of it for the timeout. True when it did."""
        held_back = unacknowledged(self.sock)
        if held_back and now < self.deadline:
            if held_back < self.held_back:
                self.deadline = now + self.settings.timeout
            self.held_back = held_back
            return False
        self.cut()
        return True

    def overdue(self, now):
        """Why the connection is past its bound (None if it is not)."""
        if self.phase in (HANDSHAKING, RECEIVING):
            if now >= self.deadline:
                return (f"request deadline of {self.settings.request_timeout:g} s passed after"
                        f" {self.describe_missing()}")
            if now >= self.idle_deadline:
                return f"silent for {self.settings.timeout:g} s after {self.describe_missing()}"
        elif self.phase == SENDING and self.exchange.dropped is not None:
            return self.exchange.dropped  # to make room in the spools of all connections
        elif self.phase == SENDING and now >= self.deadline:
            return (f"client read nothing for {self.settings.timeout:g} s; dropped with"
                    f" {self.exchange.unsent} bytes of its answer unsent")
        elif self.phase == DRAINING and now >= self.deadline:
            return ""  # the answer is complete: nothing worth a line in the log
        return None

    # --- the end ----------------------------------------------------------

    def _complete(self, cut):
        """Hands the request's record over: its answer has wholly gone, or is cut."""
        if self.completion is not None:
            completion, self.completion = self.completion, None
            completion.finish(self.settings.on_completion, cut)

    def close(self):
        if self.phase == CLOSED:
            return
        self._complete(True)  # still here: the answer did not wholly go
        self.phase = CLOSED
        if self.exchange is not None:
            self.exchange.close()
        self.sock.close()

    def cut(self):
        """Closes with a reset: the client sees a failure, not the end of a whole answer."""
        if self.phase == CLOSED:
            return
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_ON_CLOSE)
        except OSError:
            pass  # already reset by the client
        self.close()
