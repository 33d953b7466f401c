"""Ports, listening sockets and waiting, shared by the Python tests.

Every wait here is for a state (a socket listening, a process gone, a file present), bounded
only so that a broken build fails instead of hanging: the bound is far beyond what a busy
machine needs, and a wait ends as soon as its state is reached.
"""

import os
import random
import signal
import socket
import time

STATE_WAIT = 60  # seconds


def wait_for(condition, timeout=STATE_WAIT, interval=0.02):
    """Polls condition() until it gives a true value or the bound passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def refusing_port():
    """A loopback port that refuses every connection for as long as the returned socket stays
    open: bound, never listening, so that no other process can take it meanwhile.
    Returns (socket, port); close the socket when done."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    return holder, holder.getsockname()[1]


def ipv6_loopback_available():
    """Whether this machine has the IPv6 loopback (some containers have none)."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low, high = (int(part) for part in ports.read().split())
            return low, high
    except OSError:
        return 32768, 60999


def unused_port():
    """A free loopback port for a server that cannot bind port 0 and report the one it got
    (web servers, a server restarted on the same port). It lies below the range the kernel
    hands out to outgoing connections, so the load of other tests cannot take it before the
    server binds it; a server that still finds it taken should be started on another."""
    low, _ = _ephemeral_range()
    for _ in range(100):
        port = random.randrange(10000, max(10001, low))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no unused loopback port found")


def _listening_sockets():
    """(inode, port, accept backlog) of every listening TCP socket of this network namespace."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for fields in (line.split() for line in lines):
                    if fields[3] == "0A":
                        backlog = int(fields[4].split(":")[1], 16)
                        found.append((fields[9], int(fields[1].rsplit(":", 1)[1], 16), backlog))
        except FileNotFoundError:
            continue
    return found


def tcp_listening(port):
    """Whether a socket listens on the port; asked of the kernel, since a test connection
    would show in the server's log."""
    return any(found == port for _, found, _ in _listening_sockets())


def accept_backlog(port):
    """Connections waiting in the listen queue of the port to be accepted (None: not listening)."""
    waiting = [backlog for _, found, backlog in _listening_sockets() if found == port]
    return sum(waiting) if waiting else None


def unix_listening(path):
    """Whether a Unix-domain socket listens at the path (the file exists from bind() on,
    before the server listens)."""
    with open("/proc/net/unix") as table:  # a listening socket has the flag 00010000
        return any(len(fields) > 7 and fields[7] == path and fields[3] == "00010000"
                   for fields in (line.split() for line in table))


def listening_ports(pid):
    """The TCP ports on which the process holds a listening socket."""
    inodes = set()
    try:
        for descriptor in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    except FileNotFoundError:
        return []
    return sorted({port for inode, port, _ in _listening_sockets() if inode in inodes})


def running(pid):
    """Whether the process exists and has not wholly ended. A zombie has ended (a server
    started detached may wait long for its reaper), but only once it is its last thread: the
    first thread of a killed process is a zombie while the others still end, and its files,
    listening sockets among them, close only with the last."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status)
    except FileNotFoundError:
        return False
    return not (fields["State"].split()[0] == "Z" and int(fields["Threads"]) == 1)


def listed_pids(path):
    """The process numbers that a start script appended to `path`, one a line; none before
    its first start."""
    try:
        with open(path) as listed:
            return [int(line) for line in listed]
    except FileNotFoundError:
        return []


def stop_listed(pids):
    """Stops the processes still running among `pids` (SIGTERM) and waits until they have ended."""
    for pid in pids:
        if running(pid):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    wait_for(lambda: not any(running(pid) for pid in pids))


def children(pid):
    """The process's children, oldest first."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(child) for child in listed.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []
