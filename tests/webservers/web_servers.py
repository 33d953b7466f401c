"""Real web servers on loopback with the adapter installed as a CGI program behind them.

Everything a server needs (configuration, document root, cgi-bin directories, logs, pid
file) lives in one temporary directory; the server runs in the foreground as a child of the
test and is stopped by its PID.
"""

import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from examples import example, example_path  # noqa: E402
from loopback import (STATE_WAIT, children, tcp_listening, unix_listening,  # noqa: E402
                      unused_port, wait_for)

# A web server's own wait for a CGI program or a client; shorter than the test clients' wait,
# so that a server that gives up has logged it before its client sees the answer end.
SERVER_TIMEOUT = 30

SYSTEM_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])

# Runs the adapter and tells the server's CGI log how it ended: the web server cannot
# report the exit status or whether the adapter wrote anything. The adapter's output
# still reaches the server byte for byte.
EXIT_REPORTING_WRAPPER = """#!/bin/sh
captured=$(mktemp) || exit 2
"$(dirname "$0")/vorlan-adapter" >"$captured"
status=$?
echo "adapter exit status $status, stdout bytes $(wc -c <"$captured")" >&2
cat "$captured"
rm -f "$captured"
exit $status
"""


def find_program(name):
    return shutil.which(name, path=SYSTEM_PATH)


def world_readable_temp_dir(prefix):
    """A temporary directory that a server worker running as nobody can read and enter."""
    base = tempfile.gettempdir()
    if not all(os.stat(directory).st_mode & stat.S_IXOTH for directory in ancestors(base)):
        base = "/tmp"
    directory = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(directory, 0o755)
    return directory


def ancestors(path):
    path = os.path.abspath(path)
    while True:
        yield path
        parent = os.path.dirname(path)
        if parent == path:
            return
        path = parent


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            return log.read()
    except FileNotFoundError:
        return ""


def stop_process(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(STATE_WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STATE_WAIT)


class ApplicationServer:
    """The reference application server running the probe application on a free port, or on
    a Unix-domain socket at `unix_path` whose group is `socket_group`."""

    def __init__(self, appserver_script, log_path, unix_path=None, socket_group=None):
        self.log_path = log_path
        where = ["--host", "127.0.0.1", "--port", "0"]
        if unix_path:
            where = ["--unix", unix_path] + (["--socket-group", socket_group] if socket_group else [])
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(
                [sys.executable, appserver_script, *where, "--app", "probe_app:application"],
                cwd=HERE, stdout=subprocess.PIPE, stderr=log,
                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = self.process.stdout.readline().decode()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"the application server did not start: {line!r}\n"
                               + read_text(log_path))
        self.port = None if unix_path else int(line.rsplit(":", 1)[1])

    def body_report(self, tag):
        """What the probe application logged about the body of the request with ?tag=TAG."""
        def report():
            for line in read_text(self.log_path).splitlines():
                if line.startswith("body report "):
                    found = json.loads(line[len("body report "):])
                    if found["tag"] == tag:
                        return found
            return None
        return wait_for(report, interval=0.05)

    def stop(self):
        stop_process(self.process)
        self.process.stdout.close()


def install_adapter(directory, adapter, config_text, report_exit=False, runner=None):
    """Copies the adapter into a cgi-bin directory of its own beside its vorlan.cfg; with a
    runner (an emulator), the CGI program is a script that runs the adapter through it."""
    os.makedirs(directory)
    os.chmod(directory, 0o755)
    if runner or report_exit:
        shutil.copy2(adapter, os.path.join(directory, "vorlan-adapter"))
    if runner:
        with open(os.path.join(directory, "vorlan"), "w") as wrapper:
            wrapper.write(f'#!/bin/sh\nexec {runner} "$(dirname "$0")/vorlan-adapter" "$@"\n')
        os.chmod(os.path.join(directory, "vorlan"), 0o755)
    elif report_exit:
        with open(os.path.join(directory, "vorlan"), "w") as wrapper:
            wrapper.write(EXIT_REPORTING_WRAPPER)
        os.chmod(os.path.join(directory, "vorlan"), 0o755)
    else:
        shutil.copy2(adapter, os.path.join(directory, "vorlan"))
    with open(os.path.join(directory, "vorlan.cfg"), "w") as config:
        config.write(config_text)
    os.chmod(os.path.join(directory, "vorlan.cfg"), 0o644)


class WebServer:
    """Base: writes a configuration, starts the server in the foreground, waits for its port."""

    name = ""
    host_variable = "127.0.0.1:{port}"  # HTTP_HOST for a request to 127.0.0.1:port
    passes_authorization = True  # HTTP_AUTHORIZATION reaches the CGI program

    def __init__(self, root, script_directories):
        """script_directories: URL prefix (such as /cgi-bin/) -> directory holding the adapter."""
        self.root = root
        self.script_directories = script_directories
        self.error_log = os.path.join(root, f"{self.name}-error.log")
        self.cgi_log = self.error_log
        self.pid_file = os.path.join(root, f"{self.name}.pid")
        self.document_root = os.path.join(root, "htdocs")
        os.makedirs(self.document_root, exist_ok=True)
        self.process = None
        self.port = None

    def start(self):
        for _ in range(3):  # another process may take the free port before the server binds it
            self.port = unused_port()
            config = os.path.join(self.root, f"{self.name}.conf")
            with open(config, "w") as out:
                out.write(self.config_text())
            with open(os.path.join(self.root, f"{self.name}.out"), "w") as output:
                self.process = subprocess.Popen(self.command(config), stdout=output,
                                                stderr=subprocess.STDOUT)
            if self.wait_until_listening():
                return
            stop_process(self.process)
        raise RuntimeError(f"{self.name} did not start:\n" + read_text(self.error_log)
                           + read_text(os.path.join(self.root, f"{self.name}.out")))

    def wait_until_listening(self):
        """Whether the server came to listen on its port (False when it ended first, as it
        does when it cannot bind the port)."""
        wait_for(lambda: self.process.poll() is not None or tcp_listening(self.port))
        return self.process.poll() is None and tcp_listening(self.port)

    def stop(self):
        if self.process is not None:
            stop_process(self.process)

    @classmethod
    def helpers_installed(cls):
        """Whether the programs the server needs beside its own are there."""
        return True

    def script_path(self, path):
        """The URL path under which this server serves path (/cgi-down/... and the like)."""
        return path

    def cgi_log_text(self):
        return read_text(self.cgi_log)


class Lighttpd(WebServer):
    name = "lighttpd"
    program = find_program("lighttpd")
    cgi_group = "root"  # started by root without server.username, it runs CGI programs as root
    # What it passes on a GET, as observed; the tests pin it down.
    content_length_on_get = "0"

    def __init__(self, root, script_directories):
        super().__init__(root, script_directories)
        self.cgi_log = os.path.join(root, "lighttpd-cgi-stderr.log")

    def command(self, config):
        return [self.program, "-D", "-f", config]

    def config_text(self):
        # examples/lighttpd/vorlan.conf with the test's directories, logs and timeouts.
        aliases = ", ".join(f'"{prefix}" => "{directory}/"'
                            for prefix, directory in self.script_directories.items())
        prefixes = "|".join(prefix.strip("/") for prefix in self.script_directories)
        return f"""
server.modules = ()
server.bind = "127.0.0.1"
server.port = {self.port}
server.document-root = "{self.document_root}"
server.pid-file = "{self.pid_file}"
server.errorlog = "{self.error_log}"
""" + example("lighttpd/vorlan.conf",
              ('("/cgi-bin/" => "/usr/lib/cgi-bin/")', f"({aliases})"),
              ('$HTTP["url"] =~ "^/cgi-bin/"', f'$HTTP["url"] =~ "^/({prefixes})/"'),
              ('"read-timeout" => 60, "write-timeout" => 60',
               f'"read-timeout" => {SERVER_TIMEOUT}, "write-timeout" => {SERVER_TIMEOUT}'),
              ("/var/log/lighttpd/cgi-stderr.log", self.cgi_log))


class Apache(WebServer):
    name = "apache"
    program = find_program("apache2")
    cgi_group = "nogroup"  # the Group below: its CGI programs run as nobody
    content_length_on_get = None  # unset, as observed
    MODULES = ("mpm_event", "cgid", "alias", "authz_core")
    user, group = "nobody", "nogroup"  # Apache refuses to run its workers as root

    def command(self, config):
        return [self.program, "-d", self.root, "-f", config, "-DFOREGROUND"]

    def site_text(self):
        # examples/apache/vorlan.conf once for each script directory.
        return "\n".join(example("apache/vorlan.conf",
                                 ("ScriptAlias /cgi-bin/ /usr/lib/cgi-bin/",
                                  f"ScriptAlias {prefix} {directory}/"),
                                 ("<Directory /usr/lib/cgi-bin>", f"<Directory {directory}>"))
                         for prefix, directory in self.script_directories.items())

    def config_text(self):
        modules = "\n".join(f"LoadModule {module}_module /usr/lib/apache2/modules/mod_{module}.so"
                            for module in self.MODULES)
        return f"""
{modules}
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
User {self.user}
Group {self.group}
PidFile {self.pid_file}
ErrorLog {self.error_log}
LogLevel warn
DefaultRuntimeDir {self.root}
ScriptSock {self.root}/cgid.sock
DocumentRoot {self.document_root}
Timeout {SERVER_TIMEOUT}
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
MinSpareThreads 8
MaxSpareThreads 32
{self.site_text()}
"""


class Nginx(WebServer):
    """nginx in front of fcgiwrap, which the test starts on a Unix-domain socket of its own."""

    name = "nginx"
    program = find_program("nginx")
    fcgiwrap_program = find_program("fcgiwrap")
    cgi_group = "root"  # nginx and fcgiwrap, started by root, run as root here
    content_length_on_get = ""  # fastcgi_params passes $content_length, empty on a GET
    host_variable = "127.0.0.1"  # Debian's fastcgi_params passes $host, without the port
    request_buffering = True  # nginx's default: the whole body first, then CONTENT_LENGTH

    def __init__(self, root, script_directories):
        super().__init__(root, script_directories)
        self.fcgiwrap_socket = os.path.join(root, "fcgiwrap.sock")
        self.fcgiwrap_output = os.path.join(root, "fcgiwrap.out")
        self.cgi_log = self.error_log  # fcgiwrap -f passes CGI standard error on to nginx
        self.fcgiwrap = None

    @classmethod
    def helpers_installed(cls):
        return cls.fcgiwrap_program is not None

    def start(self):
        self.fcgiwrap = start_fcgiwrap(self.fcgiwrap_program, self.fcgiwrap_socket,
                                       self.fcgiwrap_output)
        wait_for(lambda: self.fcgiwrap.poll() is not None
                 or unix_listening(self.fcgiwrap_socket))
        if not unix_listening(self.fcgiwrap_socket):
            self.stop()
            raise RuntimeError("fcgiwrap did not start:\n" + read_text(self.fcgiwrap_output))
        try:
            super().start()
        except RuntimeError:
            self.stop()
            raise

    def stop(self):
        super().stop()
        if self.fcgiwrap is not None:
            # Its worker processes outlive it: each is stopped by its own PID.
            workers = children(self.fcgiwrap.pid)
            stop_process(self.fcgiwrap)
            for pid in workers:
                stop_pid(pid)

    def command(self, config):
        return [self.program, "-p", self.root, "-c", config]

    def server_text(self):
        # The body reaching the CGI program as it comes: a chunked one with an empty
        # CONTENT_LENGTH.
        unbuffered_body = "" if self.request_buffering else "\n    fastcgi_request_buffering off;"
        # examples/nginx/vorlan-cgi-bin.conf once for each script directory.
        locations = "\n".join(example(
            "nginx/vorlan-cgi-bin.conf",
            ("/usr/lib/cgi-bin/vorlan", f"{directory}/vorlan"),
            ("/cgi-bin/vorlan", f"{prefix}vorlan"),
            ("include fastcgi_params;", "include /etc/nginx/fastcgi_params;"),
            ("unix:/run/fcgiwrap.socket", f"unix:{self.fcgiwrap_socket}"),
            ("fastcgi_buffering off;", f"fastcgi_buffering off;{unbuffered_body}\n"
                                       f"    fastcgi_read_timeout {SERVER_TIMEOUT}s;\n"
                                       f"    fastcgi_send_timeout {SERVER_TIMEOUT}s;"),
            *([("client_max_body_size 0;", "")] if index else []))
            for index, (prefix, directory) in enumerate(self.script_directories.items()))
        return f"""
    server {{
        listen 127.0.0.1:{self.port};
{locations}
    }}"""

    def config_text(self):
        temp = os.path.join(self.root, "nginx-temp")
        os.makedirs(temp, exist_ok=True)
        return f"""
daemon off;
master_process off;
pid {self.pid_file};
error_log {self.error_log} warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    fastcgi_temp_path {temp}/fastcgi;
    proxy_temp_path {temp}/proxy;
{self.server_text()}
}}
"""


class NginxUnbuffered(Nginx):
    """nginx passing the body on as it arrives (fastcgi_request_buffering off)."""

    request_buffering = False


class BusyboxHttpd(WebServer):
    """busybox httpd: CGI programs live in cgi-bin under its home directory only, so each
    further script directory is a subdirectory there."""

    name = "busybox"
    program = find_program("busybox")
    cgi_group = "root"
    content_length_on_get = None
    passes_authorization = False  # it keeps the header for its own access control

    def __init__(self, root, script_directories):
        super().__init__(root, script_directories)
        self.cgi_log = os.path.join(root, f"{self.name}.out")  # CGI standard error goes there
        os.rmdir(self.document_root)
        for prefix, directory in script_directories.items():
            if prefix == "/cgi-bin/":
                os.makedirs(self.document_root, exist_ok=True)
                os.symlink(directory, os.path.join(self.document_root, "cgi-bin"))
        for prefix, directory in script_directories.items():
            if prefix != "/cgi-bin/":
                os.symlink(directory, os.path.join(self.document_root, "cgi-bin",
                                                   prefix.strip("/")))

    def script_path(self, path):
        return path if path.startswith("/cgi-bin/") else "/cgi-bin" + path

    def command(self, config):
        # examples/busybox/httpd-vorlan, which starts it with an empty environment.
        return ["env", f"PORT=127.0.0.1:{self.port}", f"ROOT={self.document_root}",
                "sh", example_path("busybox/httpd-vorlan")]

    def config_text(self):
        return "# busybox httpd: no settings beyond its command line\n"


def start_fcgiwrap(program, socket_path, output_path):
    """fcgiwrap with the options of examples/fcgiwrap/default, on a socket of its own."""
    assignment = shlex.split(example("fcgiwrap/default").split("\nDAEMON_OPTS=", 1)[1])[0]
    options = assignment.split()  # as the unit's unquoted ${DAEMON_OPTS} splits it
    with open(output_path, "w") as output:
        # A session of its own: what it does to its process group does not reach the test.
        return subprocess.Popen([program, *options, "-s", f"unix:{socket_path}"],
                                stdout=output, stderr=subprocess.STDOUT, start_new_session=True)


def stop_pid(pid, sig=signal.SIGTERM):
    """Stops a process that is no child of ours (a descendant of a server we started)."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    if not wait_for(lambda: not os.path.exists(f"/proc/{pid}") or process_state(pid) == "Z"):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat_file:
            return stat_file.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):  # gone, even while being read
        return None


def processes_running(executable):
    """PIDs of the live processes that run the program file at that path."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == executable and \
                        process_state(int(entry)) != "Z":
                    found.append(int(entry))
            except OSError:
                continue
    return found
