"""The standalone server: `python3 -m vorlan_appserver [options]`, standard library only.

For development and small deployments; production runs under gunicorn with
vorlan_appserver.worker.VorlanWorker, which adds worker processes, supervision
and graceful reloads.
"""

import argparse
import importlib
import logging
import os
import signal
import sys

from . import demo
from .engine import INTERFACES, Engine, RunnerBroken, Settings
from .exchange import DEFAULT_SPOOL_TOTAL
from .runner import LifespanFailure
from .listeners import ListenerError, UnixListener, raise_descriptor_limit, tcp_listener
from .protocol import parse_script_name

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8086
# Descriptors kept back from --max-connections for the server's own use (spool files,
# the application's files, logs).
RESERVED_DESCRIPTORS = 64


def load_app(target):
    """Import "module:callable" (the callable may be a dotted attribute path)."""
    module_name, _, attribute = target.partition(":")
    if not module_name or not attribute:
        raise ValueError("expected module:callable")
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    app = importlib.import_module(module_name)
    for name in attribute.split("."):
        app = getattr(app, name)
    return app


def octal_mode(text):
    mode = int(text, 8)
    if not 0 <= mode <= 0o777:
        raise ValueError(text)
    return mode


def positive_seconds(text):
    seconds = float(text)
    if not seconds > 0:
        raise ValueError(text)
    return seconds


def script_name(text):
    try:
        return parse_script_name(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="vorlan-appserver",
                                     description="Vorlan application server (standalone).")
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to listen on (default %(default)s)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port to listen on; 0 picks a free one (default %(default)s)")
    parser.add_argument("--unix", metavar="PATH",
                        help="listen on this Unix-domain socket instead of TCP")
    parser.add_argument("--socket-mode", type=octal_mode, default=0o660, metavar="MODE",
                        help="permissions of the --unix socket, in octal (default 0660)")
    parser.add_argument("--socket-group", metavar="GROUP",
                        help="group of the --unix socket (name or number)")
    parser.add_argument("--app", help="WSGI or ASGI application as module:callable (default:"
                                      " built-in demo)")
    parser.add_argument("--interface", choices=INTERFACES, default="auto",
                        help="how to call the application: auto tells an ASGI application (a"
                             " coroutine function, or an object whose __call__ is one) from a"
                             " WSGI one (default %(default)s)")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds a connection may stay silent (default %(default)s)")
    parser.add_argument("--request-timeout", type=float, default=10.0,
                        help="seconds within which the request header and dictionary must"
                             " have arrived (default %(default)s)")
    parser.add_argument("--max-header", type=int, default=1 << 20,
                        help="largest accepted request dictionary, in bytes (default %(default)s)")
    parser.add_argument("--max-spool", type=int, default=1 << 30,
                        help="answer bytes held for a client that reads them slowly; beyond"
                             " that the connection is dropped (default %(default)s)")
    parser.add_argument("--max-spool-total", type=int, default=DEFAULT_SPOOL_TOTAL,
                        help="what the spools of all connections may take together, in memory"
                             " and in files; beyond that the largest is dropped (default"
                             " %(default)s)")
    parser.add_argument("--threads", type=int, default=16,
                        help="requests served at the same time: threads for a WSGI application,"
                             " tasks on one event loop for an ASGI one (default %(default)s)")
    parser.add_argument("--max-connections", type=int, default=1000,
                        help="connections open at the same time; more wait in the listen"
                             " backlog (default %(default)s, at most the descriptor limit)")
    parser.add_argument("--grace", type=float, default=30.0,
                        help="seconds a stop (SIGTERM, SIGINT) waits for requests in flight"
                             " (default %(default)s)")
    parser.add_argument("--script-name", type=script_name, metavar="PREFIX",
                        help="the path under which the visitors see the application, given to it"
                             " as SCRIPT_NAME (\"\" for the site's root) when a rewrite rule"
                             " hides the adapter's own path (default: as the web server says)")
    parser.add_argument("--idle-exit", type=positive_seconds, metavar="SECONDS",
                        help="stop after SECONDS without any connection, as a server that the"
                             " adapter started on demand does (default: never)")
    args = parser.parse_args(argv)
    if args.threads < 1 or args.max_connections < 1:
        parser.error("--threads and --max-connections must be at least 1")
    try:
        args.app = load_app(args.app) if args.app else demo.application
    except Exception as exc:
        parser.error(f"cannot load --app {args.app}: {exc}")
    return args


def main(argv=None):
    args = parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="%(asctime)s vorlan_appserver: %(message)s")
    descriptors = raise_descriptor_limit()
    settings = Settings(timeout=args.timeout, request_timeout=args.request_timeout,
                        max_header=args.max_header, threads=args.threads,
                        max_connections=max(1, min(args.max_connections,
                                                   descriptors - RESERVED_DESCRIPTORS)),
                        grace=args.grace, multiprocess=False, spool_limit=args.max_spool,
                        spool_total=args.max_spool_total, script_name=args.script_name,
                        idle_exit=args.idle_exit, interface=args.interface)
    unix = None
    try:
        if args.unix:
            unix = UnixListener(args.unix, args.socket_mode, args.socket_group)
            listener, where = unix.sock, f"unix:{args.unix}"
        else:
            listener = tcp_listener(args.host, args.port)
            where = "%s:%s" % listener.getsockname()[:2]
    except (ListenerError, OSError) as error:
        print(f"vorlan_appserver: {error}", file=sys.stderr)
        return 2
    engine = Engine([listener], args.app, settings,
                    on_stop_listening=unix.stop_listening if unix is not None else lambda: None)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: engine.stop())
    try:
        print(f"listening on {where}", flush=True)
        engine.serve()
    except LifespanFailure as failure:
        print(f"vorlan_appserver: the application's lifespan startup failed: {failure}",
              file=sys.stderr)
        return 3
    except RunnerBroken:
        return 1  # the engine has said why
    finally:
        if unix is not None:
            unix.remove()
    return 0
