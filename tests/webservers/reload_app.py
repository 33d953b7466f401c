"""The application of the reload test: "GENERATION PID", where GENERATION is what the file
`generation` in the server's directory held when this code was loaded."""

import os

with open("generation") as generation_file:
    GENERATION = int(generation_file.read())


def application(environ, start_response):
    body = b"%d %d" % (GENERATION, os.getpid())
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
