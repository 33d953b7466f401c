"""What the tests of the installed packages share: lighttpd as www-data on a loopback port with
the installed adapter enabled from the installed example, requests through it, and processes
stopped by their PID. Run from the source tree, as autopkgtest runs its tests; nothing of the
tree's own builds is used."""

import hashlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from loopback import STATE_WAIT, tcp_listening, unused_port, wait_for  # noqa: E402

ADAPTER = "/usr/lib/cgi-bin/vorlan"
EXAMPLES = "/usr/share/doc/vorlan/examples"
CGI_USER = "www-data"


def fresh_directory(path, owner="root", mode=0o755):
    """A new directory at path that only its owner may write; removed at the end."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    shutil.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def write_file(path, text, mode=0o644):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)
    return path


def adapter_directory(path, config_text):
    """A CGI directory whose vorlan is the installed adapter (a symbolic link) with its own
    vorlan.cfg: a second application beside the one of /etc/vorlan/vorlan.cfg."""
    fresh_directory(path)
    os.symlink(ADAPTER, os.path.join(path, "vorlan"))
    write_file(os.path.join(path, "vorlan.cfg"), config_text)
    return path


def read(path):
    try:
        with open(path, errors="replace") as text:
            return text.read()
    except FileNotFoundError:
        return ""


def stop(pid):
    """SIGTERM to a child of ours, then waits for it; its exit status."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    return os.waitpid(pid, 0)[1]


class Lighttpd:
    """lighttpd running CGI programs as www-data, with the installed example for the adapter at
    /cgi-bin/vorlan and whatever else `extra` holds."""

    def __init__(self, extra=""):
        self.work = tempfile.mkdtemp(prefix="vorlan-lighttpd-")
        shutil.chown(self.work, CGI_USER, CGI_USER)  # it opens its log as that user
        self.error_log = os.path.join(self.work, "error.log")
        fresh_directory(os.path.join(self.work, "htdocs"))
        for _ in range(3):  # another process may take the port first
            self.port = unused_port()
            config = write_file(os.path.join(self.work, "lighttpd.conf"), f"""
server.modules = ()
server.bind = "127.0.0.1"
server.port = {self.port}
server.username = "{CGI_USER}"
server.groupname = "{CGI_USER}"
server.document-root = "{self.work}/htdocs"
server.pid-file = "{self.work}/lighttpd.pid"
server.errorlog = "{self.error_log}"
include "{EXAMPLES}/lighttpd/vorlan.conf"
{extra}
""")
            self.process = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", config])
            wait_for(lambda: self.process.poll() is not None or tcp_listening(self.port))
            if self.process.poll() is None:
                return
        raise RuntimeError("lighttpd did not start:\n" + self.log())

    def log(self):
        return read(self.error_log) + read("/var/log/lighttpd/cgi-stderr.log")

    def post(self, path, body):
        """(status, decoded JSON answer) of a POST through lighttpd."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=STATE_WAIT)
        try:
            connection.request("POST", path, body=body,
                               headers={"Content-Type": "application/octet-stream"})
            response = connection.getresponse()
            data = response.read()
        finally:
            connection.close()
        try:
            return response.status, json.loads(data)
        except ValueError:
            return response.status, data

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def check_answer(status_and_answer, interface, path, body):
    """A failure message, or None when the application answered the POST as it should."""
    expected = {"interface": interface, "method": "POST", "path": path, "length": len(body),
                "sha256": hashlib.sha256(body).hexdigest()}
    status, answer = status_and_answer
    if status == 200 and answer == expected:
        return None
    return f"{interface}: got {status} {answer!r}, expected 200 {expected!r}"
