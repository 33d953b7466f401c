"""TLS on the server's connections, with client certificates: Python's ssl module.

The engine wraps each accepted connection (context.wrap) and runs the handshake in its selector
thread, a step each time the socket is ready (handshake_step), within the request deadline; no
worker thread waits on it. A connection that fails its handshake (no certificate, one that the
client CA did not sign, a plaintext request) is closed with one line in the log and never
reaches the application.

Once the handshake is done the rest of the server uses the socket as a plain non-blocking one:
TlsSocket says "nothing now" with BlockingIOError as a plain socket does, sends at most one TLS
record at a time, and ends its sending side with a close_notify before the TCP half-close, so
that the peer can tell a whole answer from a cut one. OpenSSL's shutdown reads on after sending
its close_notify and fails on body bytes that are still to come, so an exchange over TLS ends
its answer once the body has ended (`ends_after_body`).
"""

import errno
import socket
import ssl
import time

from .connection import RequestRejected

# One TLS record's worth of plaintext: a send that OpenSSL could not finish must be repeated
# with the same bytes at its front, which the answer's spool holds only for what one send took.
RECORD_SIZE = 16 * 1024
WANTS = (ssl.SSLWantReadError, ssl.SSLWantWriteError)
# Reasons that a client which is not speaking TLS at all gives OpenSSL.
PLAINTEXT_REASONS = {"WRONG_VERSION_NUMBER", "HTTP_REQUEST", "UNKNOWN_PROTOCOL",
                     "RECORD_LAYER_FAILURE", "PACKET_LENGTH_TOO_LONG"}


class TlsSetupError(ValueError):
    """The certificate, key or CA file cannot be used; the message says which and why."""


class TlsSocket(ssl.SSLSocket):
    """A server-side TLS connection that behaves as the plain non-blocking socket the engine and
    the exchange expect."""

    ends_after_body = True

    def recv(self, size, flags=0):
        try:
            return super().recv(size, flags)
        except WANTS:
            raise BlockingIOError(errno.EAGAIN, "no TLS record complete yet") from None

    def send(self, data, flags=0):
        try:
            return super().send(memoryview(data)[:RECORD_SIZE], flags)
        except WANTS:
            raise BlockingIOError(errno.EAGAIN, "TLS record not yet sent") from None

    def shutdown(self, how):
        """Ends the sending side with a close_notify, keeping the TLS state (SSLSocket's own
        shutdown drops it)."""
        if how != socket.SHUT_RD:
            try:
                self._sslobj.shutdown()  # sends close_notify; the rest of it needs no waiting
            except (ssl.SSLError, OSError):
                pass  # sent, with the peer's own not in yet; or the peer is gone
        socket.socket.shutdown(self, how)

    def buffered(self):
        """Plaintext that OpenSSL holds already: no readiness of the socket announces it."""
        return self.pending()


class ServerTls:
    """The context of a TLS listener and what its handshakes came to."""

    def __init__(self, context):
        context.sslsocket_class = TlsSocket
        self.context = context
        self.handshakes = 0
        self.resumed = 0
        self.failed = 0
        self.handshake_seconds = 0.0  # processor time of the selector thread in handshakes

    def wrap(self, sock):
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)

    def handshake_step(self, sock):
        """One step of the handshake: None when done, else the events it waits for (read
        or write). Raises RequestRejected with the reason."""
        started = time.thread_time()
        try:
            sock.do_handshake()
        except ssl.SSLWantReadError:
            return "read"
        except ssl.SSLWantWriteError:
            return "write"
        except (ssl.SSLError, OSError) as error:
            self.failed += 1
            raise RequestRejected(f"TLS handshake failed: {describe(error)}") from None
        finally:
            self.handshake_seconds += time.thread_time() - started
        self.handshakes += 1
        self.resumed += bool(sock.session_reused)
        return None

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
