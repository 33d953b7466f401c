"""TLS on the standalone server: a client that stalls in the handshake holds no worker thread and
is dropped at the request deadline; a client's session is resumed on its next connection.
(Clients without a certificate of the CA are refused in tests/webservers/test_hosts_over_tls.py,
by both forms of the server.)"""

import hashlib
import shutil
import socket
import ssl
import tempfile
import unittest

from test_appserver import (RECORDING_APP, STATE_WAIT, ServerProcess, hand_encoded_request,
                            parse_cgi_response, read_to_end, request_items)
from certificates import make_certificates


def client_context(directory):
    """The proxy's side: its client certificate, the server's checked against the CA."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(f"{directory}/ca.pem")
    context.check_hostname = False  # the name is HAProxy's to check (verifyhost)
    context.load_cert_chain(f"{directory}/proxy.pem", f"{directory}/proxy.key")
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

    def connect(self, tls=True):
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=STATE_WAIT)
        if tls:
            sock = client_context(self.dir).wrap_socket(sock)
        self.addCleanup(sock.close)
        return sock

    def test_a_stalled_handshake_holds_no_thread_and_ends_at_the_deadline(self):
        stalled = self.connect(tls=False)  # connected, never says a word
        body = b"x" * 300000  # more than one TLS record each way
        sock = self.connect()
        sock.sendall(hand_encoded_request(request_items("/body", method="POST", body=body)) + body)
        status, _, report = parse_cgi_response(read_to_end(sock))
        self.assertEqual((status, report.decode()),
                         ("200 OK", f"{len(body)} {hashlib.sha256(body).hexdigest()}"))
        line = self.server.wait_for_log_line(b"127.0.0.1:%d: " % stalled.getsockname()[1])
        self.assertIn(b"request deadline of 2 s passed after the TLS handshake", line)
        self.assertEqual(stalled.recv(1), b"")

    def test_a_proxy_resumes_its_session_from_the_servers_cache(self):
        # TLS 1.2, as HAProxy is configured; no ticket: a ticket would have OpenSSL decode the
        # session, client certificate included, on every connection.
        context = client_context(self.dir)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        session = None
        for reused in (False, True, True):
            sock = context.wrap_socket(socket.create_connection(
                ("127.0.0.1", self.server.port), timeout=STATE_WAIT), session=session)
            self.addCleanup(sock.close)
            sock.sendall(hand_encoded_request(request_items("/pid")))
            status = parse_cgi_response(read_to_end(sock))[0]
            self.assertEqual((status, sock.session_reused, sock.session.has_ticket),
                             ("200 OK", reused, False))
            session = sock.session

    def test_the_server_closes_only_after_the_clients_close_notify(self):
        # The client answers the server's close_notify with its own; closing before that came
        # would reset the connection, and a proxy that is reset drops what it had not yet
        # passed on of the answer.
        sock = self.connect()
        sock.sendall(hand_encoded_request(request_items("/body", method="POST", body=b"x"))
                     + b"x")
        self.assertEqual(parse_cgi_response(read_to_end(sock))[0], "200 OK")
        plain = sock.unwrap()
        plain.shutdown(socket.SHUT_WR)
        self.assertEqual(plain.recv(1), b"")  # the server's close, not a reset


if __name__ == "__main__":
    unittest.main()
