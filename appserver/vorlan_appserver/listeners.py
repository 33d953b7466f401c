"""Listening sockets of the standalone server: TCP, or a Unix-domain socket file."""

import fcntl
import grp
import os
import resource
import socket
import stat


# Names the listening socket that a process hands over to the new start of itself (a reload):
# "DESCRIPTOR" or "DESCRIPTOR INODE", the inode of the Unix socket's file that it made.
HANDOVER_VARIABLE = "VORLAN_LISTENER"


class ListenerError(Exception):
    """The listening socket cannot be set up; the message says why."""


def handed_over_listener():
    """The listening socket that the process before this one left open for it, if any, and
    its socket file's inode (or None); taken out of the environment, which the application's
    own child processes get."""
    value = os.environ.pop(HANDOVER_VARIABLE, None)
    if value is None:
        return None, None
    descriptor, _, inode = value.partition(" ")
    sock = socket.socket(fileno=int(descriptor))
    sock.set_inheritable(False)
    if not sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
        raise ListenerError(f"{HANDOVER_VARIABLE}: descriptor {descriptor} is not a listening"
                            " socket")
    return sock, int(inode) if inode else None


def handover_environment(sock, inode=None):
    """The environment for a new start of this process that takes `sock` over: a descriptor
    that stays open through exec, which this process no longer uses."""
    descriptor = os.dup(sock.fileno())
    os.set_inheritable(descriptor, True)
    value = str(descriptor) if inode is None else f"{descriptor} {inode}"
    return dict(os.environ, **{HANDOVER_VARIABLE: value})


def raise_descriptor_limit():
    """Every connection costs a descriptor: take the whole hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass  # an unlimited hard limit may exceed what the kernel allows; keep the soft one
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def tcp_listener(host, port):
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    # A web server starts one adapter per request, so connections arrive in bursts.
    sock.listen(socket.SOMAXCONN)
    return sock


def group_id(name):
    try:
        return int(name) if name.isdigit() else grp.getgrnam(name).gr_gid
    except KeyError:
        raise ListenerError(f"--socket-group: no group named {name!r}") from None


def _remove_stale_socket(path):
    """Removes a socket file that nothing listens on; anything else at the path is an error."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(status.st_mode):
        raise ListenerError(f"--unix {path}: the path exists and is not a socket; not replacing it")
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
    except (ConnectionRefusedError, FileNotFoundError):
        os.unlink(path)  # left behind by a server that is gone
        return
    except OSError as error:
        raise ListenerError(f"--unix {path}: cannot tell whether the socket is in use: {error}")
    finally:
        probe.close()
    raise ListenerError(f"--unix {path}: another server is listening on this socket")


class _DirectoryLock:
    """An exclusive flock on a directory. Where a directory cannot be locked (some network file
    systems) it goes on without."""

    def __init__(self, directory):
        self._directory = directory
        self._descriptor = None

    def __enter__(self):
        try:
            self._descriptor = os.open(self._directory, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(self._descriptor, fcntl.LOCK_EX)
        except OSError:
            pass
        return self

    def __exit__(self, *_):
        if self._descriptor is not None:
            os.close(self._descriptor)  # the lock ends with the descriptor


class UnixListener:
    """A Unix-domain listening socket whose file is created with the given mode and group.

    From the look at what is at the path to listen(), the server holds an flock on the path's
    directory: a second server starting on the same path meanwhile would otherwise find the
    first's socket bound and not yet listening, take it for stale, and put its own in its
    place. Under the lock, the second finds the first listening: an error, as for any server
    already there."""

    def __init__(self, path, mode=0o660, group=None):
        self.path = path
        self.inode = None
        with _DirectoryLock(os.path.dirname(os.path.abspath(path))):
            _remove_stale_socket(path)
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self._bind(mode, group)
                self.sock.listen(socket.SOMAXCONN)
            except BaseException:
                self.remove()
                self.sock.close()
                raise

    @classmethod
    def handed_over(cls, path, sock, inode):
        """The socket of a process before this one, whose file (if it made it) is now ours."""
        listener = cls.__new__(cls)
        listener.path, listener.sock, listener.inode = path, sock, inode
        return listener

    def _bind(self, mode, group):
        # No moment with looser permissions: the file is made inaccessible, then opened up.
        old_umask = os.umask(0o777)
        try:
            self.sock.bind(self.path)
        except OSError as error:
            raise ListenerError(f"--unix {self.path}: cannot bind: {error}") from None
        finally:
            os.umask(old_umask)
        self.inode = os.stat(self.path).st_ino
        try:
            if group is not None:
                os.chown(self.path, -1, group_id(group))
            os.chmod(self.path, mode)
        except OSError as error:
            raise ListenerError(f"--unix {self.path}: cannot set the group or mode: {error}") \
                from None

    def stop_listening(self):
        """Removes the socket file and refuses every connection from now on, while those
        already queued can still be accepted: then nothing that reached this server is reset
        when it closes the socket, and the next client finds no server at once. (A TCP
        listener has no such step: shutting it down resets its queue.)"""
        self.remove()
        try:
            self.sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass  # not every system has it for a listening socket; the file is gone anyway

    def remove(self):
        """Removes the socket file, unless a newer server has put its own there. Only once: once
        this socket has closed, a newer server's file may have been given the same inode."""
        if self.inode is None:
            return
        try:
            if os.stat(self.path).st_ino == self.inode:
                os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.inode = None
