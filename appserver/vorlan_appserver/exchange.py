"""One exchange after the request message: the body in, the answer out, and neither waits.

A worker thread runs the application, which reads the body from the socket as it asks
for it. Its answer goes out as fast as the client takes it, and what the socket cannot take
at once goes to the answer's spool (memory up to a bound, then a temporary file), so that a
worker thread never waits on a slow reader: once the application is done, the selector sends
the rest as the client reads it. While the application waits for body bytes the spool is
sent meanwhile, so a client that sends its whole body before it reads anything (the adapter
may, and so may any other client of the protocol) and an application that writes a large
answer before it reads the body never wait for each other. A client that reads nothing
leaves its answer in the spool; past the spool's bound the exchange fails, and past the bound
of all spools together the largest is dropped (SpoolAccount).
"""

import errno
import select
import socket
import tempfile
import threading
import time

CHUNK_SIZE = 64 * 1024
SPOOL_MEMORY = 256 * 1024  # beyond this a spool moves to a temporary file
DEFAULT_SPOOL_LIMIT = 1 << 30
# The spools of all connections of a process together: twice one connection's default, so that
# one answer at its own bound still leaves as much to the others.
DEFAULT_SPOOL_TOTAL = 2 << 30
# A spool's sent bytes stay in front of its unsent ones until they are this many and no fewer
# than the unsent ones: then moving the unsent ones to the front costs no more than sending
# them did, and the spool never takes more than twice its unsent bytes, plus this.
COMPACT_FROM = 1 << 20
# Only what the exchange handles: urgent (out-of-band) data would wake a wait that asked for
# it for ever, since nothing here reads it. poll() reports a hang-up or an error anyway.
READABLE = select.POLLIN
WRITABLE = select.POLLOUT


class SlowReader(ConnectionError):
    """The client left more of its answer unread than the spool may hold."""


class Spool:
    """Bytes kept in order, first in first out: in memory up to a bound, then in a file."""

    def __init__(self):
        self._file = tempfile.SpooledTemporaryFile(max_size=SPOOL_MEMORY)
        self._read_at = 0
        self.size = 0  # bytes written and not yet consumed

    @property
    def length(self):
        """What the spool takes in memory or on disk, the sent bytes still in front included."""
        return self._read_at + self.size

    def write(self, data):
        self._file.seek(0, 2)
        self._file.write(data)
        self.size += len(data)

    def peek(self, count):
        """Up to count of the oldest bytes, left in the spool."""
        self._file.seek(self._read_at)
        return self._file.read(min(count, self.size))

    def consume(self, count):
        self._read_at += count
        self.size -= count
        if self.size == 0:  # all gone: start again at the front
            self._file.seek(0)
            self._file.truncate()
            self._read_at = 0
        elif self._read_at >= max(COMPACT_FROM, self.size):
            self._compact()

    def _compact(self):
        """Moves the unsent bytes to the front and cuts the file after them. They lie wholly
        behind the front part they overwrite, so each piece is read before it is written over."""
        moved = 0
        while moved < self.size:
            self._file.seek(self._read_at + moved)
            piece = self._file.read(min(COMPACT_FROM, self.size - moved))
            self._file.seek(moved)
            self._file.write(piece)
            moved += len(piece)
        self._file.truncate(self.size)
        self._read_at = 0

    def close(self):
        self._file.close()


class SpoolAccount:
    """What the spools of all connections of a process take together, kept within a bound.

    An answer whose spool would take the total past the bound makes room by dropping the
    largest spool: another connection's (marked `dropped`; its own thread or the selector
    cuts it at its next step) or, when none is larger, its own (its write fails). So no
    thread ever waits for room, and the cost of clients that read slowly or not at all falls
    on the one that holds the most, not on whoever comes next.
    """

    def __init__(self, limit=DEFAULT_SPOOL_TOTAL):
        self.limit = limit
        self.held = 0
        self._held_by = {}  # exchange -> what its spool takes
        self._lock = threading.Lock()

    def grow(self, exchange, count):
        """Counts count more bytes for the exchange; SlowReader when it is dropped itself."""
        with self._lock:
            own = self._held_by.get(exchange, 0) + count
            while self.held + count > self.limit:
                largest = max(self._held_by, key=self._held_by.get, default=None)
                if largest is None or largest is exchange or self._held_by[largest] <= own:
                    raise SlowReader(errno.ENOBUFS, self._drop(exchange, own - count))
                largest.dropped = self._drop(largest, self._held_by[largest])
            self._held_by[exchange] = own
            self.held += count

    def shrink(self, exchange, count):
        with self._lock:
            if exchange in self._held_by:
                self._held_by[exchange] -= count
                self.held -= count

    def release(self, exchange):
        with self._lock:
            self.held -= self._held_by.pop(exchange, 0)

    def _drop(self, exchange, size):
        self.held -= self._held_by.pop(exchange, 0)
        return (f"answer dropped with {size} bytes spooled: the spools of all connections"
                f" would take more than {self.limit} bytes together, and this one took the most")


class Exchange:
    """The socket of one request after its message, in non-blocking mode.

    A worker thread reads the body and writes the answer while the application runs; the
    selector sends what the spool still holds afterwards. Every wait ends once the client
    has made no progress for `timeout` seconds (TimeoutError). Whatever goes wrong with
    the client is kept in `failure`, so that it is told apart from the application's own
    errors, whatever the application made of it.
    """

    def __init__(self, sock, body_length, timeout, spool_limit, spools):
        self.sock = sock
        self.timeout = timeout
        self.spool_limit = spool_limit
        self.spools = spools  # the SpoolAccount of all connections
        self.dropped = None  # why, once the spools' bound dropped this answer
        self.failure = None  # the socket is non-blocking already, from its accept
        self._poll = None
        # Body bytes still on the socket side: None when the body runs to the half-close.
        self._unread = body_length
        self._input_ended = False
        self._spool = None
        self._answer_ended = False
        self._ending = False  # the end of the sending side waits for room in the socket
        self.sent = 0  # answer bytes the socket has taken, status and headers included

    def fail(self, error):
        """Keeps the first thing that went wrong with the client; returns `error`."""
        if self.failure is None:
            self.failure = error
        return error

    # --- the body ---------------------------------------------------------

    def body_pending(self):
        """Whether body bytes may still arrive (something left to read or drain)."""
        return not self._input_ended and (self._unread is None or self._unread > 0)

    def input_pending(self):
        """body_pending, or, over TLS once the answer has ended, anything until the client's
        end: its close_notify answers ours, and closing before it came would reset the
        connection and throw away answer bytes the kernel still holds."""
        return self.body_pending() or (self._answer_ended and not self._input_ended
                                       and getattr(self.sock, "ends_after_body", False))

    @property
    def body_cut_short(self):
        """Whether the body ended before CONTENT_LENGTH bytes had come (the client gave up)."""
        return self._input_ended and self._unread is not None and self._unread > 0

    def receive_now(self, count):
        """One recv of body bytes; None when none has arrived, b"" at the end of the body."""
        if self._unread:  # 0 once the body is whole: what TLS still brings is dropped
            count = min(count, self._unread)
        try:
            data = self.sock.recv(count)
        except BlockingIOError:
            return None
        except OSError as error:
            raise self.fail(error)
        if not data:
            self._input_ended = True
        elif self._unread:
            self._unread -= len(data)
        return data

    def read_body(self, count):
        """Up to count bytes of the body (at least one unless it has ended)."""
        quiet_since = time.monotonic()
        while self.body_pending():
            data = self.receive_now(count)
            if data is not None:
                return data
            if self._wait(READABLE, quiet_since):
                quiet_since = time.monotonic()
        return b""

    def discard_body(self):
        """Reads and drops what has arrived of the body (and what follows it: input_pending);
        False once it has ended."""
        while self.input_pending():
            if not self.receive_now(CHUNK_SIZE):
                break
        return self.input_pending()

    # --- the answer -------------------------------------------------------

    @property
    def unsent(self):
        """Answer bytes written and not yet taken by the socket; an end of the sending side
        that waits (TLS's close_notify) counts as one."""
        return (self._spool.size if self._spool is not None else 0) + self._ending

    def write(self, data):
        """Sends what the socket takes at once and keeps the rest; never waits."""
        self._check_dropped()
        if not self.unsent:
            data = data[self._send(data):]
            if not data:
                return
        if self.unsent + len(data) > self.spool_limit:
            raise self.fail(SlowReader(
                errno.ENOBUFS, f"client left more than {self.spool_limit} bytes of its answer"
                               " unread"))
        try:
            self.spools.grow(self, len(data))
        except SlowReader as error:
            self.dropped = error.strerror
            raise self.fail(error) from None
        if self._spool is None:
            self._spool = Spool()
        self._spool.write(data)
        self.flush()

    def _check_dropped(self):
        if self.dropped is not None:
            raise self.fail(SlowReader(errno.ENOBUFS, self.dropped))

    def _send(self, data):
        try:
            sent = self.sock.send(data)
        except BlockingIOError:
            return 0
        except OSError as error:
            raise self.fail(error)
        self.sent += sent
        return sent

    def flush(self):
        """Sends from the spool what the socket takes without waiting; True if anything went."""
        if self._ending:
            return self._end_sending()
        if not self.unsent:
            return False
        self._check_dropped()
        progress = False
        length = self._spool.length
        while self.unsent:
            sent = self._send(self._spool.peek(CHUNK_SIZE))
            if not sent:
                break
            self._spool.consume(sent)
            progress = True
        if self._spool.length != length:  # emptied or compacted
            self.spools.shrink(self, length - self._spool.length)
        return progress

    def end_answer(self):
        """Ends the sending side once every answer byte has gone; the rest of the body, if
        any, is for nobody now."""
        if self._answer_ended or self.unsent:
            return
        if getattr(self.sock, "ends_after_body", False) and self.body_pending():
            return  # TLS ends its sending side for good (tls.TlsConnection): after the body
        self._answer_ended = True
        self._end_sending()

    def _end_sending(self):
        """Ends the sending side; True once it has. Over TLS its close_notify must go before
        the half-close, and may wait for room in the socket as any answer byte does."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except BlockingIOError:
            self._ending = True
            return False
        except OSError:
            pass  # the peer is gone already
        self._ending = False
        return True

    def close(self):
        if self._spool is not None:
            self._spool.close()
            self._spool = None
            self.spools.release(self)

    # --- waiting ----------------------------------------------------------

    def _wait(self, events, quiet_since):
        """Waits for the socket, sending spooled answer bytes meanwhile; True when that made
        progress. Raises TimeoutError once the client has been quiet for the timeout."""
        if self._poll is None:
            self._poll = select.poll()
            self._poll.register(self.sock, events)
        while True:
            wanted = events | (WRITABLE if self.unsent else 0)
            self._poll.modify(self.sock, wanted)
            remaining = quiet_since + self.timeout - time.monotonic()
            ready = self._poll.poll(max(0.0, remaining) * 1000) if remaining > 0 else []
            if not ready:
                raise self.fail(TimeoutError(errno.ETIMEDOUT,
                                                "client silent for %g s" % self.timeout))
            happened = ready[0][1]
            if happened & WRITABLE and self.unsent:
                if self.flush():
                    return True
            if happened & ~WRITABLE:
                return False  # readable, or a hang-up or error that the next recv reports


class BodyStream:
    """wsgi.input: the body as the application reads it.

    It never hands out more than CONTENT_LENGTH bytes, so an application that
    reads "everything" does not wait for the half-close; without a length it
    ends where the client half-closes. A body shorter than announced simply ends.
    """

    def __init__(self, exchange):
        self._exchange = exchange
        self._buffer = b""  # read ahead by readline

    def _fill(self):
        if not self._buffer:
            self._buffer = self._exchange.read_body(CHUNK_SIZE)
        return bool(self._buffer)

    def _take(self, count):
        data, self._buffer = self._buffer[:count], self._buffer[count:]
        return data

    def read(self, size=-1):
        """Up to size bytes (all when size is negative); fewer only at the end of the body."""
        parts, length = [], 0
        while (size is None or size < 0 or length < size) and self._fill():
            wanted = len(self._buffer) if size is None or size < 0 else size - length
            parts.append(self._take(wanted))
            length += len(parts[-1])
        return b"".join(parts)

    def readline(self, size=-1):
        limit = size if size is not None and size >= 0 else None
        parts, length = [], 0
        while (limit is None or length < limit) and self._fill():
            wanted = len(self._buffer) if limit is None else min(len(self._buffer), limit - length)
            newline = self._buffer.find(b"\n", 0, wanted)
            piece = self._take(newline + 1 if newline >= 0 else wanted)
            parts.append(piece)
            length += len(piece)
            if newline >= 0:
                break
        return b"".join(parts)

    def readlines(self, hint=-1):
        lines, total = [], 0
        for line in self:
            lines.append(line)
            total += len(line)
            if 0 < hint <= total:
                break
        return lines

    def __iter__(self):
        return iter(self.readline, b"")


class AnswerStream:
    """The output stream that the CGI response writer writes to."""

    def __init__(self, exchange):
        self._exchange = exchange

    def write(self, data):
        self._exchange.write(data)

    def flush(self):
        pass
