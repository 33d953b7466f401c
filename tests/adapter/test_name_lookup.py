"""Host names in vorlan.cfg resolved through /etc/hosts and DNS, by the adapter's C library.

The adapter runs in a mount namespace of its own, where /etc/hosts and /etc/resolv.conf are
files of the test: its hosts file names one application server, and its only name server is a
small DNS responder of the test on a loopback address, which knows another. Nothing leaves
loopback. Needs root (for the namespace); skipped otherwise.

Environment: VORLAN_ADAPTER (the executable).
"""
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from fake_appserver import FakeAppServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import ipv6_loopback_available  # noqa: E402

ADAPTER = os.environ["VORLAN_ADAPTER"]
HOSTS_NAME, HOSTS_ADDRESS = "app.hosts.test", "127.0.0.77"
# A name with two addresses, nothing listening on the first.
TWO_NAME, TWO_ADDRESSES = "two.hosts.test", ("127.0.0.88", "127.0.0.89")
DNS_NAME, DNS_ADDRESS = "app.dns.test", "127.0.0.78"
RUN_TIMEOUT = 30


class DnsResponder:
    """Answers A queries for the names it knows over UDP; NXDOMAIN for any other name."""

    def __init__(self, records):
        self.records = records
        self.asked = []
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Port 53 is fixed, so the address is drawn at random: other runs may hold theirs.
        for _ in range(20):
            self.address = f"127.53.{random.randrange(256)}.{random.randrange(1, 255)}"
            try:
                self.socket.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free loopback address for the name server")
        self.socket.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                query, client = self.socket.recvfrom(512)
            except socket.timeout:
                continue
            answer = self._answer(query)
            if answer:
                self.socket.sendto(answer, client)

    def _answer(self, query):
        if len(query) < 12:
            return None
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            length = query[at]
            labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
            at += 1 + length
        question_end = at + 5  # the closing zero, type and class
        if question_end > len(query):
            return None
        name = ".".join(labels).lower()
        query_type = struct.unpack(">H", query[at + 1:at + 3])[0]
        self.asked.append((name, query_type))
        address = self.records.get(name)
        flags = 0x8180 if address is not None else 0x8183  # response, recursion; NXDOMAIN
        answers = b""
        if address is not None and query_type == 1:
            answers = (b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4)
                       + socket.inet_aton(address))
        header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if answers else 0, 0, 0)
        return header + query[12:question_end] + answers

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


def namespaces_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(namespaces_available(), "needs root and unshare for a mount namespace")
class NameLookup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="vorlan-lookup-")
        cls.program = os.path.join(cls.directory, "vorlan")
        shutil.copy2(ADAPTER, cls.program)
        cls.hosts = os.path.join(cls.directory, "hosts")
        with open(cls.hosts, "w") as hosts:
            hosts.write(f"127.0.0.1 localhost\n::1 localhost\n{HOSTS_ADDRESS} {HOSTS_NAME}\n"
                        + "".join(f"{address} {TWO_NAME}\n" for address in TWO_ADDRESSES))
        cls.dns = DnsResponder({DNS_NAME: DNS_ADDRESS})
        cls.resolv = os.path.join(cls.directory, "resolv.conf")
        with open(cls.resolv, "w") as resolv:
            resolv.write(f"nameserver {cls.dns.address}\noptions timeout:10 attempts:2\n")

    @classmethod
    def tearDownClass(cls):
        cls.dns.close()
        shutil.rmtree(cls.directory, True)

    def run_with_host(self, host, port):
        with open(os.path.join(self.directory, "vorlan.cfg"), "w") as config:
            config.write(f"Host = {host}\nPort = {port}\nMaxConnectAttempts = -1\n")
        script = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf '
                  '&& exec "$3"')
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             self.hosts, self.resolv, self.program],
            env={"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET"}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=RUN_TIMEOUT)

    def test_names_resolve_to_the_address_their_source_gives(self):
        for host, address in (("localhost", "127.0.0.1"), (HOSTS_NAME, HOSTS_ADDRESS),
                              (DNS_NAME, DNS_ADDRESS)):
            with self.subTest(host=host):
                server = FakeAppServer(b"Status: 200 OK\r\n\r\nfound", host=address)
                self.addCleanup(server.close)
                result = self.run_with_host(host, server.port)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"Status: 200 OK\r\n\r\nfound", b""))
                self.assertTrue(server.wait())
        self.assertIn((DNS_NAME, 1), self.dns.asked)
        # Names the hosts file holds are not asked of the name server.
        self.assertNotIn(HOSTS_NAME, [name for name, _ in self.dns.asked])

    def test_each_address_of_a_name_is_tried_in_turn(self):
        cases = [(TWO_NAME, TWO_ADDRESSES[1])]
        if ipv6_loopback_available():
            cases.append(("localhost", "::1"))  # ::1 listens, 127.0.0.1 does not
        for host, address in cases:
            with self.subTest(host=host, listening=address):
                server = FakeAppServer(b"reached", host=address)
                self.addCleanup(server.close)
                result = self.run_with_host(host, server.port)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"reached", b""))

    def test_name_unknown_everywhere_fails_after_asking_dns(self):
        result = self.run_with_host("nobody.dns.test", 9)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, b"", b""))
        self.assertIn(("nobody.dns.test", 1), self.dns.asked)


if __name__ == "__main__":
    unittest.main()
