"""Installing the built packages, upgrading to a rebuilt version, removing and purging them leave
the machine as they found it: the same files under /etc, /usr, /run and /var (beside the logs and
what apt and dpkg keep for themselves) and the same users, but for the system user vorlan, which
stays after a purge as Debian's system users do (a file it owned outside the packages must never
pass to a later user of the same number). A conffile that the administrator changed survives
the upgrade; a remove keeps it, a purge takes it.

Environment: VORLAN_PACKAGES and VORLAN_PACKAGES_REBUILT, the directories of scripts/package
for the version and for a rebuild of a higher one."""

import glob
import os
import pwd
import stat
import subprocess
import unittest

PACKAGES = ["vorlan", "python3-vorlan-appserver", "libvorlanconfig-dev"]
CONFFILE = "/etc/vorlan/vorlan.cfg"
CHURN = ("/var/log/", "/var/cache/", "/var/lib/apt/", "/var/lib/dpkg/triggers/",
         "/var/lib/dpkg/updates/", "/var/backups/", "/run/user/")


def snapshot():
    """The paths under /etc, /usr, /run and /var, and the users."""
    paths = {os.path.join(directory, name) for root in ("/etc", "/usr", "/run", "/var")
             for directory, subdirectories, files in os.walk(root)
             for name in subdirectories + files}
    return ({path for path in paths if not path.startswith(CHURN) and not path.endswith("-old")},
            {entry.pw_name for entry in pwd.getpwall()})


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def install(directory):
    """apt installs the packages of directory; returns their version, read back from dpkg."""
    run("apt-get", "install", "-y", "-qq", "--no-install-recommends",
        "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
        *[deb for deb in glob.glob(f"{directory}/*.deb") if "-dbgsym_" not in deb])
    versions = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\n", *PACKAGES],
                              capture_output=True, text=True, check=True).stdout.split()
    return set(versions)


class LifecycleTest(unittest.TestCase):
    def test_install_upgrade_remove_purge(self):
        # What an interrupted run may have left; dpkg, as apt knows no package never installed.
        run("dpkg", "--purge", *PACKAGES)
        files_before, users_before = snapshot()
        first = install(os.environ["VORLAN_PACKAGES"])
        sockets = os.stat("/run/vorlan")
        self.assertEqual((stat.S_IMODE(sockets.st_mode), pwd.getpwuid(sockets.st_uid).pw_name),
                         (0o2750, "vorlan"))
        self.assertEqual(os.path.realpath("/usr/lib/cgi-bin/vorlan.cfg"), CONFFILE)
        run("vorlan-appserver", "--help")
        with open(CONFFILE, "a") as conffile:
            conffile.write("MaxConnectAttempts = 3  # the administrator's\n")
        with open(CONFFILE) as conffile:
            changed = conffile.read()

        upgraded = install(os.environ["VORLAN_PACKAGES_REBUILT"])
        self.assertEqual((len(first), len(upgraded), upgraded & first), (1, 1, set()))
        with open(CONFFILE) as conffile:
            self.assertEqual(conffile.read(), changed)
        self.assertEqual(glob.glob(CONFFILE + ".dpkg-*"), [])
        run("apt-get", "remove", "-y", "-qq", *PACKAGES)
        self.assertEqual((os.path.exists("/usr/lib/cgi-bin/vorlan"), os.path.exists(CONFFILE)),
                         (False, True))
        run("dpkg", "--purge", *PACKAGES)  # apt forgets a package that kept no conffile

        files_after, users_after = snapshot()
        self.assertEqual((sorted(files_after - files_before), sorted(files_before - files_after)),
                         ([], []), "(left behind, taken away)")
        self.assertEqual((users_before - users_after, users_after - users_before - {"vorlan"}),
                         (set(), set()))
        self.assertEqual(pwd.getpwnam("vorlan").pw_shell, "/usr/sbin/nologin")


if __name__ == "__main__":
    unittest.main()
