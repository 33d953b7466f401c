"""End to end through real web servers: client -> web server -> adapter (CGI) -> reference
application server -> probe application, all on loopback.

Environment: VORLAN_ADAPTER (the adapter executable), VORLAN_APPSERVER (the reference
application server script). A server whose program is not installed is skipped.
"""

import grp
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

from probe_app import MIB, NOT_FOUND_BODY, binary_blob
from web_servers import (Apache, ApplicationServer, BusyboxHttpd, Lighttpd, Nginx,
                         NginxUnbuffered, install_adapter, processes_running, read_text, stop_pid,
                         world_readable_temp_dir)
from examples import example  # noqa: E402 (its path comes with web_servers)
from loopback import STATE_WAIT, refusing_port, wait_for  # noqa: E402

ADAPTER = os.environ["VORLAN_ADAPTER"]
APPSERVER = os.environ["VORLAN_APPSERVER"]
CLIENT_TIMEOUT = 60
# What a web server's error log says when it gave up waiting on a CGI program or a client.
TIMEOUT_IN_LOG = re.compile(r"(?i)timed out|timeout specified has expired|AH01220")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def chunks_of(data, size=64 * 1024):
    """A generator body makes http.client send the request with chunked transfer coding."""
    for start in range(0, len(data), size):
        yield data[start:start + size]


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class WebServerEndToEnd:
    """The cases every web server must pass; a subclass names the server and is the TestCase."""

    server_class = None
    over_local_socket = False  # the application server on a Unix-domain socket instead of TCP
    # Why the server cannot take a chunked upload, if it cannot.
    no_chunked_uploads = None
    # The server's answer when the CGI program wrote nothing: a page of its own holding this
    # text, or None when it closes the connection without an answer.
    empty_cgi_output_page = b"Internal Server Error"

    @classmethod
    def setUpClass(cls):
        if cls.server_class.program is None or not cls.server_class.helpers_installed():
            raise unittest.SkipTest(f"{cls.server_class.name} is not installed")
        cls.root = world_readable_temp_dir(f"vorlan-{cls.server_class.name}-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        log = os.path.join(cls.root, "appserver.log")
        if cls.over_local_socket:
            # The recommended deployment: a directory of its own that only the web server's CGI
            # user's group may enter, and a socket of mode 0660 in that group.
            group = cls.server_class.cgi_group
            run = os.path.join(cls.root, "run")
            os.mkdir(run)
            os.chown(run, -1, grp.getgrnam(group).gr_gid)
            os.chmod(run, 0o750)
            cls.app = ApplicationServer(APPSERVER, log, os.path.join(run, "app.sock"), group)
            where = f"Host = {run}/app.sock\nPort = 1\n"  # Port does not count for a socket
            nowhere = f"Host = {run}/stopped.sock\n"
        else:
            cls.app = ApplicationServer(APPSERVER, log)
            where = f"Host = 127.0.0.1\nPort = {cls.app.port}\n"
            holder, closed_port = refusing_port()
            cls.addClassCleanup(holder.close)
            nowhere = f"Host = 127.0.0.1\nPort = {closed_port}\n"
        cls.addClassCleanup(cls.app.stop)
        good = os.path.join(cls.root, "cgi-bin")
        # examples/vorlan.cfg, every line of which must be read for the test's Host to count.
        install_adapter(good, ADAPTER, example("vorlan.cfg") + where)
        # Nothing listens there: two quick attempts, then exit status 1.
        down = os.path.join(cls.root, "cgi-down")
        install_adapter(down, ADAPTER, nowhere + "MaxConnectAttempts = 0\nConnectRetryDelay = 0\n",
                        report_exit=True)
        # Reading stops at line 3: the lines before it stand, the bad host after it is never read.
        malformed = os.path.join(cls.root, "cgi-malformed")
        install_adapter(malformed, ADAPTER,
                        where + "MaxConnectAttempts = 80x\nHost = 127.0.0.2\nPort = 1\n")
        cls.adapter = os.path.join(good, "vorlan")
        cls.server = cls.server_class(cls.root, {"/cgi-bin/": good, "/cgi-down/": down,
                                                 "/cgi-malformed/": malformed})
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)

    def setUp(self):
        self.error_log_start = len(read_text(self.server.error_log))

    def tearDown(self):
        # An adapter that a failed case left running would hold on to the cases after it.
        for pid in processes_running(self.adapter):
            stop_pid(pid)
        # Neither side of the adapter may have had to wait for the other until a timeout (the
        # servers' timeouts are shorter than the client's, so they are logged by now).
        added = read_text(self.server.error_log)[self.error_log_start:]
        self.assertIsNone(TIMEOUT_IN_LOG.search(added), added)

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port,
                                                timeout=CLIENT_TIMEOUT)
        try:
            connection.request(method, self.server.script_path(path), body=body,
                               headers=headers or {})
            response = connection.getresponse()
            return Response(response.status, response.headers, response.read())
        finally:
            connection.close()

    def duplex_request(self, path, body):
        """A POST whose answer is read while its body is still being sent, as a browser does:
        a web server may pass the answer on before the body has arrived (busybox httpd does)."""
        with socket.create_connection(("127.0.0.1", self.server.port),
                                      timeout=CLIENT_TIMEOUT) as sock:
            head = (f"POST {self.server.script_path(path)} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    f"Content-Type: application/octet-stream\r\n"
                    f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
            failures = []

            def send():
                try:
                    sock.sendall(head + body)
                except OSError as error:  # the answer tells what went wrong
                    failures.append(error)
            sender = threading.Thread(target=send)
            sender.start()
            try:
                response = http.client.HTTPResponse(sock)
                response.begin()
                return Response(response.status, response.headers, response.read())
            finally:
                sender.join()

    def wait_for_cgi_log(self, pattern):
        """The server may write the CGI program's standard error after the response is out."""
        match = wait_for(lambda: re.search(pattern, self.server.cgi_log_text(), re.MULTILINE),
                         STATE_WAIT, interval=0.05)
        return match, self.server.cgi_log_text()

    # --- The request reaches the application as CGI variables ------------------------------

    def test_get_passes_query_string_path_info_and_script_name(self):
        response = self.request("GET", "/cgi-bin/vorlan/environ/deeper/path?name=a%20b&x=1&x=2")
        self.assertEqual(response.status, 200, response.body)
        environ = response.json()
        self.assertEqual(environ["REQUEST_METHOD"], "GET")
        self.assertEqual(environ["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(environ["SCRIPT_NAME"], "/cgi-bin/vorlan")
        self.assertEqual(environ["PATH_INFO"], "/environ/deeper/path")
        self.assertEqual(environ["QUERY_STRING"], "name=a%20b&x=1&x=2")
        self.assertEqual(environ["SERVER_PORT"], str(self.server.port))
        self.assertEqual(environ["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(environ.get("CONTENT_LENGTH"), self.server.content_length_on_get)

    def test_request_headers_arrive_as_http_variables(self):
        headers = {"X-Vorlan-Probe": "two  words, and more", "X-Dashed-Long-Name": "dashes",
                   "Cookie": "a=1; b=2", "User-Agent": "vorlan-end-to-end",
                   "Authorization": "Basic dXNlcjpwYXNz"}
        response = self.request("GET", "/cgi-bin/vorlan/environ", headers=headers)
        self.assertEqual(response.status, 200, response.body)
        environ = response.json()
        self.assertEqual(environ["HTTP_X_VORLAN_PROBE"], "two  words, and more")
        self.assertEqual(environ["HTTP_X_DASHED_LONG_NAME"], "dashes")
        self.assertEqual(environ["HTTP_COOKIE"], "a=1; b=2")
        self.assertEqual(environ["HTTP_USER_AGENT"], "vorlan-end-to-end")
        self.assertEqual(environ["HTTP_HOST"], self.server.host_variable.format(port=self.server.port))
        if self.server.passes_authorization:
            self.assertEqual(environ["HTTP_AUTHORIZATION"], "Basic dXNlcjpwYXNz")
        else:
            self.assertNotIn("HTTP_AUTHORIZATION", environ)

    # --- Bodies both ways, byte for byte ----------------------------------------------------

    def test_ten_mib_binary_post_arrives_byte_exact(self):
        body = binary_blob(10 * MIB, seed=10)
        response = self.request("POST", "/cgi-bin/vorlan/body?tag=post-10mib", body=body,
                                headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(response.status, 200, response.body)
        self.assertEqual(response.json(), {"length": len(body), "sha256": sha256(body),
                                           "content_length": str(len(body))})

    def test_binary_response_of_several_mib_arrives_byte_exact(self):
        response = self.request("GET", "/cgi-bin/vorlan/binary?mib=6")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["Content-Type"], "application/octet-stream")
        expected = binary_blob(6 * MIB)
        self.assertEqual(len(response.body), len(expected))
        self.assertEqual(sha256(response.body), sha256(expected))

    def test_upload_read_after_a_large_answer_was_written(self):
        # The web server may write the whole body before it reads any answer, the application
        # writes 8 MiB of answer before it reads the body: neither may wait for the other.
        body = binary_blob(16 * MIB, seed=16)
        response = self.duplex_request("/cgi-bin/vorlan/flood?mib=8&tag=flood", body)
        self.assertEqual(response.status, 200)
        answer, _, report = response.body.rpartition(b"\n")
        self.assertEqual(sha256(answer), sha256(binary_blob(8 * MIB)))
        self.assertEqual(json.loads(report), {"length": len(body), "sha256": sha256(body)})

    def test_answer_past_an_upload_that_is_never_read_arrives_whole(self):
        # /binary never reads the body: the answer is streamed while the upload still arrives.
        body = binary_blob(8 * MIB, seed=8)
        response = self.duplex_request("/cgi-bin/vorlan/binary?mib=16", body)
        self.assertEqual(response.status, 200)
        expected = binary_blob(16 * MIB)
        self.assertEqual(len(response.body), len(expected))
        self.assertEqual(sha256(response.body), sha256(expected))

    def test_chunked_upload_arrives_whole(self):
        if self.no_chunked_uploads:
            self.skipTest(self.no_chunked_uploads)
        body = binary_blob(MIB + 17, seed=3)
        response = self.request("POST", "/cgi-bin/vorlan/body?tag=chunked", body=chunks_of(body))
        self.assertEqual(response.status, 200, response.body)
        report = response.json()
        self.assertEqual((report["length"], report["sha256"]), (len(body), sha256(body)))

    def test_a_visitor_who_leaves_an_endless_stream_ends_adapter_and_application(self):
        with socket.create_connection(("127.0.0.1", self.server.port),
                                      timeout=CLIENT_TIMEOUT) as visitor:
            visitor.sendall(f"GET {self.server.script_path('/cgi-bin/vorlan/endless?tag=left')}"
                            f" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                            .encode())
            received = 0
            while received < MIB:  # the stream reaches the visitor as it is written
                chunk = visitor.recv(64 * 1024)
                self.assertTrue(chunk, "the stream ended before the visitor left")
                received += len(chunk)
        self.assertTrue(wait_for(lambda: "stream closed left" in read_text(self.app.log_path)),
                        "the application is still streaming")
        self.assertEqual(wait_for(lambda: not processes_running(self.adapter)), True,
                         "an adapter is still running")

    def test_status_404_from_the_application_reaches_the_client(self):
        response = self.request("GET", "/cgi-bin/vorlan/no/such/thing")
        self.assertEqual(response.status, 404)
        self.assertEqual(response.body, NOT_FOUND_BODY)

    # --- Failures show up where an operator looks --------------------------------------------

    def test_application_server_down_gives_the_servers_own_5xx(self):
        if self.empty_cgi_output_page is None:
            with self.assertRaises(http.client.RemoteDisconnected):
                self.request("GET", "/cgi-down/vorlan/environ")
            self.assert_adapter_ended_without_output()
            return
        response = self.request("GET", "/cgi-down/vorlan/environ")
        self.assertGreaterEqual(response.status, 500)
        self.assertLess(response.status, 600)
        # The page is the web server's own: the adapter wrote nothing.
        self.assertIn(self.empty_cgi_output_page, response.body)
        self.assertNotIn(b"{", response.body)
        self.assert_adapter_ended_without_output()

    def assert_adapter_ended_without_output(self):
        match, log = self.wait_for_cgi_log(r"adapter exit status (\d+), stdout bytes (\d+)")
        self.assertIsNotNone(match, log)
        self.assertEqual(match.groups(), ("1", "0"))

    def test_malformed_config_is_reported_in_the_cgi_error_log(self):
        response = self.request("GET", "/cgi-malformed/vorlan/environ")
        # The lines before the bad one still apply, the one after it does not.
        self.assertEqual(response.status, 200, response.body)
        match, log = self.wait_for_cgi_log(
            # busybox httpd starts a CGI program by its bare name in its own directory.
            r"(?:^|/cgi-malformed/)vorlan\.cfg\(3\): MaxConnectAttempts = 80x.*\n(.*)$")
        self.assertIsNotNone(match, log)
        self.assertIn("Invalid number", match.group(1))

    # --- Load ---------------------------------------------------------------------------------

    def exchange_and_check(self, number):
        """One request of the concurrent run: what was wrong with its answer, or None."""
        try:
            return self.exchange_and_compare(number)
        except (http.client.HTTPException, OSError, ValueError) as exc:
            return f"request {number}: {exc!r}"

    def exchange_and_compare(self, number):
        if number % 2:
            response = self.request("GET", f"/cgi-bin/vorlan/environ/{number}?n={number}")
            if response.status != 200:
                return f"request {number}: status {response.status}"
            environ = response.json()
            got = (environ["PATH_INFO"], environ["QUERY_STRING"])
            expected = (f"/environ/{number}", f"n={number}")
        else:
            body = binary_blob(number * 997 + 1, seed=number)
            response = self.request("POST", f"/cgi-bin/vorlan/body?tag=load-{number}", body=body)
            if response.status != 200:
                return f"request {number}: status {response.status}"
            report = response.json()
            got = (report["length"], report["sha256"])
            expected = (len(body), sha256(body))
        return None if got == expected else f"request {number}: got {got}, expected {expected}"

    def test_two_hundred_requests_from_eight_concurrent_clients(self):
        with ThreadPoolExecutor(max_workers=8) as pool:
            outcomes = list(pool.map(self.exchange_and_check, range(200)))
        self.assertEqual(len(outcomes), 200)
        self.assertEqual([problem for problem in outcomes if problem], [])


class LighttpdEndToEnd(WebServerEndToEnd, unittest.TestCase):
    server_class = Lighttpd


class ApacheEndToEnd(WebServerEndToEnd, unittest.TestCase):
    server_class = Apache


class NginxEndToEnd(WebServerEndToEnd, unittest.TestCase):
    server_class = Nginx
    # nginx's own 502 page: fcgiwrap -f sends its "An error occurred while reading CGI reply" to
    # nginx's error log instead.
    empty_cgi_output_page = b"502 Bad Gateway"


class BusyboxEndToEnd(WebServerEndToEnd, unittest.TestCase):
    server_class = BusyboxHttpd
    no_chunked_uploads = ("busybox httpd passes a chunked body on raw, its framing included,"
                          " and only as much of it as came with the headers")
    empty_cgi_output_page = None


class LighttpdOverLocalSocket(LighttpdEndToEnd):
    over_local_socket = True


class ApacheOverLocalSocket(ApacheEndToEnd):
    over_local_socket = True


class NginxOverLocalSocket(NginxEndToEnd):
    """Also nginx without request buffering: bodies stream through, a chunked one with an
    empty CONTENT_LENGTH."""

    server_class = NginxUnbuffered
    over_local_socket = True


class BusyboxOverLocalSocket(BusyboxEndToEnd):
    over_local_socket = True


if __name__ == "__main__":
    unittest.main()
