"""How long the first request waits when no application server runs and the adapter starts one.

Three cases take turns round by round, the order rotated, so that each sees the same load:

  server alone   the start script (the one the adapter starts) spawned directly, with the same
                 clean environment; a client tries its Unix socket every millisecond and sends one
                 request: the time from the spawn to the complete answer is the server's own
                 start time (the interpreter, the imports, the bind, the first request)
  adapter        the adapter run once as a web server runs it, with nothing listening and
                 StartProgram set: the time from its start to its exit with the whole answer
  adapter x20    twenty adapters started at once, the same way: the time until the last exits

After each case the server is stopped (SIGTERM to the PID its start script wrote) and its exit
awaited. The target: the adapter's first answer within the server's own start time + 0.3 s,
taken as the median of the per-round differences.

Run through bench/cold-start, which builds the adapter and passes its path.
"""
import argparse
import concurrent.futures
import datetime
import marshal
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKAGE_DIR = os.path.join(ROOT, "appserver")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import running  # noqa: E402
from trusted_dir import trusted_temp_dir  # noqa: E402
PYTHON = "/usr/bin/python3"
# What the adapter gives the program it starts.
CLEAN_ENVIRONMENT = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
CGI_ENVIRONMENT = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
                   "SCRIPT_NAME": "/cgi-bin/vorlan", "PATH_INFO": "/", "QUERY_STRING": "",
                   "SERVER_NAME": "localhost", "SERVER_PORT": "80", "SERVER_PROTOCOL": "HTTP/1.1",
                   "REMOTE_ADDR": "127.0.0.1", "HTTP_HOST": "localhost"}
ANSWER_START = b"Status: 200 OK\r\n"
TARGET_SECONDS = 0.3
STATE_WAIT = 60


class Site:
    """An adapter with its vorlan.cfg and a start script, in a temporary directory."""

    def __init__(self, adapter):
        # The adapter starts a program only where root or its user alone may write the way to it.
        self.directory = trusted_temp_dir("vorlan-cold-start-")
        self.socket = os.path.join(self.directory, "app.sock")
        self.pid_file = os.path.join(self.directory, "appserver.pid")
        self.script = os.path.join(self.directory, "start-appserver")
        with open(self.script, "w") as script:
            script.write("#!/bin/sh\n"
                         f"echo $$ > {self.pid_file}\n"
                         f"PYTHONPATH={PACKAGE_DIR}:{HERE} PYTHONDONTWRITEBYTECODE=1 exec {PYTHON}"
                         f" -m vorlan_appserver --unix {self.socket} --app trivial_app:application\n")
        os.chmod(self.script, 0o700)
        self.adapter = os.path.join(self.directory, "vorlan")
        shutil.copy2(adapter, self.adapter)
        with open(os.path.join(self.directory, "vorlan.cfg"), "w") as config:
            config.write(f"Host = {self.socket}\nStartProgram = {self.script}\n"
                         "MaxConnectAttempts = 60\n")

    def stop_server(self):
        """SIGTERM to the started server, then its exit (it is not a child of this process)."""
        with open(self.pid_file) as pid_file:
            pid = int(pid_file.read())
        os.remove(self.pid_file)
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STATE_WAIT
        while running(pid) or os.path.exists(self.socket):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the application server {pid} did not stop")
            time.sleep(0.005)

    def remove(self):
        shutil.rmtree(self.directory, True)


def request_message():
    environ = {name.encode(): value.encode() for name, value in CGI_ENVIRONMENT.items()}
    dictionary = marshal.dumps({b"format": b"CGI", b"time": 0, b"environ": environ}, 2)
    return b"i" + len(dictionary).to_bytes(4, "little") + dictionary


def server_alone(site):
    started = time.perf_counter()
    process = subprocess.Popen([site.script], cwd=site.directory, env=CLEAN_ENVIRONMENT,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               start_new_session=True)
    while True:
        with socket.socket(socket.AF_UNIX) as sock:
            try:
                sock.connect(site.socket)
            except (FileNotFoundError, ConnectionRefusedError):
                if process.poll() is not None:
                    raise RuntimeError("the application server ended before it listened")
                time.sleep(0.001)
                continue
            sock.sendall(request_message())
            sock.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
            break
    elapsed = time.perf_counter() - started
    check(answer)
    site.stop_server()
    process.wait()
    return elapsed


def run_adapter(site):
    result = subprocess.run([site.adapter], env=dict(CGI_ENVIRONMENT), stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=STATE_WAIT)
    if result.returncode != 0:
        raise RuntimeError(f"the adapter ended with status {result.returncode}: {result.stderr!r}")
    return result.stdout


def adapters_at_once(site, count):
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        started = time.perf_counter()
        answers = list(pool.map(lambda _: run_adapter(site), range(count)))
        elapsed = time.perf_counter() - started
    for answer in answers:
        check(answer)
    site.stop_server()
    return elapsed


def check(answer):
    if not answer.startswith(ANSWER_START) or not answer.endswith(b"\r\n\r\nok\n"):
        raise RuntimeError(f"unexpected answer {answer[:200]!r}")


def spread(values):
    return f"{statistics.median(values) * 1000:.0f} [{min(values) * 1000:.0f}-{max(values) * 1000:.0f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--adapter", required=True)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="3 rounds: a smoke run")
    args = parser.parse_args()
    rounds = 3 if args.quick else args.rounds
    site = Site(args.adapter)
    cases = {"server alone": server_alone, "adapter": lambda s: adapters_at_once(s, 1),
             "adapter x20": lambda s: adapters_at_once(s, 20)}
    times = {name: [] for name in cases}
    load = os.getloadavg()
    try:
        server_alone(site)  # warms the page cache: every round then starts from it
        for round_index in range(rounds):
            names = list(cases)
            names = names[round_index % len(names):] + names[:round_index % len(names)]
            for name in names:
                times[name].append(cases[name](site))
    finally:
        site.remove()
    differences = [adapter - alone for adapter, alone in zip(times["adapter"], times["server alone"])]
    differences20 = [adapter - alone
                     for adapter, alone in zip(times["adapter x20"], times["server alone"])]
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    print(f"**Cold start, {now} UTC: {rounds} rounds, the cases taking turns; milliseconds,"
          f" median [min-max] (load average at start {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})**\n")
    print("| case | first answer (ms) | minus the server alone, per round (ms) |")
    print("|---|---|---|")
    print(f"| server alone (spawn to answer, client polling every 1 ms) | {spread(times['server alone'])} | |")
    print(f"| adapter, one request | {spread(times['adapter'])} | {spread(differences)} |")
    print(f"| adapter, 20 at once (the last answer) | {spread(times['adapter x20'])} | {spread(differences20)} |")
    verdict = "met" if statistics.median(differences) <= TARGET_SECONDS else "NOT met"
    print(f"\n| target | measured | verdict |\n|---|---|---|\n| first answer within the server's"
          f" own start time + 300 ms | {statistics.median(differences) * 1000:+.0f} ms | {verdict} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
