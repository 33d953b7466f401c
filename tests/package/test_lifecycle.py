"""Installing the built packages, upgrading to a rebuilt version, removing and purging them leave
the machine as they found it: the same files under /etc, /usr, /run and /var (beside what the
package tools keep for themselves) and the same users, but for the system user vorlan, which
stays after a purge as Debian's system users do (a file it owned outside the packages must
never pass to a later user of the same number). A conffile that the administrator changed
survives the upgrade; a remove keeps it, a purge takes it.

Environment: VORLAN_PACKAGES and VORLAN_PACKAGES_REBUILT, the directories of scripts/package
for the version and for a rebuild with a higher one."""

import glob
import grp
import os
import pwd
import stat
import subprocess
import unittest

PACKAGES = ["vorlan", "python3-vorlan-appserver", "libvorlanconfig-dev"]
CONFFILE = "/etc/vorlan/vorlan.cfg"
ROOTS = ("/etc", "/usr", "/run", "/var")
# What apt, dpkg, man-db and the logs change on any installation.
CHURN = ("/var/log/", "/var/cache/", "/var/lib/apt/", "/var/lib/dpkg/triggers/",
         "/var/lib/dpkg/updates/", "/var/backups/", "/run/user/")


def snapshot():
    paths = set()
    for root in ROOTS:
        for directory, subdirectories, files in os.walk(root):
            for name in subdirectories + files:
                path = os.path.join(directory, name)
                if not path.startswith(CHURN) and not path.endswith("-old"):
                    paths.add(path)
    return paths


def users():
    return {entry.pw_name for entry in pwd.getpwall()}


def apt(*arguments):
    subprocess.run(["apt-get", "-y", "-qq", "--no-install-recommends",
                    "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                    *arguments], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def debs(directory):
    return [path for path in sorted(glob.glob(os.path.join(directory, "*.deb")))
            if "-dbgsym_" not in path]


def installed_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                          capture_output=True, text=True).stdout


def version_in(directory):
    return os.path.basename(debs(directory)[0]).split("_")[1]


class LifecycleTest(unittest.TestCase):
    def test_install_upgrade_remove_purge(self):
        first, rebuilt = os.environ["VORLAN_PACKAGES"], os.environ["VORLAN_PACKAGES_REBUILT"]
        # What an earlier, interrupted run may have left (apt knows no package never installed).
        subprocess.run(["dpkg", "--purge", *PACKAGES], check=True, stdout=subprocess.DEVNULL)
        files_before, users_before = snapshot(), users()

        apt("install", *debs(first))
        self.assertEqual([installed_version(p) for p in PACKAGES], [version_in(first)] * 3)
        run = os.stat("/run/vorlan")
        self.assertEqual((stat.S_IMODE(run.st_mode), pwd.getpwuid(run.st_uid).pw_name,
                          grp.getgrgid(run.st_gid).gr_name), (0o2750, "vorlan", "www-data"))
        self.assertEqual(os.path.realpath("/usr/lib/cgi-bin/vorlan.cfg"), CONFFILE)
        subprocess.run(["vorlan-appserver", "--help"], check=True, stdout=subprocess.DEVNULL)

        with open(CONFFILE, "a") as conffile:
            conffile.write("# changed by the administrator\nMaxConnectAttempts = 3\n")
        with open(CONFFILE) as conffile:
            changed = conffile.read()
        apt("install", *debs(rebuilt))
        self.assertEqual([installed_version(p) for p in PACKAGES], [version_in(rebuilt)] * 3)
        with open(CONFFILE) as conffile:
            self.assertEqual(conffile.read(), changed)
        self.assertEqual(glob.glob(CONFFILE + ".dpkg-*") + glob.glob(CONFFILE + ".ucf-*"), [])

        apt("remove", *PACKAGES)
        self.assertFalse(os.path.exists("/usr/lib/cgi-bin/vorlan"))
        self.assertTrue(os.path.exists(CONFFILE), "remove took the conffile")

        # dpkg: apt no longer knows a package that left no conffile behind.
        subprocess.run(["dpkg", "--purge", *PACKAGES], check=True)
        files_after, users_after = snapshot(), users()
        self.assertEqual((sorted(files_after - files_before), sorted(files_before - files_after)),
                         ([], []), "(left behind, taken away)")
        self.assertEqual(users_before - users_after, set())
        self.assertLessEqual(users_after - users_before, {"vorlan"})
        self.assertEqual(pwd.getpwnam("vorlan").pw_shell, "/usr/sbin/nologin")


if __name__ == "__main__":
    unittest.main()
