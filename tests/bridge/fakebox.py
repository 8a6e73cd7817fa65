"""Boxes as protocol clients only (no simulated box): many of them against boxbridge on
loopback, for the scale-out tests and the bench. Each logs in, reports, answers every command
with `ok`, sends a keep-alive every few seconds and logs in again whenever its link ends."""

import socket
import threading
import time

import cloudproto

KEEPALIVE_SEC = 5


class FakeBox:
    def __init__(self, device, password, addr, report="S1:25.0,S4:0,ST:1"):
        self.device, self.password, self.addr, self.report = device, password, addr, report
        self.sock = None
        self.logins = 0
        self.commands = []  # (id, payload) as received
        self.lock = threading.Lock()
        self.stopped = False
        self.logged_in = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def send(self, msg_id, body):
        data = cloudproto.build_frame(msg_id, "{[%s][%s]}" % (self.device, body))
        with self.lock:
            if self.sock is None:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def _recv_exact(self, sock, n):
        buf = b""
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        return buf

    def _session(self):
        sock = socket.create_connection(self.addr, timeout=10)
        sock.sendall(cloudproto.build_frame(100, "{[%s][u:u,p:%s,v:9.9.9.9]}" % (self.device, self.password)))
        head = cloudproto.parse_header(self._recv_exact(sock, 16))
        self._recv_exact(sock, head["length"])
        if head["id"] != 600:
            raise ConnectionError("login answered %d" % head["id"])
        sock.settimeout(KEEPALIVE_SEC)
        with self.lock:
            self.sock = sock
        self.logins += 1
        self.send(106, self.report)
        self.logged_in.set()
        while not self.stopped:
            try:
                head = cloudproto.parse_header(self._recv_exact(sock, 16))
            except socket.timeout:
                self.send(666, "")
                continue
            payload = self._recv_exact(sock, head["length"]).decode("latin-1")
            if head["id"] == 600:
                continue
            self.commands.append((head["id"], payload))
            groups = cloudproto.groups(payload)
            if groups and len(groups) >= 2:
                self.send(200, "%s][ok" % groups[1])

    def _run(self):
        while not self.stopped:
            try:
                self._session()
            except (OSError, ConnectionError):
                pass
            self.logged_in.clear()
            with self.lock:
                if self.sock is not None:
                    self.sock.close()
                self.sock = None
            time.sleep(0.5)

    def drop(self):
        """Ends the link as a box whose path went away would (it logs in again)."""
        with self.lock:
            if self.sock is not None:
                self.sock.shutdown(socket.SHUT_RDWR)

    def stop(self):
        self.stopped = True
        self.drop()
        self.thread.join(5)
