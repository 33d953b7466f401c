"""Applications on real WSGI frameworks (Debian's Flask and Django), wrapped in
wsgiref.validate.validator, which raises or warns on anything in the server's environ or
stream handling that PEP 3333 does not allow. And small plain ones for load tests.

Routes, the same in both frameworks:
  /          (SCRIPT_NAME alone, no PATH_INFO) "index of <framework>"
  /form      POST: the form fields as JSON
  /flood     POST: ?mib=N MiB of binary data (probe_app.binary_blob), the body left unread
  /link      the link to /form that the framework makes (url_for, reverse)
  /cut       (Django only) three parts of 64 KiB streamed (cut_parts), then an exception
"""

import hashlib
import os
import time
from wsgiref.validate import validator

from probe_app import MIB, binary_blob

CHUNK = 64 * 1024


def cut_parts():
    """Three parts of 64 KiB, each of its own byte, then a failure: a view that breaks off."""
    for part in b"ABC":
        yield bytes([part]) * CHUNK
    raise RuntimeError("the view failed after three parts")


def flood_chunks(mebibytes):
    blob = binary_blob(mebibytes * MIB)
    for start in range(0, len(blob), CHUNK):
        yield blob[start:start + CHUNK]


def make_flask():
    import flask

    app = flask.Flask("vorlan_flask_probe")

    @app.route("/")
    def index():
        return "index of flask\n"

    @app.route("/form", methods=["POST"])
    def form():
        return flask.jsonify(dict(flask.request.form))

    @app.route("/flood", methods=["POST"])
    def flood():
        return flask.Response(flood_chunks(int(flask.request.args["mib"])),
                              mimetype="application/octet-stream")

    @app.route("/link")
    def link():
        return flask.url_for("form")

    return app


def make_django():
    import django
    from django.conf import settings
    from django.http import HttpResponse, JsonResponse, StreamingHttpResponse
    from django.urls import path, reverse

    def index(request):
        return HttpResponse("index of django\n", content_type="text/plain")

    def form(request):
        return JsonResponse(dict(request.POST.items()))

    def flood(request):
        return StreamingHttpResponse(flood_chunks(int(request.GET["mib"])),
                                     content_type="application/octet-stream")

    def link(request):
        return HttpResponse(reverse("form"), content_type="text/plain")

    def cut(request):
        return StreamingHttpResponse(cut_parts(), content_type="application/octet-stream")

    settings.configure(DEBUG=False, SECRET_KEY="vorlan-test-only", ALLOWED_HOSTS=["*"],
                       ROOT_URLCONF=__name__, MIDDLEWARE=[], USE_TZ=True,
                       DATA_UPLOAD_MAX_MEMORY_SIZE=None)
    globals()["urlpatterns"] = [path("", index), path("form", form, name="form"),
                                  path("flood", flood), path("link", link), path("cut", cut)]
    django.setup()
    from django.core.wsgi import get_wsgi_application
    return get_wsgi_application()


def lazily(factory):
    """The framework is imported when the first request comes, in the server's process."""
    made = []

    def application(environ, start_response):
        if not made:
            made.append(factory())
        return made[0](environ, start_response)

    return application


def validated_where_possible(app):
    """The application inside the validator, except for a request without PATH_INFO: the
    validator of Python 3.11 fails with a KeyError of its own there (it formats a message
    from environ["PATH_INFO"] before it checks), though PEP 3333 lets PATH_INFO be absent."""
    validated = validator(app)

    def application(environ, start_response):
        chosen = validated if "PATH_INFO" in environ else app
        return chosen(environ, start_response)

    return application


flask_app = lazily(make_flask)
django_app = lazily(make_django)
flask_site = validated_where_possible(flask_app)
django_site = validated_where_possible(django_app)


def slow_echo(environ, start_response):
    """Reads the body, takes a moment (so that restarts find requests in flight), and
    answers with the body's length and sha256."""
    body = environ["wsgi.input"].read()
    time.sleep(float(os.environ.get("VORLAN_PROBE_DELAY", "0.05")))
    text = f"{len(body)} {hashlib.sha256(body).hexdigest()}\n".encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(text)))])
    return [text]


def echo_or_flood(environ, start_response):
    """slow_echo, but /flood?mib=N answers N MiB of binary data (probe_app.binary_blob)."""
    if environ.get("PATH_INFO") != "/flood":
        return slow_echo(environ, start_response)
    mebibytes = int(environ["QUERY_STRING"].partition("mib=")[2])
    start_response("200 OK", [("Content-Type", "application/octet-stream"),
                              ("Content-Length", str(mebibytes * MIB))])
    return flood_chunks(mebibytes)


def cpu_bound(environ, start_response):
    """Holds the interpreter lock for its whole request: 200,000 rounds of sha256."""
    digest = b"vorlan"
    for _ in range(200000):
        digest = hashlib.sha256(digest).digest()
    text = digest.hex().encode() + b"\n"
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(text)))])
    return [text]
