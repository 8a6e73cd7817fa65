"""The running simulated box as the front panel sees it, and the actions it offers.

BoxView talks to the control sockets in the box's state directory (a host
directory): the board simulator (boxsim.sock), the serial peers (serial.sock)
and the cloud peer (cloud.sock); the network paths go through sim/boxnet and
sim/boxexec. Every query tolerates a box that is not (yet) running: the part
that cannot be read carries "error" instead of its readings.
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

NET_ACTIONS = ("cut-wired", "restore-wired", "cut-4g", "restore-4g")
KEYS = {"1": 1, "2": 2, "both": "both"}
BREAKER_FIELDS = ("voltage", "current", "leakage", "status", "curerr", "leakerr", "vinlerr", "vinherr", "vinoff",
                  "thunder")
BREAKER_BITS = {"ocp": 0x1, "olp": 0x2, "lvp": 0x4, "ovp": 0x8}
MAX_FRAMES = 3000
HIDDEN = "********"
MAX_PAYLOAD_SHOWN = 4096

# One look at the box's routes and the site's cut rules, in the box.
NET_PROBE = ("ip -4 route show default; echo ==; nsenter --net=/run/netns/gateway ip rule; echo ==; "
             "nsenter --net=/run/netns/carrier ip rule")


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
    def __init__(self, state):
        self.state = os.path.realpath(state)
        self.boxsim = os.path.join(self.state, "boxsim.sock")
        self.serial = os.path.join(self.state, "serial.sock")
        self.cloud = os.path.join(self.state, "cloud.sock")
        self.lock = threading.Lock()
        self.frames = []
        self.cursor = 0
        self.reported = Reported()
        self.net_cache = (0.0, None)
        self.net_lock = threading.Lock()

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
        g, led, d, li, w, o = self._batch(self.boxsim, [
            {"cmd": "gpio_list"}, {"cmd": "led", "since": 10 ** 15}, {"cmd": "dht11_get"}, {"cmd": "light_get"},
            {"cmd": "watchdog"}, {"cmd": "oled"}])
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
            "watchdog": {k: w.get(k) for k in ("open", "armed", "count", "timeout", "last_feed_age", "expired",
                                               "expiries", "max_gap")},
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
        live = [c for c in s.get("conns", []) if c.get("open")]
        cur = live[-1] if live else None
        return {"connected": cur is not None, "peer": cur["peer"][0] if cur else None,
                "uplink": uplink_of(cur["peer"][0]) if cur else None, "conns": len(s.get("conns", [])),
                "frames_in": cur["frames_in"] if cur else 0, "keepalive": s.get("keepalive")}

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
            parts = res.stdout.split("==\n")
            routes = [ln.strip() for ln in parts[0].splitlines() if ln.strip()]
            gw = parts[1] if len(parts) > 1 else ""
            carrier = parts[2] if len(parts) > 2 else ""
            out = {"routes": routes, "wired_cut": "blackhole" in gw, "fourg_cut": "blackhole" in carrier}
            self.net_cache = (time.monotonic(), out)
            return out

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
        return {
            "t": time.time(),
            "box": {"running": self.box_pid() is not None, "state": self.state},
            "board": self._part(self.board),
            "breaker": self._part(self.breaker),
            "cloud": self._part(self.cloud_status),
            "net": self._part(self.network),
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
            res = subprocess.run([BOXNET, self.state, action], capture_output=True, text=True, timeout=30)
            with self.net_lock:
                self.net_cache = (0.0, None)
            if res.returncode != 0:
                raise ActionError("boxnet %s: %s" % (action, res.stderr.strip()))
            return {"done": action}
        if do == "send":
            msg_id = _int(req.get("id"), "id", 0, 0xFFFFFFFF)
            payload = req.get("payload", "")
            if not isinstance(payload, str):
                raise ActionError("payload must be text")
            rec = self._call(self.cloud, "send", id=msg_id, payload=payload)["frame"]
            return {"seq": rec["seq"]}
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
