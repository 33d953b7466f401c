"""Processor time per request of the application server, against gunicorn's own threaded worker.

Three servers run the same trivial WSGI application on Debian's Python with 16 threads in one
process: the standalone server, gunicorn with the package's worker class (both speaking the
adapter's protocol), and gunicorn with its threaded worker `gthread` (speaking HTTP/1.0). A
load generator in C (bench/request_load.c) talks to each in its own protocol, a new
connection per request as the adapter makes them, at a paced 300 requests per second and at
full load (16 requests in flight). The servers take turns, load by load, the order rotating
every round, so that all see the same machine; the processor time (user and system) of the
process that runs the application is read from /proc around each burst.

With --access-log the standalone server with and without --access-log (to a file), for the
processor time that the log adds per request.

With --asgi the same for an ASGI application: both forms serving the trivial ASGI application
against Debian's uvicorn serving it over HTTP (its own loop and HTTP parser, one process), and
both forms serving the trivial WSGI application beside them, for the ratio of the two.

Run through bench/appserver, which builds the load generator and passes its path.
"""
import argparse
import datetime
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import children, listening_ports, wait_for  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"
THREADS = "16"
FULL_LOAD_CONCURRENCY = 16
PACED_RATE = 300
PACED_CONCURRENCY = 64
APP = "trivial_app:application"
ASGI_APP = "trivial_app:asgi_application"

# What lighttpd passes the adapter for a plain GET, give or take the values.
CGI_ENVIRON = [
    (b"GATEWAY_INTERFACE", b"CGI/1.1"), (b"SERVER_SOFTWARE", b"lighttpd/1.4.69"),
    (b"SERVER_NAME", b"127.0.0.1"), (b"SERVER_ADDR", b"127.0.0.1"), (b"SERVER_PORT", b"8080"),
    (b"SERVER_PROTOCOL", b"HTTP/1.1"), (b"REQUEST_METHOD", b"GET"), (b"REQUEST_URI", b"/cgi-bin/vorlan/"),
    (b"REDIRECT_STATUS", b"200"), (b"SCRIPT_NAME", b"/cgi-bin/vorlan"), (b"PATH_INFO", b"/"),
    (b"QUERY_STRING", b""), (b"CONTENT_LENGTH", b"0"), (b"DOCUMENT_ROOT", b"/var/www"),
    (b"REMOTE_ADDR", b"127.0.0.1"), (b"REMOTE_PORT", b"40000"), (b"HTTP_HOST", b"127.0.0.1:8080"),
    (b"HTTP_USER_AGENT", b"bench"), (b"HTTP_ACCEPT", b"*/*"), (b"PATH", b"/usr/bin:/bin"),
]
HTTP_REQUEST = b"GET / HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n"


def cgi_request(environ):
    def string(data):
        return b"s" + struct.pack("<i", len(data)) + data
    env = b"{" + b"".join(string(name) + string(value) for name, value in environ) + b"0"
    dictionary = (b"{" + string(b"format") + string(b"CGI") + string(b"time")
                  + b"i" + struct.pack("<i", int(time.time())) + string(b"environ") + env + b"0")
    return b"i" + struct.pack("<i", len(dictionary)) + dictionary


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--load-generator", required=True, help="the built request_load")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each burst")
    parser.add_argument("--quick", action="store_true", help="a smoke run")
    parser.add_argument("--asgi", action="store_true",
                        help="the ASGI application against uvicorn (and the WSGI one beside it)")
    parser.add_argument("--access-log", action="store_true",
                        help="the standalone server with and without its access log")
    parser.add_argument("--extra", action="append", default=[], metavar="NAME=DIR",
                        help="also run both forms from another tree's appserver/ directory"
                             " (how the code before a change is compared)")
    arguments = parser.parse_args()
    if arguments.quick:
        arguments.rounds, arguments.seconds = 1, 2.0
    return arguments


class Server:
    def __init__(self, name, command, protocol, package_dir=os.path.join(ROOT, "appserver")):
        self.name, self.command, self.protocol = name, command, protocol
        self.package_dir = package_dir
        self.process = None

    def start(self, log):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([self.package_dir, HERE]),
                   PYTHONDONTWRITEBYTECODE="1")
        self.process = subprocess.Popen(self.command, cwd=HERE, env=env, stdout=subprocess.DEVNULL,
                                        stderr=log)
        ports = wait_for(lambda: listening_ports(self.process.pid) or self.process.poll() is not None)
        if ports is True or not ports:
            sys.exit(f"{self.name} did not start")
        self.port = ports[0]
        self.pid = self.process.pid
        if "gunicorn" in self.command:  # the worker runs the application
            self.pid = wait_for(lambda: children(self.process.pid))[0]

    def stop(self):
        self.process.terminate()
        self.process.wait(60)


GUNICORN = [SYSTEM_PYTHON, "-m", "gunicorn", "-b", "127.0.0.1:0", "--threads", THREADS,
            "--log-level", "warning"]


def our_servers(package_dir, suffix="", app=APP):
    standalone = [SYSTEM_PYTHON, os.path.join(package_dir, "serve.py"), "--port", "0",
                  "--threads", THREADS, "--app", app]
    worker = [*GUNICORN, "-k", "vorlan_appserver.worker.VorlanWorker", app]
    return [Server("standalone" + suffix, standalone, "cgi", package_dir),
            Server("gunicorn, vorlan worker" + suffix, worker, "cgi", package_dir)]


def all_servers(extra):
    servers = our_servers(os.path.join(ROOT, "appserver"))
    for name, directory in (entry.split("=", 1) for entry in extra):
        servers += our_servers(os.path.abspath(directory), f" ({name})")
    return servers + [Server("gunicorn, gthread (HTTP)", [*GUNICORN, "-k", "gthread", APP], "http")]

def access_log_servers(scratch):
    without, = our_servers(os.path.join(ROOT, "appserver"))[:1]
    with_log = Server("standalone, --access-log", [*without.command, "--access-log",
                                                  os.path.join(scratch, "access.log")], "cgi")
    without.name = "standalone, no access log"
    return [without, with_log]


def asgi_servers():
    package_dir = os.path.join(ROOT, "appserver")
    uvicorn = [SYSTEM_PYTHON, "-m", "uvicorn", "--host", "127.0.0.1", "--port", "0",
               "--no-access-log", "--log-level", "warning", ASGI_APP]
    return (our_servers(package_dir, ", ASGI", ASGI_APP) + our_servers(package_dir, ", WSGI")
            + [Server("uvicorn (HTTP), ASGI", uvicorn, "http/1.1")])


LOADS = [("300 req/s", PACED_RATE, PACED_CONCURRENCY), ("full load", 0, FULL_LOAD_CONCURRENCY)]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def burst(generator, server, requests, rate, concurrency, seconds):
    """(requests completed per second, processor ms per request of the serving process)."""
    request_file, expected, half_close = requests[server.protocol]
    before = cpu_seconds(server.pid)
    result = subprocess.run([generator, str(server.port), request_file, expected,
                             str(concurrency), str(rate), str(seconds), half_close],
                            capture_output=True, text=True, check=True)
    spent = cpu_seconds(server.pid) - before
    words = result.stdout.split()
    completed, failed, late, elapsed = int(words[1]), int(words[3]), int(words[5]), float(words[7])
    if failed or not completed:
        sys.exit(f"{server.name}: {result.stdout}")
    if late:
        print(f"  ({server.name}: {late} paced requests started late)")
    return completed / elapsed, spent * 1000 / completed


def spread(values, digits):
    return (f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f}-"
            f"{max(values):.{digits}f}]")


def main():
    arguments = parse_arguments()
    scratch = tempfile.mkdtemp(prefix="vorlan-bench-appserver-")
    requests = {}
    for protocol, data, expected, half_close in (("cgi", cgi_request(CGI_ENVIRON), "Status: 200", "1"),
                                                 ("http", HTTP_REQUEST, "HTTP/1.0 200", "0"),
                                                 ("http/1.1", HTTP_REQUEST, "HTTP/1.1 200", "0")):
        path = os.path.join(scratch, protocol.replace("/", "-"))
        with open(path, "wb") as request_file:
            request_file.write(data)
        requests[protocol] = (path, expected, half_close)
    if arguments.access_log:
        servers = access_log_servers(scratch)
    else:
        servers = asgi_servers() if arguments.asgi else all_servers(arguments.extra)
    results = {(server.name, load): [] for server in servers for load, _, _ in LOADS}
    with open(os.path.join(scratch, "servers.log"), "w") as log:
        for server in servers:
            server.start(log)
        try:
            for server in servers:  # warm up: imports, first connections, thread start
                burst(arguments.load_generator, server, requests, 0, FULL_LOAD_CONCURRENCY, 1)
            with open("/proc/loadavg") as loadavg:
                load_average = " ".join(loadavg.read().split()[:3])
            for round_index in range(arguments.rounds):
                turn = round_index % len(servers)
                order = servers[turn:] + servers[:turn]
                for load, rate, concurrency in LOADS:
                    for server in order:
                        results[(server.name, load)].append(
                            burst(arguments.load_generator, server, requests, rate, concurrency,
                                  arguments.seconds))
        finally:
            for server in servers:
                server.stop()
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    against = ("uvicorn, ASGI and WSGI" if arguments.asgi else "itself without its access log"
               if arguments.access_log else "gunicorn's threaded worker")
    print(f"\n**Application server against {against}, {when}: {arguments.rounds}"
          f" rounds of {arguments.seconds:g} s per server and load, taking turns; a new connection"
          f" per request; {THREADS} threads (or tasks) in one process each (load average at start"
          f" {load_average})**\n")
    print("| server | load | requests per second | processor ms per request |")
    print("|---|---|---|---|")
    for load, _, _ in LOADS:
        for server in servers:
            figures = results[(server.name, load)]
            print(f"| {server.name} | {load} | {spread([rate for rate, _ in figures], 0)} |"
                  f" {spread([ms for _, ms in figures], 3)} |")
    if arguments.access_log:
        for load, _, _ in LOADS:
            without, with_log = ([ms for _, ms in results[(server.name, load)]]
                                 for server in servers)
            print(f"\n{load}: processor time per request with the access log"
                  f" {statistics.median(with_log) / statistics.median(without):.3f} x without")


if __name__ == "__main__":
    main()
