"""The files of examples/ that the end-to-end tests do not load already, each in use: Apache with
suexec running the adapter as the site's user, nginx mounting a Django site at / beside its
static files, HAProxy's settings, and logrotate on an on-demand server's log.

Environment: VORLAN_ADAPTER, VORLAN_APPSERVER, as for test_webservers."""

import grp
import http.client
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from app_servers import Standalone, system_python_has
from examples import example
from web_servers import (Apache, ApplicationServer, Nginx, find_program, install_adapter,
                         read_text, unused_port, world_readable_temp_dir)
from loopback import STATE_WAIT  # noqa: E402

ADAPTER = os.environ["VORLAN_ADAPTER"]
APPSERVER = os.environ["VORLAN_APPSERVER"]
SUEXEC = "/usr/lib/apache2/suexec"
SUEXEC_LOG = "/var/log/apache2/suexec.log"


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=STATE_WAIT)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class ApacheSuexecSite(Apache):
    """examples/apache/suexec-site.conf: Apache runs as www-data (the only user suexec serves)
    and the site's CGI programs as its owner, nobody, below suexec's document root /var/www."""

    MODULES = Apache.MODULES + ("suexec", "rewrite")
    user, group = "www-data", "www-data"

    def __init__(self, root, site):
        super().__init__(root, {})
        self.site = site

    def site_text(self):
        return example("apache/suexec-site.conf",
                       ("<VirtualHost *:80>", f"<VirtualHost *:{self.port}>"),
                       ("ServerName alice.example.org", "ServerName 127.0.0.1"),
                       ("SuexecUserGroup alice alice", "SuexecUserGroup nobody nogroup"),
                       ("/srv/www/alice", self.site))


@unittest.skipUnless(Apache.program and os.path.exists(SUEXEC) and
                     os.stat(SUEXEC).st_mode & 0o4000, "needs apache2 and apache2-suexec-custom")
class ApacheSuexecTest(unittest.TestCase):
    def test_every_url_reaches_the_application_through_the_adapter_run_as_the_sites_user(self):
        root = world_readable_temp_dir("vorlan-suexec-")
        self.addCleanup(shutil.rmtree, root, True)
        app = ApplicationServer(APPSERVER, os.path.join(root, "appserver.log"))
        self.addCleanup(app.stop)
        site = tempfile.mkdtemp(prefix="vorlan-suexec-", dir="/var/www")  # suexec's root
        self.addCleanup(shutil.rmtree, site, True)
        os.chmod(site, 0o755)
        os.makedirs(os.path.join(site, "htdocs"))
        install_adapter(os.path.join(site, "cgi-bin"), ADAPTER,
                        f"Host = 127.0.0.1\nPort = {app.port}\n")
        for name in ("cgi-bin", "cgi-bin/vorlan", "cgi-bin/vorlan.cfg"):
            os.chown(os.path.join(site, name), pwd.getpwnam("nobody").pw_uid,
                     grp.getgrnam("nogroup").gr_gid)
        log_start = len(read_text(SUEXEC_LOG))
        web = ApacheSuexecSite(root, site)
        web.start()
        self.addCleanup(web.stop)

        status, body = get(web.port, "/environ/shop?item=7")
        self.assertEqual(status, 200, body)
        environ = json.loads(body)
        self.assertEqual((environ["SCRIPT_NAME"], environ["PATH_INFO"], environ["QUERY_STRING"]),
                         ("/cgi-bin/vorlan", "/environ/shop", "item=7"))
        self.assertRegex(read_text(SUEXEC_LOG)[log_start:],
                         r"uid: \(65534/nobody\) gid: \(65534/nogroup\) cmd: vorlan")


class NginxSiteAtRoot(Nginx):
    """examples/nginx/site-at-root.conf with the test's adapter, static files and fcgiwrap."""

    def __init__(self, root, adapter_directory, static_directory):
        super().__init__(root, {})
        self.adapter_directory, self.static_directory = adapter_directory, static_directory

    def server_text(self):
        return example("nginx/site-at-root.conf",
                       ("listen 80;", f"listen 127.0.0.1:{self.port};"),
                       ("/srv/mysite/static/", self.static_directory + "/"),
                       ("include fastcgi_params;", "include /etc/nginx/fastcgi_params;"),
                       ("/usr/lib/cgi-bin/vorlan", f"{self.adapter_directory}/vorlan"),
                       ("unix:/run/fcgiwrap.socket", f"unix:{self.fcgiwrap_socket}"))


@unittest.skipUnless(Nginx.program and Nginx.helpers_installed() and system_python_has("django"),
                     "needs nginx-light, fcgiwrap and Django")
class NginxSiteAtRootTest(unittest.TestCase):
    def test_django_at_the_root_and_its_static_files_from_nginx(self):
        root = world_readable_temp_dir("vorlan-site-at-root-")
        self.addCleanup(shutil.rmtree, root, True)
        app = Standalone("framework_apps:django_site", unused_port(),
                         os.path.join(root, "appserver.log"))
        app.start()
        self.addCleanup(app.stop)
        install_adapter(os.path.join(root, "cgi-bin"), ADAPTER,
                        f"Host = 127.0.0.1\nPort = {app.port}\n")
        static = os.path.join(root, "static")
        os.makedirs(static)
        with open(os.path.join(static, "site.css"), "w") as css:
            css.write("body { color: teal }\n")
        web = NginxSiteAtRoot(root, os.path.join(root, "cgi-bin"), static)
        web.start()
        self.addCleanup(web.stop)
        # Django's links carry the visitors' paths, without the adapter's.
        for path, answer in (("/", b"index of django\n"), ("/link", b"/form"),
                             ("/static/site.css", b"body { color: teal }\n")):
            with self.subTest(path):
                self.assertEqual(get(web.port, path), (200, answer))


@unittest.skipUnless(find_program("haproxy"), "needs haproxy")
class HaproxyTest(unittest.TestCase):
    def test_haproxy_takes_the_example(self):
        # Its health check's request is answered in test_appserver.py.
        with tempfile.NamedTemporaryFile("w", suffix=".cfg") as config:
            config.write("defaults\n    timeout client 60s\n" + example("haproxy/vorlan.cfg"))
            config.flush()
            check = subprocess.run([find_program("haproxy"), "-c", "-f", config.name],
                                   capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


@unittest.skipUnless(find_program("logrotate"), "needs logrotate")
class LogrotateTest(unittest.TestCase):
    def test_the_server_goes_on_writing_at_the_new_end_of_its_log(self):
        root = tempfile.mkdtemp(prefix="vorlan-logrotate-")
        self.addCleanup(shutil.rmtree, root, True)
        log = os.path.join(root, "appserver.log")
        config = os.path.join(root, "vorlan-appserver")
        with open(config, "w") as out:
            out.write(example("logrotate/vorlan-appserver", ("/home/alice/app/appserver.log", log),
                              ("su alice alice", "su root root")))
        # As StartProgramLog is opened for the server: appended to, kept open.
        with open(log, "a") as server_log:
            server_log.write("before the rotation\n")
            server_log.flush()
            subprocess.run([find_program("logrotate"), "-f", "-s", os.path.join(root, "state"),
                            config], check=True)
            server_log.write("after\n")
        self.assertEqual(read_text(log), "after\n")
        self.assertEqual(read_text(log + ".1"), "before the rotation\n")


if __name__ == "__main__":
    unittest.main()
