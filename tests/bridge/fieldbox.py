"""A box as the boxes in the field read their cloud link, on loopback against boxbridge: the
frame is read as two exact receives (header, then payload), and a receive of nothing fails like
a closed connection, so a frame announcing a payload of 0 bytes ends the link; a link on which
nothing arrives for 21 s is dropped; the login answer is one frame read the same way into a
1024-byte buffer (600 accepts, anything else refuses). It sends its report after the login and a
keep-alive 666 after 10 s without another message, answers commands with `ok`, and after every
end of its link waits and logs in again. Each end is recorded with its reason."""

import os
import select
import socket
import sys
import threading
import time

if __name__ == "__main__":  # run as a script on a site host, outside pytest's import path
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "lib"))
import cloudproto  # noqa: E402
from fakebox import FakeBox  # noqa: E402

SILENCE_SEC = 21
KEEPALIVE_SEC = 10
LOGIN_WAIT_SEC = 10
LOGIN_BUF = 1024
RECV_BUF = 4096


class LinkEnded(Exception):
    pass


def recv_d(sock, n):
    """Exactly n bytes; a receive that yields nothing (n == 0 included) is a failure."""
    buf = b""
    while True:
        try:
            chunk = sock.recv(n - len(buf))
        except OSError as e:
            raise LinkEnded("recv error: %s" % e)
        if not chunk:
            raise LinkEnded("recv error: nothing received (length %d)" % n)
        buf += chunk
        if len(buf) == n:
            return buf


class FieldBox(FakeBox):
    def __init__(self, device, password, addr, source="127.0.0.1", report="S1:25.0,S4:0,ST:1",
                 retry_sec=1.0):
        super().__init__(device, password, addr, report)
        self.source, self.retry_sec = source, retry_sec
        self.ends = []  # reasons, in order
        self.frames = []  # (id, payload) received after the login
        self.last_sent = self.silent_since = time.monotonic()

    def send(self, msg_id, body):
        """A message "{[DEVICE][body]}"."""
        sent = super().send(msg_id, body)
        self.last_sent = time.monotonic()
        return sent

    def _login(self, sock):
        sock.sendall(cloudproto.build_frame(100, "{[%s][u:u,p:%s,v:1.1.1.1]}" % (self.device, self.password)))
        sock.settimeout(LOGIN_WAIT_SEC)
        try:
            head = cloudproto.parse_header(recv_d(sock, 16))
            if head["length"] >= LOGIN_BUF:
                raise LinkEnded("login answer longer than the buffer")
            recv_d(sock, head["length"])
        except socket.timeout:
            raise LinkEnded("no login answer")
        if not (head["magic_ok"] and head["version_ok"]) or head["id"] != 600:
            raise LinkEnded("login refused (%d)" % head["id"])
        sock.settimeout(None)

    def _frame(self, sock):
        head = cloudproto.parse_header(recv_d(sock, 16))
        if head["length"] >= RECV_BUF:
            raise LinkEnded("frame longer than the buffer")
        payload = recv_d(sock, head["length"])
        if not (head["magic_ok"] and head["version_ok"]):
            return
        self.frames.append((head["id"], payload))
        if head["id"] == 600:
            return
        groups = cloudproto.groups(payload.decode("latin-1"))
        if groups and len(groups) >= 2:
            self.send(200, "%s][ok" % groups[1])

    def _session(self):
        sock = socket.socket()
        sock.bind((self.source, 0))
        sock.settimeout(10)
        sock.connect(self.addr)
        with self.lock:
            self.sock = sock
        self._login(sock)
        self.logins += 1
        self.send(106, self.report)
        self.logged_in.set()
        while not self.stopped:
            wait = max(0.0, min(SILENCE_SEC, self.last_sent + KEEPALIVE_SEC - time.monotonic()))
            readable, _, _ = select.select([sock], [], [], wait)
            if readable:
                self._frame(sock)
                self.silent_since = time.monotonic()
            elif time.monotonic() - self.silent_since >= SILENCE_SEC:
                raise LinkEnded("select time out")
            if time.monotonic() - self.last_sent >= KEEPALIVE_SEC:
                self.send(666, "")

    def _run(self):
        while not self.stopped:
            self.silent_since = time.monotonic()
            self.last_sent = time.monotonic()
            try:
                self._session()
            except (OSError, LinkEnded) as e:
                if not self.stopped:
                    self.ends.append(str(e))
            self.logged_in.clear()
            with self.lock:
                if self.sock is not None:
                    self.sock.close()
                self.sock = None
            time.sleep(self.retry_sec)


def main(argv):
    """fieldbox.py HOST PORT DEVICE PASSWORD SECONDS: one box for that long, then its record as
    JSON on standard output (on a site host, beside the real box)."""
    import json
    host, port, device, password, seconds = argv
    b = FieldBox(device, password, (host, int(port)), source="0.0.0.0").start()
    time.sleep(float(seconds))
    b.stop()
    print(json.dumps({"logins": b.logins, "ends": b.ends,
                      "frames": [[i, p.decode("latin-1")] for i, p in b.frames]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
