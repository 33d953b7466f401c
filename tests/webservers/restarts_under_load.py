#!/usr/bin/env python3
"""Restarts under heavy load: does any request get lost? Run by hand from the repository root
after a build (about four minutes; lighttpd and gunicorn needed):

    python3 tests/webservers/restarts_under_load.py [--seconds 12] [--clients 40] [VARIANT ...]

40 clients send POST requests through lighttpd and the adapter (build/vorlan or
VORLAN_ADAPTER), one after another, to an application that sleeps 0.3 s per request, so that
with one or two threads per process most requests wait in the listen backlog when a process
stops. The variants, each with --threads 1 and with --threads 2:

    standalone-term  the standalone server: SIGTERM and a new server 0.45 s after the port
                     is free, every 4 s
    gunicorn-max     gunicorn, 2 workers, --max-requests 6: workers retire all the time
    gunicorn-hup     gunicorn, 2 workers: HUP every 2 s
    gunicorn-term    gunicorn, 2 workers: SIGTERM and a new master 0.45 s after the port is
                     free, every 4 s

A worker that retires (--max-requests, HUP) has --graceful-timeout 2: it may hold no more than
it can answer in that time, since its siblings and successors take the rest. A server that
stops for good (SIGTERM) has the default 30 s, since it answers everything the listen backlog
holds at that moment (about 40 requests of 0.3 s here) before the socket closes.

The load goes on until every client has been answered after the last restart. Every answer
is checked byte for byte; the script prints one line per variant and run, and exits non-zero
when any request failed. BENCHMARKS.md ("Application server") records a run.
"""

import argparse
import os
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
os.environ.setdefault("VORLAN_APPSERVER", os.path.join(ROOT, "appserver", "serve.py"))

from app_servers import Gunicorn, Standalone  # noqa: E402
from load import run_load  # noqa: E402
from measure_appserver import Site, new_server  # noqa: E402
from web_servers import world_readable_temp_dir  # noqa: E402

APP_DELAY = "0.3"  # seconds the application sleeps per request
GUNICORN_WORKERS = ("--workers", "2")
SHORT_GRACE = ("--graceful-timeout", "2")


def replace(server):
    def restart():
        server.retire_and_wait()
        time.sleep(0.45)  # a moment without any server: the adapter's attempts bridge it
        server.start()
    return restart


def every(interval, seconds, action):
    return [(at, action) for at in range(interval, seconds, interval)]


VARIANTS = {
    "standalone-term": (Standalone, (), lambda server, seconds: every(4, seconds, replace(server))),
    "gunicorn-max": (Gunicorn, GUNICORN_WORKERS + SHORT_GRACE + ("--max-requests", "6"),
                     lambda server, seconds: []),
    "gunicorn-hup": (Gunicorn, GUNICORN_WORKERS + SHORT_GRACE, lambda server, seconds: every(
        2, seconds, lambda: server.signal(signal.SIGHUP))),
    "gunicorn-term": (Gunicorn, GUNICORN_WORKERS, lambda server, seconds: every(4, seconds, replace(server))),
}


def run_variant(root, name, threads, seconds, clients):
    kind, options, events = VARIANTS[name]
    server = new_server(kind, root, "framework_apps:slow_echo",
                        options=(*options, "--threads", str(threads)),
                        extra_env={"VORLAN_PROBE_DELAY": APP_DELAY})
    with Site(root, server) as site:
        result = run_load(site.web.port, "/cgi-bin/vorlan/echo", seconds, concurrency=clients,
                          events=events(server, seconds))
    restarts = len(events(server, seconds)) or "continuous"
    print(f"{name} --threads {threads}: {result.answered} answered, {len(result.failures)} failed"
          f" in {result.seconds:.1f} s ({restarts} restarts) {result.failures[:3]}", flush=True)
    return len(result.failures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=12, help="load before the last restart")
    parser.add_argument("--clients", type=int, default=40)
    parser.add_argument("variants", nargs="*", metavar="VARIANT", help=", ".join(VARIANTS))
    arguments = parser.parse_args()
    unknown = set(arguments.variants) - set(VARIANTS)
    if unknown:
        parser.error(f"unknown variants: {', '.join(sorted(unknown))}")
    arguments.variants = arguments.variants or list(VARIANTS)
    print(f"== restarts under load: {arguments.clients} clients through lighttpd, an application"
          f" sleeping {APP_DELAY} s, {arguments.seconds} s of load and on until every client has"
          " been answered after the last restart")
    root = world_readable_temp_dir("vorlan-restarts-")
    failed = 0
    try:
        for name in arguments.variants:
            for threads in (1, 2):
                failed += run_variant(root, name, threads, arguments.seconds, arguments.clients)
    finally:
        shutil.rmtree(root, True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
