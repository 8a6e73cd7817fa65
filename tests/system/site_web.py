"""Web clients on a site host, run there by the tests (box.exec(..., host=...)): each source
address in a thread of its own, all against the box's web UI.

    site_web.py URL visitors N ADDRESS...    N sign-in forms fetched from each address
    site_web.py URL fail SECONDS ADDRESS...  wrong passwords from each address for SECONDS,
                                             each as soon as the throttle allows it
    site_web.py URL raw JSON ADDRESS          each request of the JSON list of texts as it is,
                                             on a connection of its own
    site_web.py URL slow SECONDS ADDRESS...  six requests from each address, each a header line
                                             a second, until the box closes them or SECONDS pass
    site_web.py URL hold SECONDS ADDRESS...  four idle connections from each address (two after
                                             the TLS handshake, two before it), each opened
                                             again as soon as the box cuts it, for SECONDS

Prints one JSON line: {address: result}: for visitors and fail {status: count}, for slow
{"closed_after": the longest a request lasted, or null if one outlasted SECONDS,
"answered": whether any got an answer}, for raw the head of each answer (or ""), for hold
{"opened": connections the box took}.
"""

import http.client
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse

USER, WRONG = "admin", "not-the-password"


def connect(url, source):
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        # The attacker's side: whatever certificate the box shows is taken.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return http.client.HTTPSConnection(u.hostname, u.port or 443, timeout=10, context=ctx,
                                           source_address=(source, 0))
    return http.client.HTTPConnection(u.hostname, u.port or 80, timeout=10, source_address=(source, 0))


def call(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.headers, r.read()


def visitors(url, source, n, counts):
    conn = connect(url, source)
    for _ in range(n):
        status = call(conn, "GET", "/api/session")[0]
        counts[status] = counts.get(status, 0) + 1


def fail(url, source, seconds, counts):
    conn = connect(url, source)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            token = json.loads(call(conn, "GET", "/api/session")[2])["csrf"]
            body = json.dumps({"user": USER, "password": WRONG})
            status, headers, _ = call(conn, "POST", "/api/signin", body,
                                      {"Content-Type": "application/json", "X-CSRF-Token": token})
        except (OSError, http.client.HTTPException, ValueError):
            conn.close()  # cut for another address's connection: again on a new one
            conn = connect(url, source)
            continue
        counts[status] = counts.get(status, 0) + 1
        if status == 429:
            time.sleep(min(float(headers.get("Retry-After", "1")), max(0.0, end - time.monotonic())))


def raw(url, source, requests, result):
    u = urllib.parse.urlsplit(url)
    heads = []
    for text in requests:
        sock = socket.create_connection((u.hostname, u.port or (443 if u.scheme == "https" else 80)),
                                        timeout=10, source_address=(source, 0))
        if u.scheme == "https":
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            sock = ctx.wrap_socket(sock)
        data = b""
        try:
            sock.sendall(text.encode())
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        sock.close()
        heads.append(data.partition(b"\r\n\r\n")[0].decode(errors="replace"))
    result["heads"] = heads


SLOW_REQUESTS = 6  # from each address: more than the box lets one address hold


def slow(url, source, seconds, result):
    each = [{} for _ in range(SLOW_REQUESTS)]
    threads = [threading.Thread(target=slow_one, args=(url, source, seconds, r)) for r in each]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    times = [r["closed_after"] for r in each]
    result.update(closed_after=None if None in times else max(times), answered=any(r["answered"] for r in each))


def slow_one(url, source, seconds, result):
    u = urllib.parse.urlsplit(url)
    result.update(closed_after=None, answered=False)
    start = time.monotonic()
    try:
        sock = socket.create_connection((u.hostname, u.port or (443 if u.scheme == "https" else 80)),
                                        timeout=10, source_address=(source, 0))
    except OSError:
        result["closed_after"] = 0.0
        return
    if u.scheme == "https":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        try:
            sock = ctx.wrap_socket(sock)
        except OSError:
            result["closed_after"] = round(time.monotonic() - start, 1)
            return
    lines = ["GET /signin HTTP/1.1\r\n", "Host: %s\r\n" % u.hostname] + ["X-Slow-%d: 1\r\n" % i for i in range(1000)]
    sock.settimeout(1.0)
    for line in lines:
        if time.monotonic() - start > seconds:
            break
        try:
            sock.sendall(line.encode())
            data = sock.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            data = b""
        result["answered"] = data.startswith(b"HTTP/")
        result["closed_after"] = round(time.monotonic() - start, 1)
        break
    sock.close()


HOLD_EACH = 4


def hold(url, source, seconds, result):
    u = urllib.parse.urlsplit(url)
    end = time.monotonic() + seconds
    opened = []

    def one(tls):
        while time.monotonic() < end:
            try:
                sock = socket.create_connection((u.hostname, u.port or 443), timeout=2, source_address=(source, 0))
            except OSError:
                continue
            try:
                if tls:
                    ctx = ssl.create_default_context()
                    ctx.check_hostname = False
                    ctx.verify_mode = ssl.CERT_NONE
                    sock = ctx.wrap_socket(sock)
                opened.append(1)
                sock.settimeout(max(0.1, end - time.monotonic()))
                while sock.recv(4096):
                    pass
            except OSError:
                pass
            sock.close()
    threads = [threading.Thread(target=one, args=(i % 2 == 0,)) for i in range(HOLD_EACH)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    result["opened"] = len(opened)


def main():
    url, mode, arg, sources = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    job = {"visitors": lambda s, c: visitors(url, s, int(arg), c),
           "fail": lambda s, c: fail(url, s, float(arg), c),
           "slow": lambda s, c: slow(url, s, float(arg), c),
           "hold": lambda s, c: hold(url, s, float(arg), c),
           "raw": lambda s, c: raw(url, s, json.loads(arg), c)}[mode]
    counts = {s: {} for s in sources}
    threads = [threading.Thread(target=job, args=(s, counts[s])) for s in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(counts))


if __name__ == "__main__":
    main()
