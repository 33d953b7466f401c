"""The standalone server: `python3 -m vorlan_appserver [options]`, standard library only.

For development and small deployments; production runs under gunicorn with
vorlan_appserver.worker.VorlanWorker, which adds worker processes, supervision
and graceful reloads.
"""

import argparse
import importlib
import logging
import os
import platform
import signal
import sys
import threading
import time

from . import __version__, demo
from .access_log import AccessLog
from .engine import INTERFACES, Engine, RunnerBroken, Settings
from .exchange import DEFAULT_SPOOL_TOTAL
from .runner import LifespanFailure
from .listeners import (HANDOVER_VARIABLE, ListenerError, UnixListener, handed_over_listener,
                        handover_environment, raise_descriptor_limit, tcp_listener)
from .protocol import parse_script_name

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8086
# Descriptors kept back from --max-connections for the server's own use (spool files,
# the application's files, logs).
RESERVED_DESCRIPTORS = 64

log = logging.getLogger("vorlan.appserver")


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
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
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
    parser.add_argument("--reload-file", metavar="PATH",
                        help="when this file's modification time changes (touch PATH), finish"
                             " the requests held and start again with the application's new"
                             " code on the same socket; with --idle-exit, exit instead, so that"
                             " the next request starts the new code (default: none)")
    parser.add_argument("--access-log", metavar="PATH",
                        help="one line per request in gunicorn's default format and the time"
                             " taken in microseconds, appended to PATH (- for standard error);"
                             " SIGUSR1 reopens it (default: none)")
    tls = parser.add_argument_group("TLS (every connection; standard library's ssl)")
    tls.add_argument("--tls-cert", metavar="FILE",
                     help="the server's certificate chain (PEM), and its key unless --tls-key")
    tls.add_argument("--tls-key", metavar="FILE", help="the private key of --tls-cert (PEM)")
    tls.add_argument("--tls-client-ca", metavar="FILE",
                     help="accept only clients with a certificate signed by this CA (PEM)")
    args = parser.parse_args(argv)
    if (args.tls_key or args.tls_client_ca) and not args.tls_cert:
        parser.error("--tls-key and --tls-client-ca need --tls-cert")
    if args.threads < 1 or args.max_connections < 1:
        parser.error("--threads and --max-connections must be at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="%(asctime)s vorlan_appserver: %(message)s")
    # One line when it starts and one when it stops, with why: a server started on demand
    # writes them to StartProgramLog, where the site's owner reads them.
    started = time.monotonic()
    log.info("vorlan-appserver %s (pid %d, Python %s) starting on %s%s with %s", __version__,
             os.getpid(), platform.python_version(),
             ("unix:" + args.unix if args.unix else f"{args.host}:{args.port}")
             + (" with TLS" if args.tls_cert else ""),
             " (the socket of the start before, for new code)"
             if HANDOVER_VARIABLE in os.environ else "",
             args.app or "the built-in demo application")
    status, reason, handover = 1, "it failed", None
    try:
        status, reason, handover = serve(args)
    finally:
        log.info("vorlan-appserver stopped (pid %d) after %.1f s with status %d: %s", os.getpid(),
                 time.monotonic() - started, status, reason)
    if handover is not None:
        start_again(handover)
    return status


class ReloadWatch:
    """--reload-file: a new modification time (a file that appears counts) asks for new code.
    Looked at by the selector thread about once a second, never on a request's path."""

    def __init__(self, path, on_change):
        self.path = path
        self.on_change = on_change
        self.seen = self._modified()
        self.changed = False

    def _modified(self):
        try:
            return os.stat(self.path).st_mtime_ns
        except OSError:
            return None

    def check(self):
        modified = self._modified()
        if not self.changed and modified is not None and modified != self.seen:
            self.changed = True
            self.on_change()


def open_listener(args):
    """(socket, its UnixListener or None, where): the socket that the process before this one
    handed over (a reload), or a new one."""
    sock, inode = handed_over_listener()
    if args.unix:
        unix = (UnixListener.handed_over(args.unix, sock, inode) if sock is not None
                else UnixListener(args.unix, args.socket_mode, args.socket_group))
        return unix.sock, unix, f"unix:{args.unix}"
    listener = sock if sock is not None else tcp_listener(args.host, args.port)
    return listener, None, "%s:%s" % listener.getsockname()[:2]


def start_again(environment):
    """Runs this same command again in this process (the same pid, so a supervisor and a pid
    file stay right), with the listening socket named in `environment`. A stop signal that came
    meanwhile is left pending, blocked, for the new start to take once it can stop gracefully."""
    for handler in logging.getLogger().handlers:
        handler.flush()
    sys.stdout.flush()
    try:
        os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], environment)
    except OSError as error:
        log.error("cannot start %s again: %s", sys.executable, error)
        sys.exit(1)


def server_tls(args):
    """The TLS of --tls-cert, or None; ValueError when its files cannot be used."""
    if not args.tls_cert:
        return None
    from . import tls  # here: the ssl module is no part of a plaintext server's start
    return tls.ServerTls(tls.server_context(args.tls_cert, args.tls_key, args.tls_client_ca))


def serve(args):
    """Loads the application and serves it until a stop: the exit status, why it ended, and
    for a reload the environment of the new start that takes the socket over (or None)."""
    signals = []
    engine = None

    def stop(signum, _):
        signals.append(signal.Signals(signum).name)
        if engine is not None:
            engine.stop()

    # Before the application loads: a change while it loads is new code it may not have.
    watch = ReloadWatch(args.reload_file, lambda: engine.stop()) if args.reload_file else None
    try:
        app = load_app(args.app) if args.app else demo.application
    except (Exception, SystemExit):
        # The traceback says what to fix; argparse's usage would not.
        log.error("cannot load the application %s:", args.app, exc_info=True)
        return 2, "the application cannot be loaded", None
    try:
        tls = server_tls(args)
    except ValueError as error:
        print(f"vorlan_appserver: {error}", file=sys.stderr)
        return 2, "its TLS files cannot be used", None
    descriptors = raise_descriptor_limit()
    settings = Settings(timeout=args.timeout, request_timeout=args.request_timeout,
                        max_header=args.max_header, threads=args.threads,
                        max_connections=max(1, min(args.max_connections,
                                                   descriptors - RESERVED_DESCRIPTORS)),
                        grace=args.grace, multiprocess=False, spool_limit=args.max_spool,
                        spool_total=args.max_spool_total, script_name=args.script_name,
                        idle_exit=args.idle_exit, interface=args.interface, tls=tls)
    try:
        access_log = AccessLog(args.access_log) if args.access_log else None
    except OSError as error:
        print(f"vorlan_appserver: --access-log {args.access_log}: {error}", file=sys.stderr)
        return 2, "its access log cannot be opened", None
    if access_log is not None:
        settings.on_completion = access_log.record
    try:
        listener, unix, where = open_listener(args)
    except (ListenerError, OSError) as error:
        if access_log is not None:
            access_log.close()
        print(f"vorlan_appserver: {error}", file=sys.stderr)
        return 2, "it cannot listen", None

    def handing_over():
        # Started on demand (--idle-exit), it leaves instead: the next request starts the new
        # code, and the start script with it, which may have changed too.
        return watch is not None and watch.changed and not args.idle_exit and not signals

    handover = []  # the new start's environment, once the stop is a handover

    def stop_listening():
        if handing_over():
            log.info("%s changed: finishing the requests held, then the new code takes over"
                     " the socket", args.reload_file)
            handover.append(handover_environment(listener, unix and unix.inode))
            return
        if watch is not None and watch.changed and not signals:
            log.info("%s changed: finishing the requests held, then stopping for the new code",
                     args.reload_file)
        if unix is not None:
            unix.stop_listening()

    # Handing over, the backlog is left to the new start, and the socket file stays.
    engine = Engine([listener], app, settings, on_stop_listening=stop_listening,
                    backlog_is_ours=lambda: not handover,
                    every_second=watch.check if watch is not None else lambda: None)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, stop)
    # A stop signal left pending by the process before this one (start_again) comes now.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})
    try:
        print(f"listening on {where}", flush=True)
        engine.serve()
    except LifespanFailure as failure:
        print(f"vorlan_appserver: the application's lifespan startup failed: {failure}",
              file=sys.stderr)
        return 3, "the application's lifespan startup failed", None
    except RunnerBroken as broken:
        return 1, str(broken), None  # the engine has said why, with the traceback
    finally:
        if access_log is not None:
            access_log.close()
        if unix is not None and not handover:
            unix.remove()
    if handover:
        if signals:  # a stop meant for this process: the new start stops once it has started
            # Pending for this thread, which execs: the other threads do not block it.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
            signal.pthread_kill(threading.get_ident(), signal.Signals[signals[0]])
        return 0, f"{args.reload_file} changed: the new code takes over the socket", handover[0]
    if watch is not None and watch.changed and not signals:
        return 0, f"{args.reload_file} changed: the next request starts the new code", None
    # Only a signal or --idle-exit ends the serving otherwise.
    return 0, signals[0] if signals else f"no connection for {args.idle_exit:g} s", None
