"""Certificates made with openssl for the TLS tests, as docs/beyond-one-machine.md makes them:
the private CA (ca), one per application host (appN, its name in it), the proxy's client
certificate (proxy; proxy-crt.pem holds certificate and key, as HAProxy takes them); and what an
intruder has: a self-signed certificate (selfsigned) and one of another CA (otherca)."""

import subprocess


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(directory, hosts=("app1", "app2", "app3")):
    """The private CA, a certificate per application host and the proxy's client certificate,
    as the guide makes them; and what the intruder has: a self-signed one, one of another CA."""
    def key_and_request(name):
        run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", f"{directory}/{name}.key", "-out", f"{directory}/{name}.csr",
            "-subj", f"/CN={name}")

    def sign(name, ca, usage):
        extensions = f"{directory}/{name}.ext"
        with open(extensions, "w") as out:
            out.write(f"subjectAltName=DNS:{name}\nextendedKeyUsage={usage}\n")
        run("openssl", "x509", "-req", "-in", f"{directory}/{name}.csr", "-CA",
            f"{directory}/{ca}.pem", "-CAkey", f"{directory}/{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", extensions, "-out", f"{directory}/{name}.pem")

    for ca in ("ca", "otherca-root", "selfsigned"):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", f"{directory}/{ca}.key", "-out", f"{directory}/{ca}.pem",
            "-days", "2", "-subj", f"/CN={ca}")
    for name in hosts:
        key_and_request(name)
        sign(name, "ca", "serverAuth")
    for name, ca in (("proxy", "ca"), ("otherca", "otherca-root")):
        key_and_request(name)
        sign(name, ca, "clientAuth")
    with open(f"{directory}/proxy-crt.pem", "w") as crt:  # HAProxy's crt: certificate and key
        for part in ("pem", "key"):
            with open(f"{directory}/proxy.{part}") as source:
                crt.write(source.read())
