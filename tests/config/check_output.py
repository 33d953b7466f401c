#!/usr/bin/env python3
"""Runs a command and compares its exit status, standard output and standard error byte for
byte with expected values, showing both texts on a mismatch."""
import argparse
import pathlib
import shlex
import subprocess
import sys


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--exit", type=int, default=0, help="expected exit status")
    parser.add_argument("--stdout", help="file holding the expected standard output")
    parser.add_argument("--stderr", help="file holding the expected standard error")
    parser.add_argument("--runner", default="",
                        help="command placed in front of the program, such as an emulator")
    parser.add_argument("--crlf", action="store_true",
                        help="the program writes text mode with CR LF line ends, as on Windows")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    command = shlex.split(args.runner) + command
    run = subprocess.run(command, cwd=args.workdir, capture_output=True, check=False)
    failed = False
    if run.returncode != args.exit:
        print(f"exit status {run.returncode}, expected {args.exit}")
        failed = True
    for label, expected_file, actual in (("stdout", args.stdout, run.stdout),
                                         ("stderr", args.stderr, run.stderr)):
        if expected_file is None:
            continue
        expected = pathlib.Path(expected_file).read_bytes()
        if args.crlf:
            # Text mode puts a CR before every LF, even one that follows a CR already.
            expected = expected.replace(b"\n", b"\r\n")
        if actual != expected:
            print(f"{label} differs\n--- expected\n{expected!r}\n--- actual\n{actual!r}")
            failed = True
    if failed:
        print("stderr was:", run.stderr.decode(errors="replace"), sep="\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
