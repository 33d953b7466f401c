"""Application servers on hosts of their own behind HAProxy, over mutual TLS, as
docs/beyond-one-machine.md deploys them. The hosts are network namespaces made here (as root) and
removed at the end, whatever happens, joined by a bridge on the web host:

    web       lighttpd, the adapter, HAProxy (examples/haproxy/hosts-over-tls.cfg)
    app1      the standalone server           app2, app3: gunicorn with the worker class
    intruder  no certificate of the private CA

The clients reach lighttpd through a Unix socket of its, from outside the namespaces. Every wait
is for a state: a line in a host's record, HAProxy's view of a server, a process gone.
"""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import unittest

from web_servers import (SERVER_TIMEOUT, example, find_program, install_adapter, read_text,
                         stop_process, wait_for)
from certificates import make_certificates, run
from trusted_dir import trusted_temp_dir
from host_app import big_answer

HERE = os.path.dirname(os.path.abspath(__file__))
APPSERVER_DIR = os.path.join(HERE, "..", "..", "appserver")
SUBNET = "10.231.0"
HOSTS = {"app1": 11, "app2": 12, "app3": 13}
WEB, INTRUDER = 1, 99
PORT = 8086
CLIENTS = 8
SYSTEM_PYTHON = os.environ.get("VORLAN_SYSTEM_PYTHON", "/usr/bin/python3")
# Why each of the intruder's attempts is refused: plaintext, no certificate, self-signed, other CA.
REFUSALS = ["not a TLS client", "the client sent no certificate", "client certificate refused",
            "client certificate refused"]
NEEDS = ("ip", "haproxy", "lighttpd", "gunicorn", "openssl")


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=SERVER_TIMEOUT * 4)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.path)


def post(web_socket, tag, body):
    connection = UnixHTTPConnection(web_socket)
    try:
        connection.request("POST", f"/cgi-bin/vorlan?{tag}", body=body)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Load:
    """CLIENTS clients posting through lighttpd one request after another until stopped, each
    answer checked; the requests are numbered in the order they are sent."""

    def __init__(self, web_socket):
        self.web_socket = web_socket
        self.sent, self.failed, self.hosts = 0, [], {}  # failed: (number, tag, what came)
        self.pending = set()  # numbers sent and not yet answered or failed
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._client) for _ in range(CLIENTS)]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        for thread in self.threads:
            thread.join()

    def mark(self):
        with self.lock:
            return self.sent

    def wait_for_answers(self, count):
        """Until `count` more requests have been sent, and every one before them has ended."""
        target = self.mark() + count
        wait_for(lambda: self.mark() >= target and min(self.pending, default=target) >= target
                 - CLIENTS, timeout=SERVER_TIMEOUT * 10)

    def _client(self):
        while not self.stopping.is_set():
            with self.lock:
                number, self.sent = self.sent, self.sent + 1
                self.pending.add(number)
            body, host = b"request %d " % number * 100, None
            try:
                status, answer = post(self.web_socket, f"load-{number}", body)
                host, length, digest = answer.decode().split()
                ok = status == 200 and (int(length), digest) == (len(body), sha256(body))
            except (OSError, ValueError, http.client.HTTPException) as error:
                ok, status = False, repr(error)
            with self.lock:
                self.pending.discard(number)
                if ok:
                    self.hosts[host] = self.hosts.get(host, 0) + 1
                else:
                    self.failed.append((number, f"load-{number}", status))


@unittest.skipUnless(os.geteuid() == 0 and all(find_program(n) for n in NEEDS),
                     "needs root and " + ", ".join(NEEDS))
class HostsOverTlsTest(unittest.TestCase):

    def setUp(self):
        self.dir = trusted_temp_dir("hosts-", 0o755)  # the adapter's Host socket lives there
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.prefix = f"vorlan{os.getpid()}"
        self.namespaces = []
        self.processes = {}  # name -> Popen, stopped by PID at the end
        self.addCleanup(self._tear_down)
        make_certificates(self.dir)
        self._make_network()
        self._start_web()
        for host in HOSTS:
            self.start_host(host)
        for host in HOSTS:
            self.wait_until(host, "UP")

    # --- the hosts ----------------------------------------------------------

    def ns(self, host):
        return f"{self.prefix}-{host}"

    def _make_network(self):
        for host in ("web", *HOSTS, "intruder"):
            run("ip", "netns", "add", self.ns(host))
            self.namespaces.append(self.ns(host))
            run("ip", "-n", self.ns(host), "link", "set", "lo", "up")
        web = self.ns("web")
        run("ip", "-n", web, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", web, "addr", "add", f"{SUBNET}.{WEB}/24", "dev", "br0")
        run("ip", "-n", web, "link", "set", "br0", "up")
        for host, number in (*HOSTS.items(), ("intruder", INTRUDER)):
            run("ip", "link", "add", "eth0", "netns", self.ns(host), "type", "veth", "peer",
                "name", f"to-{host}", "netns", web)
            run("ip", "-n", web, "link", "set", f"to-{host}", "master", "br0", "up")
            run("ip", "-n", self.ns(host), "addr", "add", f"{SUBNET}.{number}/24", "dev", "eth0")
            run("ip", "-n", self.ns(host), "link", "set", "eth0", "up")

    def spawn(self, name, host, command, **options):
        log = open(os.path.join(self.dir, f"{name}.log"), "a")
        self.processes[name] = subprocess.Popen(
            ["ip", "netns", "exec", self.ns(host), *command], stdout=log, stderr=log, **options)
        log.close()
        return self.processes[name]

    def start_host(self, host):
        """The host's application server: app1 standalone, the others gunicorn."""
        d, address = self.dir, f"{SUBNET}.{HOSTS[host]}"
        env = dict(os.environ, PYTHONPATH=APPSERVER_DIR, PYTHONDONTWRITEBYTECODE="1",
                   VORLAN_TEST_HOST=host, VORLAN_TEST_RECORD=f"{d}/{host}.record",
                   VORLAN_TEST_HOLD=f"{d}/{host}.hold")
        if host == "app1":
            command = [SYSTEM_PYTHON, "-m", "vorlan_appserver", "--host", address, "--port",
                       str(PORT), "--threads", "4", "--app", "host_app:application",
                       "--tls-cert", f"{d}/{host}.pem", "--tls-key", f"{d}/{host}.key",
                       "--tls-client-ca", f"{d}/ca.pem"]
        else:
            command = [SYSTEM_PYTHON, "-m", "gunicorn", "-k",
                       "vorlan_appserver.worker.VorlanWorker", "-w", "1", "--threads", "4",
                       "-b", f"{address}:{PORT}", "--certfile", f"{d}/{host}.pem", "--keyfile",
                       f"{d}/{host}.key", "--ca-certs", f"{d}/ca.pem", "--cert-reqs", "2",
                       "host_app:application"]
        before = self.record_pids(host)
        self.spawn(host, host, command, cwd=HERE, env=env)
        # Serving once its application has answered HAProxy's health check.
        self.assertTrue(wait_for(lambda: self.record_pids(host) - before),
                        f"{host} did not start:\n" + read_text(f"{d}/{host}.log"))

    def record(self, host):
        return [line.split() for line in read_text(f"{self.dir}/{host}.record").splitlines()]

    def record_pids(self, host):
        return {pid for _, pid, _, _ in self.record(host)}

    def _start_web(self):
        d = self.dir
        self.web_socket, self.stats = f"{d}/lighttpd.sock", f"{d}/haproxy-stats.sock"
        haproxy_socket = f"{d}/haproxy.sock"
        config = example(
            "haproxy/hosts-over-tls.cfg",
            ("ssl-server-verify required", f"ssl-server-verify required\n    stats socket"
                                           f" {self.stats} level admin"),
            ("timeout server 120s", "timeout server 10s"),  # the link-down case's requests
            ("unix@/run/vorlan/app.sock mode 660 group www-data",
             f"unix@{haproxy_socket} mode 660 group root"),
            *((f"/etc/haproxy/vorlan/{name}", f"{d}/{file}")
              for name, file in (("proxy.pem", "proxy-crt.pem"), ("ca.pem", "ca.pem"))),
            *((f"10.0.0.{number}:8086", f"{SUBNET}.{number}:{PORT}")
              for number in HOSTS.values()))
        with open(f"{d}/haproxy.cfg", "w") as out:
            out.write(config)
        self.spawn("haproxy", "web", [find_program("haproxy"), "-db", "-f", f"{d}/haproxy.cfg"])
        install_adapter(f"{d}/cgi-bin", os.environ["VORLAN_ADAPTER"], f"Host = {haproxy_socket}\n")
        with open(f"{d}/lighttpd.conf", "w") as out:
            out.write(f'server.modules = ()\nserver.bind = "{self.web_socket}"\n'
                      f'server.document-root = "{d}"\nserver.errorlog = "{d}/lighttpd-error.log"\n'
                      + example("lighttpd/vorlan.conf",
                                ("/usr/lib/cgi-bin/", f"{d}/cgi-bin/"),
                                ("/var/log/lighttpd/cgi-stderr.log", f"{d}/cgi-stderr.log")))
        self.spawn("lighttpd", "web", [find_program("lighttpd"), "-D", "-f", f"{d}/lighttpd.conf"])
        self.assertTrue(wait_for(lambda: os.path.exists(self.web_socket)),
                        read_text(f"{d}/lighttpd.log") + read_text(f"{d}/lighttpd-error.log"))

    def server_states(self):
        """HAProxy's view: server name -> UP, DOWN, ... (from its stats socket)."""
        with socket.socket(socket.AF_UNIX) as stats:
            stats.connect(self.stats)
            stats.sendall(b"show stat\n")
            text = b"".join(iter(lambda: stats.recv(65536), b"")).decode()
        header, *rows = [row.split(",") for row in text.splitlines() if row]
        column = header.index("status")
        return {row[1]: row[column] for row in rows if row[0] == "vorlan_hosts"}

    def wait_until(self, host, state):
        self.assertTrue(wait_for(lambda: self.server_states().get(host) == state),
                        f"{host} never {state}: {self.server_states()}")

    def _tear_down(self):
        for process in self.processes.values():
            stop_process(process, signal.SIGKILL)
        for namespace in self.namespaces:
            subprocess.run(["ip", "netns", "delete", namespace], stderr=subprocess.DEVNULL)

    # --- the cases ------------------------------------------------------------

    def redeploy_each(self, load):
        """Each host in turn stopped gracefully and started again, under load."""
        for host in HOSTS:
            stop_process(self.processes[host])
            self.start_host(host)
            load.wait_for_answers(CLIENTS)

    def kill_app1(self, load):
        return self.interrupt(load, "app1", lambda: stop_process(self.processes["app1"],
                                                                 signal.SIGKILL),
                              lambda: self.start_host("app1"))

    def link_down_app2(self, load):
        link = ("ip", "-n", self.ns("app2"), "link", "set", "eth0")
        return self.interrupt(load, "app2", lambda: run(*link, "down"),
                              lambda: run(*link, "up"))

    def interrupt(self, load, host, action, repair):
        """The host fails under load, with requests held in flight by its application: those
        fail, everything sent after is answered. Returns the counts of the requests that
        failed and of those that its application held."""
        before, hold = len(load.failed), f"{self.dir}/{host}.hold"
        open(hold, "w").close()
        lines = len(self.record(host))  # each case numbers its requests from 0
        self.assertTrue(wait_for(lambda: in_flight(self.record(host)[lines:])),
                        f"{host} held nothing: {self.server_states()}, {self.record(host)[-4:]}")
        action()
        after, held = load.mark(), in_flight(self.record(host)[lines:])
        os.unlink(hold)  # over a link that is down, the answers then go nowhere
        self.wait_until(host, "DOWN")
        load.wait_for_answers(4 * CLIENTS)
        with load.lock:
            failed = load.failed[before:]
        self.assertFalse([f for f in failed if f[0] >= after], "failed after the failure")
        self.assertEqual(held - {tag for _, tag, _ in failed}, set(), "held, yet answered")
        repair()
        self.wait_until(host, "UP")
        return len(failed), len(held)

    def test_cases(self):
        cases = [("load spreads over the three hosts", None),
                 ("rolling redeploy of each host", self.redeploy_each),
                 ("SIGKILL of app1's server", self.kill_app1),
                 ("app2's link down", self.link_down_app2)]
        report = {}
        for name, event in cases:
            with self.subTest(name), Load(self.web_socket) as load:
                load.wait_for_answers(6 * CLIENTS)
                outcome = event(load) if event else None
                load.wait_for_answers(CLIENTS)
                load.stopping.set()
            report[name] = (load.mark(), len(load.failed), outcome, dict(load.hosts))
            if event is None:
                self.assertEqual(sorted(load.hosts), sorted(HOSTS))
            if event in (None, self.redeploy_each):
                self.assertEqual(load.failed, [])
        print("\n" + "\n".join(f"{name}: {sent} sent, {failed} failed; in flight on the host"
                               f" (failed, held by its application): {outcome}; answered by"
                               f" {hosts}" for name, (sent, failed, outcome, hosts)
                               in report.items()), file=sys.stderr)
        self.check_intruder_refused()
        self.check_16_mib_both_ways()

    def check_intruder_refused(self):
        targets = [f"{SUBNET}.{number}:{PORT}" for number in HOSTS.values()]
        attempt = subprocess.run(["ip", "netns", "exec", self.ns("intruder"), SYSTEM_PYTHON,
                                  os.path.join(HERE, "intruder.py"), self.dir, *targets],
                                 capture_output=True, text=True, check=True)
        outcomes = [json.loads(line) for line in attempt.stdout.splitlines()]
        self.assertEqual(len(outcomes), 4 * len(targets))
        for outcome in outcomes:
            self.assertEqual(outcome["answer"], "", outcome)
        for host in HOSTS:
            self.assertFalse([line for line in self.record(host) if line[3] == "admin"])
            log = read_text(f"{self.dir}/{host}.log")
            reasons = [reason for line in log.splitlines() if f"{SUBNET}.{INTRUDER}:" in line
                       for reason in set(REFUSALS) if f"TLS handshake failed: {reason}" in line]
            self.assertEqual(sorted(reasons), sorted(REFUSALS), log)

    def check_16_mib_both_ways(self):
        upload = big_answer(16 << 20)[::-1]
        status, answer = post(self.web_socket, "upload", upload)
        self.assertEqual((status, answer.split()[1:]),
                         (200, [str(len(upload)).encode(), sha256(upload).encode()]))
        status, answer = post(self.web_socket, f"big={16 << 20}", b"")
        self.assertEqual((status, sha256(answer)), (200, sha256(big_answer(16 << 20))))


def in_flight(record):
    """The tags of the requests that the application had started and not ended."""
    started = {tag for what, _, tag, _ in record if what == "start" and tag.startswith("load-")}
    return started - {tag for what, _, tag, _ in record if what == "end"}


if __name__ == "__main__":
    unittest.main()
