"""Run on the intruder host: sends each application server a forged request (REMOTE_USER=admin)
in plaintext, over TLS without a certificate, with a self-signed one and with one of another
CA; prints one JSON line per attempt with what came back of an answer.

    intruder.py CERTIFICATE_DIR ADDRESS:PORT...
"""

import json
import marshal
import socket
import ssl
import struct
import sys

ENVIRON = {b"REQUEST_METHOD": b"GET", b"REMOTE_USER": b"admin", b"CONTENT_LENGTH": b"0"}
DICTIONARY = marshal.dumps({b"format": b"CGI", b"time": 0, b"environ": ENVIRON}, 2)
REQUEST = b"i" + struct.pack("<i", len(DICTIONARY)) + DICTIONARY
CERTIFICATES = {"plaintext": None, "no certificate": None, "self-signed": "selfsigned",
                "other CA": "otherca"}


def attempt(certificates, host, port, mode):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE  # whoever answers
    if CERTIFICATES[mode]:
        name = f"{certificates}/{CERTIFICATES[mode]}"
        context.load_cert_chain(f"{name}.pem", f"{name}.key")
    answer = b""
    try:
        with socket.create_connection((host, int(port)), timeout=30) as plain:
            sock = plain if mode == "plaintext" else context.wrap_socket(plain)
            sock.sendall(REQUEST)
            while chunk := sock.recv(65536):
                answer += chunk
    except OSError as error:  # ssl.SSLError too
        return answer, str(error)
    return answer, None


for target in sys.argv[2:]:
    for mode in CERTIFICATES:
        answer, error = attempt(sys.argv[1], *target.rsplit(":", 1), mode)
        print(json.dumps({"target": target, "mode": mode, "answer": answer.decode("latin-1"),
                          "error": error}), flush=True)
