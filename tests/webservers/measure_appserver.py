#!/usr/bin/env python3
"""Measures the application server against the targets of its production issue, from
outside, in both forms (standalone and gunicorn with the worker class). Run by hand from the
repository root after a build (about three minutes; lighttpd, gunicorn needed):

    python3 tests/webservers/measure_appserver.py [PART ...]

PART is one of restarts, bombs, idle_connections, hostile, trickle, cpu_bound (default:
all); the
adapter is build/vorlan or VORLAN_ADAPTER. It prints one line per figure; BENCHMARKS.md ("Application server") records a run.
Everything runs on loopback, and every process it starts is stopped by its PID.
"""

import os
import shutil
import signal
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
os.environ.setdefault("VORLAN_APPSERVER", os.path.join(ROOT, "appserver", "serve.py"))

from app_servers import Gunicorn, Standalone  # noqa: E402
from load import run_load  # noqa: E402
from web_servers import Lighttpd, install_adapter, unused_port, world_readable_temp_dir  # noqa: E402

LOAD_SECONDS = 20
RESTARTS = 5
IDLE_CONNECTIONS = 1100
HOSTILE_IDLE, HOSTILE_NEVER_READING, HOSTILE_PENDING = 200, 20, 100
DESCRIPTOR_LIMIT = 1024


def message(environ):
    def string(data):
        return b"s" + struct.pack("<i", len(data)) + data
    env = b"{" + b"".join(string(k) + string(v) for k, v in environ.items()) + b"0"
    dictionary = (b"{" + string(b"format") + string(b"CGI") + string(b"time")
                  + b"i" + struct.pack("<i", int(time.time())) + string(b"environ") + env + b"0")
    return b"i" + struct.pack("<i", len(dictionary)) + dictionary


REQUEST = message({b"GATEWAY_INTERFACE": b"CGI/1.1", b"REQUEST_METHOD": b"GET",
                   b"SCRIPT_NAME": b"", b"PATH_INFO": b"/", b"QUERY_STRING": b"",
                   b"SERVER_NAME": b"localhost", b"SERVER_PORT": b"80",
                   b"SERVER_PROTOCOL": b"HTTP/1.1", b"CONTENT_LENGTH": b"0"})


def raw_exchange(port, data=REQUEST):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Site:
    """One lighttpd with the adapter in front of one application server."""

    def __init__(self, root, server):
        self.server = server
        directory = os.path.join(root, f"cgi-{server.port}")
        install_adapter(directory, os.environ.get("VORLAN_ADAPTER")
                        or os.path.join(ROOT, "build", "vorlan"),
                        f"Host = 127.0.0.1\nPort = {server.port}\n")
        self.web = Lighttpd(os.path.join(root, f"web-{server.port}"), {"/cgi-bin/": directory})

    def __enter__(self):
        os.makedirs(self.web.root, exist_ok=True)
        self.server.start()
        self.web.start()
        return self

    def __exit__(self, *_):
        self.web.stop()
        self.server.stop()


def new_server(kind, root, app, **settings):
    return kind(app, unused_port(), os.path.join(root, f"{kind.kind}-{time.monotonic_ns()}.log"), **settings)


def restarts(root):
    print(f"== restarts under load: concurrency 8, {LOAD_SECONDS} s, {RESTARTS} restarts")
    spacing = LOAD_SECONDS / (RESTARTS + 1)
    cases = [("standalone, SIGTERM and a new server 0.45 s later", Standalone, "replace", ()),
             ("gunicorn 2 workers, SIGTERM and a new master 0.45 s later", Gunicorn, "replace",
              ("--workers", "2", "--threads", "4")),
             ("gunicorn 2 workers, HUP", Gunicorn, "hup", ("--workers", "2", "--threads", "4"))]
    for name, kind, how, options in cases:
        server = new_server(kind, root, "framework_apps:slow_echo", options=options)
        with Site(root, server) as site:
            def restart():
                if how == "hup":
                    server.signal(signal.SIGHUP)
                else:
                    server.retire_and_wait()
                    time.sleep(0.45)
                    server.start()
            result = run_load(site.web.port, "/cgi-bin/vorlan/echo", LOAD_SECONDS,
                              events=[(spacing * (i + 1), restart) for i in range(RESTARTS)])
        print(f"{name}: {result.answered} answered, {len(result.failures)} failed"
              f" {result.failures[:3]}")


def bombs(root):
    print("== 10-byte requests claiming more than they carry")
    dictionaries = {"tuple of 2**27 items": b"(" + struct.pack("<i", 1 << 27),
                    "string of 2**31-1 bytes": b"s" + struct.pack("<i", (1 << 31) - 1)}
    for kind in (Standalone, Gunicorn):
        server = new_server(kind, root, "framework_apps:slow_echo")
        server.start()
        try:
            raw_exchange(server.port)
            pid = server.serving_pids()[0]
            before = peak_kib(pid)
            slowest = 0.0
            for dictionary in dictionaries.values():
                for _ in range(20):
                    with socket.create_connection(("127.0.0.1", server.port)) as sock:
                        started = time.monotonic()
                        sock.sendall(b"i" + struct.pack("<i", len(dictionary)) + dictionary)
                        sock.settimeout(5)
                        try:
                            sock.recv(1)
                        except OSError:
                            pass
                        slowest = max(slowest, time.monotonic() - started)
            print(f"{kind.kind}: peak memory +{(peak_kib(pid) - before) / 1024:.1f} MiB after 40"
                  f" bombs, slowest refusal {slowest * 1000:.1f} ms")
        finally:
            server.stop()


def rate(port, seconds=3):
    result = run_load(port, "/cgi-bin/vorlan/echo", seconds)
    return result.answered / result.seconds, len(result.failures)


def idle_connections(root):
    print(f"== {IDLE_CONNECTIONS} idle connections, descriptor limit {DESCRIPTOR_LIMIT}")
    for kind in (Standalone, Gunicorn):
        server = new_server(kind, root, "framework_apps:slow_echo",
                            descriptor_limit=DESCRIPTOR_LIMIT, extra_env={"VORLAN_PROBE_DELAY": "0"})
        with Site(root, server) as site:
            rate(site.web.port, 1)  # warm up
            unloaded, _ = rate(site.web.port)
            idle = [socket.create_connection(("127.0.0.1", server.port))
                    for _ in range(IDLE_CONNECTIONS)]
            time.sleep(1)
            pid = server.serving_pids()[0]
            cpu = cpu_seconds(pid)
            time.sleep(2)
            idle_cpu = cpu_seconds(pid) - cpu
            loaded, failed = rate(site.web.port)
            for sock in idle:
                sock.close()
        print(f"{kind.kind}: {unloaded:.0f} req/s unloaded, {loaded:.0f} req/s with the idle"
              f" connections ({loaded / unloaded:.2f} x, {failed} failed); server CPU while idle"
              f" {idle_cpu / 2 * 100:.1f} %")


def hostile(root):
    print(f"== {HOSTILE_IDLE} idle connections, {HOSTILE_NEVER_READING} clients that never read a"
          f" 16 MiB answer, {HOSTILE_PENDING} holding 1 MiB - 1 of a request")
    flood = message({b"REQUEST_METHOD": b"GET", b"PATH_INFO": b"/flood",
                     b"QUERY_STRING": b"mib=16", b"CONTENT_LENGTH": b"0"})
    almost_whole = b"i" + struct.pack("<i", 1 << 20) + b"x" * ((1 << 20) - 1)
    for kind in (Standalone, Gunicorn):
        server = new_server(kind, root, "framework_apps:echo_or_flood",
                            extra_env={"VORLAN_PROBE_DELAY": "0"})
        with Site(root, server) as site:
            rate(site.web.port, 1)  # warm up
            unloaded, _ = rate(site.web.port, 4)
            hostile = [socket.create_connection(("127.0.0.1", server.port))
                       for _ in range(HOSTILE_IDLE)]
            for data in [flood] * HOSTILE_NEVER_READING + [almost_whole] * HOSTILE_PENDING:
                sock = socket.create_connection(("127.0.0.1", server.port))
                sock.sendall(data)  # and never reads
                hostile.append(sock)
            # Measured once the server has made the 16 MiB answers (its own, legitimate
            # work) and holds the set: the connections are all open well within the 10 s
            # request deadline of the partial requests.
            settled = settle(server.serving_pids()[0])
            loaded, failed = rate(site.web.port, 4)
            for sock in hostile:
                sock.close()
        print(f"{kind.kind}: {unloaded:.0f} req/s unloaded, {loaded:.0f} req/s under the hostile set"
              f" ({loaded / unloaded:.2f} x, {failed} failed; the set was in place after"
              f" {settled:.1f} s)")


def settle(pid, limit=30):
    """Seconds until the process uses less than a tenth of a core over half a second."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        before = cpu_seconds(pid)
        time.sleep(0.5)
        if cpu_seconds(pid) - before < 0.05:
            break
    return time.monotonic() - started


def trickle(root):
    print("== a client trickling one byte a second (request deadline 10 s)")
    for kind in (Standalone, Gunicorn):
        server = new_server(kind, root, "framework_apps:slow_echo")
        server.start()
        try:
            with socket.create_connection(("127.0.0.1", server.port)) as sock:
                started = time.monotonic()
                sent = 0
                try:
                    for byte in REQUEST:
                        sock.send(bytes([byte]))
                        sent += 1
                        sock.settimeout(1)
                        try:
                            if sock.recv(1) == b"":
                                break
                        except socket.timeout:
                            pass
                except OSError:
                    pass
                print(f"{kind.kind}: dropped after {time.monotonic() - started:.1f} s,"
                      f" {sent} of {len(REQUEST)} bytes sent")
        finally:
            server.stop()


def cpu_bound(root):
    print("== CPU-bound application, raw clients at concurrency 4, 10 s each, interleaved rounds")
    rates = {1: [], 2: []}
    for workers in (1, 2, 1, 2):
        server = new_server(Gunicorn, root, "framework_apps:cpu_bound",
                            options=("--workers", str(workers), "--threads", "2"))
        server.start()
        try:
            raw_exchange(server.port)
            count, stop_at = [0], time.monotonic() + 10
            lock = threading.Lock()

            def client():
                while time.monotonic() < stop_at:
                    if raw_exchange(server.port).startswith(b"Status: 200"):
                        with lock:
                            count[0] += 1
            started = time.monotonic()
            threads = [threading.Thread(target=client) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            rates[workers].append(count[0] / (time.monotonic() - started))
        finally:
            server.stop()
        print(f"gunicorn {workers} worker(s): {rates[workers][-1]:.1f} req/s")
    one, two = (sum(rates[n]) / len(rates[n]) for n in (1, 2))
    print(f"2 workers against 1: {two / one:.2f} x (means {two:.1f} and {one:.1f} req/s)")


def main():
    root = world_readable_temp_dir("vorlan-measure-")
    try:
        parts = {part.__name__: part
                 for part in (restarts, bombs, idle_connections, hostile, trickle, cpu_bound)}
        for name in sys.argv[1:] or parts:
            parts[name](root)
    finally:
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
