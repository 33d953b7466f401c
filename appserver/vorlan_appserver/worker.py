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

gunicorn's access log and metrics see each request as with its threaded worker: once the
answer has wholly gone or been cut, the worker calls the logger's access() with a request and
a response shaped as gunicorn's own (from the CGI variables that the web server passed and
from what the client was sent), so that --access-logfile, --access-logformat,
--logger-class, --log-config and --statsd-host work unchanged; the pre_request and
post_request hooks get the same request. A setting that has no effect with this worker is
named in one line at the start (INEFFECTIVE_SETTINGS says why for each).

TLS: gunicorn's own `--certfile`, `--keyfile`, `--ca-certs`, `--cert-reqs` (2: a client
certificate signed by --ca-certs is required), `--ciphers`, and `--ssl-version` where it names
TLS 1.2 alone, as its threaded worker takes them; the handshake runs in the selector thread
(vorlan_appserver.tls).
"""

import datetime
import logging
import os
import signal
import sys
import urllib.parse

from gunicorn import config, glogging
from gunicorn.arbiter import Arbiter
from gunicorn.workers import base

from .engine import INTERFACES, Engine, RunnerBroken, Settings
from .runner import LifespanFailure
from .exchange import DEFAULT_SPOOL_LIMIT, DEFAULT_SPOOL_TOTAL
from .listeners import raise_descriptor_limit
from .protocol import is_https, parse_script_name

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


HANDSHAKE_FIRST = "the selector thread always ends the TLS handshake before it reads a request"
WEB_SERVER_HTTP = ("the web server reads the HTTP request and applies its own limits;"
                   " VORLAN_MAX_HEADER bounds the request message")
# gunicorn settings that mean nothing behind a web server that speaks HTTP itself.
INEFFECTIVE_SETTINGS = {
    "keepalive": "one request per connection: the adapter connects for each request",
    "suppress_ragged_eofs": HANDSHAKE_FIRST, "do_handshake_on_connect": HANDSHAKE_FIRST,
    "limit_request_line": WEB_SERVER_HTTP, "limit_request_fields": WEB_SERVER_HTTP,
    "limit_request_field_size": WEB_SERVER_HTTP, "strip_header_spaces": WEB_SERVER_HTTP,
    "tolerate_dangerous_framing": WEB_SERVER_HTTP,
    "proxy_protocol": "the client's address is the web server's REMOTE_ADDR",
    "proxy_allow_ips": "the client's address is the web server's REMOTE_ADDR",
    "forwarded_allow_ips": "the scheme is the web server's HTTPS",
    "secure_scheme_headers": "the scheme is the web server's HTTPS",
    "sendfile": "the answer goes to the web server through the adapter",
    "tmp_upload_dir": "gunicorn 20.1 uses it nowhere", "spew": "gunicorn 20.1 uses it nowhere",
}


def ineffective_settings(cfg):
    """The settings given a value of their own that has no effect with this worker."""
    defaults = config.Config().settings
    given = []
    for name, why in INEFFECTIVE_SETTINGS.items():
        setting = cfg.settings.get(name)
        if setting is not None and setting.value != defaults[name].value:
            flag = setting.cli[-1] if setting.cli else name
            given.append(f"{flag} ({why})")
    return given


# --- what gunicorn's logger and hooks see of a request -----------------------------------

def raw_uri(environ):
    """The request target as the client sent it: the web server's REQUEST_URI, else the path
    quoted again with the query."""
    uri = environ.get("REQUEST_URI")
    if uri:
        return uri
    path = urllib.parse.quote(environ.get("SCRIPT_NAME", "") + environ.get("PATH_INFO", ""),
                              safe="/;=,@:!$&'()*+~")
    query = environ.get("QUERY_STRING")
    return f"{path}?{query}" if query else path


def request_headers(environ):
    """The request's header fields, named as gunicorn's parser names them (upper case)."""
    headers = []
    for name, value in environ.items():
        if name.startswith("HTTP_"):
            headers.append((name[5:].replace("_", "-"), value))
        elif name in ("CONTENT_TYPE", "CONTENT_LENGTH") and value:
            headers.append((name.replace("_", "-"), value))
    return headers


class LoggedRequest:
    """A request as gunicorn's hooks and logger see one (gunicorn.http.Request's fields),
    from the CGI variables that the web server passed."""

    def __init__(self, environ):
        self.method = environ.get("REQUEST_METHOD", "GET")
        self.uri = raw_uri(environ)
        self.path, _, rest = self.uri.partition("?")
        self.query, _, self.fragment = rest.partition("#")
        major, _, minor = environ.get("SERVER_PROTOCOL", "HTTP/1.0").partition("/")[2] \
            .partition(".")
        self.version = (int(major) if major.isdigit() else 1, int(minor) if minor.isdigit() else 0)
        self.headers = request_headers(environ)
        self.trailers = []
        self.scheme = "https" if is_https(environ) \
            or environ.get("REQUEST_SCHEME", "").lower() == "https" else "http"
        self.peer_addr = (environ.get("REMOTE_ADDR"), environ.get("REMOTE_PORT"))
        self.remote_addr = self.peer_addr
        self.proxy_protocol_info = None
        self.req_number = 1
        self.must_close = True
        self.body = None

    def should_close(self):
        return True


class LoggedResponse:
    """What the client was sent, as gunicorn's Response shows it: status, headers, the body
    bytes sent."""

    def __init__(self, req, record):
        self.req = req
        self.status_code = record.status
        self.status = str(record.status)
        self.headers = record.headers
        self.sent = record.sent
        self.headers_sent = record.status != 0
        self.cut = record.cut
        self.response_length = None
        self.chunked = False
        self.must_close = True
        self.version = req.version

    def should_close(self):
        return True


def logged_environ(record):
    """The CGI variables with gunicorn's RAW_URI, and vorlan.answer: "whole", or "cut" when
    the connection was reset instead (an answer cut after its headers has the status it began
    with and the body bytes that went: {vorlan.answer}e tells it from a whole one)."""
    environ = record.environ
    environ.setdefault("RAW_URI", raw_uri(environ))
    environ["vorlan.answer"] = "cut" if record.cut else "whole"
    return environ


def _logs_access(cfg, log):
    """Whether gunicorn's logger would do anything with an access() call."""
    if type(log).access is not glogging.Logger.access:
        return True  # another logger class (statsd's, the user's own) decides for itself
    return bool(cfg.accesslog or cfg.logconfig or cfg.logconfig_dict
                or (cfg.syslog and not cfg.disable_redirect_access_to_syslog))


def _hook_given(cfg, name):
    setting = cfg.settings[name]
    return setting.value is not type(setting).default


# What the master's signals ask of a worker: SIGQUIT and SIGINT stop it at once, SIGTERM lets
# it finish what is in flight.
QUICK_STOP = (signal.SIGQUIT, signal.SIGINT)
GRACEFUL_STOP = (signal.SIGTERM,)


def _tls_context(cfg):
    """The TLS context of gunicorn's SSL settings, or None. Made in the master, before the
    workers are forked: with several workers they share its session ticket keys, so that a
    proxy resumes its session whichever worker takes the connection (a worker's own session
    cache would miss on every other's)."""
    if not cfg.is_ssl:
        return None
    from . import tls  # here: the ssl module is no part of a plaintext worker's start
    return tls.server_context(cfg.certfile, cfg.keyfile, cfg.ca_certs, cfg.cert_reqs,
                              cfg.ssl_version, cfg.ciphers, shared_by_processes=cfg.workers > 1)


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
        ignored = ineffective_settings(cfg)
        if ignored:
            log.warning("vorlan_appserver.worker: no effect with this worker: %s",
                        "; ".join(ignored))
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
                            tls=self._server_tls(), **self._request_hooks())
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

    def _request_hooks(self):
        """The engine's per-request calls, only those that something will use: nothing is
        timed or recorded without an access log, metrics or a request hook."""
        self.logs_access = _logs_access(self.cfg, self.log)
        self.post_request_given = _hook_given(self.cfg, "post_request")
        hooks = {}
        # The default pre_request writes a line at the debug level.
        debug = getattr(self.log, "loglevel", logging.INFO) <= logging.DEBUG
        if _hook_given(self.cfg, "pre_request") or self.post_request_given or debug:
            hooks["before_request"] = self._before_request
        if self.logs_access or self.post_request_given:
            hooks["on_completion"] = self._request_completed
        return hooks

    def _before_request(self, environ):
        """On the thread that serves the request, before the application, as gthread does."""
        req = LoggedRequest(environ)
        self.cfg.pre_request(self, req)
        return req

    def _request_completed(self, record):
        """The answer has wholly gone or been cut: gunicorn's access log and metrics, then
        post_request, as gthread calls them once a response is written."""
        req = record.context or LoggedRequest(record.environ)
        environ = logged_environ(record)
        resp = LoggedResponse(req, record)
        if self.logs_access:
            self.log.access(resp, req, environ, datetime.timedelta(seconds=record.duration))
        if self.post_request_given:
            try:
                self.cfg.post_request(self, req, environ, resp)
            except Exception:  # noqa: BLE001 - as gthread: logged, the request unharmed
                self.log.exception("Exception in post_request hook")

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
