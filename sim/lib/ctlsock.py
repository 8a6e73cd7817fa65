"""Plumbing shared by the network peers and their clients.

- Recorder: an append-only, thread-safe list of event records (frames, datagrams,
  requests), each stamped with a sequence number, wall-clock and monotonic time;
  readers ask for records after a sequence number or wait for a matching one.
- ControlServer: a unix stream socket speaking one JSON object per line in each
  direction; requests are {"cmd": NAME, ...}, answers {"ok": true, ...} or
  {"ok": false, "error": TEXT}.
- request(): the client side of one exchange.
- Behaviour: a default setting plus a queue of one-shot settings, for peers
  that must answer the next N requests in a particular way.
"""

import json
import os
import re
import socket
import sys
import threading
import time


def state_dir():
    return os.environ.get("SIMBOX_STATE", "/run/sim")


_default_state_dir = state_dir


class Client:
    """A control-socket client: the socket SOCK (or `sock`) in a state directory."""

    SOCK = None

    def __init__(self, state_dir=None, sock=None):
        self.state_dir = str(state_dir or _default_state_dir())
        self.path = os.path.join(self.state_dir, sock or self.SOCK)

    def call(self, cmd, **args):
        req = {"cmd": cmd}
        req.update({k: v for k, v in args.items() if v is not None})
        return request(self.path, req)

    def wait_ready(self, timeout=10.0):
        return wait_ready(self.path, timeout)

    def status(self):
        return self.call("status")


def default_ctl(name):
    return os.path.join(state_dir(), name)


class Recorder:
    def __init__(self):
        self._cond = threading.Condition()
        self._items = []
        self._seq = 0

    def add(self, rec):
        with self._cond:
            self._seq += 1
            out = {"seq": self._seq, "t": time.time(), "mono": time.monotonic()}
            out.update(rec)
            self._items.append(out)
            self._cond.notify_all()
            return out

    def last_seq(self):
        with self._cond:
            return self._seq

    def since(self, seq=0, pred=None):
        with self._cond:
            return [r for r in self._items if r["seq"] > seq and (pred is None or pred(r))]

    def wait(self, pred=None, since=0, timeout=10.0, count=1):
        """Waits until `count` records after `since` satisfy `pred`; returns them,
        or None on time-out."""
        deadline = time.monotonic() + max(0.0, float(timeout))
        with self._cond:
            while True:
                hits = [r for r in self._items if r["seq"] > since and (pred is None or pred(r))]
                if len(hits) >= count:
                    return hits[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def clear(self):
        # Sequence numbers keep counting, so cursors held by clients stay valid.
        with self._cond:
            self._items.clear()


class Behaviour:
    """A default dict of settings and a FIFO of one-shot overrides."""

    def __init__(self, default):
        self._lock = threading.Lock()
        self._default = dict(default)
        self._once = []

    def set(self, settings, times=None):
        with self._lock:
            if times is None:
                self._default = dict(settings)
                self._once.clear()
            else:
                self._once.extend(dict(settings) for _ in range(int(times)))

    def take(self):
        with self._lock:
            if self._once:
                return self._once.pop(0)
            return dict(self._default)

    def show(self):
        with self._lock:
            return {"default": dict(self._default), "queued": [dict(b) for b in self._once]}


def regex_pred(field, pattern):
    """A predicate on record[field] (text) for an optional regular expression."""
    if pattern is None:
        return lambda rec: True
    rx = re.compile(pattern, re.S)
    return lambda rec: rx.search(rec.get(field) or "") is not None


def all_of(*preds):
    return lambda rec: all(p(rec) for p in preds)


class ControlServer:
    """Serves `handlers` (name -> callable(request dict) -> dict) on a unix socket."""

    def __init__(self, path, handlers):
        self.path = path
        self.handlers = dict(handlers)
        self.handlers.setdefault("ping", lambda req: {"pid": os.getpid()})
        self.handlers.setdefault("help", lambda req: {"commands": sorted(self.handlers)})
        self._sock = None

    def start(self):
        d = os.path.dirname(self.path)
        if d:
            os.makedirs(d, exist_ok=True)
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.path)
        s.listen(16)
        self._sock = s
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None
            try:
                os.unlink(self.path)
            except OSError:
                pass

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def dispatch(self, req):
        if not isinstance(req, dict) or not isinstance(req.get("cmd"), str):
            return {"ok": False, "error": "request must be an object with a \"cmd\" text"}
        fn = self.handlers.get(req["cmd"])
        if fn is None:
            return {"ok": False, "error": "unknown command %r" % req["cmd"]}
        try:
            res = fn(req) or {}
        except ValueError as e:  # a refused request: its reason says it all
            return {"ok": False, "error": str(e)}
        except Exception as e:  # any other failure of one request is that request's answer
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        out = {"ok": True}
        out.update(res)
        return out

    def _serve(self, conn):
        with conn, conn.makefile("rwb") as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    req = json.loads(line)
                except ValueError as e:
                    res = {"ok": False, "error": "bad JSON: %s" % e}
                else:
                    res = self.dispatch(req)
                try:
                    f.write(json.dumps(res).encode() + b"\n")
                    f.flush()
                except OSError:
                    return


class PeerError(Exception):
    pass


def request(path, req, timeout=None):
    """One request/answer exchange; raises PeerError when the peer answers not ok."""
    wait = req.get("timeout")
    if timeout is None:
        timeout = (float(wait) if wait is not None else 0.0) + 10.0
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(json.dumps(req).encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                raise PeerError("peer closed the control connection")
            buf += chunk
    res = json.loads(buf)
    if not res.get("ok"):
        raise PeerError(res.get("error", "request failed"))
    return res


def wait_ready(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return request(path, {"cmd": "ping"}, timeout=2.0)
        except (OSError, PeerError, ValueError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Printer:
    """Console and optional log file output of a peer, one line at a time."""

    def __init__(self, prefix, log_path=None):
        self.prefix = prefix
        self._lock = threading.Lock()
        self._log = open(log_path, "a", buffering=1) if log_path else None

    @staticmethod
    def _stamp():
        now = time.time()
        return time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (int(now * 1000) % 1000)

    def __call__(self, text):
        """A line on standard output and in the log file."""
        stamp = self._stamp()
        with self._lock:
            print("[%s %s] %s" % (self.prefix, stamp, text), flush=True)
            if self._log:
                self._log.write("%s %s\n" % (stamp, text))

    def log(self, text):
        """A line in the log file only."""
        if self._log:
            with self._lock:
                self._log.write("%s %s\n" % (self._stamp(), text))


def parse_hostport(text, default_port=None):
    host, sep, port = text.rpartition(":")
    if not sep:
        if default_port is None:
            raise ValueError("expected ADDRESS:PORT, got %r" % text)
        return text, int(default_port)
    return host, int(port)


def run_forever(cleanup=None):
    """Blocks the main thread until SIGTERM or SIGINT, then runs cleanup."""
    import signal

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    try:
        while not stop.wait(3600):
            pass
    finally:
        if cleanup:
            cleanup()
    sys.exit(0)
