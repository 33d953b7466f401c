"""A minimal PEP 517 build backend for this package, so that installing it needs no network.

It packs vorlan_appserver/*.py into a pure-Python wheel (and the source tree into an
sdist), with the name, version and summary from pyproject.toml.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "vorlan_appserver"


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as source:
        text = source.read()
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]
    fields = dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"', section, re.MULTILINE))
    return fields["name"], fields["version"], fields.get("description", ""), fields.get("requires-python", "")


def _dist_name():
    name, version, _, _ = _project()
    return name.replace("-", "_"), version


def _metadata():
    name, version, summary, python = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}", f"Summary: {summary}"]
    if python:
        lines.append(f"Requires-Python: {python}")
    return "\n".join(lines) + "\n"


def _package_files():
    directory = os.path.join(HERE, PACKAGE)
    for name in sorted(os.listdir(directory)):
        if name.endswith(".py"):
            yield f"{PACKAGE}/{name}", os.path.join(directory, name)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    dist, version = _dist_name()
    wheel_name = f"{dist}-{version}-py3-none-any.whl"
    info = f"{dist}-{version}.dist-info"
    entries = []
    for archive_path, path in _package_files():
        with open(path, "rb") as source:
            entries.append((archive_path, source.read()))
    entries.append((f"{info}/METADATA", _metadata().encode()))
    entries.append((f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: vorlan wheel_backend\n"
                                     b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    record = [_record_line(path, data) for path, data in entries] + [f"{info}/RECORD,,"]
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            wheel.writestr(path, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    dist, version = _dist_name()
    base = f"{dist}-{version}"
    paths = ["pyproject.toml", "build_support/wheel_backend.py"]
    paths += [os.path.relpath(path, HERE) for _, path in _package_files()]
    with tarfile.open(os.path.join(sdist_directory, f"{base}.tar.gz"), "w:gz") as sdist:
        for path in paths:
            sdist.add(os.path.join(HERE, path), f"{base}/{path}")
        info = _metadata().encode()
        member = tarfile.TarInfo(f"{base}/PKG-INFO")
        member.size = len(info)
        sdist.addfile(member, io.BytesIO(info))
    return f"{base}.tar.gz"
