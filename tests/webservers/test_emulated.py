"""An adapter built for another processor behind busybox httpd, the web server of routers and
boards: busybox starts it as its CGI program through qemu-user (a script that execs the
emulator, as binfmt_misc would), and one request crosses a large body and a large answer.

Environment: VORLAN_ADAPTER (the adapter), VORLAN_ADAPTER_RUNNER (the emulator),
VORLAN_APPSERVER (the reference application server script).
"""
import hashlib
import http.client
import json
import os
import shutil
import socket
import threading
import unittest

from probe_app import MIB, binary_blob
from web_servers import ApplicationServer, BusyboxHttpd, install_adapter, world_readable_temp_dir

ADAPTER = os.environ["VORLAN_ADAPTER"]
RUNNER = os.environ["VORLAN_ADAPTER_RUNNER"]
APPSERVER = os.environ["VORLAN_APPSERVER"]


@unittest.skipIf(BusyboxHttpd.program is None, "busybox is not installed")
class EmulatedBehindBusybox(unittest.TestCase):
    def test_body_and_answer_of_megabytes_cross_byte_exact(self):
        root = world_readable_temp_dir("vorlan-emulated-")
        self.addCleanup(shutil.rmtree, root, True)
        app = ApplicationServer(APPSERVER, os.path.join(root, "appserver.log"))
        self.addCleanup(app.stop)
        cgi = os.path.join(root, "cgi-bin")
        install_adapter(cgi, ADAPTER, f"Host = 127.0.0.1\nPort = {app.port}\n", runner=RUNNER)
        server = BusyboxHttpd(root, {"/cgi-bin/": cgi})
        server.start()
        self.addCleanup(server.stop)
        # The application answers 4 MiB before it reads the body, so both directions are full
        # at once; the answer is read while the body is still being sent.
        body = binary_blob(4 * MIB, seed=31)
        with socket.create_connection(("127.0.0.1", server.port), timeout=60) as sock:
            sender = threading.Thread(target=sock.sendall, args=(
                b"POST /cgi-bin/vorlan/flood?mib=4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body,))
            sender.start()
            response = http.client.HTTPResponse(sock)
            response.begin()
            answer = response.read()
            sender.join()
        self.assertEqual(response.status, 200, answer[:200])
        flood, _, report = answer.rpartition(b"\n")
        self.assertEqual(flood, binary_blob(4 * MIB))
        self.assertEqual(json.loads(report), {"length": len(body),
                                              "sha256": hashlib.sha256(body).hexdigest()})


if __name__ == "__main__":
    unittest.main()
