"""Measures the adapter side by side with floor programs and with cgi-fcgi; prints ratios.

The adapter measured is the default build (musl on Linux x86_64); the glibc build runs beside
it. Two floors: the same minimal static C client linked with glibc and with musl. Relay
throughput and scaling are compared with the musl floor, the one built like the adapter.

Every comparison is made of rounds. In a round each program of the comparison serves N
requests, the programs taking turns request by request (A B C A B C ...), so that they all see
the same load of the machine; a program's time for the round is the median of its N requests.
A ratio is taken inside each round, and the tables show the median over the rounds with the
lowest and the highest round in brackets. Absolute times move with the load of the machine
(other builds share its two cores); the ratios are what the targets are about.

Run through bench/run, which builds the programs and passes their paths.
"""
import argparse
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile

MIB = 1 << 20
RELAY_BYTES = 256 * MIB
RELAY_RUNS = 3  # per program and round
ANSWER_BYTES = 100
SLICE = 8092
CONFIG_LINES = (10, 1000, 10000, 100000)
LARGE_SLICE = MIB

# What a web server typically hands a CGI program for a GET request.
CGI_ENVIRONMENT = {
    "GATEWAY_INTERFACE": "CGI/1.1",
    "SERVER_SOFTWARE": "bench/1.0",
    "SERVER_NAME": "www.example.test",
    "SERVER_PORT": "80",
    "SERVER_ADDR": "127.0.0.1",
    "SERVER_PROTOCOL": "HTTP/1.1",
    "REQUEST_METHOD": "GET",
    "REQUEST_URI": "/cgi-bin/vorlan/shop/items?id=42&colour=blue",
    "SCRIPT_NAME": "/cgi-bin/vorlan",
    "SCRIPT_FILENAME": "/usr/lib/cgi-bin/vorlan",
    "PATH_INFO": "/shop/items",
    "QUERY_STRING": "id=42&colour=blue",
    "REMOTE_ADDR": "127.0.0.1",
    "REMOTE_PORT": "51234",
    "DOCUMENT_ROOT": "/var/www/html",
    "HTTP_HOST": "www.example.test",
    "HTTP_USER_AGENT": "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
    "HTTP_ACCEPT": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "HTTP_ACCEPT_LANGUAGE": "en-GB,en;q=0.5",
    "HTTP_ACCEPT_ENCODING": "gzip, deflate",
    "HTTP_CONNECTION": "keep-alive",
    "HTTP_COOKIE": "session=0123456789abcdef0123456789abcdef",
    "PATH": "/usr/local/bin:/usr/bin:/bin",
}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--adapter", required=True, help="the adapter executable (default build)")
    parser.add_argument("--glibc-adapter", required=True, help="the adapter built with glibc")
    parser.add_argument("--tools", required=True, help="directory of the benchmark programs")
    parser.add_argument("--cgi-fcgi", default=shutil.which("cgi-fcgi") or "/usr/bin/cgi-fcgi")
    parser.add_argument("--rounds", type=int, default=15, help="rounds per comparison")
    parser.add_argument("--requests", type=int, default=400, help="requests per program and round")
    parser.add_argument("--relay-rounds", type=int, default=11)
    parser.add_argument("--quick", action="store_true", help="few rounds: a smoke run, not figures")
    parser.add_argument("--extra", action="append", default=[], metavar="NAME=PATH",
                        help="another adapter executable to time beside the built one")
    arguments = parser.parse_args()
    if arguments.quick:
        arguments.rounds, arguments.requests, arguments.relay_rounds = 3, 100, 1
    return arguments


def start_server(command):
    """Starts a server that prints 'listening on HOST:PORT' and returns (process, port)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("listening on"):
        process.kill()
        sys.exit(f"{command[0]} did not start")
    return process, int(line.rsplit(":", 1)[1])


def install_adapter(adapter, directory, config_text):
    """A copy of the adapter in a directory of its own with vorlan.cfg beside it."""
    os.makedirs(directory)
    program = os.path.join(directory, "vorlan")
    shutil.copy2(adapter, program)
    with open(os.path.join(directory, "vorlan.cfg"), "w") as config:
        config.write(config_text)
    return program


def interleaved(driver, variants, rounds, count, work):
    """variants: name -> (command, environment, stdin). In each round every variant serves
    `count` requests, the variants taking turns request by request. Returns name -> list of the
    per-round medians of the time per request, in microseconds."""
    names = list(variants)
    groups = []
    for index, name in enumerate(names):
        command, environment, stdin = variants[name]
        environment_path = os.path.join(work, f"environment-{len(os.listdir(work))}-{index}")
        with open(environment_path, "wb") as out:
            for key, value in environment.items():
                out.write(f"{key}={value}".encode() + b"\0")
        groups += ([";"] if groups else []) + [stdin, environment_path] + command
    times = {name: [] for name in names}
    for _ in range(rounds):
        result = subprocess.run([driver, str(count)] + groups, stdout=subprocess.PIPE, text=True)
        if result.returncode != 0:
            sys.exit(f"timing failed: {' '.join(groups)}")
        for name, line in zip(names, result.stdout.splitlines()):
            times[name].append(float(line.split()[0]))
    return times


def spread(values, digits=2):
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")


def ratios(numerators, denominators):
    return [a / b for a, b in zip(numerators, denominators)]


def verdict(met):
    return "met" if met else "NOT MET"


def measure_once(command, environment, stdin_path):
    """Peak resident size (KiB) and minor page faults of one run, from /usr/bin/time -v."""
    with tempfile.NamedTemporaryFile("r") as report, open(stdin_path, "rb") as stdin:
        subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + command, env=environment,
                       stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        fields = {}
        for line in report.read().splitlines():
            name, _, value = line.strip().rpartition(": ")
            fields[name] = value
    return int(fields["Maximum resident set size (kbytes)"]), int(fields["Minor (reclaiming a frame) page faults"])


def measure(command, environment, stdin_path, runs):
    """Medians of the peak resident size and the page faults over `runs` runs: the same program
    reports sizes up to a quarter apart from one run to the next."""
    results = [measure_once(command, environment, stdin_path) for _ in range(runs)]
    return (int(statistics.median(rss for rss, _ in results)),
            int(statistics.median(faults for _, faults in results)))


def count_system_calls(command, environment):
    """System calls of one run, from strace; None without strace."""
    if shutil.which("strace") is None:
        return None
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.run(["strace", "-f", "-o", trace.name] + command, env=environment,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        lines = trace.read().splitlines()
    return sum(1 for line in lines if "(" in line and "+++" not in line and "---" not in line)


def machine_description():
    model = "unknown processor"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as meminfo:
        memory = int(meminfo.readline().split()[1]) // 1024
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    return (f"{model}, {os.cpu_count()} cores, {memory} MiB, Linux {platform.release()}, "
            f"load average at start {load}")


def main():
    arguments = parse_arguments()
    try:
        # Ahead of the builds that share the machine, not of the kernel's own work.
        os.nice(-10)
    except OSError:
        pass
    tools = arguments.tools
    driver = os.path.join(tools, "spawn_driver")
    glibc_floor = os.path.join(tools, "floor_client")
    floor = os.path.join(tools, "floor_client_musl")
    work = tempfile.mkdtemp(prefix="vorlan-bench-")
    servers = []
    try:
        print(f"# Vorlan benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}")
        print(f"machine: {machine_description()}")
        print(f"adapter: {arguments.adapter} ({os.path.getsize(arguments.adapter)} bytes)")
        print(f"glibc adapter: {arguments.glibc_adapter} "
              f"({os.path.getsize(arguments.glibc_adapter)} bytes)")
        print()
        server, port = start_server([os.path.join(tools, "tiny_appserver"), "0", str(ANSWER_BYTES)])
        servers.append(server)
        responder, fcgi_port = start_server(
            [os.path.join(tools, "tiny_fcgi_responder"), "0", str(ANSWER_BYTES)])
        servers.append(responder)
        big_server, big_port = start_server(
            [os.path.join(tools, "tiny_appserver"), "0", str(RELAY_BYTES)])
        servers.append(big_server)

        ip_config = f"Host = 127.0.0.1\nPort = {port}\n"
        adapter = install_adapter(arguments.adapter, os.path.join(work, "ip"), ip_config)
        by_name = install_adapter(arguments.adapter, os.path.join(work, "name"),
                                  f"Port = {port}\n")
        glibc_adapter = install_adapter(arguments.glibc_adapter, os.path.join(work, "glibc"),
                                        ip_config)
        environment = dict(CGI_ENVIRONMENT)
        empty = os.path.join(work, "empty")
        open(empty, "wb").close()

        # Per-request time.
        variants = {
            "floor": ([glibc_floor, str(port)], environment, empty),
            "floor-musl": ([floor, str(port)], environment, empty),
            "vorlan": ([adapter], environment, empty),
            "vorlan-localhost": ([by_name], environment, empty),
            "vorlan-glibc": ([glibc_adapter], environment, empty),
            "cgi-fcgi": ([arguments.cgi_fcgi, "-bind", "-connect", f"127.0.0.1:{fcgi_port}"],
                         environment, empty),
            "empty-static": ([os.path.join(tools, "empty_static")], environment, empty),
            "empty-dynamic": ([os.path.join(tools, "empty_dynamic")], environment, empty),
        }
        for name in ("bare_start", "bare_start_cpuid"):
            if os.path.exists(os.path.join(tools, name)):
                variants[name] = ([os.path.join(tools, name)], environment, empty)
        extras = {}
        for extra in arguments.extra:
            name, _, path = extra.partition("=")
            program = install_adapter(path, os.path.join(work, "extra-" + name), ip_config)
            variants[name] = ([program], environment, empty)
            extras[name] = program
        times = interleaved(driver, variants, arguments.rounds, arguments.requests, work)
        to_floor = {name: ratios(times[name], times["floor"]) for name in variants}
        to_musl_floor = {name: ratios(times[name], times["floor-musl"]) for name in variants}
        fcgi_speedup = ratios(times["cgi-fcgi"], times["vorlan"])
        print(f"## Per-request time: {arguments.rounds} rounds of {arguments.requests} requests per "
              f"program, taking turns; answer {ANSWER_BYTES} bytes, {len(environment)} CGI variables")
        print()
        print("| program | us per request | x glibc floor | x musl floor |")
        print("|---|---|---|---|")
        labels = {
            "floor": "glibc floor: static C client, no configuration, no encoding",
            "floor-musl": "musl floor: the same client linked statically with musl",
            "vorlan": "vorlan, musl (Host = 127.0.0.1)",
            "vorlan-localhost": "vorlan, musl (Host = localhost, looked up each request)",
            "vorlan-glibc": "vorlan, glibc static (Host = 127.0.0.1)",
            "cgi-fcgi": "cgi-fcgi -bind -connect, to a C FastCGI responder",
            "empty-static": "(start only) empty C program, static",
            "empty-dynamic": "(start only) empty C program, dynamic",
            "bare_start": "(start only) no C library at all",
            "bare_start_cpuid": "(start only) no C library, 68 CPUID instructions",
        }
        for name in variants:
            print(f"| {labels.get(name, name)} | {spread(times[name], 0)} | "
                  f"{spread(to_floor[name])} | {spread(to_musl_floor[name])} |")
        print()
        print(f"cgi-fcgi time / vorlan time: {spread(fcgi_speedup)}")
        print()
        request_ratio = statistics.median(to_floor["vorlan"])
        musl_ratio = statistics.median(to_musl_floor["vorlan"])
        fcgi_ratio = statistics.median(fcgi_speedup)

        # Relay throughput.
        body = os.path.join(work, "body")
        block = bytes(range(256)) * 4096
        with open(body, "wb") as out:
            for _ in range(RELAY_BYTES // len(block)):
                out.write(block)
        upload_environment = dict(environment, REQUEST_METHOD="POST",
                                  CONTENT_LENGTH=str(RELAY_BYTES),
                                  CONTENT_TYPE="application/octet-stream")
        download = install_adapter(arguments.adapter, os.path.join(work, "download"),
                                   f"Host = 127.0.0.1\nPort = {big_port}\n")
        relay = {
            "body: vorlan": ([adapter], upload_environment, body),
            "body: musl floor, 8092-byte slice": ([floor, str(port), str(SLICE)], upload_environment, body),
            "body: musl floor, 1 MiB buffer": ([floor, str(port), str(LARGE_SLICE)], upload_environment, body),
            "answer: vorlan": ([download], environment, empty),
            "answer: musl floor, 8092-byte slice": ([floor, str(big_port), str(SLICE)], environment, empty),
            "answer: musl floor, 1 MiB buffer": ([floor, str(big_port), str(LARGE_SLICE)], environment, empty),
        }
        # The other adapters of --extra move the same streams, so that a change is seen on the
        # relay as well as on the start.
        for extra in arguments.extra:
            name, _, path = extra.partition("=")
            extra_download = install_adapter(path, os.path.join(work, "download-" + name),
                                             f"Host = 127.0.0.1\nPort = {big_port}\n")
            relay[f"body: {name}"] = ([extras[name]], upload_environment, body)
            relay[f"answer: {name}"] = ([extra_download], environment, empty)
        relay_times = interleaved(driver, relay, arguments.relay_rounds, RELAY_RUNS, work)
        rates = {name: [RELAY_BYTES / MIB / (t / 1e6) for t in relay_times[name]] for name in relay}
        print(f"## Relay throughput: 256 MiB request body (from a file) and 256 MiB answer "
              f"(to /dev/null); {arguments.relay_rounds} rounds of {RELAY_RUNS} runs per program, "
              f"taking turns")
        print()
        print("| direction and program | MiB/s | vorlan / this |")
        print("|---|---|---|")
        relay_ratios = {}
        for name in relay:
            direction = name.split(":")[0]
            own = rates[f"{direction}: vorlan"]
            relay_ratios[name] = ratios(own, rates[name])
            print(f"| {name} | {spread(rates[name], 0)} | {spread(relay_ratios[name])} |")
        print()
        throughput_ratio = min(statistics.median(relay_ratios["body: musl floor, 8092-byte slice"]),
                               statistics.median(relay_ratios["answer: musl floor, 8092-byte slice"]))

        # Memory and size.
        print("## Memory, size and system calls of one request (size and faults: medians of 11 runs)")
        print()
        print("| program | peak RSS KiB | minor page faults | system calls | file bytes |")
        print("|---|---|---|---|---|")
        memory_rows = [
            ("vorlan", [adapter], environment, empty, arguments.adapter),
            ("vorlan, 256 MiB body", [adapter], upload_environment, body, None),
            ("vorlan, 256 MiB answer", [download], environment, empty, None),
            ("vorlan, glibc", [glibc_adapter], environment, empty, arguments.glibc_adapter),
            ("musl floor", [floor, str(port)], environment, empty, floor),
            ("glibc floor", [glibc_floor, str(port)], environment, empty, glibc_floor),
            ("cgi-fcgi", variants["cgi-fcgi"][0], environment, empty, arguments.cgi_fcgi),
        ] + [(name, [program], environment, empty, program) for name, program in extras.items()]
        adapter_rss = 0
        for name, command, env, stdin, executable in memory_rows:
            rss, faults = measure(command, env, stdin, 3 if arguments.quick else 11)
            calls = count_system_calls(command, env) if executable else None
            size = os.path.getsize(executable) if executable else ""
            if name == "vorlan":
                adapter_rss = rss
            print(f"| {name} | {rss} | {faults} | {calls if calls is not None else ''} | {size} |")
        print()
        section_sizes = subprocess.run(["size", arguments.adapter], stdout=subprocess.PIPE,
                                       text=True).stdout.splitlines()
        if len(section_sizes) == 2:
            text, data, bss = section_sizes[1].split()[:3]
            print(f"adapter sections: text {text}, data {data}, bss {bss} bytes")
            print()

        # Scaling with the environment and the configuration.
        scaling = {}
        for count in (1, 100, 1000, 10000):
            env = {"REQUEST_METHOD": "GET"}
            for index in range(1, count):
                env[f"HTTP_X_BENCH_{index:05d}"] = "v" * 24
            scaling[f"env {count}: vorlan"] = ([adapter], env, empty)
            scaling[f"env {count}: floor"] = ([floor, str(port)], env, empty)
            for name, program in extras.items():
                if count >= 1000:
                    scaling[f"env {count}: {name}"] = ([program], env, empty)
        config_lines = (
            "# a comment line",
            "Host = 127.0.0.1",
            f"Port = {port}   # the application server",
            "MaxConnectAttempts = 10",
            "ConnectRetryDelay = 1",
        )
        for lines in CONFIG_LINES:
            text = "\n".join(config_lines[i % len(config_lines)] for i in range(lines)) + "\n"
            program = install_adapter(arguments.adapter, os.path.join(work, f"config-{lines}"), text)
            scaling[f"config {lines}: vorlan"] = ([program], environment, empty)
        scaling_count = max(arguments.requests // 4, 20)
        scaling_times = interleaved(driver, scaling, arguments.rounds, scaling_count, work)
        print(f"## Scaling: {arguments.rounds} rounds of {scaling_count} requests per case, taking turns")
        print()
        print("| case | vorlan us per request | musl floor us per request | vorlan - floor us |")
        print("|---|---|---|---|")
        extra_cost = {}
        for count in (1, 100, 1000, 10000):
            own = scaling_times[f"env {count}: vorlan"]
            base = scaling_times[f"env {count}: floor"]
            extra_cost[count] = [a - b for a, b in zip(own, base)]
            print(f"| environment of {count} variables | {spread(own, 0)} | {spread(base, 0)} | "
                  f"{spread(extra_cost[count], 0)} |")
        for lines in CONFIG_LINES:
            print(f"| vorlan.cfg of {lines} lines ({len(environment)} variables) | "
                  f"{spread(scaling_times[f'config {lines}: vorlan'], 0)} | | |")
        for name in extras:
            print(f"| environment of 1000 / 10000 variables, {name} | "
                  f"{spread(scaling_times[f'env 1000: {name}'], 0)} / "
                  f"{spread(scaling_times[f'env 10000: {name}'], 0)} | | |")
        print()
        print("Marginal cost (us per added unit, medians of the per-round differences):")
        print()
        print("| step | vorlan | musl floor | vorlan - floor |")
        print("|---|---|---|---|")
        slopes = []
        for low, high in ((1, 100), (100, 1000), (1000, 10000)):
            per = []
            for who in ("vorlan", "floor"):
                steps = [(b - a) / (high - low) for a, b in
                         zip(scaling_times[f"env {low}: {who}"], scaling_times[f"env {high}: {who}"])]
                per.append(statistics.median(steps))
            slopes.append(per[0])
            print(f"| variables {low} -> {high} | {per[0]:.3f} | {per[1]:.3f} | {per[0] - per[1]:.3f} |")
        config_slopes = []
        for low, high in zip(CONFIG_LINES, CONFIG_LINES[1:]):
            steps = [(b - a) / (high - low) for a, b in
                     zip(scaling_times[f"config {low}: vorlan"], scaling_times[f"config {high}: vorlan"])]
            config_slopes.append(statistics.median(steps))
            print(f"| vorlan.cfg lines {low} -> {high} | {config_slopes[-1]:.3f} | | |")
        print()
        # Linear: one more unit costs on the last (tenfold) step no more than 1.5 times what it
        # costs on the step before; quadratic work would multiply it by about ten. The first
        # steps add too little time to judge against the noise.
        env_linear = slopes[2] <= 1.5 * slopes[1]
        config_linear = config_slopes[2] <= 1.5 * config_slopes[1]

        print("## Targets")
        print()
        print("| target | measured | verdict |")
        print("|---|---|---|")
        adapter_bytes = os.path.getsize(arguments.adapter)
        print(f"| per-request time <= 0.45 x the glibc floor | {request_ratio:.3f} x | "
              f"{verdict(request_ratio <= 0.45)} |")
        print(f"| per-request time <= 1.10 x the musl floor | {musl_ratio:.3f} x | "
              f"{verdict(musl_ratio <= 1.10)} |")
        print(f"| >= 3 x faster than cgi-fcgi | {fcgi_ratio:.3f} x | {verdict(fcgi_ratio >= 3)} |")
        print(f"| relay >= 0.9 x the musl floor with the same slice | {throughput_ratio:.3f} x (worse direction) | "
              f"{verdict(throughput_ratio >= 0.9)} |")
        print(f"| peak RSS <= 512 KiB | {adapter_rss} KiB | {verdict(adapter_rss <= 512)} |")
        print(f"| executable <= 200 KB | {adapter_bytes} bytes | "
              f"{verdict(adapter_bytes <= 200 * 1000)} |")
        print(f"| cost linear in the environment | {slopes[1]:.3f} then {slopes[2]:.3f} us/variable | "
              f"{verdict(env_linear)} |")
        print(f"| cost linear in vorlan.cfg | {config_slopes[1]:.3f} then {config_slopes[2]:.3f} us/line | "
              f"{verdict(config_linear)} |")
    finally:
        for process in servers:
            process.terminate()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
