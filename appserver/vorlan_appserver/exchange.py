"""One exchange after the request message: the body in, the answer out, at the same time.

A client may send its whole body before it reads any of the answer (the
adapter does, and so may any other client of the protocol), while the
application may write a large answer before it reads the body, or without
reading it at all. Whenever writing the answer would block, the exchange
takes in what body bytes have arrived and keeps them in a spool (memory up to
a bound, then a temporary file), so both directions keep moving. The
application still reads the whole body, from the spool first.
"""

import errno
import select
import socket
import tempfile

CHUNK_SIZE = 64 * 1024
SPOOL_MEMORY = 1 << 20  # beyond this the spool moves to a temporary file
# Beyond this the spool takes no more: a client that sends without end (no CONTENT_LENGTH)
# to an application that writes without end then waits as any blocked writer does, until the
# timeout.
SPOOL_LIMIT = 1 << 30
READABLE = select.POLLIN | select.POLLPRI | select.POLLHUP | select.POLLERR
WRITABLE = select.POLLOUT | select.POLLHUP | select.POLLERR


class Spool:
    """Body bytes taken off the socket before the application asked for them, first in first out."""

    def __init__(self):
        self._file = None
        self._read_at = 0
        self.size = 0  # bytes written and not yet read

    def write(self, data):
        if self._file is None:
            self._file = tempfile.SpooledTemporaryFile(max_size=SPOOL_MEMORY)
        self._file.seek(0, 2)
        self._file.write(data)
        self.size += len(data)

    def read(self, count):
        self._file.seek(self._read_at)
        data = self._file.read(min(count, self.size))
        self._read_at += len(data)
        self.size -= len(data)
        if self.size == 0:  # all read: start again at the front
            self._file.seek(0)
            self._file.truncate()
            self._read_at = 0
        return data

    def close(self):
        if self._file is not None:
            self._file.close()


class Exchange:
    """The socket of one request after its message, in non-blocking mode.

    Every wait is bounded by `timeout` seconds of silence in the direction
    waited for; a wait that runs out raises TimeoutError.
    """

    def __init__(self, sock, body_length, timeout):
        self.sock = sock
        self.timeout = timeout
        sock.setblocking(False)
        self._poll = select.poll()
        self._poll.register(sock, READABLE)
        # Body bytes still on the socket side: None when the body runs to the half-close.
        self._unpulled = body_length
        self._input_ended = False
        self.spool = Spool()

    # --- the body ---------------------------------------------------------

    def _body_pending(self):
        return not self._input_ended and (self._unpulled is None or self._unpulled > 0)

    def body_taken(self):
        """Whether every body byte has come off the socket (nothing left to drain)."""
        return not self._body_pending()

    def _pull(self, count):
        """One recv of body bytes from a readable socket; b"" at the end of the body."""
        if self._unpulled is not None:
            count = min(count, self._unpulled)
        try:
            data = self.sock.recv(count)
        except BlockingIOError:
            return None
        if not data:
            self._input_ended = True
        elif self._unpulled is not None:
            self._unpulled -= len(data)
        return data

    def _wait(self, events):
        self._poll.modify(self.sock, events)
        ready = self._poll.poll(self.timeout * 1000)
        if not ready:
            raise TimeoutError(errno.ETIMEDOUT, "peer silent for %g s" % self.timeout)
        return ready[0][1]

    def read_body(self, count):
        """Up to count bytes of the body (at least one unless it has ended)."""
        if self.spool.size:
            return self.spool.read(count)
        while self._body_pending():
            data = self._pull(count)
            if data is not None:
                return data
            self._wait(READABLE)
        return b""

    # --- the answer -------------------------------------------------------

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                view = view[self.sock.send(view):]
                continue
            except BlockingIOError:
                pass
            spooling = self._body_pending() and self.spool.size < SPOOL_LIMIT
            waiting_for = WRITABLE | (READABLE if spooling else 0)
            events = self._wait(waiting_for)
            if events & select.POLLIN and spooling:
                data = self._pull(CHUNK_SIZE)
                if data:
                    self.spool.write(data)

    def finish(self):
        """End the answer; the rest of the body is for nobody now."""
        self.spool.close()
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the peer is gone already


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
