"""Executable size and system calls of one request of the adapter built for each processor.

x86_64's calls are counted by strace (bench.py's count, which includes execve); the ARM builds'
by qemu-user's -strace, which sees no execve (the emulator loads the program itself): the table
gives both counts without execve, so that they compare.
"""
import argparse
import os
import re
import subprocess
import tempfile

from bench import ANSWER_BYTES, CGI_ENVIRONMENT, count_system_calls, install_adapter, start_server

# One line of qemu-user's -strace per system call: "PID name(arguments) = result".
QEMU_CALL = re.compile(r"^\d+ [a-z_0-9]+\(", re.MULTILINE)


def qemu_system_calls(emulator, program, environment):
    result = subprocess.run([emulator, "-strace", program], env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return len(QEMU_CALL.findall(result.stderr))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny-appserver", required=True)
    parser.add_argument("--adapter", action="append", required=True, metavar="NAME=PATH")
    parser.add_argument("--emulator", action="append", default=[], metavar="NAME=PROGRAM")
    arguments = parser.parse_args()
    adapters = dict(entry.split("=", 1) for entry in arguments.adapter)
    emulators = dict(entry.split("=", 1) for entry in arguments.emulator)
    server, port = start_server([arguments.tiny_appserver, "0", str(ANSWER_BYTES)])
    try:
        with tempfile.TemporaryDirectory(prefix="vorlan-bench-arm-") as work:
            print("| target | executable bytes | x x86_64 "
                  "| system calls of a request (without execve) |")
            print("|---|---|---|---|")
            base = os.path.getsize(adapters["x86_64"])
            for name, path in adapters.items():
                program = install_adapter(path, os.path.join(work, name),
                                          f"Host = 127.0.0.1\nPort = {port}\n")
                if name in emulators:
                    calls = qemu_system_calls(emulators[name], program, CGI_ENVIRONMENT)
                else:
                    calls = count_system_calls([program], CGI_ENVIRONMENT) - 1
                size = os.path.getsize(path)
                print(f"| {name} | {size} | {size / base:.2f} | {calls} |")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
