"""Certificates for tests that speak TLS: a private CA, a server certificate
for 127.0.0.1 and localhost, and client certificates, all made with the
`openssl` program into a folder of the caller's, valid for two days.

    certs = Certificates(folder).make(clients=["app"])
    certs.ca, certs.server, certs.server_key, certs.client("app"), certs.client_key("app")

A client certificate's common name is the name given (RabbitMQ's EXTERNAL
login takes the user from it). Elliptic-curve keys: quick to make."""

import os
import subprocess

from kelvor_testing.timing import bound

# Strict enough for the newest interpreters' default contexts
# (VERIFY_X509_STRICT from CPython 3.13: key identifiers, critical CA
# constraints, key usages).
_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


class Certificates:
    def __init__(self, folder):
        self.folder = folder
        self.ca = self._path("ca.pem")
        self.ca_key = self._path("ca.key")
        self.server = self._path("server.pem")
        self.server_key = self._path("server.key")

    def _path(self, name):
        return os.path.join(self.folder, name)

    def client(self, name):
        return self._path("client-%s.pem" % name)

    def client_key(self, name):
        return self._path("client-%s.key" % name)

    def _openssl(self, *args):
        result = subprocess.run(["openssl"] + list(args), cwd=self.folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=bound(60))
        if result.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (args[0], result.stdout.decode(errors="replace")))

    def _signed(self, cert, key, common_name, section):
        request = cert + ".csr"
        self._openssl("req", "-config", "openssl.cnf", *_KEY, "-keyout", key, "-out", request,
                      "-subj", "/CN=" + common_name)
        self._openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self.ca_key, "-set_serial",
                      str(int.from_bytes(os.urandom(8), "big")), "-days", "2", "-extfile", "openssl.cnf",
                      "-extensions", section, "-out", cert)
        os.remove(request)

    def make(self, clients=()):
        os.makedirs(self.folder, exist_ok=True)
        with open(self._path("openssl.cnf"), "w") as f:
            f.write(_CONFIG)
        self._openssl("req", "-config", "openssl.cnf", "-x509", *_KEY, "-keyout", self.ca_key, "-out", self.ca,
                      "-days", "2", "-subj", "/CN=kelvor test CA", "-extensions", "ca")
        self._signed(self.server, self.server_key, "localhost", "server")
        for name in clients:
            self._signed(self.client(name), self.client_key(name), name, "client")
        return self

    def server_context(self, client_certificate_required=False):
        """An ssl.SSLContext for a local server with the server certificate;
        client certificates are checked against the CA, and required if asked."""
        import ssl

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.server, self.server_key)
        context.load_verify_locations(self.ca)
        context.verify_mode = ssl.CERT_REQUIRED if client_certificate_required else ssl.CERT_OPTIONAL
        return context
