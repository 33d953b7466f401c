"""A gunicorn worker class that speaks the Vorlan protocol instead of HTTP.

    gunicorn -k vorlan_appserver.worker.VorlanWorker --threads 8 -b unix:/run/vorlan/app.sock module:app

Each worker process runs the same engine as the standalone server: one
selector thread takes connections and their request messages, `--threads`
worker threads run the application. gunicorn provides the rest: worker
processes and their supervision, graceful stop (SIGTERM) within
`--graceful-timeout`, graceful reload (HUP), `--max-requests`, socket
activation and Unix-socket binding.

Settings of the protocol that gunicorn has no option for come from the
environment (gunicorn's `--env NAME=VALUE` sets them too):
VORLAN_TIMEOUT (seconds a connection may stay silent, default 60),
VORLAN_REQUEST_TIMEOUT (seconds for the request header and dictionary,
default 10), VORLAN_MAX_HEADER (largest request dictionary, default 1 MiB),
VORLAN_MAX_SPOOL (answer bytes held for a client that reads slowly, default 1 GiB),
VORLAN_MAX_SPOOL_TOTAL (what the spools of all the worker's connections may take together,
default 2 GiB; each worker has its own),
VORLAN_SCRIPT_NAME (the path under which the visitors see the application, given to it as
SCRIPT_NAME when a rewrite rule hides the adapter's path; set and empty for the site's root;
unset: as the web server says), VORLAN_INTERFACE (auto, asgi or wsgi: how to call the
application; auto tells an ASGI application from a WSGI one; with ASGI, `--threads` is how
many requests run at once on the worker's event loop).

TLS: gunicorn's own `--certfile`, `--keyfile`, `--ca-certs`, `--cert-reqs` (2: a client
certificate signed by --ca-certs is required), `--ciphers`, and `--ssl-version` where it names
TLS 1.2 alone, as its threaded worker takes them; the handshake runs in the selector thread
(vorlan_appserver.tls).
"""

import logging
import os
import signal
import sys

from gunicorn.arbiter import Arbiter
from gunicorn.workers import base

from .engine import INTERFACES, Engine, RunnerBroken, Settings
from .runner import LifespanFailure
from .exchange import DEFAULT_SPOOL_LIMIT, DEFAULT_SPOOL_TOTAL
from .listeners import raise_descriptor_limit
from .protocol import parse_script_name

# Descriptors kept back from the connection bound for the worker's own use.
RESERVED_DESCRIPTORS = 64


def _setting(name, default, kind=float):
    value = os.environ.get(name)
    return kind(value) if value else default


def _open_files(pid):
    """What the process's descriptors refer to, as /proc shows them (None if it cannot)."""
    held = set()
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for descriptor in descriptors:
        try:
            held.add(os.readlink(f"/proc/{pid}/fd/{descriptor}"))
        except OSError:
            continue  # closed meanwhile
    return held


def _interface():
    value = os.environ.get("VORLAN_INTERFACE") or "auto"
    if value not in INTERFACES:
        raise ValueError(f"VORLAN_INTERFACE must be one of {', '.join(INTERFACES)}: {value!r}")
    return value


def _script_name():
    """VORLAN_SCRIPT_NAME: set and empty is the site's root, unlike unset."""
    value = os.environ.get("VORLAN_SCRIPT_NAME")
    return None if value is None else parse_script_name(value)


# What the master's signals ask of a worker: SIGQUIT and SIGINT stop it at once, SIGTERM lets
# it finish what is in flight.
QUICK_STOP = (signal.SIGQUIT, signal.SIGINT)
GRACEFUL_STOP = (signal.SIGTERM,)


def _tls_context(cfg):
    """The TLS context of gunicorn's SSL settings, or None. Made in the master, before the
    workers are forked, so that they share its session ticket keys: a proxy resumes its
    session whichever worker takes the connection."""
    if not cfg.is_ssl:
        return None
    from . import tls  # here: the ssl module is no part of a plaintext worker's start
    return tls.server_context(cfg.certfile, cfg.keyfile, cfg.ca_certs, cfg.cert_reqs,
                              cfg.ssl_version, cfg.ciphers)


class VorlanWorker(base.Worker):
    tls_context = None

    @classmethod
    def check_config(cls, cfg, log):
        """Runs in the master before it starts any worker: every worker then begins with the
        whole descriptor limit, from its first moment. A VORLAN_SCRIPT_NAME that is no path, or
        a VORLAN_INTERFACE that names none, stops gunicorn here, with its message, rather than
        every worker as it boots."""
        raise_descriptor_limit()
        _script_name()
        _interface()
        cls.tls_context = _tls_context(cfg)

    def init_signals(self):
        # From the fork until now the worker ran the master's handlers, which only queue a
        # signal in the master's (here: copied) queue. A stop signal that came meanwhile would
        # be lost, and the worker would serve on until the master kills it; the queue tells.
        inherited = signal.getsignal(signal.SIGQUIT)
        super().init_signals()
        queued = list(getattr(getattr(inherited, "__self__", None), "SIG_QUEUE", ()))
        if any(signum in QUICK_STOP for signum in queued):
            self.handle_quit(signal.SIGQUIT, None)
        elif any(signum in GRACEFUL_STOP for signum in queued):
            self.alive = False

    def init_process(self):
        self.descriptors = raise_descriptor_limit()
        engine_log = logging.getLogger("vorlan.appserver")
        engine_log.handlers = list(self.log.error_log.handlers)
        engine_log.setLevel(self.log.error_log.level)
        engine_log.propagate = False
        self.engine = None
        super().init_process()  # loads the application, then calls run()

    def run(self):
        settings = Settings(timeout=_setting("VORLAN_TIMEOUT", 60.0),
                            request_timeout=_setting("VORLAN_REQUEST_TIMEOUT", 10.0),
                            max_header=_setting("VORLAN_MAX_HEADER", 1 << 20, int),
                            threads=self.cfg.threads,
                            max_connections=max(1, min(self.cfg.worker_connections,
                                                       self.descriptors - RESERVED_DESCRIPTORS)),
                            grace=self.cfg.graceful_timeout,
                            multiprocess=self.cfg.workers > 1,
                            spool_limit=_setting("VORLAN_MAX_SPOOL", DEFAULT_SPOOL_LIMIT, int),
                            spool_total=_setting("VORLAN_MAX_SPOOL_TOTAL", DEFAULT_SPOOL_TOTAL,
                                                 int),
                            script_name=_script_name(), interface=_interface(),
                            tls=self._server_tls())
        self.engine = Engine(self.sockets, self.wsgi, settings, self._request_done,
                             backlog_is_ours=self._master_let_go)
        # The arbiter's --timeout sees the selector thread turn (at least once a second), as
        # with gunicorn's own threaded worker: it restarts a worker that hangs as a whole, and
        # bounds no single request.
        try:
            self.engine.serve(keep_running=self._keep_running, heartbeat=self.notify)
        except LifespanFailure as failure:
            # A boot error: the master stops instead of starting the worker again and again.
            self.log.error("the application's lifespan startup failed: %s", failure)
            sys.exit(Arbiter.WORKER_BOOT_ERROR)
        except RunnerBroken:
            sys.exit(1)  # the engine has said why; the master starts another worker

    def _server_tls(self):
        if self.tls_context is None:
            return None
        from .tls import ServerTls
        return ServerTls(self.tls_context)

    def _keep_running(self):
        if self.ppid != os.getppid():
            self.log.info("Parent changed, shutting down: %s", self)
            return False
        return self.alive

    def _request_done(self):
        # Called in the selector thread, the only one that counts.
        self.nr += 1
        if self.nr >= self.max_requests and self.alive:
            self.log.info("Autorestarting worker after current request.")
            self.alive = False

    def _master_let_go(self):
        """Whether the master has closed its listening sockets, which it does only when it
        shuts down: then no worker will come after this one, and what the listen backlog holds
        is this worker's to answer. Otherwise (a reload, --max-requests) the master and the
        other workers keep the backlog, and this worker leaves it to them."""
        if self.ppid != os.getppid():
            return True
        held = _open_files(self.ppid)
        if held is None:
            return True  # cannot tell: answering what waits beats resetting it
        return not any(f"socket:[{os.fstat(listener.fileno()).st_ino}]" in held
                       for listener in self.sockets)

    def handle_exit(self, sig, frame):
        super().handle_exit(sig, frame)  # alive = False: finish what is in flight, then exit
        if self.engine is not None:
            self.engine.wake()
