"""An ASGI application (FastAPI, asgi_apps.py) behind lighttpd and the adapter, in both forms
of the application server, compared case by case with the same application under Debian's
uvicorn behind lighttpd's mod_proxy: the same status, headers (less date and server) and body.

Environment: VORLAN_ADAPTER (the adapter), VORLAN_APPSERVER (appserver/serve.py, whose
directory holds the package). Skipped where lighttpd, gunicorn, uvicorn or FastAPI is missing.
"""

import hashlib
import http.client
import json
import os
import shutil
import socket
import unittest
import uuid

from app_servers import Gunicorn, Standalone, Uvicorn, system_python_has
from web_servers import (Lighttpd, install_adapter, read_text, unused_port,
                         world_readable_temp_dir)
from loopback import STATE_WAIT, wait_for  # noqa: E402 (its path comes with web_servers)

ADAPTER = os.environ["VORLAN_ADAPTER"]
APP = "asgi_apps:app"
# The web server's own: lighttpd offers ranges on a CGI answer of known length, not on a proxied
# one, and frames an answer without a length with Content-Length or chunked, depending on whether
# it had all of it before it began to send. (The bodies are compared whole.)
IGNORED_HEADERS = ("date", "server", "accept-ranges", "content-length", "transfer-encoding")
MIB = 1 << 20


class LighttpdWithProxy(Lighttpd):
    """lighttpd with the adapter's directories and /uvicorn/ proxied to uvicorn at its root."""

    proxy_port = None

    def config_text(self):
        return super().config_text() + f"""
server.modules += ("mod_proxy")
$HTTP["url"] =~ "^/uvicorn/" {{
    proxy.server = ("" => (("host" => "127.0.0.1", "port" => {self.proxy_port})))
    proxy.header = ("map-urlpath" => ("/uvicorn/" => "/"))
}}
"""


def fetch(port, method, path, body=None, headers=None):
    """(status, headers without date and server, body) of one request to lighttpd."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=STATE_WAIT)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read()
        fields = {name.lower(): value for name, value in response.getheaders()
                  if name.lower() not in IGNORED_HEADERS}
        return response.status, fields, data
    finally:
        connection.close()


def multipart(fields, file_name, file_data):
    boundary = uuid.uuid4().hex
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'
             .encode() for name, value in fields.items()]
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
                 f'filename="{file_name}"\r\nContent-Type: application/octet-stream\r\n\r\n'
                 .encode() + file_data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


class AsgiBehindLighttpd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if Lighttpd.program is None:
            raise unittest.SkipTest("lighttpd is not installed")
        missing = [module for module in ("gunicorn", "uvicorn", "fastapi", "multipart")
                   if not system_python_has(module)]
        if missing:
            raise unittest.SkipTest(f"/usr/bin/python3 lacks {', '.join(missing)}")
        cls.root = world_readable_temp_dir("vorlan-asgi-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.stream_log = os.path.join(cls.root, "streams.log")
        environment = {"VORLAN_TEST_STREAM_LOG": cls.stream_log}
        cls.servers = {
            "standalone": Standalone(APP, os.path.join(cls.root, "standalone.sock"),
                                     os.path.join(cls.root, "standalone.log"), environment),
            # The worker told explicitly, where the standalone server tells by itself.
            "gunicorn": Gunicorn(APP, unused_port(), os.path.join(cls.root, "gunicorn.log"),
                                 dict(environment, VORLAN_INTERFACE="asgi"),
                                 options=("--workers", "2", "--threads", "8")),
        }
        directories = {}
        for name, server in cls.servers.items():
            server.start()
            cls.addClassCleanup(server.stop)
            host = server.port if isinstance(server.port, str) else f"127.0.0.1\nPort = {server.port}"
            directories[f"/{name}/"] = os.path.join(cls.root, name)
            install_adapter(directories[f"/{name}/"], ADAPTER, f"Host = {host}\n")
        cls.uvicorn = Uvicorn(APP, unused_port(), os.path.join(cls.root, "uvicorn.log"),
                              environment)
        cls.uvicorn.start()
        cls.addClassCleanup(cls.uvicorn.stop)
        cls.web = LighttpdWithProxy(cls.root, directories)
        cls.web.proxy_port = cls.uvicorn.port
        cls.web.start()
        cls.addClassCleanup(cls.web.stop)

    def compare(self, method, path, body=None, headers=None):
        """The same request to uvicorn and through the adapter to both forms: every answer
        must be uvicorn's. Returns uvicorn's (status, headers, body)."""
        expected = fetch(self.web.port, method, f"/uvicorn{path}", body, headers)
        for name in self.servers:
            with self.subTest(server=name, path=path):
                got = fetch(self.web.port, method, f"/{name}/vorlan{path}", body, headers)
                self.assertEqual(got[:2], expected[:2], got[2][:300])
                self.assertTrue(got[2] == expected[2], f"{got[2][:300]!r} != {expected[2][:300]!r}")
        return expected

    def test_json_path_and_query_parameters(self):
        status, _, body = self.compare("GET", "/items/42?q=J%C3%BCrgen")
        self.assertEqual((status, json.loads(body)), (200, {"item_id": 42, "q": "J\u00fcrgen"}))
        status, _, _ = self.compare("GET", "/items/not-a-number")
        self.assertEqual(status, 422)
        status, _, body = self.compare("POST", "/json", b'{"item": "tea", "quantity": 4}',
                                       {"Content-Type": "application/json"})
        self.assertEqual((status, json.loads(body)), (200, {"item": "TEA", "total": 12}))

    def test_form_upload_with_a_file(self):
        data = os.urandom(300_000)
        body, headers = multipart({"note": "invoice"}, "scan.bin", data)
        status, _, answer = self.compare("POST", "/upload", body, headers)
        self.assertEqual((status, json.loads(answer)), (200, {
            "note": "invoice", "filename": "scan.bin", "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest()}))

    def test_streaming_answer(self):
        status, _, body = self.compare("GET", "/stream?n=500")
        self.assertEqual((status, body), (200, "".join(f"line {n}\n" for n in range(500)).encode()))

    def test_background_task_runs_after_the_answer(self):
        for prefix in ["/uvicorn"] + [f"/{name}/vorlan" for name in self.servers]:
            with self.subTest(prefix=prefix):
                task = uuid.uuid4().hex
                status, _, body = fetch(self.web.port, "POST", f"{prefix}/task?id={task}")
                self.assertEqual((status, json.loads(body)), (200, {"scheduled": task}))
                status, _, body = fetch(self.web.port, "GET", f"{prefix}/task-result?id={task}")
                self.assertEqual((status, json.loads(body)), (200, {"done": True}))

    def test_lifespan_startup_ran_before_the_first_request(self):
        status, _, body = self.compare("GET", "/state")
        self.assertEqual((status, json.loads(body)),
                         (200, {"started": "started once, before the first request"}))

    def test_exception_gives_a_500_and_is_logged(self):
        status, _, body = self.compare("GET", "/error")
        self.assertEqual((status, body), (500, b"Internal Server Error"))
        for server in self.servers.values():
            self.assertTrue(wait_for(lambda: "failed on purpose" in server.log_text()))

    def test_large_body_read_in_chunks(self):
        data = os.urandom(8 * MIB + 5)
        status, _, body = self.compare("POST", "/large", data,
                                       {"Content-Type": "application/octet-stream"})
        self.assertEqual((status, json.loads(body)), (200, {
            "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "in_chunks": True}))

    def test_scope_from_the_cgi_variables(self):
        for name in self.servers:
            with self.subTest(server=name):
                status, _, body = fetch(self.web.port, "GET", f"/{name}/vorlan/scope?a=1&b=%20",
                                        headers={"X-Custom": "yes"})
                scope = json.loads(body)
                self.assertEqual(status, 200)
                self.assertEqual({key: scope[key] for key in (
                    "type", "http_version", "method", "scheme", "path", "root_path",
                    "query_string", "raw_path", "asgi", "url")}, {
                    "type": "http", "http_version": "1.1", "method": "GET", "scheme": "http",
                    "path": "/scope", "root_path": f"/{name}/vorlan", "query_string": "a=1&b=%20",
                    "raw_path": "/scope", "asgi": {"version": "3.0", "spec_version": "2.3"},
                    "url": f"http://127.0.0.1:{self.web.port}/{name}/vorlan/scope"})
                self.assertEqual(scope["headers"]["x-custom"], "yes")
                self.assertEqual(scope["client"][0], "127.0.0.1")
                self.assertEqual(scope["server"], ["127.0.0.1", self.web.port])

    def test_a_visitor_who_leaves_an_endless_stream_ends_it(self):
        for name in self.servers:
            with self.subTest(server=name):
                tag = uuid.uuid4().hex
                with socket.create_connection(("127.0.0.1", self.web.port),
                                              timeout=STATE_WAIT) as visitor:
                    visitor.sendall(f"GET /{name}/vorlan/endless?tag={tag} HTTP/1.1\r\n"
                                    "Host: 127.0.0.1\r\n\r\n".encode())
                    received = b""
                    while len(received) < 64 * 1024:
                        received += visitor.recv(65536)
                self.assertTrue(received.startswith(b"HTTP/1.1 200"))
                self.assertTrue(wait_for(lambda: f"stream {tag} ended" in read_text(self.stream_log)),
                                self.servers[name].log_text()[-2000:])


if __name__ == "__main__":
    unittest.main()
