#!/usr/bin/python3
"""autopkgtest: lighttpd with the installed adapter enabled from the installed example, and the
installed application server started by the command line of its systemd unit (gunicorn with the
worker class on the unit's socket, as the user vorlan): a WSGI application behind the adapter's
own /etc/vorlan/vorlan.cfg (the socket /run/vorlan/app.sock) and an ASGI one behind a second
vorlan.cfg, each answering a POST."""

import os
import shutil
import sys

from installed import (Lighttpd, adapter_directory, check_answer, fresh_directory, read, stop,
                       write_file)
import unit_instance

BASE = "/srv/vorlan-autopkgtest"
INSTANCES = {"app": "apps:wsgi", "autopkgtest-asgi": "apps:asgi"}


def instance_settings(application):
    """The installed example of /etc/vorlan/NAME.conf, naming the test's application."""
    with open("/usr/share/doc/python3-vorlan-appserver/examples/instance.conf") as example:
        text = example.read()
    for old, new in (("VORLAN_APP=myapp:application", f"VORLAN_APP={application}"),
                     ("VORLAN_APP_DIR=/srv/myapp", f"VORLAN_APP_DIR={BASE}/app")):
        assert old in text, old
        text = text.replace(old, new)
    return text


def main():
    for name in INSTANCES:
        if os.path.exists(f"/etc/vorlan/{name}.conf"):
            sys.exit(f"/etc/vorlan/{name}.conf exists already: not a machine to test on")
    fresh_directory(BASE)
    servers, lighttpd, failures = [], None, []
    try:
        fresh_directory(f"{BASE}/app")
        shutil.copy(os.path.join(os.path.dirname(__file__), "apps.py"), f"{BASE}/app/apps.py")
        for name, application in INSTANCES.items():
            write_file(f"/etc/vorlan/{name}.conf", instance_settings(application))
            servers.append(unit_instance.start(name, f"{BASE}/{name}.log")[0])
        adapter_directory(f"{BASE}/asgi-bin", "Host = /run/vorlan/autopkgtest-asgi.sock\n")
        lighttpd = Lighttpd(f"""
alias.url += ("/asgi-bin/" => "{BASE}/asgi-bin/")
$HTTP["url"] =~ "^/asgi-bin/" {{
    cgi.assign = ("/vorlan" => "")
}}
""")
        body = os.urandom(300000)
        for url, interface in (("/cgi-bin/vorlan", "wsgi"), ("/asgi-bin/vorlan", "asgi")):
            failure = check_answer(lighttpd.post(f"{url}/hello/world", body), interface,
                                   "/hello/world", body)
            if failure:
                failures.append(failure)
    except BaseException as error:
        failures.append(repr(error))
        raise
    finally:
        if failures:
            for name in INSTANCES:
                print(f"--- {name}.log\n{read(f'{BASE}/{name}.log')}", file=sys.stderr)
            print(f"--- lighttpd's log\n{lighttpd.log() if lighttpd else ''}", file=sys.stderr)
        if lighttpd:
            lighttpd.stop()
        for pid in servers:
            stop(pid)
        for name in INSTANCES:
            for path in (f"/etc/vorlan/{name}.conf", f"/run/vorlan/{name}.sock"):
                if os.path.exists(path):
                    os.unlink(path)
        shutil.rmtree(BASE, ignore_errors=True)
    if failures:
        sys.exit("\n".join(failures))
    print("WSGI and ASGI answered through lighttpd and the installed adapter")


if __name__ == "__main__":
    main()
