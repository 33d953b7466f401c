#!/usr/bin/python3
"""The autopkgtests (debian/tests/control), run as root from the source tree against the installed
packages only: lighttpd as www-data on a loopback port with the installed adapter enabled by the
installed example, and the installed application server.

  lighttpd-wsgi-asgi: the server started by the command line of its systemd unit (see
    unit_instance.py) serves a WSGI application behind the adapter's own vorlan.cfg (the socket
    /run/vorlan/app.sock) and an ASGI one behind a second vorlan.cfg beside a link to the adapter.
  on-demand-start: the adapter starts the server itself (StartProgram), the start script and
    every directory above it root's, the socket's directory the CGI user's alone."""

import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import unit_instance  # noqa: E402
from loopback import STATE_WAIT, tcp_listening, unused_port, wait_for  # noqa: E402

BASE, RUN, CGI_USER = "/srv/vorlan-autopkgtest", "/run/vorlan-autopkgtest", "www-data"


def read(path):
    try:
        with open(path, errors="replace") as text:
            return text.read()
    except FileNotFoundError:
        return ""


def directory(path, owner="root", mode=0o755):
    os.makedirs(path)
    shutil.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def write(path, text, mode=0o644):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


def adapter_directory(path, config_text):
    """A link to the installed adapter with a vorlan.cfg of its own: a second application."""
    os.symlink("/usr/lib/cgi-bin/vorlan", os.path.join(directory(path), "vorlan"))
    write(os.path.join(path, "vorlan.cfg"), config_text)
    return f"""alias.url += ("/{os.path.basename(path)}/" => "{path}/")
$HTTP["url"] =~ "^/{os.path.basename(path)}/" {{ cgi.assign = ("/vorlan" => "") }}\n"""


def start_lighttpd(extra):
    work = directory(os.path.join(BASE, "lighttpd"), CGI_USER)  # it opens its log as that user
    for _ in range(3):  # another process may take the port first
        port = unused_port()
        write(f"{work}/lighttpd.conf", f"""server.modules = ()
server.bind = "127.0.0.1"
server.port = {port}
server.username = "{CGI_USER}"
server.groupname = "{CGI_USER}"
server.document-root = "{BASE}"
server.errorlog = "{work}/error.log"
include "/usr/share/doc/vorlan/examples/lighttpd/vorlan.conf"
{extra}""")
        process = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", f"{work}/lighttpd.conf"])
        wait_for(lambda: process.poll() is not None or tcp_listening(port))
        if process.poll() is None:
            return process, port
    raise RuntimeError("lighttpd did not start:\n" + read(f"{work}/error.log"))


def post(port, path, interface):
    """None when the application answers a POST with what it received, else what went wrong."""
    body = os.urandom(300000)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=STATE_WAIT)
    try:
        connection.request("POST", f"{path}/hello", body=body)
        response = connection.getresponse()
        answer = response.read()
    finally:
        connection.close()
    expected = {"interface": interface, "method": "POST", "path": "/hello", "length": len(body),
                "sha256": hashlib.sha256(body).hexdigest()}
    if response.status == 200 and json.loads(answer) == expected:
        return None
    return f"{path}: {response.status} {answer[:300]!r}, not {expected}"


def lighttpd_wsgi_asgi(cleanups):
    instances = {"app": "apps:wsgi", "autopkgtest-asgi": "apps:asgi"}
    with open("/usr/share/doc/python3-vorlan-appserver/examples/instance.conf") as example:
        settings = example.read()
    for name, application in instances.items():
        conf = f"/etc/vorlan/{name}.conf"
        if os.path.exists(conf):
            sys.exit(f"{conf} exists already: not a machine to test on")
        cleanups.append(lambda conf=conf: os.unlink(conf))
        write(conf, settings.replace("=myapp:application", f"={application}")
              .replace("=/srv/myapp", f"={BASE}"))
        pid, socket_path = unit_instance.start(name, f"{BASE}/{name}.log")
        cleanups.append(lambda pid=pid, path=socket_path: (unit_instance.stop(pid),
                                                           os.unlink(path)))
    lighttpd, port = start_lighttpd(
        adapter_directory(f"{BASE}/asgi-bin", "Host = /run/vorlan/autopkgtest-asgi.sock\n"))
    cleanups.append(lambda: (lighttpd.terminate(), lighttpd.wait()))
    return [post(port, "/cgi-bin/vorlan", "wsgi"), post(port, "/asgi-bin/vorlan", "asgi")]


def on_demand_start(cleanups):
    run = directory(RUN, CGI_USER, 0o700)
    cleanups.append(lambda: stop_started_server(f"{RUN}/appserver.pid"))
    write(f"{BASE}/start-appserver", f"""#!/bin/sh
echo $$ > {run}/appserver.pid
exec vorlan-appserver --unix {run}/app.sock --socket-mode 0600 --app apps:wsgi --idle-exit 600
""", 0o755)
    lighttpd, port = start_lighttpd(adapter_directory(f"{BASE}/on-demand", (
        f"Host = {run}/app.sock\nStartProgram = {BASE}/start-appserver\n"
        f"StartProgramLog = {run}/appserver.log\n")))
    cleanups.append(lambda: (lighttpd.terminate(), lighttpd.wait()))
    return [post(port, "/on-demand/vorlan", "wsgi")]


def stop_started_server(pid_file):
    """The server the adapter started: no child of ours, so gone once dead or a zombie."""
    pid = int(read(pid_file) or 0)
    if pid:
        os.kill(pid, 15)
        wait_for(lambda: (read(f"/proc/{pid}/stat").rsplit(")", 1)[-1].split() or ["Z"])[0] == "Z")


def main(test):
    shutil.rmtree(BASE, ignore_errors=True)
    shutil.rmtree(RUN, ignore_errors=True)
    directory(BASE)
    shutil.copy(os.path.join(HERE, "apps.py"), BASE)
    cleanups, failures = [], ["it did not finish"]
    try:
        failures = [failure for failure in test(cleanups) if failure]
    finally:
        if failures:
            for log in (f"{BASE}/app.log", f"{BASE}/autopkgtest-asgi.log", f"{RUN}/appserver.log",
                        f"{BASE}/lighttpd/error.log", "/var/log/lighttpd/cgi-stderr.log"):
                print(f"--- {log}\n{read(log)}", file=sys.stderr)
        for cleanup in reversed(cleanups):
            cleanup()
        shutil.rmtree(BASE, ignore_errors=True)
        shutil.rmtree(RUN, ignore_errors=True)
    sys.exit("\n".join(failures) or None)


if __name__ == "__main__":
    main({"lighttpd-wsgi-asgi": lighttpd_wsgi_asgi, "on-demand-start": on_demand_start}[sys.argv[1]])
