"""A scriptable application server for the adapter's tests.

It decodes the request with Python's own marshal module and records exactly what arrived:
the header, the dictionary, the body and whether the adapter half-closed its side.
"""
import fcntl
import hashlib
import marshal
import socket
import struct
import termios
import threading
import time


def read_exactly(conn, count):
    data = bytearray()
    while len(data) < count:
        chunk = conn.recv(min(65536, count - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def read_to_end(conn):
    data = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk


def wait_until_taken(conn):
    """Until the kernel holds nothing sent on `conn` that the peer has not read (a Unix-domain
    socket) or acknowledged (TCP): Linux's SIOCOUTQ."""
    while struct.unpack("i", fcntl.ioctl(conn, termios.TIOCOUTQ, bytes(4)))[0]:
        time.sleep(0.01)


class Received:
    def __init__(self):
        self.header = b""
        self.length = None
        self.dictionary = b""
        self.request = None
        self.body = b""
        self.body_size = 0
        self.body_digest = None
        self.answer_failed = None  # the error that ended sending the answer, if one did


def environment_pairs(dictionary):
    """The environment's name/value pairs in wire order (marshal.loads folds repeated names)."""
    environ = dictionary[46:-1]
    pairs, at = [], 1
    while environ[at:at + 1] == b"s":
        pair = []
        for _ in range(2):
            length = struct.unpack("<i", environ[at + 1:at + 5])[0]
            pair.append(environ[at + 5:at + 5 + length])
            at += 5 + length
        pairs.append(tuple(pair))
    return pairs


class FakeAppServer:
    """Serves connections one after another with the chosen behaviour.

    behaviour: "record" reads everything up to the half-close, then answers;
               "answer_first" answers after the dictionary, then reads the rest;
               "refuse" answers after the dictionary and closes without reading the body;
               "close" accepts and closes at once;
               "reset" reads part of the body, sends the response, and once the client has
               all of it, resets the connection;
               "trickle" reads everything, then answers one byte at a time;
               "silent" reads everything, says nothing for `hold` seconds, then closes;
               "duplex" answers while it reads the body, as a server that holds its answer
               does, and keeps only the body's length and digest (body_size, body_digest);
               "answer_read_first" answers after the dictionary, and reads the body only once
               the client has read the answer (over TCP: once it is acknowledged).
    """

    def __init__(self, response=b"", behaviour="record", port=0, hold=0.0, path=None,
                 host="127.0.0.1", hold_close=False):
        """path: listen on a Unix-domain socket there instead of a loopback TCP port on host.
        hold_close: "answer_first" ends its answer only once release() is called."""
        self.response = response
        self.released = threading.Event()
        if not hold_close:
            self.released.set()
        self.behaviour = behaviour
        self.hold = hold
        self.received = []
        if path is None:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            self.listener = socket.create_server((host, port), family=family)
            self.port = self.listener.getsockname()[1]
        else:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(path)
            self.listener.listen()
            self.port = None
        self.listener.settimeout(60)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve_one, daemon=True)
        self.thread.start()

    def _serve_one(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(60)
            if self.behaviour == "close":
                self.done.set()
                return
            got = Received()
            self.received.append(got)
            got.header = read_exactly(conn, 5)
            if len(got.header) == 5:
                got.length = struct.unpack("<i", got.header[1:])[0]
                got.dictionary = read_exactly(conn, got.length)
                got.request = marshal.loads(got.dictionary)
            if self.behaviour == "reset":
                got.body = read_exactly(conn, 10000)
                conn.sendall(self.response)
                # A reset throws away what is still to be sent.
                wait_until_taken(conn)
                # Linger with a zero timeout: close sends a reset instead of a FIN.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.behaviour == "trickle":
                got.body = read_to_end(conn)
                for byte in self.response:
                    conn.sendall(bytes([byte]))
                    time.sleep(0.002)
            elif self.behaviour == "silent":
                got.body = read_to_end(conn)
                time.sleep(self.hold)
            elif self.behaviour == "refuse":
                conn.sendall(self.response)
            elif self.behaviour == "duplex":
                answering = threading.Thread(target=conn.sendall, args=(self.response,))
                answering.start()
                digest = hashlib.sha256()
                while chunk := conn.recv(1 << 20):
                    digest.update(chunk)
                    got.body_size += len(chunk)
                got.body_digest = digest.digest()
                answering.join()
            elif self.behaviour == "answer_read_first":
                conn.sendall(self.response)
                wait_until_taken(conn)
                conn.shutdown(socket.SHUT_WR)
                got.body = read_to_end(conn)
            elif self.behaviour == "answer_first":
                conn.sendall(self.response)
                self.released.wait(60)
                conn.shutdown(socket.SHUT_WR)
                got.body = read_to_end(conn)
            else:
                got.body = read_to_end(conn)
                try:
                    conn.sendall(self.response)
                except OSError as error:
                    got.answer_failed = error
        self.done.set()

    def release(self):
        self.released.set()

    def wait(self, timeout=60):
        return self.done.wait(timeout)

    def close(self):
        self.listener.close()
