"""Update packages as the cloud serves them: the header (magic, version, digest) and payload,
the peer's URL of a file it serves, and openssl for the signatures."""

import hashlib
import subprocess

from boxsite import CLOUD_IP

# The cloud peer's static files, by name.
URL = "http://%s:8088/%%s" % CLOUD_IP
MAGIC = b"derezodazor" + b"\xff" * 5


def package(payload, version=b"2.0.1", digest=None, magic=MAGIC):
    digest = hashlib.md5(payload).hexdigest().encode() if digest is None else digest
    return magic + version.ljust(16, b"\0") + (digest + b"\x5a" * 11).ljust(43, b"\0") + payload


def openssl(*args, **kw):
    return subprocess.run(["openssl"] + list(args), check=True, capture_output=True, **kw).stdout
