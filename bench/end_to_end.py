"""Requests per second through lighttpd, the adapter and the reference application server.

One lighttpd on loopback serves two copies of the adapter, the default (musl) build and the
glibc build, each in a cgi-bin directory of its own, both talking to one reference application
server that runs a trivial WSGI application. ab sends bursts at a fixed concurrency over
persistent connections (-k, as browsers and load generators such as wrk do), the two
adapters taking turns burst by burst (the order swapped every round), so that both see the same
load of the machine; the ratio is taken inside each round. Beside the rate it prints the
processor time per request of the adapters, of lighttpd and of the application server, read
from /proc around each burst.

Run through bench/end-to-end, which builds the adapters and passes their paths.
"""
import argparse
import datetime
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "webservers"))
from web_servers import Lighttpd, install_adapter, read_text, stop_process  # noqa: E402

APPSERVER = os.path.join(ROOT, "appserver", "serve.py")
EXPECTED_BODY = "ok\n"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--adapter", required=True, help="the default (musl) adapter")
    parser.add_argument("--glibc-adapter", required=True, help="the glibc adapter")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--requests", type=int, default=2000, help="requests per burst")
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--quick", action="store_true", help="few requests: a smoke run")
    arguments = parser.parse_args()
    if arguments.quick:
        arguments.rounds, arguments.requests = 2, 200
    return arguments


def start_appserver(log_path):
    """The reference application server with the trivial application; returns (process, port)."""
    with open(log_path, "w") as log:
        process = subprocess.Popen(
            [sys.executable, APPSERVER, "--host", "127.0.0.1", "--port", "0",
             "--app", "trivial_app:application"],
            cwd=HERE, stdout=subprocess.PIPE, stderr=log,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    line = process.stdout.readline().decode()
    if not line.startswith("listening on "):
        stop_process(process)
        sys.exit(f"the application server did not start: {line!r}\n{read_text(log_path)}")
    return process, int(line.rsplit(":", 1)[1])


def burst(url, requests, concurrency):
    """Requests per second of one ab burst; exits when any request failed."""
    result = subprocess.run(["ab", "-q", "-k", "-n", str(requests), "-c", str(concurrency), url],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failed = re.search(r"^Failed requests:\s+(\d+)", result.stdout, re.MULTILINE)
    rate = re.search(r"^Requests per second:\s+([\d.]+)", result.stdout, re.MULTILINE)
    non_2xx = re.search(r"^Non-2xx responses:\s+(\d+)", result.stdout, re.MULTILINE)
    if result.returncode != 0 or not rate or not failed or int(failed.group(1)) or non_2xx:
        sys.exit(f"ab failed on {url}:\n{result.stdout}")
    return float(rate.group(1))


def cpu_seconds(pid):
    """(own, reaped children's) processor seconds of a process, user and system together."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return ((int(fields[11]) + int(fields[12])) / ticks,
            (int(fields[13]) + int(fields[14])) / ticks)


def check_answer(url):
    answer = subprocess.run(["curl", "-s", url], stdout=subprocess.PIPE, text=True).stdout
    if answer != EXPECTED_BODY:
        sys.exit(f"unexpected answer from {url}: {answer!r}")


def spread(values, digits):
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")


def main():
    arguments = parse_arguments()
    work = tempfile.mkdtemp(prefix="vorlan-e2e-", dir="/tmp")
    os.chmod(work, 0o755)
    appserver = web = None
    try:
        appserver, app_port = start_appserver(os.path.join(work, "appserver.log"))
        config = f"Host = 127.0.0.1\nPort = {app_port}\n"
        adapters = {"musl": arguments.adapter, "glibc": arguments.glibc_adapter}
        directories = {}
        for name, path in adapters.items():
            directories[f"/{name}/"] = os.path.join(work, name)
            install_adapter(directories[f"/{name}/"], path, config)
        web = Lighttpd(work, directories)
        web.start()
        urls = {name: f"http://127.0.0.1:{web.port}/{name}/vorlan" for name in adapters}
        for url in urls.values():
            check_answer(url)
        load = " ".join(f"{value:.2f}" for value in os.getloadavg())
        print(f"## End to end, {datetime.datetime.now():%Y-%m-%d %H:%M}: lighttpd + adapter + reference application server, concurrency "
              f"{arguments.concurrency}, {arguments.rounds} rounds of {arguments.requests} "
              f"requests per adapter, taking turns (load average at start {load})")
        print()
        for name in adapters:  # warm-up: caches, lighttpd's and the server's first connections
            burst(urls[name], max(arguments.requests // 10, 50), arguments.concurrency)
        rates = {name: [] for name in adapters}
        # Processor milliseconds per request: the application server, lighttpd itself, and the
        # adapters (lighttpd's children, counted when it reaps them).
        costs = {name: {"appserver": [], "lighttpd": [], "adapter": []} for name in adapters}
        for round_index in range(arguments.rounds):
            order = list(adapters) if round_index % 2 == 0 else list(reversed(adapters))
            for name in order:
                app_before, web_before = cpu_seconds(appserver.pid), cpu_seconds(web.process.pid)
                rates[name].append(burst(urls[name], arguments.requests, arguments.concurrency))
                app_after, web_after = cpu_seconds(appserver.pid), cpu_seconds(web.process.pid)
                per_request = 1000 / arguments.requests
                costs[name]["appserver"].append((app_after[0] - app_before[0]) * per_request)
                costs[name]["lighttpd"].append((web_after[0] - web_before[0]) * per_request)
                costs[name]["adapter"].append((web_after[1] - web_before[1]) * per_request)
        speedup = [musl / glibc for musl, glibc in zip(rates["musl"], rates["glibc"])]
        print("| adapter | requests per second | x glibc | processor ms per request: adapter "
              "| lighttpd | application server |")
        print("|---|---|---|---|---|---|")
        for name, label, ratio_text in (("musl", "musl (default)", spread(speedup, 2)),
                                        ("glibc", "glibc static", "1.00")):
            cost = costs[name]
            print(f"| {label} | {spread(rates[name], 0)} | {ratio_text} | "
                  f"{statistics.median(cost['adapter']):.3f} | "
                  f"{statistics.median(cost['lighttpd']):.3f} | "
                  f"{statistics.median(cost['appserver']):.3f} |")
        print()
        ratio = statistics.median(speedup)
        print("| target | measured | verdict |")
        print("|---|---|---|")
        print(f"| musl >= 1.3 x the requests per second of glibc | {ratio:.2f} x | "
              f"{'met' if ratio >= 1.3 else 'NOT MET'} |")
    finally:
        if web is not None:
            web.stop()
        if appserver is not None:
            stop_process(appserver)
            appserver.stdout.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
