"""The standalone server's access log (--access-log): one line per request in gunicorn's default
format and the request's time in microseconds,

    %(h)s %(l)s %(u)s %(t)s "%(r)s" %(s)s %(b)s "%(f)s" "%(a)s" %(D)s

with " cut" after it for an answer that was cut rather than ended. The threads that serve
requests only append the engine's completion record to a list; a thread of its own formats the
lines and writes them, a batch at a time, so no request waits for the disk. SIGUSR1 reopens the
file (logrotate's convention: rename, then signal).
"""

import collections
import os
import signal
import sys
import threading
import time

# The writer takes what has come in so far once this long after the first record, so that it
# wakes once for many requests under load; and looks for a reopen at least once a second.
BATCH_DELAY = 0.05
IDLE_WAKE = 1.0
MAX_PENDING = 1 << 16  # records waiting beyond that are counted, not kept

# As a web server's log has it: a quote, a backslash and control characters escaped, so that
# no value of the request can end a field or a line.
_ESCAPES = {code: f"\\x{code:02x}" for code in (*range(32), 127)}
_ESCAPES.update({ord('"'): '\\"', ord("\\"): "\\\\"})


def escaped(text):
    return text.translate(_ESCAPES)


def request_line(environ):
    """The request line as the client sent it, as near as the CGI variables tell."""
    target = environ.get("REQUEST_URI")
    if not target:
        query = environ.get("QUERY_STRING")
        target = (environ.get("SCRIPT_NAME", "") + environ.get("PATH_INFO", "")
                  + (f"?{query}" if query else ""))
    return (f'{environ.get("REQUEST_METHOD", "-")} {target} '
            f'{environ.get("SERVER_PROTOCOL", "-")}')


class AccessLog:
    """record(completion) from any thread; close() once the server is done."""

    def __init__(self, path):
        self.path = path  # "-": standard error
        self.descriptor = 2 if path == "-" else self._open()
        self.pending = collections.deque()
        self.wanted = threading.Event()  # set: records wait, or a reopen or the end
        self.reopen_asked = False
        self.closing = False
        self.dropped = 0
        self._second, self._stamp = None, ""
        self.thread = threading.Thread(target=self._write_all, daemon=True,
                                       name="vorlan-access-log")
        self.thread.start()
        if path != "-":
            signal.signal(signal.SIGUSR1, self._ask_reopen)

    def _open(self):
        return os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def record(self, completion):
        if len(self.pending) >= MAX_PENDING:
            self.dropped += 1
            return
        self.pending.append(completion)
        if not self.wanted.is_set():  # the writer clears it before it takes the records
            self.wanted.set()

    def _ask_reopen(self, _signum, _frame):
        # Only a flag: the writer looks at least once a second. (Setting the event here could
        # deadlock on its lock, held by the thread that the handler interrupted.)
        self.reopen_asked = True

    def close(self):
        """Writes what is pending and stops the writer (before the process ends or execs)."""
        self.closing = True
        self.wanted.set()
        self.thread.join(30)  # bounded: a disk that hangs must not keep a stop from ending

    def _write_all(self):
        while True:
            if self.wanted.wait(IDLE_WAKE) and not self.closing:
                time.sleep(BATCH_DELAY)
            self.wanted.clear()
            if self.reopen_asked:
                self.reopen_asked = False
                self._reopen()
            self._write(self._take())
            if self.closing:
                if self.descriptor != 2:
                    os.close(self.descriptor)
                return

    def _take(self):
        lines = []
        while self.pending:
            lines.append(self.line(self.pending.popleft()))
        if self.dropped:
            dropped, self.dropped = self.dropped, 0
            lines.append(f"vorlan_appserver: {dropped} access log lines dropped: the log could"
                         " not be written as fast as requests came\n")
        return lines

    def _write(self, lines):
        data = "".join(lines).encode("latin-1", "backslashreplace")
        while data:
            try:
                data = data[os.write(self.descriptor, data):]
            except OSError as error:
                print(f"vorlan_appserver: cannot write the access log {self.path}: {error}",
                      file=sys.stderr)
                return

    def _reopen(self):
        try:
            descriptor = self._open()
        except OSError as error:
            print(f"vorlan_appserver: cannot reopen the access log {self.path}: {error}; still"
                  " writing to the file open before", file=sys.stderr)
            return
        os.close(self.descriptor)
        self.descriptor = descriptor

    def line(self, record):
        environ = record.environ
        second = int(record.started)
        if second != self._second:
            self._second = second
            self._stamp = time.strftime("[%d/%b/%Y:%H:%M:%S %z]", time.localtime(second))
        return (f'{environ.get("REMOTE_ADDR") or "-"} -'
                f' {escaped(environ.get("REMOTE_USER") or "-")} {self._stamp}'
                f' "{escaped(request_line(environ))}" {record.status}'
                f' {record.sent if record.status else "-"}'
                f' "{escaped(environ.get("HTTP_REFERER") or "-")}"'
                f' "{escaped(environ.get("HTTP_USER_AGENT") or "-")}"'
                f' {int(record.duration * 1e6)}{" cut" if record.cut else ""}\n')
