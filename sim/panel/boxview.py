"""The running simulated box as the front panel sees it, and the actions it offers.

BoxView talks to the control sockets in the box's state directory (a host
directory): the board simulator (boxsim.sock), the serial peers (serial.sock)
and the cloud peer (cloud.sock); the network paths go through sim/boxnet and
sim/boxexec, and one look inside the box (sim/boxexec) reads its routes, links,
sockets and waiting clips. boxd's console, when there is a file of it, tells
the failed clip uploads. Every query tolerates a box that is not (yet) running:
the part that cannot be read carries "error" instead of its readings.

Where the page shows a state that the box has not caught up with (a cut path
it has not noticed, a temperature it refuses), the texts that explain it are
made here, from the box's own rules: `link_view` and `climate_view`.
"""

import json
import os
import re
import socket
import subprocess
import threading
import time

import boxsim_client
import cloudproto
import ctlsock

HERE = os.path.dirname(os.path.realpath(__file__))
SIM = os.path.realpath(os.path.join(HERE, ".."))

BOXNET = os.path.join(SIM, "boxnet")
BOXEXEC = os.path.join(SIM, "boxexec")

OUTPUTS = [(117, "DC 12 V 1"), (115, "DC 12 V 2"), (116, "DC 12 V 3"), (129, "DC 12 V 4"), (123, "AC 24 V 1")]
LAMP, FAN, DOOR, WATER, MAINS, KEY1, KEY2 = 121, 120, 119, 118, 124, 3, 4

# Box addresses as the cloud host sees them, by uplink.
UPLINKS = [("192.168.", "eth0"), ("10.64.", "wwan0")]

# How long a Send waits for the box's acknowledgement (s).
SEND_WAIT = 3.0

# Page action -> sim/boxnet arguments, and the watched state it sets.
NET_ACTIONS = {"cut-wired": ["cut-wired"], "restore-wired": ["restore-wired"], "cut-4g": ["cut-4g"],
               "restore-4g": ["restore-4g"], "eth0-down": ["link-down", "eth0"], "eth0-up": ["link-up", "eth0"],
               "wwan0-down": ["link-down", "wwan0"], "wwan0-up": ["link-up", "wwan0"]}
NET_STATES = {"cut-wired": ("wired_cut", True), "restore-wired": ("wired_cut", False),
              "cut-4g": ("fourg_cut", True), "restore-4g": ("fourg_cut", False),
              "eth0-down": ("carrier_eth0", 0), "eth0-up": ("carrier_eth0", 1),
              "wwan0-down": ("carrier_wwan0", 0), "wwan0-up": ("carrier_wwan0", 1)}
KEYS = {"1": 1, "2": 2, "both": "both"}
BREAKER_FIELDS = ("voltage", "current", "leakage", "status", "curerr", "leakerr", "vinlerr", "vinherr", "vinoff",
                  "thunder")
BREAKER_BITS = {"ocp": 0x1, "olp": 0x2, "lvp": 0x4, "ovp": 0x8}
MAX_FRAMES = 3000
HIDDEN = "********"
MAX_PAYLOAD_SHOWN = 4096

# One look in the box: its default routes, the site's cut rules, the carrier of its links, its
# TCP sockets and the clip files waiting for upload.
NET_PROBE = ("ip -4 route show default; echo ==; nsenter --net=/run/netns/gateway ip rule; echo ==; "
             "nsenter --net=/run/netns/carrier ip rule; echo ==; "
             "for i in eth0 wwan0; do echo $i $(cat /sys/class/net/$i/carrier 2>/dev/null || echo -); done; "
             "echo ==; ss -tnaH; echo ==; "
             "for f in /tmp/*.mp4; do [ -f \"$f\" ] && stat -c '%s %Y %n' \"$f\"; done; true")

# The box's ways with its cloud link (seconds): it gives up a connection over which nothing came for
# LINK_SILENCE and tries again RETRY_PAUSE after a failure or a dropped link.
LINK_SILENCE = 21
RETRY_PAUSE = 11
# A frame from the box at least this often on a working link (power records every 10 s).
BOX_FRAME_PERIOD = 10
CLOUD_PORT, UPLOAD_PORT = 5678, 8088
# The box accepts a new temperature reading within this many tenths of the value it holds.
TEMPERATURE_WINDOW = 50
UPLOAD_FAILED = re.compile(r"curl_easy_perform\(\) failed: (.*)")


class ActionError(ValueError):
    pass


def _int(value, name, lo=None, hi=None):
    try:
        n = int(value)
    except (TypeError, ValueError):
        raise ActionError("%s: not a whole number: %r" % (name, value))
    if (lo is not None and n < lo) or (hi is not None and n > hi):
        raise ActionError("%s: %d outside %s..%s" % (name, n, lo, hi))
    return n


def uplink_of(address):
    for prefix, dev in UPLINKS:
        if address.startswith(prefix):
            return dev
    return None


def mask_secret(text):
    """A login payload with its password blanked (not even its length shown)."""
    return re.sub(r"(,p:)[^,\]]*", lambda m: m.group(1) + HIDDEN, text)


def trim_frame(rec):
    """What the page shows of a frame record: no raw bytes, the login password blanked."""
    dec = dict(rec.get("decoded") or {})
    payload = rec.get("payload") or ""
    if rec.get("id") == 100:
        payload = mask_secret(payload)
        dec.pop("groups", None)
        if "login" in dec:
            dec["login"] = {k: (HIDDEN if k == "p" else v) for k, v in dec["login"].items()}
    if rec.get("id") in cloudproto.POWER_RECORD_IDS:
        payload = ""
    if len(payload) > MAX_PAYLOAD_SHOWN:
        payload = payload[:MAX_PAYLOAD_SHOWN] + "..."
    return {
        "seq": rec["seq"], "t": rec["t"], "dir": rec["dir"], "conn": rec.get("conn"), "id": rec.get("id"),
        "length": rec.get("length"), "name": dec.get("name", ""), "payload": payload, "decoded": dec,
        "problems": rec.get("problems") or [], "complete": rec.get("complete", True),
    }


def parse_sockets(text):
    """Lines of `ss -tnaH` as {state, sendq, local, dev, peer}; dev is the interface a socket is
    bound to ("192.168.1.10%eth0:43310")."""
    out = []
    for line in text.splitlines():
        f = line.split()
        if len(f) < 5:
            continue
        local, dev = f[3], None
        m = re.fullmatch(r"(.*)%([^:%]+)(:\d+)", local)
        if m:
            local, dev = m.group(1) + m.group(3), m.group(2)
        out.append({"state": f[0], "sendq": int(f[2]) if f[2].isdigit() else 0, "local": local, "dev": dev,
                    "peer": f[4]})
    return out


def ago(t, now):
    return None if t is None else max(0, int(now - t))


def secs(n):
    return "%d s" % n


def link_view(cloud, net, since, now):
    """The cloud link as the cloud peer and the box each see it: the header's text and class
    ("good", "warn", "bad") and the lines that explain a state the box has not caught up with.
    since maps a watched state to (value, wall time it took that value, or None if unknown)."""
    if not cloud or "error" in cloud:
        return {"cls": "bad", "head": "cloud peer: not reachable", "lines": []}
    net = net if net and "error" not in net else {}
    socks = net.get("sockets") or []
    cur = cloud.get("current")
    to_cloud = [x for x in socks if x["peer"].endswith(":%d" % CLOUD_PORT)]
    if cur is None:
        if any(x["state"] == "SYN-SENT" for x in to_cloud) or cloud.get("logging_in"):
            return {"cls": "warn", "head": "cloud: the box is connecting",
                    "lines": ["The box is connecting and logging in."]}
        return {"cls": "bad", "head": "cloud: no connection",
                "lines": ["No logged-in connection at the cloud peer. The box tries again about %d s after a "
                          "failed attempt or a dropped link." % RETRY_PAUSE]}

    dev = cur["uplink"] or "?"
    frame = None if cur.get("last_in_age") is None else int(cur["last_in_age"])
    frame_text = "last frame %s ago" % secs(frame) if frame is not None else "no frame yet"
    faults = []
    path_key, link_key = {"eth0": ("wired_cut", "carrier_eth0"), "wwan0": ("fourg_cut", "carrier_wwan0")}.get(
        dev, (None, None))
    for key, what in ((path_key, "path cut"), (link_key, "link down")):
        if key is None or key not in since:
            continue
        value, t = since[key]
        if (value is True and key == path_key) or (value == 0 and key == link_key):
            faults.append("%s %s" % (dev, what) + (" %s ago" % secs(ago(t, now)) if t is not None else ""))
    mine = [x for x in to_cloud if x["local"] == "%s:%d" % (cur["peer"], cur["port"])]
    lines = []
    # The box's own sockets tell whether it still holds the connection, once they were looked at
    # after the connection came.
    if net.get("t", 0) > cur["opened"] and (not mine or mine[0]["state"] != "ESTAB"):
        t = since.get("left_%d" % cur["conn"], (True, None))[1]
        head = "cloud: the box gave up its %s link%s; reconnecting" % (
            dev, " %s ago" % secs(ago(t, now)) if t is not None else "")
        lines.append("The cloud peer still holds conn %d open: a server learns that a connection is lost only "
                     "when TCP gives up on it, or here at the box's next login, which replaces it." % cur["conn"])
        return {"cls": "warn", "head": head, "lines": faults + lines}
    if faults:
        head = "cloud: %s, %s, not noticed by the box yet" % (", ".join(faults), frame_text)
        lines.append("The box drops a connection over which nothing came from the cloud for %d s, then logs in "
                     "again, over the other uplink if this one is still out, about %d s later." %
                     (LINK_SILENCE, RETRY_PAUSE))
        if mine and mine[0]["sendq"]:
            lines.append("%d bytes that the box sent wait for the cloud's acknowledgement." % mine[0]["sendq"])
        return {"cls": "warn", "head": head, "lines": lines}
    if frame is not None and frame > BOX_FRAME_PERIOD + 5:
        return {"cls": "warn", "head": "cloud: connected via %s, no frame for %s" % (dev, secs(frame)),
                "lines": ["The box sends something at least every %d s on a working link." % BOX_FRAME_PERIOD]}
    return {"cls": "good", "head": "cloud: connected via %s, %s" % (dev, frame_text), "lines": []}


def climate_view(board, reported):
    """Why the temperature the box reported differs from the sensor's, by the box's rule: a new
    reading replaces the value it holds only within 5.0 degrees of it (or while it holds 0.0)."""
    d = (board or {}).get("dht11") or {}
    rep = (reported or {}).get("items", {}).get("S1")
    if d.get("failing"):
        return {"cls": "warn", "text": "The sensor fails: the box keeps its last readings."}
    sensor = d.get("temp_tenths")
    try:
        held = int(round(float(rep) * 10))
    except (TypeError, ValueError):
        return {"cls": "", "text": ""}
    if sensor is None or sensor == held:
        return {"cls": "", "text": ""}

    def deg(t):
        return "%s%d.%d °C" % ("-" if t < 0 else "", abs(t) // 10, abs(t) % 10)

    if held == 0 or abs(sensor - held) <= TEMPERATURE_WINDOW:
        return {"cls": "", "text": "The box takes %s at its next reading (about every 2 s)." % deg(sensor)}
    return {"cls": "warn", "text": (
        "Rejected: %s is %s from the %s the box holds, outside its plausibility window of ±5.0 °C. The box takes a "
        "new reading only within 5.0 °C of the value it holds (any reading while it holds 0.0), so it keeps %s and "
        "reports it again at every reading. Change the temperature in steps of 5 °C at most."
        % (deg(sensor), deg(abs(sensor - held)), deg(held), deg(held)))}


def clips_view(net, failures, now):
    """Clips waiting in the box for their upload, and the failed attempts."""
    net = net if net and "error" not in net else {}
    waiting = [{"name": c["name"], "size": c["size"], "age": ago(c["mtime"], now)} for c in net.get("clips") or []]
    lines = []
    http = [x["state"] for x in net.get("sockets") or [] if x["peer"].endswith(":%d" % UPLOAD_PORT)]
    if waiting and ("SYN-SENT" in http or "ESTAB" in http):
        lines.append("An upload is under way (%s). The box's upload sets no time-out of its own: over a cut path "
                     "it waits until TCP gives up, about 2 minutes." %
                     ("connecting" if "SYN-SENT" in http else "sending"))
    if failures["count"]:
        lines.append("%d failed upload attempt%s, the last %s ago: %s. The box tries every waiting clip again at "
                     "its next pass, 3 s after the last attempt ended, while its cloud link is up (and not while it "
                     "is down). Its upload goes by the default route, not by the uplink of the cloud link."
                     % (failures["count"], "" if failures["count"] == 1 else "s", secs(ago(failures["t"], now)),
                        failures["error"]))
    elif waiting:
        lines.append("The box uploads clips while its cloud link is up, one pass about every 3 s.")
    return {"waiting": waiting, "lines": lines}


class Reported:
    """What the cloud has been told: the latest value of every report item, the alarms."""

    def __init__(self):
        self.items = {}
        self.alarms = {}
        self.device = None
        self.last = None

    def take(self, rec):
        dec = rec.get("decoded") or {}
        if rec["dir"] != "in" or not rec.get("complete", True):
            return
        i = rec.get("id")
        groups = dec.get("groups") or []
        if i == 100 and groups:
            self.device = groups[0]
        if i == 106:
            for k, v in dec.get("items") or []:
                self.items[k] = v
            self.last = rec["t"]
        elif i in (110, 116):
            for k, v in dec.get("items") or []:
                self.alarms[k] = v

    def show(self):
        return {"items": dict(self.items), "alarms": dict(self.alarms), "device": self.device, "last": self.last}


class BoxView:
    def __init__(self, state, console=None):
        self.state = os.path.realpath(state)
        self.boxsim = os.path.join(self.state, "boxsim.sock")
        self.serial = os.path.join(self.state, "serial.sock")
        self.cloud = os.path.join(self.state, "cloud.sock")
        self.console = console or os.path.join(self.state, "console.log")
        self.lock = threading.Lock()
        self.frames = []
        self.cursor = 0
        self.reported = Reported()
        self.net_cache = (0.0, None)
        # Guards the look in the box, the watched states and the place reached in the console file.
        self.net_lock = threading.Lock()
        # Watched states: name -> (value, wall time it took it, None when it had it at the first look).
        self.since = {}
        self.console_at = 0
        self.failures = {"count": 0, "error": "", "t": None}

    # ---- plumbing

    @staticmethod
    def _call(path, cmd, timeout=5.0, **args):
        req = {"cmd": cmd}
        req.update({k: v for k, v in args.items() if v is not None})
        return ctlsock.request(path, req, timeout=timeout)

    @staticmethod
    def _batch(path, reqs, timeout=5.0):
        """Several requests over one connection; the answers in order."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(path)
            s.sendall(b"".join(json.dumps(r).encode() + b"\n" for r in reqs))
            buf = b""
            while buf.count(b"\n") < len(reqs):
                chunk = s.recv(65536)
                if not chunk:
                    raise ctlsock.PeerError("peer closed the control connection")
                buf += chunk
        out = [json.loads(line) for line in buf.split(b"\n")[:len(reqs)]]
        for r in out:
            if not r.get("ok"):
                raise ctlsock.PeerError(r.get("error", "request failed"))
        return out

    def _part(self, fn):
        try:
            return fn()
        except (OSError, ctlsock.PeerError, ValueError, KeyError) as e:
            return {"error": str(e) or type(e).__name__}

    def reboot_requests(self):
        """The reboot calls the box made (its stub's lines in STATE/reboot.log)."""
        try:
            with open(os.path.join(self.state, "reboot.log")) as f:
                return sum(1 for _ in f)
        except OSError:
            return 0

    def box_pid(self):
        try:
            with open(os.path.join(self.state, "box.pid")) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            return None
        return pid if os.path.exists("/proc/%d" % pid) else None

    # ---- state

    def board(self):
        # Not the "board" dump: that carries the LED and watchdog histories on every look.
        g, led, d, li, w, o, ws = self._batch(self.boxsim, [
            {"cmd": "gpio_list"}, {"cmd": "led", "since": 10 ** 15}, {"cmd": "dht11_get"}, {"cmd": "light_get"},
            {"cmd": "watchdog"}, {"cmd": "oled"}, {"cmd": "stats", "file": "/dev/watchdog0"}])
        lines = {ln["pin"]: ln for ln in g.get("lines", [])}

        def level(pin):
            ln = lines.get(pin)
            return None if ln is None else ln.get("level")

        return {
            "lamp": level(LAMP), "fan": level(FAN),
            "outputs": [{"pin": p, "name": n, "level": level(p), "exported": p in lines} for p, n in OUTPUTS],
            "door": level(DOOR), "water": level(WATER), "mains": level(MAINS),
            "keys": {"1": level(KEY1), "2": level(KEY2)},
            "led": led.get("brightness"),
            "dht11": {k: d.get(k) for k in ("humidity", "temp_tenths", "reads", "failures", "failing")},
            "light": {"raw": li.get("raw"), "scale": li.get("scale")},
            "watchdog": dict({k: w.get(k) for k in ("open", "armed", "count", "timeout", "timeout_set",
                                                    "last_feed_age", "expired", "expiries", "max_gap")},
                             files_open=ws.get("open_now"), opens=ws.get("opens")),
            "oled": {k: o.get(k) for k in ("on", "lit", "inverse", "contrast", "transfers")},
        }

    def breaker(self):
        res = self._call(self.serial, "breaker.get")
        coils = self._call(self.serial, "breaker.coils")
        return {"values": res["values"], "mode": res.get("mode"), "form": res.get("form"),
                "alarm_resets": res.get("alarm_resets"),
                "coils": {"close": coils.get("close"), "restart": coils.get("restart"),
                          "writes": len(coils.get("writes") or [])}}

    def cloud_status(self):
        s = self._call(self.cloud, "status")
        conns = s.get("conns", [])
        live = [c for c in conns if c.get("open") and c.get("logged_in")]
        c = live[-1] if live else None
        cur = None if c is None else {
            "conn": c["conn"], "peer": c["peer"][0], "port": c["peer"][1], "uplink": uplink_of(c["peer"][0]),
            "frames_in": c["frames_in"], "last_in_age": c.get("last_in_age"), "last_out_age": c.get("last_out_age"),
            "opened": time.time() - c.get("age", 0)}
        return {"connected": cur is not None, "current": cur, "peer": cur and cur["peer"],
                "uplink": cur and cur["uplink"], "conns": len(conns), "keepalive": s.get("keepalive"),
                "logging_in": any(x.get("open") and not x.get("logged_in") for x in conns)}

    def network(self):
        """Default routes of the box and which paths are cut (cached for 2 s: a process per look)."""
        with self.net_lock:
            t, cached = self.net_cache
            if cached is not None and time.monotonic() - t < 2.0:
                return cached
            if self.box_pid() is None:
                raise OSError("no box running")
            res = subprocess.run([BOXEXEC, self.state, "--", "/bin/sh", "-c", NET_PROBE], capture_output=True,
                                 text=True, timeout=10)
            if res.returncode != 0:
                raise OSError("boxexec: %s" % (res.stderr.strip() or res.returncode))
            parts = res.stdout.split("==\n") + [""] * 6
            routes = [ln.strip() for ln in parts[0].splitlines() if ln.strip()]
            carrier = {}
            for line in parts[3].splitlines():
                name, _, value = line.partition(" ")
                carrier[name] = int(value) if value.strip().isdigit() else None
            clips = []
            for line in parts[5].splitlines():
                size, mtime, name = line.split(" ", 2)
                clips.append({"name": name, "size": int(size), "mtime": int(mtime)})
            out = {"t": time.time(), "routes": routes, "wired_cut": "blackhole" in parts[1],
                   "fourg_cut": "blackhole" in parts[2],
                   "carrier": carrier, "sockets": parse_sockets(parts[4]), "clips": clips}
            for key, value in (("wired_cut", out["wired_cut"]), ("fourg_cut", out["fourg_cut"]),
                               ("carrier_eth0", carrier.get("eth0")), ("carrier_wwan0", carrier.get("wwan0"))):
                self.note(key, value)
            self.net_cache = (time.monotonic(), out)
            return out

    def note(self, key, value, t=None):
        """Watches a state: the time it took its value (None when it had it at the first look)."""
        old = self.since.get(key)
        if old is None:
            self.since[key] = (value, t)
        elif old[0] != value:
            self.since[key] = (value, t or time.time())
        return self.since[key]

    def upload_failures(self):
        """Failed clip uploads, from the new lines of boxd's console file."""
        try:
            with open(self.console, "rb") as f:
                f.seek(self.console_at)
                data = f.read(1 << 20)
        except OSError:
            return self.failures
        end = data.rfind(b"\n") + 1
        self.console_at += end
        for m in UPLOAD_FAILED.finditer(data[:end].decode("latin-1")):
            self.failures = {"count": self.failures["count"] + 1, "error": m.group(1).strip(), "t": time.time()}
        return self.failures

    def sync_frames(self):
        """Fetches the cloud peer's new frame records into the local list."""
        with self.lock:
            try:
                mark = self._call(self.cloud, "mark")["frames"]
            except (OSError, ctlsock.PeerError, ValueError):
                return
            if mark < self.cursor:  # a new cloud peer: start over
                self.frames, self.cursor, self.reported = [], 0, Reported()
            if mark == self.cursor:
                return
            try:
                recs = self._call(self.cloud, "frames", since=self.cursor, dir="any")["frames"]
            except (OSError, ctlsock.PeerError, ValueError):
                return
            for rec in recs:
                self.reported.take(rec)
                self.frames.append(trim_frame(rec))
                self.cursor = max(self.cursor, rec["seq"])
            del self.frames[:-MAX_FRAMES]

    def frames_since(self, since):
        self.sync_frames()
        with self.lock:
            return [f for f in self.frames if f["seq"] > since]

    def uploads(self):
        ups = self._call(self.cloud, "uploads")["uploads"]
        out = []
        for u in ups:
            files = []
            for i, f in enumerate(u.get("files") or []):
                files.append({"index": i, "field": f.get("field"), "filename": f.get("filename"),
                              "content_type": f.get("content_type"), "size": f.get("size"),
                              "sha256": f.get("sha256"), "url": "/clips/%d/%d" % (u["seq"], i),
                              "available": bool(f.get("state_relpath"))})
            out.append({"seq": u["seq"], "t": u["t"], "client": u.get("client"), "fields": u.get("fields"),
                        "files": files, "error": u.get("error")})
        return out

    def clip_path(self, seq, index):
        """The stored file of one uploaded part, only below the state directory."""
        for u in self._call(self.cloud, "uploads")["uploads"]:
            if u["seq"] != seq:
                continue
            files = u.get("files") or []
            if not 0 <= index < len(files) or not files[index].get("state_relpath"):
                return None, None
            path = os.path.realpath(os.path.join(self.state, files[index]["state_relpath"]))
            if not path.startswith(self.state + os.sep):
                return None, None
            return path, files[index]
        return None, None

    def snapshot(self):
        self.sync_frames()
        with self.lock:
            reported = self.reported.show()
        board, cloud, net = self._part(self.board), self._part(self.cloud_status), self._part(self.network)
        now = time.time()
        with self.net_lock:
            cur = cloud.get("current") if "error" not in cloud else None
            if cur is not None and "error" not in net and net["t"] > cur["opened"]:
                mine = [x for x in net["sockets"] if x["local"] == "%s:%d" % (cur["peer"], cur["port"])]
                self.note("left_%d" % cur["conn"], not mine or mine[0]["state"] != "ESTAB")
            since = dict(self.since)
            link = link_view(cloud, net, since, now)
            failures = self.upload_failures()
        return {
            "t": now,
            "box": {"running": self.box_pid() is not None, "state": self.state, "reboots": self.reboot_requests()},
            "board": board,
            "breaker": self._part(self.breaker),
            "cloud": cloud,
            "net": net,
            "link": link,
            "since": since,
            "climate": climate_view(board if "error" not in board else None, reported),
            "clips_waiting": clips_view(net, failures, now),
            "reported": reported,
        }

    def oled_png(self, scale=4):
        rows = self._call(self.boxsim, "oled_frame")["rows"]
        return boxsim_client.png_bytes(rows, scale)

    # ---- actions

    def act(self, req):
        """Carries out one control action of the page; returns a short result."""
        do = req.get("do")
        if do == "gpio":
            pin = _int(req.get("pin"), "pin")
            if pin not in (DOOR, WATER, MAINS):
                raise ActionError("only the door, water and mains lines are set from here")
            return self._call(self.boxsim, "gpio_set", pin=pin, value=_int(req.get("value"), "value", 0, 1))
        if do == "key":
            keys = KEYS.get(str(req.get("keys")))
            if keys is None:
                raise ActionError("keys: 1, 2 or both")
            hold = _int(req.get("hold_ms", 150), "hold_ms", 20, 10000)
            return self._call(self.boxsim, "key", keys=keys, hold_ms=hold)
        if do == "climate":
            out = {}
            if req.get("temp_tenths") is not None or req.get("humidity") is not None:
                d = self._call(self.boxsim, "dht11_get")
                t = _int(req.get("temp_tenths", d["temp_tenths"]), "temperature (tenths)", -500, 1000)
                h = _int(req.get("humidity", d["humidity"]), "humidity", 0, 100)
                out["dht11"] = self._call(self.boxsim, "dht11_set", humidity=h, temp_tenths=t)
            if req.get("light_raw") is not None:
                out["light"] = self._call(self.boxsim, "light_set", raw=_int(req["light_raw"], "light", 0, 65535))
            return out
        if do == "dht11":
            if req.get("fail"):
                return self._call(self.boxsim, "dht11_fail")
            return self._call(self.boxsim, "dht11_ok")
        if do == "breaker":
            return self._breaker(req)
        if do == "net":
            action = req.get("action")
            if action not in NET_ACTIONS:
                raise ActionError("net: one of %s" % ", ".join(NET_ACTIONS))
            t = time.time()
            res = subprocess.run([BOXNET, self.state] + NET_ACTIONS[action], capture_output=True, text=True,
                                 timeout=30)
            with self.net_lock:
                self.net_cache = (0.0, None)
                if res.returncode == 0:
                    self.note(*NET_STATES[action], t=t)
            if res.returncode != 0:
                raise ActionError("boxnet %s: %s" % (" ".join(NET_ACTIONS[action]), res.stderr.strip()))
            return {"done": action}
        if do == "send":
            msg_id = _int(req.get("id"), "id", 0, 0xFFFFFFFF)
            payload = req.get("payload", "")
            if not isinstance(payload, str):
                raise ActionError("payload must be text")
            try:
                rec = self._call(self.cloud, "send", timeout=SEND_WAIT + 5, id=msg_id, payload=payload,
                                 wait_ack=SEND_WAIT)["frame"]
            except ctlsock.PeerError as e:
                raise ActionError(str(e))
            return {"seq": rec["seq"], "conn": rec["conn"]}
        if do == "drop":
            return self._call(self.cloud, "drop")
        raise ActionError("unknown action %r" % do)

    def _breaker(self, req):
        op = req.get("op")
        if op == "trip":
            bit = BREAKER_BITS.get(req.get("fault", "ocp"))
            if bit is None:
                raise ActionError("fault: one of %s" % ", ".join(BREAKER_BITS))
            v = self._call(self.serial, "breaker.get")["values"]
            counter = {0x1: "curerr", 0x2: "curerr", 0x4: "vinlerr", 0x8: "vinherr"}[bit]
            new = {"status": v["status"] | bit, counter: (v[counter] + 1) & 0xFFFF}
            return self._call(self.serial, "breaker.set", values=new)
        if op == "reset":
            return self._call(self.serial, "breaker.set", values={"status": 0})
        if op == "set":
            values = {}
            for k, val in (req.get("values") or {}).items():
                if k not in BREAKER_FIELDS:
                    raise ActionError("breaker field %r" % k)
                values[k] = _int(val, k, 0, 0xFFFF)
            return self._call(self.serial, "breaker.set", values=values)
        if op == "mode":
            mode = req.get("mode")
            if mode not in ("normal", "silent"):
                raise ActionError("breaker mode: normal or silent")
            return self._call(self.serial, "breaker.mode", mode=mode)
        raise ActionError("breaker: trip, reset, set or mode")
