"""Checks that an executable is linked statically and holds no part of libstdc++ or glibc.

Usage: check_static_musl.py EXECUTABLE    (exit status 0 when it holds, 1 with the findings)
"""
import re
import subprocess
import sys

# Symbols that only the C++ run-time library, its unwinder or glibc define.
FOREIGN = re.compile(r"^(_ZNSt|_ZNKSt|_ZSt|__cxa_|__gxx_|_Unwind_|__libc_start_call_main$"
                     r"|_dl_relocate_static_pie$|__nss_|__GI_)")


def main(path):
    findings = []
    program_headers = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True,
                                     check=True).stdout
    for segment in ("INTERP", "DYNAMIC"):
        if re.search(rf"^\s*{segment}\s", program_headers, re.MULTILINE):
            findings.append(f"has a {segment} segment: not a static executable")
    symbols = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    names = [line.split()[-1] for line in symbols if line.strip()]
    findings += [f"foreign symbol {name}" for name in names if FOREIGN.match(name)]
    if not any(name == "main" for name in names):
        findings.append("no symbol table to check (stripped?)")
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
