"""The adapter where nobody keeps an application server running: StartProgram starts one on
demand, UnavailablePage answers when none comes, and a name's every address is tried.

Environment as for test_exchange; VORLAN_LISTEN_ONCE (the Windows build's stand-in server,
started under the runner).
"""
import concurrent.futures
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from fake_appserver import FakeAppServer
from test_exchange import (ADAPTER, APPSERVER, QEMU, RUN_TIMEOUT, RUNNER, STDERR_NEWLINE, WINE,
                           AdapterCase, binary_blob, cgi_env)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import (ipv6_loopback_available, listed_pids, stop_listed,  # noqa: E402
                      tcp_listening, unused_port, wait_for)
from trusted_dir import trusted_temp_dir  # noqa: E402

LISTEN_ONCE = os.environ.get("VORLAN_LISTEN_ONCE", "")
REQUEST = {"REQUEST_METHOD": "GET", "GATEWAY_INTERFACE": "CGI/1.1", "SCRIPT_NAME": "/cgi-bin/vorlan",
           "PATH_INFO": "/", "QUERY_STRING": "", "SERVER_NAME": "localhost", "SERVER_PORT": "80",
           "SERVER_PROTOCOL": "HTTP/1.1", "HTTP_COOKIE": "session=visitor-secret",
           "HTTP_AUTHORIZATION": "Basic dmlzaXRvcjpwYXNz"}
NOBODY = pwd.getpwnam("nobody").pw_uid
UNAVAILABLE_HEAD = (b"Status: 503 Service Unavailable\r\nRetry-After: 10\r\n"
                    b"Content-Type: text/html\r\n\r\n")
BUILT_IN_PAGE = (b"<!DOCTYPE html>\n<title>503 Service Unavailable</title>\n"
                 b"<h1>Service Unavailable</h1>\n")
# Plenty of attempts where a server must come: on a busy machine a start may take a while.
PATIENT = "MaxConnectAttempts = 30\n"
# qemu-user (7.2) refuses PR_SET_CHILD_SUBREAPER: the program that the adapter starts is not
# handed back to it when the first child leaves, so how a failed start ended is not seen.
SUBREAPER = "qemu-user refuses PR_SET_CHILD_SUBREAPER: the started program's end is not seen"


class TrustedCase(AdapterCase):
    """The adapter in a directory where it accepts the files it uses on a path (the Windows
    build, which leaves that to access lists, stays where AdapterCase puts it)."""

    def setUp(self):
        if WINE:
            return super().setUp()
        self.directory = trusted_temp_dir("vorlan-start-", 0o755)
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.program = os.path.join(self.directory, os.path.basename(ADAPTER))
        shutil.copy2(ADAPTER, self.program)

    def subdirectory(self, name, mode=0o755, owner=None):
        path = os.path.join(self.directory, name)
        os.mkdir(path)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, -1)
        return path

    @staticmethod
    def lines(result):
        """The lines on standard error, without the empty text after the last end of line."""
        return result.stderr.decode().split(STDERR_NEWLINE)[:-1]


class StartProgramCase(TrustedCase):
    def write_start_script(self, mode=0o755, directory=None, body=None, socket_dir=None):
        """A start script of the usual kind: it notes each start (in its own working directory)
        and execs the server on a Unix-domain socket in the test's directory (a path nobody else
        can take, where a free TCP port could be taken by another process before the server
        binds it)."""
        directory = directory or self.directory
        self.socket_path = os.path.join(socket_dir or self.directory, "app.sock")
        self.script = os.path.join(directory, "start-appserver")
        body = body or f"exec /usr/bin/python3 {APPSERVER} --unix {self.socket_path}\n"
        with open(self.script, "w") as script:
            script.write("#!/bin/sh\necho $$ >> starts\n" + body)
        os.chmod(self.script, mode)
        self.starts_dir = directory
        self.addCleanup(self.stop_started_servers, directory)
        return self.script

    def starts(self, directory=None):
        return listed_pids(os.path.join(directory or self.starts_dir, "starts"))

    def stop_started_servers(self, directory=None):
        stop_listed(self.starts(directory))


@unittest.skipIf(WINE, "the Linux start; the one under Wine is WindowsStart")
@unittest.skipUnless(APPSERVER, "needs the reference application server")
class ColdStart(StartProgramCase):
    def test_twenty_first_requests_at_once_start_one_server_that_keeps_nothing_of_theirs(self):
        self.write_start_script()
        self.write_config(f"Host = {self.socket_path}\nStartProgram = {self.script}\n")

        def one_request(_):
            # run_adapter returns once standard output has ended: a server that had kept the
            # adapter's output would hold every request open until the timeout.
            return self.run_adapter(dict(REQUEST))

        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            results = list(pool.map(one_request, range(20)))
        for result in results:
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertTrue(result.stdout.startswith(b"Status: 200 OK\r\n"), result.stdout[:100])
        self.assertEqual(len(self.starts()), 1, "one server for all twenty")
        with open(f"/proc/{self.starts()[0]}/environ", "rb") as environ:
            variables = dict(entry.split(b"=", 1) for entry in environ.read().split(b"\0") if entry)
        # The adapter gives PATH, HOME and LANG; the start script's shell adds PWD.
        self.assertEqual(set(variables) - {b"PWD"}, {b"HOME", b"LANG", b"PATH"})
        # Its own session, and nothing of the web server's: standard input and output are the
        # null device.
        pid = self.starts()[0]
        self.assertNotEqual(os.getsid(pid), os.getsid(0))
        for stream in (0, 1):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{stream}"), "/dev/null")
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), self.directory)

    def test_program_that_may_not_be_started_is_reported_once_and_left_alone_at_once(self):
        # No waiting mends it: one attempt, and the 503 answer.
        open_run = self.subdirectory("open-run", 0o777)
        cases = {"group-writable": (0o775, None, "(mode 0775)"),
                 "owned by another user": (0o755, NOBODY, f"it belongs to uid {NOBODY}"),
                 "missing": (None, None, "there is no such file"),
                 "lock in a directory others may write": (0o755, None, "its start lock")}
        with open(os.path.join(self.directory, "busy.html"), "wb") as page:
            page.write(b"<p>busy</p>\n")
        for name, (mode, owner, cause) in cases.items():
            with self.subTest(name):
                script = self.write_start_script(socket_dir=open_run if "lock" in name else None)
                if mode is None:
                    os.remove(script)
                else:
                    os.chmod(script, mode)
                    if owner is not None:
                        os.chown(script, owner, -1)
                self.write_config(f"Host = {self.socket_path}\nStartProgram = {script}\n"
                                  f"UnavailablePage = {self.directory}/busy.html\n"
                                  "MaxConnectAttempts = 1000\nConnectRetryDelay = 0\n")
                result = self.run_adapter(dict(REQUEST))
                self.assertEqual((result.returncode, result.stdout),
                                 (1, UNAVAILABLE_HEAD + b"<p>busy</p>\n"))
                lines = self.lines(result)
                self.assertEqual(len(lines), 2, lines)
                self.assertIn(f"StartProgram {script} is not started", lines[0])
                self.assertIn(cause, lines[0])
                self.assertIn("after 1 attempts: ", lines[1])
                self.assertIn("StartProgram may not be started", lines[1])
                self.assertEqual(self.starts(), [])

    def test_the_file_checked_runs_where_it_lies_and_only_in_directories_of_root_or_the_user(self):
        # Refused: a directory on the path, as written or as its links lead, that another user
        # may write or owns.
        outside = tempfile.mkdtemp(prefix="vorlan-outside-", dir="/tmp")  # mode 1777
        self.addCleanup(shutil.rmtree, outside, True)
        safe = self.subdirectory("safe")
        os.symlink(safe, os.path.join(self.subdirectory("open", 0o777), "app"))
        os.symlink(outside, os.path.join(self.directory, "outside"))
        d = self.directory
        refused = {f"{d}/group/start-appserver": (self.subdirectory("group", 0o775),
                                                  f"write the directory {d}/group (mode 0775; "),
                   f"{d}/theirs/start-appserver": (self.subdirectory("theirs", owner=NOBODY),
                                                   f"directory {d}/theirs belongs to uid {NOBODY}"),
                   f"{d}/open/app/start-appserver": (safe, f"write the directory {d}/open "),
                   f"{d}/outside/start-appserver": (outside, "write the directory /tmp (mode 1777; ")}
        for path, (directory, cause) in refused.items():
            with self.subTest(path):
                self.write_start_script(directory=directory)
                self.write_config(f"Host = {self.socket_path}\nStartProgram = {path}\n"
                                  "MaxConnectAttempts = 0\nConnectRetryDelay = 0\n")
                result = self.run_adapter(dict(REQUEST))
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                lines = self.lines(result)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(f"StartProgram {path} is not started: ", lines[0])
                self.assertIn(cause, lines[0])
                self.assertEqual(self.starts(), [])
        # Accepted: a link to a program elsewhere runs in the program's directory, not the
        # link's, and what runs is the descriptor checked (a script reads itself from it).
        tools = self.subdirectory("tools")
        self.write_start_script(directory=tools, body=(
            'echo "$0" > argument\n'
            f"exec /usr/bin/python3 {APPSERVER} --unix {self.directory}/app.sock\n"))
        link = os.path.join(self.subdirectory("site"), "start")
        os.symlink(self.script, link)
        self.write_config(f"Host = {self.socket_path}\nStartProgram = {link}\n{PATIENT}")
        result = self.run_adapter(dict(REQUEST))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        (pid,) = self.starts()
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), tools)
        with open(os.path.join(tools, "argument")) as argument:
            descriptor = argument.read().strip()
        # qemu-user has no execveat: musl's fexecve runs the descriptor as /proc/self/fd/N.
        self.assertRegex(descriptor, r"^/proc/self/fd/\d+$" if QEMU else r"^/dev/fd/\d+$")
        self.assertEqual(os.readlink(f"/proc/{pid}/fd/{descriptor.rsplit('/', 1)[1]}"), self.script)

    def test_log_that_is_a_link_or_may_be_written_by_others_is_not_used(self):
        self.write_start_script()
        log = os.path.join(self.directory, "server.log")
        victim = os.path.join(self.subdirectory("victim"), "authorized_keys")

        with open(victim, "w") as keys:
            keys.write("ssh-ed25519 AAAA their-key\n")
        # What lies at the log's path beforehand: a planted link, a file of (owner, mode), or none.
        cases = {"planted link": ("link", "it is a symbolic link"),
                 "another user's": ((NOBODY, 0o666), f"it belongs to uid {NOBODY}"),
                 "writable by others": ((0, 0o622), "others than its owner may write it"),
                 "missing": (None, None)}
        self.write_config(f"Host = {self.socket_path}\nStartProgram = {self.script}\n"
                          f"StartProgramLog = {log}\n{PATIENT}")
        for name, (planted, cause) in cases.items():
            with self.subTest(name):
                if planted == "link":
                    os.symlink(victim, log)
                elif planted is not None:
                    os.close(os.open(log, os.O_CREAT | os.O_WRONLY))
                    os.chown(log, planted[0], -1)
                    os.chmod(log, planted[1])
                result = self.run_adapter(dict(REQUEST))
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = self.lines(result)
                pid = self.starts()[-1]
                if cause is None:
                    self.assertEqual(lines, [])
                    self.assertEqual(os.readlink(f"/proc/{pid}/fd/2"), log)
                    self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(f"StartProgramLog {log} is not used", lines[0])
                    self.assertIn(cause, lines[0])
                    self.assertEqual(os.readlink(f"/proc/{pid}/fd/2"), "/dev/null")
                self.stop_started_servers()
                if os.path.lexists(log):
                    os.remove(log)
        with open(victim) as keys:
            self.assertEqual(keys.read(), "ssh-ed25519 AAAA their-key\n")

    def test_a_reader_of_the_program_cannot_hold_back_the_start(self):
        # Another user who may read the program holds a lock on it; the start lock is a file of
        # the adapter's user's: beside the socket, or beside the program for a TCP Host.
        for host in ("socket", "tcp"):
            with self.subTest(host):
                directory = self.subdirectory(host)
                port = unused_port()
                listen = (f"--unix {directory}/app.sock" if host == "socket"
                          else f"--host 127.0.0.1 --port {port}")
                script = self.write_start_script(
                    directory=directory, socket_dir=directory,
                    body=f"exec /usr/bin/python3 {APPSERVER} {listen}\n")
                holder = subprocess.Popen(
                    ["/usr/bin/python3", "-c", "import fcntl, sys\nf = open(sys.argv[1])\n"
                     "fcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\nsys.stdin.read()",
                     script], user=NOBODY, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                self.addCleanup(holder.communicate)  # its input ends: it lets go and exits
                self.assertEqual(holder.stdout.readline(), b"held\n")
                where = (f"Host = {self.socket_path}\n" if host == "socket"
                         else f"Host = 127.0.0.1\nPort = {port}\n")
                self.write_config(f"{where}StartProgram = {script}\n{PATIENT}")
                result = self.run_adapter(dict(REQUEST))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                lock = (f"{self.socket_path}.lock" if host == "socket" else f"{script}.lock")
                status = os.lstat(lock)
                self.assertEqual((status.st_uid, status.st_mode & 0o7777), (0, 0o600))
                self.assertEqual(len(self.starts(directory)), 1)

    def test_relative_paths_are_taken_from_the_adapters_directory(self):
        app = self.subdirectory("app")
        self.write_start_script(directory=app)
        self.write_config(f"Host = {self.socket_path}\nStartProgram = app/start-appserver\n"
                          f"StartProgramLog = app/server.log\n{PATIENT}")
        for cwd in (self.directory, "/"):
            with self.subTest(cwd=cwd):
                result = self.run_adapter(dict(REQUEST), cwd=cwd)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                pid = self.starts()[-1]
                self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), app)
                self.assertEqual(os.readlink(f"/proc/{pid}/fd/2"), os.path.join(app, "server.log"))
                self.stop_started_servers()
        with open(os.path.join(app, "busy.html"), "wb") as page:
            page.write(b"<p>busy</p>\n")
        self.write_config(f"Host = 127.0.0.1\nPort = {self.refusing_port()}\n"
                          "MaxConnectAttempts = -1\nUnavailablePage = app/busy.html\n")
        result = self.run_adapter(dict(REQUEST), cwd="/")
        self.assertEqual(result.stdout, UNAVAILABLE_HEAD + b"<p>busy</p>\n")

    @unittest.skipIf(QEMU, SUBREAPER)
    def test_a_failed_start_is_remembered_and_answered_at_once_by_one_copy(self):
        # A program that ends at once is seen to end; one that never listens is given the time
        # of the pauses left (two seconds here). Either way the next requests find it noted.
        cases = {"ends at once": ("exit 3\n", "ended before a server listened"),
                 "never listens": ("exec sleep 600\n", "was started, but no server listens")}
        for name, (body, cause) in cases.items():
            with self.subTest(name):
                directory = self.subdirectory(name.replace(" ", "-"))
                script = self.write_start_script(directory=directory, socket_dir=directory,
                                                 body=body)
                with open(os.path.join(directory, "busy.html"), "wb") as page:
                    page.write(b"<p>busy</p>\n")
                self.write_config(f"Host = {self.socket_path}\nStartProgram = {script}\n"
                                  f"UnavailablePage = {directory}/busy.html\n"
                                  "MaxConnectAttempts = 1\nConnectRetryDelay = 1\n")
                first = self.run_adapter(dict(REQUEST))
                self.assertEqual(first.stdout, UNAVAILABLE_HEAD + b"<p>busy</p>\n")
                lines = self.lines(first)
                self.assertEqual(len(lines), 2, lines)
                self.assertIn(f"StartProgram {script} {cause} at {self.socket_path}", lines[0])
                with concurrent.futures.ThreadPoolExecutor(3) as pool:
                    later = list(pool.map(lambda _: self.run_adapter(dict(REQUEST)), range(3)))
                for result in later:
                    self.assertEqual(result.stdout, UNAVAILABLE_HEAD + b"<p>busy</p>\n")
                    self.assertEqual(len(self.lines(result)), 1, result.stderr)
                    self.assertIn("failed to start it a moment ago", self.lines(result)[0])
                self.assertEqual(len(self.starts(directory)), 1)

    @unittest.skipIf(QEMU, SUBREAPER)
    def test_each_failed_start_is_one_entry_in_the_log_the_site_owner_reads(self):
        # The web server's error log is often out of a hosting customer's reach, StartProgramLog
        # is not. The failure is seen at once: the attempts would last for 1000 s.
        server = f"exec /usr/bin/python3 {APPSERVER} --unix app.sock"
        cases = {  # name: (start script, what its entry says)
            "CR LF line ends": (f"#!/bin/sh\r\n{server}\r\n",
                                r'it could not be run: its interpreter "/bin/sh\\r" does not exist: '
                                r"the script has CR LF line ends; save it with LF line ends"),
            "early exit": ("#!/bin/sh\nexit 3\n", r"it exited with status 3 after \d+\.\d s"),
            "import error": (f"#!/bin/sh\n{server} --app no_such_module:application\n",
                             r"it exited with status 2 after \d+\.\d s"),
        }
        for name, (script_text, entry) in cases.items():
            with self.subTest(name):
                directory = self.subdirectory(name.replace(" ", "-"))
                script, log = os.path.join(directory, "start"), os.path.join(directory, "log")
                with open(script, "w", newline="") as out:
                    out.write(script_text)
                os.chmod(script, 0o700)
                with open(os.path.join(directory, "busy.html"), "wb") as page:
                    page.write(b"<p>busy</p>\n")
                self.write_config(f"Host = {directory}/app.sock\nStartProgram = {script}\n"
                                  f"StartProgramLog = {log}\nUnavailablePage = {directory}/busy.html\n"
                                  "MaxConnectAttempts = 1000\nConnectRetryDelay = 1\n")
                result = self.run_adapter(dict(REQUEST))
                self.assertEqual(result.stdout, UNAVAILABLE_HEAD + b"<p>busy</p>\n")
                lines = self.lines(result)
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], f"StartProgram {script} ended before a server listened "
                                           f"at {directory}/app.sock: {entry}[^;]*; it is not "
                                           "started again for 10 s")
                with open(log) as text:
                    logged = text.read()
                self.assertEqual(len(re.findall("vorlan: StartProgram", logged)), 1, logged)
                self.assertRegex(logged, rf"\n?\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d UTC vorlan: StartProgram "
                                         rf"{script} ended before a server listened at "
                                         rf"{directory}/app.sock: {entry}[^;]*; it is not started "
                                         r"again for 10 s\n$")
                if name == "import error":
                    self.assertIn(f"starting on unix:app.sock with no_such_module:application", logged)
                    self.assertIn("ModuleNotFoundError: No module named 'no_such_module'", logged)
                    self.assertNotIn("usage:", logged)

    def test_started_server_keeps_no_limit_mask_or_signal_setting_of_the_web_servers(self):
        self.write_start_script()
        self.write_config(f"Host = {self.socket_path}\nStartProgram = {self.script}\n{PATIENT}")
        _, cpu_hard = resource.getrlimit(resource.RLIMIT_CPU)

        def as_a_strict_web_server():
            resource.setrlimit(resource.RLIMIT_CPU, (30, cpu_hard))
            os.umask(0)
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

        result = subprocess.run(RUNNER + [self.program], env=dict(REQUEST), cwd=self.directory,
                                preexec_fn=as_a_strict_web_server, capture_output=True,
                                timeout=RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        (pid,) = self.starts()
        with open(f"/proc/{pid}/limits") as limits:
            cpu = next(line for line in limits if line.startswith("Max cpu time")).split()
        self.assertEqual(cpu[3:5], ["unlimited" if cpu_hard == resource.RLIM_INFINITY
                                    else str(cpu_hard)] * 2)
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in status)
        self.assertEqual(fields["Umask"], "0027")
        self.assertEqual(int(fields["SigBlk"], 16), 0)
        self.assertEqual(int(fields["SigIgn"], 16) & (1 << (signal.SIGHUP - 1)), 0)


class Unavailable(TrustedCase):
    def test_spent_attempts_answer_503_with_the_page_and_one_line_for_the_log(self):
        page = b"<!DOCTYPE html>\n<p>Back in a moment.</p>\n" + binary_blob(10000)
        with open(os.path.join(self.directory, "busy.html"), "wb") as out:
            out.write(page)
        port = self.refusing_port()
        self.write_config(f"Host = 127.0.0.1\nPort = {port}\nMaxConnectAttempts = 1\n"
                          f"ConnectRetryDelay = 0\nUnavailablePage = {self.directory}/busy.html\n")
        result = self.run_adapter(dict(REQUEST))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, UNAVAILABLE_HEAD + page)
        lines = result.stderr.decode().split(STDERR_NEWLINE)
        self.assertEqual(len(lines), 2, lines)
        self.assertIn(f"127.0.0.1 port {port} after 3 attempts", lines[0])

    def run_with_output(self, limit, stdout=subprocess.PIPE):
        """Runs the adapter, reading at most `limit` bytes of its output (it is stopped if it
        writes more, or runs longer than RUN_TIMEOUT); returns the output, standard error and,
        read before the process is reaped, the bytes it read."""
        adapter = subprocess.Popen(RUNNER + [self.program], cwd=self.directory,
                                   env=cgi_env({}), stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE)
        timer = threading.Timer(RUN_TIMEOUT, adapter.kill)
        timer.start()
        self.addCleanup(timer.cancel)
        output = b""
        while stdout == subprocess.PIPE and len(output) <= limit:
            if not (chunk := adapter.stdout.read1()):
                break
            output += chunk
        if len(output) > limit:
            adapter.kill()
        errors = adapter.stderr.read()
        os.waitid(os.P_PID, adapter.pid, os.WEXITED | os.WNOWAIT)
        read = None
        if not RUNNER:
            with open(f"/proc/{adapter.pid}/io") as io:
                read = int(next(line for line in io if line.startswith("rchar:")).split()[1])
        adapter.wait()
        for stream in (adapter.stdout, adapter.stderr):
            if stream is not None:
                stream.close()
        return output, errors.decode(), read

    @unittest.skipIf(WINE, "FIFOs and devices of the host")
    def test_page_that_is_no_regular_file_or_too_large_is_replaced_and_a_gone_reader_ends_it(self):
        big = os.path.join(self.directory, "big.html")
        with open(big, "wb") as out:
            out.truncate((1 << 20) + 1)
        fifo = os.path.join(self.directory, "fifo.html")
        os.mkfifo(fifo)
        cases = {fifo: "it is not a regular file", "/dev/zero": "it is not a regular file",
                 big: "it is larger than 1048576 bytes"}
        for path, cause in cases.items():
            with self.subTest(path):
                self.write_config(f"Host = 127.0.0.1\nPort = {self.refusing_port()}\n"
                                  f"MaxConnectAttempts = -1\nUnavailablePage = {path}\n")
                output, errors, _ = self.run_with_output(limit=4 << 20)
                self.assertEqual(output, UNAVAILABLE_HEAD + BUILT_IN_PAGE)
                self.assertIn(f"UnavailablePage {path} is not used: {cause}", errors)
        # A page of a megabyte to a web server that has closed the pipe: nothing of it is read.
        with open(big, "r+b") as out:
            out.truncate(1 << 20)
        self.write_config(f"Host = 127.0.0.1\nPort = {self.refusing_port()}\n"
                          f"MaxConnectAttempts = -1\nUnavailablePage = {big}\n")
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            _, _, read = self.run_with_output(limit=0, stdout=write_end)
        finally:
            os.close(write_end)
        if read is not None:  # an emulator's own reads (the executable it loads) are not counted
            self.assertLess(read, 64 << 10)


@unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback here")
class Ipv6(AdapterCase):
    def test_server_on_the_ipv6_loopback_only(self):
        for host in ("::1", "[::1]"):
            with self.subTest(host=host):
                server = FakeAppServer(b"over IPv6", host="::1")
                self.addCleanup(server.close)
                self.write_config(f"Host = {host}\nPort = {server.port}\nMaxConnectAttempts = 0\n")
                result = self.run_adapter({})
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"over IPv6", b""))


@unittest.skipUnless(RUNNER and LISTEN_ONCE, "the start under the emulator")
class WindowsStart(AdapterCase):
    def test_cold_start_over_tcp(self):
        port = unused_port()
        program = os.path.join(self.directory, "listen_once.exe")
        with open(LISTEN_ONCE, "rb") as source, open(program, "wb") as copy:
            copy.write(source.read())
        with open(os.path.join(self.directory, "listen_once.port"), "w") as out:
            out.write(f"{port}\n")
        self.write_config(f"Host = 127.0.0.1\nPort = {port}\nStartProgram = {program}\n")
        result = self.run_adapter(dict(REQUEST))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(b"started on demand\n"), result.stdout)
        with open(os.path.join(self.directory, "environment.txt")) as environment:
            names = {line.split("=", 1)[0] for line in environment.read().splitlines()}
        self.assertFalse(names & set(REQUEST), names)
        self.assertTrue(os.path.isfile(program + ".lock"))  # a TCP Host's start lock
        self.assertTrue(wait_for(lambda: not tcp_listening(port)))


if __name__ == "__main__":
    unittest.main()
