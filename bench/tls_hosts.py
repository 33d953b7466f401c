"""What TLS between HAProxy and the application servers costs, on loopback.

(a) Processor time per request of the standalone server behind HAProxy, plaintext against TLS
    (TLS 1.3 and TLS 1.2, sessions resumed by HAProxy; TLS 1.3 with a full handshake each time
    for reference), at the same fixed request rate; the server's own count of resumed sessions
    and of the processor time its handshakes took.
(b) Requests per second through lighttpd and the adapter: straight to one application server
    against HAProxy and three application servers over TLS, with the same number of worker
    threads in all (ab, fixed concurrency, the two taking turns round by round).

    python3 bench/tls_hosts.py --adapter build/vorlan [--quick]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "webservers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from web_servers import Lighttpd, install_adapter, read_text, stop_process, wait_for  # noqa: E402
from certificates import make_certificates  # noqa: E402
from examples import example  # noqa: E402

PYTHON = "/usr/bin/python3"
REQUEST = bytes.fromhex(
    "694a0000007b7306000000666f726d61747303000000434749730400000074696d6569000000007307000000"
    "656e7669726f6e7b730e000000434f4e54454e545f4c454e4754487301000000303030")
# HAProxy's server options of each variant (None: plaintext).
TLS_VARIANTS = {"plaintext": None, "TLS 1.3, resumed": "",
                "TLS 1.2, resumed": " ssl-max-ver TLSv1.2",
                "TLS 1.3, full handshakes": " no-ssl-reuse"}


def start_appserver(directory, name, threads, tls):
    options = ["--tls-cert", f"{directory}/{name}.pem", "--tls-key", f"{directory}/{name}.key",
               "--tls-client-ca", f"{directory}/ca.pem"] if tls else []
    log = open(f"{directory}/{name}.log", "w")
    process = subprocess.Popen([PYTHON, os.path.join(ROOT, "appserver", "serve.py"), "--port", "0",
                                "--threads", str(threads), "--app", "trivial_app:application",
                                *options], cwd=HERE, stdout=subprocess.PIPE, stderr=log,
                               env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "appserver")))
    port = int(process.stdout.readline().decode().rsplit(":", 1)[1])
    return process, port


def stop_appserver(process, directory, name):
    stop_process(process)
    summary = re.findall(r"TLS: .*", read_text(f"{directory}/{name}.log"))
    return summary[-1] if summary else ""


def start_haproxy(directory, ports, server_options):
    """HAProxy as examples/haproxy/hosts-over-tls.cfg has it, on these loopback ports; without
    server_options (None) in plaintext."""
    config = example("haproxy/hosts-over-tls.cfg",
                     ("unix@/run/vorlan/app.sock mode 660 group www-data",
                      f"unix@{directory}/haproxy.sock mode 666"),
                     ("/etc/haproxy/vorlan/proxy.pem", f"{directory}/proxy-crt.pem"),
                     ("/etc/haproxy/vorlan/ca.pem", f"{directory}/ca.pem"),
                     (" ssl-max-ver TLSv1.2", ""),
                     ("log stderr format short local0 notice", "log stderr local0 err"))
    lines = []
    for line in config.splitlines():
        match = re.match(r"    server (app\d) 10\.0\.0\.1(\d):8086( .*)", line)
        if match:
            index = int(match.group(2)) - 1
            if index >= len(ports):
                continue
            tls = match.group(3) + server_options if server_options is not None else ""
            line = f"    server {match.group(1)} 127.0.0.1:{ports[index]}{tls}"
        elif server_options is None and "tcp-check connect ssl" in line:
            line = "    tcp-check connect"
        lines.append(line)
    with open(f"{directory}/haproxy.cfg", "w") as out:
        out.write("\n".join(lines) + "\n")
    process = subprocess.Popen(["haproxy", "-db", "-f", f"{directory}/haproxy.cfg"],
                               stdout=subprocess.DEVNULL,
                               stderr=open(f"{directory}/haproxy.log", "w"))
    wait_for(lambda: os.path.exists(f"{directory}/haproxy.sock"))
    return process


def one_request(path):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(path)
        sock.sendall(REQUEST)
        sock.shutdown(socket.SHUT_WR)
        answer = b"".join(iter(lambda: sock.recv(65536), b""))
    if not answer.startswith(b"Status: 200"):
        raise RuntimeError(f"unexpected answer {answer[:80]!r}")


def paced(path, count, rate, concurrency=4):
    """count requests, the i-th sent no earlier than i/rate seconds after the start."""
    started = time.monotonic()
    counter = iter(range(count))
    lock = threading.Lock()

    def client():
        while True:
            with lock:
                index = next(counter, None)
            if index is None:
                return
            time.sleep(max(0.0, started + index / rate - time.monotonic()))
            one_request(path)

    threads = [threading.Thread(target=client) for _ in range(concurrency)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return count / (time.monotonic() - started)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_per_request(directory, count, rate):
    """(a): microseconds of the server's and of HAProxy's processor time per request, by
    variant."""
    results = {}
    for name, options in TLS_VARIANTS.items():
        server, port = start_appserver(directory, "app1", 4, options is not None)
        haproxy = start_haproxy(directory, [port], options)
        try:
            path = f"{directory}/haproxy.sock"
            wait_for(lambda: _answers(path))
            paced(path, 200, rate)  # warm: sessions, caches
            before = [cpu_seconds(process.pid) for process in (server, haproxy)]
            achieved = paced(path, count, rate)
            used = [cpu_seconds(process.pid) - start
                    for process, start in zip((server, haproxy), before)]
        finally:
            stop_process(haproxy)
            summary = stop_appserver(server, directory, "app1")
        results[name] = (used[0] / count * 1e6, used[1] / count * 1e6, achieved, summary)
    return results


def _answers(path):
    try:
        one_request(path)
        return True
    except (OSError, RuntimeError):
        return False


def ab(url, requests, concurrency):
    output = subprocess.run(["ab", "-q", "-n", str(requests), "-c", str(concurrency), url],
                            capture_output=True, text=True, check=True).stdout
    failed = int(re.search(r"Failed requests:\s+(\d+)", output).group(1))
    non_2xx = re.search(r"Non-2xx responses:\s+(\d+)", output)
    if failed or non_2xx:
        raise RuntimeError(output)
    return float(re.search(r"Requests per second:\s+([\d.]+)", output).group(1))


def requests_per_second(directory, adapter, rounds, requests, threads):
    """(b): lighttpd straight to one server with `threads` threads, against lighttpd, HAProxy
    and three TLS servers with threads/3 each."""
    single, single_port = start_appserver(directory, "single", threads, False)
    hosts = [start_appserver(directory, f"app{i}", threads // 3, True) for i in (1, 2, 3)]
    haproxy = start_haproxy(directory, [port for _, port in hosts], " ssl-max-ver TLSv1.2")
    install_adapter(f"{directory}/direct", adapter, f"Host = 127.0.0.1\nPort = {single_port}\n")
    install_adapter(f"{directory}/proxied", adapter, f"Host = {directory}/haproxy.sock\n")
    web = Lighttpd(directory, {f"/{name}/": f"{directory}/{name}" for name in ("direct", "proxied")})
    web.start()
    rates = {"direct": [], "proxied": []}
    # Processor time per request of the processes each path adds (the adapter and lighttpd are
    # the same in both).
    processes = {"direct": {"application server": [single.pid]},
                 "proxied": {"HAProxy": [haproxy.pid],
                             "application servers": [process.pid for process, _ in hosts]}}
    cpu = {name: dict.fromkeys(parts, 0.0) for name, parts in processes.items()}
    try:
        for round_number in range(rounds):
            order = ["direct", "proxied"] if round_number % 2 == 0 else ["proxied", "direct"]
            for name in order:
                before = {part: sum(map(cpu_seconds, pids))
                          for part, pids in processes[name].items()}
                rates[name].append(ab(f"http://127.0.0.1:{web.port}/{name}/vorlan", requests, 8))
                for part, pids in processes[name].items():
                    cpu[name][part] += (sum(map(cpu_seconds, pids)) - before[part]) \
                        / (requests * rounds) * 1e6
    finally:
        web.stop()
        stop_process(haproxy)
        summaries = [stop_appserver(process, directory, f"app{i}")
                     for i, (process, _) in enumerate(hosts, 1)]
        stop_appserver(single, directory, "single")
    return rates, summaries, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--adapter", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="vorlan-bench-tls-")
    os.chmod(directory, 0o755)
    try:
        make_certificates(directory)
        count, rate = (300, 200) if args.quick else (3000, 300)
        print(f"(a) application server's processor time per request behind HAProxy,"
              f" {rate} requests/s, {count} requests")
        results = cpu_per_request(directory, count, rate)
        plain = results["plaintext"][0]
        for name, (micros, proxy, achieved, summary) in results.items():
            print(f"  {name:26} {micros:7.0f} us/request  {micros / plain:4.2f} x"
                  f"  ({achieved:.0f} req/s; HAProxy {proxy:.0f} us/request)  {summary}")
        rounds, requests = (2, 300) if args.quick else (5, 3000)
        rates, summaries, cpu = requests_per_second(directory, args.adapter, rounds, requests, 12)
        direct, proxied = statistics.median(rates["direct"]), statistics.median(rates["proxied"])
        print(f"(b) requests/s through lighttpd and the adapter, ab -c 8, 12 worker threads in all,"
              f" median of {rounds} rounds")
        print(f"  straight to one server: {direct:.0f}  ({rates['direct']})")
        print(f"  HAProxy + three TLS 1.2 servers: {proxied:.0f}  ({rates['proxied']})"
              f"  ratio {proxied / direct:.2f}")
        for name, parts in cpu.items():
            print(f"  processor time per request, {name}: " + ", ".join(
                f"{part} {micros:.0f} us" for part, micros in parts.items()))
        for summary in summaries:
            print(f"    {summary}")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
