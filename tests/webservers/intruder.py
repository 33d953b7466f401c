"""Run on the intruder host: sends each application server a forged request
(REMOTE_USER=admin) in plaintext, over TLS without a certificate, with a self-signed one and with
one from another CA. Prints one JSON line per attempt: what came back of an answer.

    intruder.py CERTIFICATE_DIR ADDRESS:PORT...
"""

import json
import os
import socket
import ssl
import struct
import sys


def marshal_string(data):
    return b"s" + struct.pack("<i", len(data)) + data


def forged_request():
    environ = {b"REQUEST_METHOD": b"GET", b"REMOTE_USER": b"admin", b"CONTENT_LENGTH": b"0",
               b"QUERY_STRING": b"intruder"}
    items = b"".join(marshal_string(k) + marshal_string(v) for k, v in environ.items())
    dictionary = (b"{" + marshal_string(b"format") + marshal_string(b"CGI")
                  + marshal_string(b"time") + b"i" + struct.pack("<i", 0)
                  + marshal_string(b"environ") + b"{" + items + b"0" + b"0")
    return b"i" + struct.pack("<i", len(dictionary)) + dictionary


def attempt(address, certificates, mode):
    sock = socket.create_connection(address, timeout=30)
    try:
        if mode != "plaintext":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE  # it does not care whom it talks to
            if mode != "no certificate":
                name = {"self-signed": "selfsigned", "other CA": "otherca"}[mode]
                context.load_cert_chain(os.path.join(certificates, f"{name}.pem"),
                                        os.path.join(certificates, f"{name}.key"))
            sock = context.wrap_socket(sock)
        sock.sendall(forged_request())
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        return {"answer": answer.decode("latin-1")}
    except (OSError, ssl.SSLError) as error:
        return {"answer": "", "error": str(error)}
    finally:
        sock.close()


def main():
    certificates, targets = sys.argv[1], sys.argv[2:]
    for target in targets:
        host, port = target.rsplit(":", 1)
        for mode in ("plaintext", "no certificate", "self-signed", "other CA"):
            outcome = attempt((host, int(port)), certificates, mode)
            print(json.dumps(dict(outcome, target=target, mode=mode)), flush=True)


if __name__ == "__main__":
    main()
