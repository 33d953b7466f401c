#!/usr/bin/python3
"""autopkgtest: the installed adapter behind lighttpd starts the installed application server
itself when a request finds none (StartProgram), as on a host that runs only CGI programs. The
start script and every directory above it belong to root, the socket's directory to the CGI
user www-data alone, as the adapter requires."""

import os
import pwd
import shutil
import sys

from installed import (CGI_USER, Lighttpd, adapter_directory, check_answer, fresh_directory,
                       read, write_file)
from loopback import wait_for

BASE = "/srv/vorlan-autopkgtest-on-demand"
RUN = "/run/vorlan-autopkgtest-on-demand"
START_SCRIPT = f"""#!/bin/sh
# Started by the adapter, in this directory, with only PATH, HOME and LANG set.
echo $$ > {RUN}/appserver.pid
exec vorlan-appserver --unix {RUN}/app.sock --socket-mode 0600 --app apps:wsgi --idle-exit 600
"""


def server_pid():
    text = read(f"{RUN}/appserver.pid").strip()
    return int(text) if text else None


def process_state(pid):
    """R, S, Z (gone, not yet reaped) and so on; None when there is no such process."""
    return (read(f"/proc/{pid}/stat").rsplit(")", 1)[-1].split() or [None])[0]


def main():
    fresh_directory(BASE)
    fresh_directory(RUN, owner=CGI_USER, mode=0o700)
    lighttpd, failure = None, "no answer"
    try:
        shutil.copy(os.path.join(os.path.dirname(__file__), "apps.py"), f"{BASE}/apps.py")
        write_file(f"{BASE}/start-appserver", START_SCRIPT, 0o755)
        adapter_directory(f"{BASE}/cgi-bin", f"Host = {RUN}/app.sock\n"
                                             f"StartProgram = {BASE}/start-appserver\n"
                                             f"StartProgramLog = {RUN}/appserver.log\n")
        lighttpd = Lighttpd(f"""
alias.url += ("/on-demand/" => "{BASE}/cgi-bin/")
$HTTP["url"] =~ "^/on-demand/" {{
    cgi.assign = ("/vorlan" => "")
}}
""")
        body = os.urandom(100000)
        failure = check_answer(lighttpd.post("/on-demand/vorlan/started", body), "wsgi",
                               "/started", body)
        pid = server_pid()
        if failure is None and (pid is None or
                                os.stat(f"/proc/{pid}").st_uid != pwd.getpwnam(CGI_USER).pw_uid):
            failure = f"the started server (pid {pid}) does not run as {CGI_USER}"
    finally:
        if failure:
            print(f"--- appserver.log\n{read(f'{RUN}/appserver.log')}\n--- lighttpd's log\n"
                  f"{lighttpd.log() if lighttpd else ''}", file=sys.stderr)
        if lighttpd:
            lighttpd.stop()
        pid = server_pid()
        if pid:  # started by the adapter, no child of ours
            os.kill(pid, 15)
            wait_for(lambda: process_state(pid) in (None, "Z"))
        shutil.rmtree(BASE, ignore_errors=True)
        shutil.rmtree(RUN, ignore_errors=True)
    if failure:
        sys.exit(failure)
    print("the adapter started the application server, which answered through lighttpd")


if __name__ == "__main__":
    main()
