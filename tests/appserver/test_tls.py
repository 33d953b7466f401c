"""TLS with client certificates on the standalone server: a client that stalls in the handshake
holds no worker thread and is dropped at the request deadline; every client without a
certificate of the CA is refused at the handshake, with one line in the log, and gets no
answer."""

import hashlib
import os
import shutil
import socket
import ssl
import tempfile
import unittest

from test_appserver import (RECORDING_APP, STATE_WAIT, ServerProcess, hand_encoded_request,
                            parse_cgi_response, read_to_end, request_items)
from certificates import make_certificates


def client_context(directory, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(f"{directory}/ca.pem")
    context.check_hostname = False  # the name is HAProxy's to check (verifyhost)
    if name:
        context.load_cert_chain(f"{directory}/{name}.pem", f"{directory}/{name}.key")
    return context


class TlsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorlan-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        make_certificates(cls.dir, hosts=("app1",))
        cls.server = ServerProcess("--app", RECORDING_APP, "--threads", "1",
                                   "--request-timeout", "2", "--tls-cert", f"{cls.dir}/app1.pem",
                                   "--tls-key", f"{cls.dir}/app1.key",
                                   "--tls-client-ca", f"{cls.dir}/ca.pem")
        cls.addClassCleanup(cls.server.stop)

    def connect(self, name="proxy", plaintext=False):
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=STATE_WAIT)
        if not plaintext:
            sock = client_context(self.dir, name).wrap_socket(sock)
        self.addCleanup(sock.close)
        return sock

    def post(self, sock, body):
        sock.sendall(hand_encoded_request(request_items("/body", method="POST", body=body)) + body)
        return read_to_end(sock)

    def test_a_stalled_handshake_holds_no_thread_and_ends_at_the_deadline(self):
        stalled = self.connect(plaintext=True)  # connected, never says a word
        body = b"x" * 300000  # more than one TLS record each way
        status, _, report = parse_cgi_response(self.post(self.connect(), body))
        self.assertEqual((status, report.decode()),
                         ("200 OK", f"{len(body)} {hashlib.sha256(body).hexdigest()}"))
        line = self.server.wait_for_log_line(b"127.0.0.1:%d: " % stalled.getsockname()[1])
        self.assertIn(b"request deadline of 2 s passed after the TLS handshake", line)
        self.assertEqual(stalled.recv(1), b"")

    def test_clients_without_a_certificate_of_the_ca_are_refused_at_the_handshake(self):
        cases = [("plaintext", None, b"not a TLS client"),
                 ("no certificate", None, b"the client sent no certificate"),
                 ("self-signed", "selfsigned", b"client certificate refused"),
                 ("another CA", "otherca", b"client certificate refused")]
        for case, name, reason in cases:
            with self.subTest(case):
                sock = self.connect(name, plaintext=case == "plaintext")
                try:
                    answer = self.post(sock, b"REMOTE_USER=admin")
                except (ssl.SSLError, ConnectionError):
                    answer = b""
                self.assertEqual(answer, b"")
                line = self.server.wait_for_log_line(b"127.0.0.1:%d: " % sock.getsockname()[1])
                self.assertIn(b"TLS handshake failed: " + reason, line)


if __name__ == "__main__":
    unittest.main()
