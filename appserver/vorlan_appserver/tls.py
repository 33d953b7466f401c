"""TLS on the server's connections, with client certificates: Python's ssl module.

The engine wraps each accepted connection (ServerTls.wrap) and runs the handshake in its
selector thread, a step each time the socket is ready (handshake_step), within the request
deadline; no worker thread waits on it. A connection that fails its handshake (no certificate,
one that the client CA did not sign, a plaintext request) is closed with one line in the log
and never reaches the application.

OpenSSL works between two memory buffers here, and TlsConnection moves the bytes between them
and the socket itself: one recv takes whatever records have arrived (OpenSSL's own socket reads
take a record's header and its body with a call each), and a handshake's flight goes in one
send. Once the handshake is done the rest of the server uses it as the plain non-blocking
socket it expects: "nothing now" is BlockingIOError, a send takes at most one TLS record, and
the sending side ends with a close_notify before the TCP half-close, so that the peer can tell
a whole answer from a cut one. OpenSSL's shutdown reads on after sending its close_notify and
fails on body bytes that are still to come, so an exchange over TLS ends its answer once the
body has ended (`ends_after_body`).
"""

import errno
import socket
import ssl
import time

from .connection import RequestRejected

# One TLS record's worth of plaintext: a send whose record the socket did not wholly take is
# repeated by the caller with the same bytes at its front (as OpenSSL's own writes want), and
# the answer's spool holds them only for what one send took.
RECORD_SIZE = 16 * 1024
# What one recv asks of the socket: a whole record of ciphertext with its header and padding.
RECV_SIZE = RECORD_SIZE + 1024
# Reasons that a client which is not speaking TLS at all gives OpenSSL.
PLAINTEXT_REASONS = {"WRONG_VERSION_NUMBER", "HTTP_REQUEST", "UNKNOWN_PROTOCOL",
                     "RECORD_LAYER_FAILURE", "PACKET_LENGTH_TOO_LONG"}


class TlsSetupError(ValueError):
    """The certificate, key or CA file cannot be used; the message says which and why."""


class TlsConnection:
    """A server-side TLS connection that behaves as the plain non-blocking socket the engine and
    the exchange expect; what it does not define is the socket's own (fileno, setsockopt,
    close, family)."""

    ends_after_body = True

    def __init__(self, sock, context):
        self._sock = sock
        self._incoming = ssl.MemoryBIO()
        self._outgoing = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_side=True)
        self._unsent = b""  # ciphertext the socket has not taken yet
        self._carried = 0  # plaintext bytes in it, reported once it has gone
        self._handshaken = False
        self._closing = False  # the close_notify is written

    def __getattr__(self, name):
        return getattr(self._sock, name)

    @property
    def session_reused(self):
        return self._tls.session_reused

    def handshake(self):
        """Takes the handshake as far as the socket lets it: None when done, else the event
        it waits for ("read" or "write"). Raises ssl.SSLError or OSError when it fails."""
        while True:
            self._unsent += self._outgoing.read()
            if self._unsent and not self._flush():
                return "write"
            if self._handshaken:
                return None
            try:
                self._tls.do_handshake()
                self._handshaken = True
            except ssl.SSLWantReadError:
                if not self._outgoing.pending and not self._fill():
                    return "read"
            except ssl.SSLError:
                self._unsent += self._outgoing.read()  # the alert that tells the client why
                try:
                    self._flush()
                except OSError:
                    pass  # the client is gone; the handshake's own error says more
                raise

    def recv(self, size, flags=0):
        if self._closing:  # after our close_notify: what the client still sends is dropped
            return self._sock.recv(size)
        while True:
            if self._incoming.pending or self._incoming.eof or self._tls.pending():
                try:
                    return self._tls.read(size)
                except ssl.SSLWantReadError:  # part of a record only
                    if self._incoming.eof:
                        return b""
                except ssl.SSLEOFError:
                    return b""  # the TCP half-close without a close_notify
            if not self._fill():
                raise BlockingIOError(errno.EAGAIN, "no TLS record complete yet")

    def send(self, data, flags=0):
        if not self._unsent:
            record = memoryview(data)[:RECORD_SIZE]
            self._tls.write(record)
            self._unsent, self._carried = self._outgoing.read(), len(record)
        if not self._flush():
            raise BlockingIOError(errno.EAGAIN, "TLS record not yet sent")
        carried, self._carried = self._carried, 0
        return carried

    def shutdown(self, how):
        """Ends the sending side with a close_notify before the socket's own; BlockingIOError
        while the socket has no room for it (call again once it has)."""
        if how != socket.SHUT_RD:
            if not self._closing:
                self._closing = True
                try:
                    self._tls.unwrap()
                except ssl.SSLError:
                    pass  # the close_notify is written; the peer's own is not in yet
                self._unsent += self._outgoing.read()
            if not self._flush():
                raise BlockingIOError(errno.EAGAIN, "close_notify not yet sent")
        self._sock.shutdown(how)

    def buffered(self):
        """Received bytes that no readiness of the socket announces any more."""
        return self._incoming.pending + self._tls.pending()

    def _fill(self):
        """One recv of ciphertext into OpenSSL's input; False when none has arrived."""
        try:
            data = self._sock.recv(RECV_SIZE)
        except BlockingIOError:
            return False
        if data:
            self._incoming.write(data)
        else:
            self._incoming.write_eof()
        return True

    def _flush(self):
        """Sends what ciphertext the socket takes now; True once none is left."""
        try:
            while self._unsent:
                self._unsent = self._unsent[self._sock.send(self._unsent):]
        except BlockingIOError:
            return False
        return True


class ServerTls:
    """The context of a TLS listener and what its handshakes came to."""

    def __init__(self, context):
        self.context = context
        self.handshakes = 0
        self.resumed = 0
        self.failed = 0
        self.handshake_seconds = 0.0  # processor time of the selector thread in handshakes

    def wrap(self, sock):
        return TlsConnection(sock, self.context)

    def handshake_step(self, conn):
        """One step of the handshake: None when done, else the events it waits for (read
        or write). Raises RequestRejected with the reason."""
        started = time.thread_time()
        try:
            wants = conn.handshake()
        except (ssl.SSLError, OSError) as error:
            self.failed += 1
            raise RequestRejected(f"TLS handshake failed: {describe(error)}") from None
        finally:
            self.handshake_seconds += time.thread_time() - started
        if wants is None:
            self.handshakes += 1
            self.resumed += bool(conn.session_reused)
        return wants

    def summary(self):
        return (f"TLS: {self.handshakes} handshakes ({self.resumed} resumed sessions),"
                f" {self.failed} failed, {self.handshake_seconds:.3f} s of processor time")


def describe(error):
    """Why a handshake failed, for the log: a plaintext client, a certificate refused, or what
    OpenSSL says."""
    reason = getattr(error, "reason", None)
    if reason in PLAINTEXT_REASONS:
        return f"not a TLS client (a plaintext request?): {reason.lower().replace('_', ' ')}"
    if getattr(error, "verify_message", None):
        return f"client certificate refused: {error.verify_message}"
    if reason == "PEER_DID_NOT_RETURN_A_CERTIFICATE":
        return "the client sent no certificate"
    if isinstance(error, (ssl.SSLEOFError, ssl.SSLZeroReturnError)) or reason is None and \
            isinstance(error, (ConnectionError, ssl.SSLSyscallError)):
        return "the client closed the connection during the handshake"
    if reason:
        return reason.lower().replace("_", " ")
    return str(error) or type(error).__name__


def server_context(certfile, keyfile=None, client_ca=None, cert_reqs=None, protocol=None,
                   ciphers=None, shared_by_processes=False):
    """A server context: the certificate and key; with client_ca, a client must present a
    certificate that it signed (cert_reqs may ask less: ssl.CERT_OPTIONAL, ssl.CERT_NONE).
    Session resumption is on, so that a proxy that keeps a session pays a shortened handshake
    per connection: in one process, from OpenSSL's session cache; for a context that processes
    forked after this share (shared_by_processes), with session tickets, sealed with keys made
    here, which every one of them can open."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    limits = _VERSION_LIMITS.get(protocol)
    if limits:
        context.minimum_version, context.maximum_version = limits
    try:
        context.load_cert_chain(certfile, keyfile)
        if client_ca:
            context.load_verify_locations(cafile=client_ca)
        if ciphers:
            context.set_ciphers(ciphers)
    except (ssl.SSLError, OSError) as error:
        raise TlsSetupError(f"cannot use the TLS files ({certfile}, {keyfile or 'key in it'},"
                            f" client CA {client_ca or 'none'}): {error}") from None
    if cert_reqs is None:
        cert_reqs = ssl.CERT_REQUIRED if client_ca else ssl.CERT_NONE
    context.verify_mode = cert_reqs
    if shared_by_processes:
        context.options &= ~ssl.OP_NO_TICKET
        context.num_tickets = 1  # one is all a proxy keeps per server; each costs a message
    else:
        # The session stays in memory, decoded: resuming it is a look-up in the cache (OpenSSL
        # keeps one for a server, of at most 20480 sessions). Opening a ticket means decoding
        # the session, the client's certificate included, on each connection: about four
        # times the processor time of a resumption (BENCHMARKS.md).
        context.options |= ssl.OP_NO_TICKET
    return context


# gunicorn's --ssl-version, where it names one version that OpenSSL still offers: that one
# only (the numbers of the ssl module's PROTOCOL_TLSv1_2 and PROTOCOL_TLS, which warn when named).
_VERSION_LIMITS = {5: (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)}
