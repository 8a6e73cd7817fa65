"""The GNSS receiver: NMEA output in per-fix bursts, paced as a UART sends it.

The port's line (ttyport.TtyPort) paces the bytes at its speed; a burst due
while the box's end is set to another speed or frame is refused (recorded with
nothing sent), as a UART at the wrong speed would receive only garbage.

A receiver sends the sentences of one fix as a burst, once per second, at the
line speed. `bursts()` cuts a log into such bursts: a new burst starts at a
sentence whose UTC time differs from the time of the burst so far (sentences
that carry no time stay with the burst they follow). Comment lines of the
sample logs ("#" first) are not receiver output and are dropped; everything
else (binary noise, broken sentences, odd line ends) is sent byte for byte.
"""

import re
import threading
import time

# Sentences that carry the fix time as their first field, and GLL (fifth).
TIME_FIRST = re.compile(rb"\$[A-Z]{2}(?:RMC|GGA|GNS|GBS|GST|ZDA|GRS),(\d{6}(?:\.\d*)?)?,")
TIME_GLL = re.compile(rb"\$[A-Z]{2}GLL,[^,*\r\n]*,[^,*\r\n]*,[^,*\r\n]*,[^,*\r\n]*,(\d{6}(?:\.\d*)?)?,")
MAX_BURST = 4096


def strip_comments(data):
    lines = data.splitlines(keepends=True)
    return b"".join(line for line in lines if not line.startswith(b"#"))


def sentence_time(line):
    m = TIME_FIRST.search(line) or TIME_GLL.search(line)
    if m and m.group(1):
        return m.group(1)
    return None


def bursts(data):
    out = []
    cur = b""
    cur_time = None
    for line in data.splitlines(keepends=True):
        t = sentence_time(line)
        new_epoch = t is not None and cur_time is not None and t != cur_time
        if cur and (new_epoch or len(cur) + len(line) > MAX_BURST):
            out.append(cur)
            cur, cur_time = b"", None
        cur += line
        if t is not None and cur_time is None:
            cur_time = t
    if cur:
        out.append(cur)
    return out


def decode_text(text):
    """Text given by a test: the escapes \\r, \\n and \\\\ are honoured, and a
    final line end (CR LF) is added when the text has none."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in "rn\\":
            out.append({"r": "\r", "n": "\n", "\\": "\\"}[text[i + 1]])
            i += 2
            continue
        out.append(c)
        i += 1
    s = "".join(out)
    if s and not s.endswith("\n"):
        s += "\r\n"
    return s.encode("latin-1")


class Streamer:
    """Sends bursts on a port: burst k starts at start + k * interval (or right
    after burst k-1 when that one took longer), its bytes at the port's line speed."""

    def __init__(self, port, recorder, log=None):
        self.port = port
        self.recorder = recorder
        self.log = log or (lambda text: None)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        self.source = None
        self.loop = False
        self.interval = 1.0
        self.bursts_total = 0
        self.bursts_sent = 0
        self.bytes_sent = 0
        self.passes = 0
        self.running = False

    def start(self, data, source, loop=False, interval=1.0, baud=None):
        """baud, when given, sets the receiver's line speed."""
        chunks = bursts(data)
        if not chunks:
            raise ValueError("nothing to send")
        if interval <= 0:
            raise ValueError("interval must be positive")
        if baud is not None:
            self.port.line.set(baud=baud)
        self.stop()
        with self._lock:
            self._stop = threading.Event()
            self.source, self.loop, self.interval = source, bool(loop), float(interval)
            self.bursts_total, self.bursts_sent, self.bytes_sent, self.passes = len(chunks), 0, 0, 0
            self.running = True
            self._thread = threading.Thread(target=self._run, args=(chunks, self._stop), name="gnss", daemon=True)
            self._thread.start()
        return self.status()

    def stop(self):
        with self._lock:
            thread, stop = self._thread, self._stop
            self._thread = None
        stop.set()
        if thread is not None:
            thread.join()

    def status(self):
        return {"running": self.running, "source": self.source, "loop": self.loop, "interval": self.interval,
                "baud": self.port.line.baud, "bursts_total": self.bursts_total, "bursts_sent": self.bursts_sent,
                "bytes_sent": self.bytes_sent, "passes": self.passes}

    def _send_burst(self, data, stop):
        why = self.port.mismatch()
        if why is not None:
            self.port.refuse("burst of %d bytes" % len(data), why)
            return 0, why
        return self.port.write(data, stop=stop), None

    def _run(self, chunks, stop):
        try:
            start = time.monotonic()
            k = 0
            while not stop.is_set():
                for i, chunk in enumerate(chunks):
                    due = start + k * self.interval
                    now = time.monotonic()
                    if due > now and stop.wait(due - now):
                        return
                    if now > due + self.interval:  # a burst ran long: keep the one-second rhythm from here
                        start, k = now, 0
                    rec = self.recorder.add({"burst": i, "pass": self.passes, "offset_bytes": self.bytes_sent,
                                             "length": len(chunk), "text": chunk.decode("latin-1")})
                    n, why = self._send_burst(chunk, stop)
                    self.bytes_sent += n
                    self.bursts_sent += 1
                    rec["sent"] = n
                    if why is not None:
                        rec["refused"] = why
                    k += 1
                    if stop.is_set():
                        return
                self.passes += 1
                if not self.loop:
                    return
        finally:
            self.running = False
