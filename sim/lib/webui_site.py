"""The web UI in a simulated box, and the way to it from this machine.

- account_binds(where): simbox --bind arguments giving the box an /etc/passwd and /etc/group
  with the package's web UI user "boxweb" (this machine's own files plus that user), written
  below the directory where.
- GATEWAY_CMD: the site command that carries connections from the unix socket
  /run/sim/boxweb.sock to HTTPS (port 443) of the box's wired address, from the gateway
  (192.168.1.1), as a technician's laptop on the box's LAN.
- Forwarder(state, port): a TCP listener on 127.0.0.1 that passes each connection to that
  socket, so a browser on this machine reaches the web UI (at .url, https://127.0.0.1:N/).
- certificate(state), fingerprint(pem), spki_hash(pem): the box's web certificate (boxweb makes
  it on its first start in /run/sim/boxweb-tls), its SHA-256 fingerprint as boxweb prints it,
  and the base64 SHA-256 of its public key that a browser can be told to accept.
- pinned_opener(state, *handlers): a urllib opener that takes that one certificate only.
"""

import base64
import hashlib
import http.client
import os
import socket
import ssl
import threading
import urllib.request

USER = "boxweb"
BOX_IP = "192.168.1.10"
SOCK = "boxweb.sock"
GATEWAY = "192.168.1.1"
# From the gateway's own LAN address, whatever other addresses a test gives the gateway.
GATEWAY_CMD = "exec socat UNIX-LISTEN:/run/sim/%s,fork,mode=600 TCP:%s:443,bind=%s" % (SOCK, BOX_IP, GATEWAY)
TLS_DIR = "boxweb-tls"  # below /run/sim, the box's state directory
CERT_FILE = "cert.pem"
FIRST_SYSTEM_ID, LAST_SYSTEM_ID = 100, 999


def _free_id(path):
    taken = set()
    with open(path) as f:
        for line in f:
            parts = line.split(":")
            if len(parts) > 2 and parts[2].isdigit():
                taken.add(int(parts[2]))
    for n in range(LAST_SYSTEM_ID, FIRST_SYSTEM_ID - 1, -1):
        if n not in taken:
            return n
    raise RuntimeError("no free system id in %s" % path)


def account_binds(where):
    """Writes <where>/etc/passwd and group with the web UI user; the simbox arguments."""
    etc = os.path.join(str(where), "etc")
    os.makedirs(etc, exist_ok=True)
    uid = gid = min(_free_id("/etc/passwd"), _free_id("/etc/group"))
    with open("/etc/passwd") as f:
        passwd = [ln for ln in f.read().splitlines() if not ln.startswith(USER + ":")]
    with open("/etc/group") as f:
        group = [ln for ln in f.read().splitlines() if not ln.startswith(USER + ":")]
    passwd.append("%s:x:%d:%d:box web interface:/nonexistent:/usr/sbin/nologin" % (USER, uid, gid))
    group.append("%s:x:%d:" % (USER, gid))
    for name, lines in (("passwd", passwd), ("group", group)):
        with open(os.path.join(etc, name), "w") as f:
            f.write("\n".join(lines) + "\n")
    return ["--bind", "%s=/etc/passwd" % os.path.join(etc, "passwd"),
            "--bind", "%s=/etc/group" % os.path.join(etc, "group")]


def certificate(state):
    """The PEM text of the box's web certificate; FileNotFoundError before boxweb made it."""
    with open(os.path.join(str(state), TLS_DIR, CERT_FILE)) as f:
        return f.read()


def fingerprint(pem):
    """AB:CD:... over the certificate's DER form, as `boxweb --fingerprint` prints it."""
    digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def spki_hash(pem):
    """The base64 SHA-256 of the certificate's public key (SubjectPublicKeyInfo)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    key = x509.load_pem_x509_certificate(pem.encode()).public_key()
    der = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class _PinnedConnection(http.client.HTTPSConnection):
    """HTTPS that goes on only when the server shows the box's key (that of the certificate in
    the box's state: boxweb makes it when it first starts). The key, not the whole certificate:
    boxweb renews the certificate with the same key when the box's addresses change, and a
    handshake may meet the one before the file's."""
    state = None

    def connect(self):
        pin = spki_hash(certificate(self.state))
        super().connect()
        if spki_hash(ssl.DER_cert_to_PEM_cert(self.sock.getpeercert(binary_form=True))) != pin:
            self.sock.close()
            raise ssl.SSLError("not the box's certificate")


def pinned_opener(state, *handlers):
    """A urllib opener for the box's web UI that takes the box's key alone (the name in its
    certificate is the box's own, not the address it is reached by)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the key is the check

    class Connection(_PinnedConnection):
        pass
    Connection.state = str(state)

    class Handler(urllib.request.HTTPSHandler):
        def https_open(self, req):
            return self.do_open(Connection, req, context=ctx)
    return urllib.request.build_opener(Handler(), *handlers)


def _pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Forwarder:
    """127.0.0.1:port (0: any free one, see .port) to the box's web UI."""

    def __init__(self, state, port=0):
        # The socket's path may be longer than a socket address holds: reach it through the
        # state directory's descriptor.
        self._dir = os.open(str(state), os.O_RDONLY | os.O_DIRECTORY)
        self.target = "/proc/self/fd/%d/%s" % (self._dir, SOCK)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(32)
        self.port = self._listener.getsockname()[1]
        self.url = "https://127.0.0.1:%d/" % self.port
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._carry, args=(client,), daemon=True).start()

    def _carry(self, client):
        box = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            box.connect(self.target)
        except OSError:
            client.close()
            box.close()
            return
        back = threading.Thread(target=_pump, args=(box, client), daemon=True)
        back.start()
        _pump(client, box)
        back.join()
        client.close()
        box.close()

    def close(self):
        self._listener.close()
        os.close(self._dir)


if __name__ == "__main__":
    # For sim/run:  webui_site.py binds DIR     (one simbox argument a line)
    #               webui_site.py gateway       (the gateway's command)
    import sys
    if sys.argv[1:2] == ["binds"] and len(sys.argv) == 3:
        print("\n".join(account_binds(sys.argv[2])))
    elif sys.argv[1:] == ["gateway"]:
        print(GATEWAY_CMD)
    else:
        sys.exit("usage: webui_site.py binds DIR | gateway")
