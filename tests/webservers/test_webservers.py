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
import unittest
from concurrent.futures import ThreadPoolExecutor

from probe_app import MIB, NOT_FOUND_BODY, binary_blob
from web_servers import (Apache, ApplicationServer, Lighttpd, install_adapter,
                         world_readable_temp_dir)
from loopback import STATE_WAIT, refusing_port, wait_for  # noqa: E402 (its path comes with web_servers)

ADAPTER = os.environ["VORLAN_ADAPTER"]
APPSERVER = os.environ["VORLAN_APPSERVER"]
CLIENT_TIMEOUT = 60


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

    @classmethod
    def setUpClass(cls):
        if cls.server_class.program is None:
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
        install_adapter(good, ADAPTER, where)
        # Nothing listens there: two quick attempts, then exit status 1.
        down = os.path.join(cls.root, "cgi-down")
        install_adapter(down, ADAPTER, nowhere + "MaxConnectAttempts = 0\nConnectRetryDelay = 0\n",
                        report_exit=True)
        # Reading stops at line 3: the lines before it stand, the bad host after it is never read.
        malformed = os.path.join(cls.root, "cgi-malformed")
        install_adapter(malformed, ADAPTER,
                        where + "MaxConnectAttempts = 80x\nHost = 127.0.0.2\nPort = 1\n")
        cls.server = cls.server_class(cls.root, {"/cgi-bin/": good, "/cgi-down/": down,
                                                 "/cgi-malformed/": malformed})
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port,
                                                timeout=CLIENT_TIMEOUT)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return Response(response.status, response.headers, response.read())
        finally:
            connection.close()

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
        self.assertEqual(environ["HTTP_HOST"], f"127.0.0.1:{self.server.port}")
        self.assertEqual(environ["HTTP_AUTHORIZATION"], "Basic dXNlcjpwYXNz")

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

    def test_status_404_from_the_application_reaches_the_client(self):
        response = self.request("GET", "/cgi-bin/vorlan/no/such/thing")
        self.assertEqual(response.status, 404)
        self.assertEqual(response.body, NOT_FOUND_BODY)

    # --- Failures show up where an operator looks --------------------------------------------

    def test_application_server_down_gives_the_servers_own_5xx(self):
        response = self.request("GET", "/cgi-down/vorlan/environ")
        self.assertGreaterEqual(response.status, 500)
        self.assertLess(response.status, 600)
        # The page is the web server's own: the adapter wrote nothing.
        self.assertIn(b"Internal Server Error", response.body)
        self.assertNotIn(b"{", response.body)
        match, log = self.wait_for_cgi_log(r"adapter exit status (\d+), stdout bytes (\d+)")
        self.assertIsNotNone(match, log)
        self.assertEqual(match.groups(), ("1", "0"))

    def test_malformed_config_is_reported_in_the_cgi_error_log(self):
        response = self.request("GET", "/cgi-malformed/vorlan/environ")
        # The lines before the bad one still apply, the one after it does not.
        self.assertEqual(response.status, 200, response.body)
        match, log = self.wait_for_cgi_log(
            r"cgi-malformed/vorlan\.cfg\(3\): MaxConnectAttempts = 80x.*\n(.*)$")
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

    def test_answer_streamed_past_an_unread_upload_arrives_whole(self):
        # /binary never reads the body. The application server writes its answer while the
        # 16 MiB upload is still arriving: the adapter relays both at once, or both sides wait
        # for each other until a timeout cuts the answer short. (Apache writes the whole body
        # to a CGI program before it reads any of its answer, so there the wait is Apache's.)
        body = binary_blob(16 * MIB, seed=16)
        response = self.request("POST", "/cgi-bin/vorlan/binary?mib=16", body=body,
                                headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(response.status, 200)
        expected = binary_blob(16 * MIB)
        self.assertEqual(len(response.body), len(expected))
        self.assertEqual(sha256(response.body), sha256(expected))

    def test_chunked_request_body_is_buffered_and_forwarded(self):
        body = binary_blob(MIB + 17, seed=3)
        response = self.request("POST", "/cgi-bin/vorlan/body?tag=chunked", body=chunks_of(body))
        self.assertEqual(response.status, 200, response.body)
        # lighttpd reads the whole body first and announces its length to the CGI program.
        self.assertEqual(response.json(), {"length": len(body), "sha256": sha256(body),
                                           "content_length": str(len(body))})


class ApacheEndToEnd(WebServerEndToEnd, unittest.TestCase):
    server_class = Apache

    def test_chunked_request_body_is_not_forwarded(self):
        body = binary_blob(MIB + 17, seed=3)
        # Apache streams the body without CONTENT_LENGTH, so the adapter reads none of it; a body
        # larger than the socket buffer to the adapter then cannot be written, and Apache drops
        # the connection, unless the adapter has answered and ended first (it depends on timing).
        try:
            self.request("POST", "/cgi-bin/vorlan/body?tag=chunked", body=chunks_of(body))
        except (http.client.HTTPException, ConnectionError):
            pass
        # So ask the application what arrived.
        report = self.app.body_report("chunked")
        self.assertIsNotNone(report, "the request did not reach the application")
        self.assertEqual((report["length"], report["content_length"]), (0, None))


class LighttpdOverLocalSocket(LighttpdEndToEnd):
    over_local_socket = True


class ApacheOverLocalSocket(ApacheEndToEnd):
    over_local_socket = True


if __name__ == "__main__":
    unittest.main()
