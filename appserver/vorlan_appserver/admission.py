"""When the engine takes connections off the listen backlog, and which one it sheds.

A connection costs a thread only once its request message has arrived; until then it waits in
the selector with a small buffer. Two bounds decide what is taken in:

- Requests whose message has arrived (running, or waiting for a thread) are held only in
  small numbers: a margin beyond the threads. Past that the listener is left alone, so that
  new connections wait in the kernel's backlog, where a sibling worker on the same socket or
  the next server takes them, not in a process that may be about to stop. One wake-up takes
  no more connections than there is room for, whether their message has come yet or not.
- Connections open at the same time, in any phase, are bounded. At the bound, or when the
  process runs out of descriptors, the oldest connection still sending its request is shed
  to make room, so that idle clients cannot block the service; with none old enough to shed,
  the listener rests for a moment instead of failing accept() in a busy loop.
"""

import errno
import logging
import time

log = logging.getLogger("vorlan.appserver")

READY_MARGIN = 2  # requests that may wait for a thread beyond those that have one
DESCRIPTORS_EXHAUSTED = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
LISTENER_REST = 0.05  # seconds the listener is left alone when nothing can be shed
SHED_MIN_AGE = 0.5  # a request younger than this is most likely about to complete
SHED_LOG_INTERVAL = 5.0


class AcceptPolicy:
    def __init__(self, threads, max_connections):
        self.ready_bound = threads + READY_MARGIN
        self.max_connections = max_connections
        self.ready = 0  # requests handed to be run and not yet back
        self.open = 0  # client connections open, in whatever phase
        self.rests_until = 0.0
        self._shed_count = 0
        self._shed_logged = 0.0

    def room(self):
        return self.ready_bound - self.ready

    def wants_listening(self, now):
        return self.room() > 0 and now >= self.rests_until

    def take(self, listener, admit, receiving, drop, everything=False):
        """Accepts what there is room for (everything: the whole backlog); admit(sock,
        address) takes each connection in. receiving: the connections still sending their
        request, oldest first; drop(connection) closes one of them."""
        count, room = 0, self.room()
        while everything or count < room:
            if self.open >= self.max_connections and not self._shed(receiving, drop):
                return self._rest()
            try:
                sock, address = listener.accept()
            except BlockingIOError:
                return
            except ConnectionAbortedError:
                continue
            except OSError as error:
                if error.errno not in DESCRIPTORS_EXHAUSTED:
                    log.warning("accept failed: %s", error)
                    return self._rest()
                if not self._shed(receiving, drop):
                    return self._rest()
                continue
            count += 1
            self.open += 1
            admit(sock, address)

    def _rest(self):
        self.rests_until = time.monotonic() + LISTENER_REST

    def _shed(self, receiving, drop):
        """Drops the oldest connection still sending its request; False when there is none
        old enough."""
        oldest = next(iter(receiving.values()), None)
        now = time.monotonic()
        if oldest is None or now - oldest.accepted < SHED_MIN_AGE:
            return False
        drop(oldest)
        self._shed_count += 1
        if now - self._shed_logged >= SHED_LOG_INTERVAL:
            log.warning("out of connections or descriptors: shed %d connections still sending"
                        " their request", self._shed_count)
            self._shed_count, self._shed_logged = 0, now
        return True
