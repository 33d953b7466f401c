"""The man pages and the example settings against what the programs take: every key of the
adapter's settings table in vorlan.cfg(5), examples/vorlan.cfg and docs/configuration.md; every
option of vorlan-appserver in its man page and docs/application-server.md; and man pages that
format without a warning, as lintian formats them."""

import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as text:
        return text.read()


def appserver_options():
    usage = subprocess.run([sys.executable, "-m", "vorlan_appserver", "--help"], check=True,
                           capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "appserver"))).stdout
    return sorted(set(re.findall(r"--[a-z][a-z-]+", usage)) - {"--help"})


class ReferenceTest(unittest.TestCase):
    def test_every_adapter_key_is_described(self):
        keys = re.findall(r'\{"(\w+)", PTYPE_', read("adapter", "settings.cpp"))
        self.assertIn("StartProgram", keys)
        places = ((read("docs", "man", "vorlan.cfg.5"), r"(?m)^\.BR {key} "),
                  (read("examples", "vorlan.cfg"), r"(?m)^#?{key} = "),
                  (read("docs", "configuration.md"), r"(?m)^\| `{key}` \|"))
        missing = [(key, pattern) for key in keys for text, pattern in places
                   if not re.search(pattern.format(key=key), text)]
        self.assertEqual(missing, [])

    def test_every_appserver_option_is_described(self):
        options = appserver_options()
        self.assertIn("--unix", options)
        page = read("docs", "man", "vorlan-appserver.1").replace("\\-", "-")
        guide = read("docs", "application-server.md")
        missing = [(option, where) for option in options
                   for where, text, pattern in (("man page", page, rf"(?m)^\.B[IR] {option}\b"),
                                                ("guide", guide, rf"\[?{option}\b"))
                   if not re.search(pattern, text)]
        self.assertEqual(missing, [])

    def test_man_pages_format_without_warnings(self):
        for page in ("vorlan.8", "vorlan.cfg.5", "vorlan-appserver.1"):
            with self.subTest(page=page):
                result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                                         os.path.join(ROOT, "docs", "man", page)],
                                        capture_output=True, text=True,
                                        env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
