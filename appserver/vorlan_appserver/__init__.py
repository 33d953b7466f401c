"""Vorlan application server: serves WSGI applications to the Vorlan CGI adapter.

`python3 -m vorlan_appserver` runs the standalone server (standard library
only); `gunicorn -k vorlan_appserver.worker.VorlanWorker module:app` serves
the same protocol under gunicorn.
"""

__version__ = "1.0.0"
