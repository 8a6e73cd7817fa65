"""A fleet of simulated boxes against one cloud server: the module behind sim/fleet.

Every box is a sim/simbox of its own (its site, board simulator and boxd, as sim/run gives
one box) started with --uplink: its site's cloud host routes 10.20.0.5 into the fleet's
network namespace, rewriting the box's addresses to the box's own fleet address, so the
one cloud peer there sees each box as a peer of its own:

    box k:  eth0 192.168.1.10 -> gateway -> cloud host (router, SNAT) --up0--+
            wwan0 10.64.0.2 -> carrier --------^                             |
    fleet namespace:  10.20.0.5 (cloud peer, or a relay to a server of the user's)
                      u<hex>: 10.20.0.5 peer 10.30.0.0+k, one link per box

Box k has device number 02-00-00-00-HH-LL (k in hex, so its MAC too), fleet address
10.30.0.0 + k and its state in STATE/box-K (SIMBOX_STATE for simctl, sim/boxexec and
sim/boxnet). The fleet's state directory holds cloud.sock (simctl cloud, with
SIMBOX_STATE=STATE), fleet.sock (sim/fleet ctl) and log/.

Nothing of it outlives the fleet: the namespace is held by a descriptor of the fleet's
process, the boxes end with it (simbox --die-with-parent) and take their links along.
"""

import asyncio
import heapq
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import boxsim_client
import ctlsock
import simbox

REPO = simbox.REPO
SIMBOX = os.path.join(REPO, "sim", "simbox")
BOXNET = os.path.join(REPO, "sim", "boxnet")
CLOUDPEER = os.path.join(REPO, "sim", "peers", "cloud", "cloudpeer")
SWITCHPEER = os.path.join(REPO, "sim", "peers", "switch", "switchpeer")
CAMERAPEER = os.path.join(REPO, "sim", "peers", "camera", "camerapeer")
SITE_CONFIG = os.path.join(REPO, "sim", "site", "config")
PY = "/usr/bin/python3"

CLOUD_IP = "10.20.0.5"
FRAME_PORT = 5678
HTTP_PORT = 8088      # fixed in the box: configuration fetch and clip upload
NET_BASE = 0x0A1E0000  # 10.30.0.0: box k is 10.30.0.0 + k
MAX_BOXES = 65534
GPIO_DOOR, GPIO_MAINS = 119, 124
PROBE_ID = 122        # a switch port command: answered "ok" at once, changes no setting
MARKER = "fleet.json"
CLK_TCK = os.sysconf("SC_CLK_TCK")


class FleetError(Exception):
    pass


def box_addr(k):
    return socket.inet_ntoa(struct.pack(">I", NET_BASE + k))


def box_of_addr(addr):
    try:
        k = struct.unpack(">I", socket.inet_aton(addr))[0] - NET_BASE
    except OSError:
        return None
    return k if 1 <= k <= MAX_BOXES else None


def device_num(k):
    """A locally administered unicast MAC as the box's device number."""
    return "02-00-00-00-%02x-%02x" % (k >> 8, k & 0xFF)


def parse_boxes(text, n):
    """'all', or numbers and ranges: '1,4,7-9'."""
    if text in (None, "", "all"):
        return list(range(1, n + 1))
    out = []
    for part in str(text).split(","):
        a, _, b = part.partition("-")
        lo, hi = int(a), int(b or a)
        out += [k for k in range(lo, hi + 1) if 1 <= k <= n]
    return sorted(set(out))


def site_config(overrides):
    lines = []
    with open(SITE_CONFIG) as f:
        for line in f.read().splitlines():
            key = line.split("=", 1)[0]
            lines.append("%s=%s" % (key, overrides.pop(key)) if key in overrides else line)
    lines += ["%s=%s" % kv for kv in overrides.items()]
    return "\n".join(lines) + "\n"


def frame_payload(text):
    """The bracket groups of a "{[a][b]...}" payload."""
    return re.findall(r"\[([^\]]*)\]", text or "")


# ---------------------------------------------------------------- the tally


class BoxTally:
    __slots__ = ("k", "device", "open", "accepted", "connects", "logins", "devices", "reports", "alarms",
                 "cleared", "mains", "frames_in", "last_login")

    def __init__(self, k):
        self.k = k
        self.device = device_num(k)
        self.open = set()        # connections open now
        self.accepted = set()    # connections whose login the server accepted
        self.connects = 0
        self.logins = 0
        self.devices = []        # device numbers the box logged in with
        self.reports = self.alarms = self.cleared = self.mains = self.frames_in = 0
        self.last_login = None

    @property
    def logged_in(self):
        return bool(self.open & self.accepted)

    def as_dict(self):
        return {"box": self.k, "device": self.device, "addr": box_addr(self.k), "logged_in": self.logged_in,
                "connects": self.connects, "logins": self.logins, "devices": sorted(set(self.devices)),
                "reports": self.reports, "alarms": self.alarms, "cleared": self.cleared, "mains": self.mains,
                "frames_in": self.frames_in}


class Tally:
    """What reached the cloud, per box: fed by the cloud peer's records or by the relay."""

    def __init__(self):
        self.cond = threading.Condition()
        self.boxes = {}
        self.conn_box = {}
        self.frames_in = 0
        self.frames_out = 0
        self.strangers = 0       # connections from an address that is no box of the fleet
        self.alarm_log = []      # (box, mono, payload) of every 110
        self.replies = {}        # request id -> mono of its reply 200

    def box(self, k):
        b = self.boxes.get(k)
        if b is None:
            b = self.boxes[k] = BoxTally(k)
        return b

    def connect(self, conn, addr):
        with self.cond:
            k = box_of_addr(addr)
            if k is None:
                self.strangers += 1
                return
            self.conn_box[conn] = k
            b = self.box(k)
            b.open.add(conn)
            b.connects += 1
            self.cond.notify_all()

    def login(self, conn, accepted, mono=None):
        with self.cond:
            k = self.conn_box.get(conn)
            if k is None or not accepted:
                return
            b = self.box(k)
            b.accepted.add(conn)
            b.logins += 1
            b.last_login = mono
            self.cond.notify_all()

    def close(self, conn):
        with self.cond:
            k = self.conn_box.get(conn)
            if k is not None:
                self.box(k).open.discard(conn)
                self.box(k).accepted.discard(conn)
            self.cond.notify_all()

    def frame(self, conn, direction, msg_id, payload, mono):
        with self.cond:
            if direction != "in":
                self.frames_out += 1
                return
            self.frames_in += 1
            k = self.conn_box.get(conn)
            if k is None:
                return
            b = self.box(k)
            b.frames_in += 1
            if msg_id == 100:
                groups = frame_payload(payload)
                b.devices.append(groups[0] if groups else "")
            elif msg_id == 106:
                b.reports += 1
            elif msg_id == 110:
                b.alarms += 1
                if "SF:1" in payload:
                    b.mains += 1
                self.alarm_log.append((k, mono, payload))
            elif msg_id == 116:
                b.cleared += 1
            elif msg_id == 200:
                groups = frame_payload(payload)
                if len(groups) > 1 and groups[1].startswith("fp"):
                    self.replies[groups[1]] = mono
            self.cond.notify_all()

    def counts(self):
        with self.cond:
            bs = list(self.boxes.values())
            return {
                "logged_in": sum(b.logged_in for b in bs),
                "reports": sum(b.reports for b in bs),
                "alarms": sum(b.alarms for b in bs),
                "cleared": sum(b.cleared for b in bs),
                "mains": sum(1 for b in bs if b.mains),
                "reconnects": sum(max(0, b.logins - 1) for b in bs),
                "logins": sum(b.logins for b in bs),
                "wrong_identity": sum(1 for b in bs for d in b.devices if d != b.device),
                "frames_in": self.frames_in,
                "frames_out": self.frames_out,
                "strangers": self.strangers,
            }

    def per_box(self):
        with self.cond:
            return [self.boxes[k].as_dict() for k in sorted(self.boxes)]

    def wait(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.5))
            return True


# ---------------------------------------------------------------- the cloud side


class PeerSource(threading.Thread):
    """Follows the cloud peer's records (its control socket) into the tally; sends the probes."""

    IDS = [100, 106, 110, 116, 200]

    def __init__(self, state, tally, period=0.25):
        super().__init__(daemon=True)
        self.client = ctlsock.Client(state, "cloud.sock")
        self.tally = tally
        self.period = period
        self.frames_seq = 0
        self.events_seq = 0
        self.stop = threading.Event()
        self.errors = 0
        self.probes = {}         # request id -> (box, mono sent)
        self.rtts = []           # (mono of the reply, seconds)
        self.lost = 0
        self.n_probe = 0

    def run(self):
        while not self.stop.wait(self.period):
            try:
                self.poll()
            except (OSError, ctlsock.PeerError, ValueError):
                self.errors += 1

    def poll(self):
        # Frames first: every connection they name has its connect event recorded before them.
        frames = self.client.call("frames", id=self.IDS, since=self.frames_seq, dir="in")["frames"]
        events = self.client.call("events", since=self.events_seq)["events"]
        for e in events:
            self.events_seq = max(self.events_seq, e["seq"])
            if e["event"] == "connect":
                self.tally.connect(e["conn"], e["peer"][0])
            elif e["event"] == "login":
                self.tally.login(e["conn"], e.get("mode") == "accept", e["mono"])
            elif e["event"] == "close":
                self.tally.close(e["conn"])
        for f in frames:
            self.frames_seq = max(self.frames_seq, f["seq"])
            self.tally.frame(f["conn"], "in", f["id"], f.get("payload", ""), f["mono"])
        self._settle_probes()

    def frame_counts(self):
        """Frames in and out as the peer counts them (in: over every connection it had)."""
        st = self.client.call("status")
        frames_in = sum(c["frames_in"] for c in st["conns"])
        return frames_in, st["marks"]["frames"] - frames_in, st

    def probe(self, box, conn):
        """A command round trip to one box: the peer's send of 122, the box's reply 200."""
        self.n_probe += 1
        rid = "fp%d" % self.n_probe
        payload = "{[%s][%s][port:0,value:0]}" % (device_num(box), rid)
        try:
            rec = self.client.call("send", id=PROBE_ID, payload=payload, conn=conn)["frame"]
        except (OSError, ctlsock.PeerError):
            return None
        with self.tally.cond:
            self.probes[rid] = (box, rec["mono"])
        return rid

    def _settle_probes(self):
        now = time.monotonic()
        with self.tally.cond:
            replies = self.tally.replies
            for rid in list(self.probes):
                box, sent = self.probes[rid]
                got = replies.pop(rid, None)
                if got is not None:
                    self.rtts.append((now, got - sent))
                    del self.probes[rid]
                elif now - sent > 15:
                    self.lost += 1
                    del self.probes[rid]


def box_of_device(device):
    """Box k of its device number 02-00-00-00-HH-LL, or None."""
    m = re.fullmatch(r"02-00-00-00-([0-9a-f]{2})-([0-9a-f]{2})", device)
    k = int(m.group(1) + m.group(2), 16) if m else 0
    return k if 1 <= k <= MAX_BOXES else None


class BridgeSource(threading.Thread):
    """--bridge: what the bridge tells of the fleet into the tally: each box's `online` as its
    link, its alarms from `event` and its reports as `state` messages (the bridge publishes one
    per report, as the uptime changes), all from the broker (mosquitto_sub in the fleet's
    namespace); the frames in and out from the instance's /metrics (of one instance alone)."""

    TOPICS = ("online", "event", "state")
    METRICS = {"boxbridge_frames_in_total": "frames_in", "boxbridge_frames_out_total": "frames_out"}

    def __init__(self, netns_fd, tally, broker_port, http_port, instances):
        super().__init__(daemon=True)
        self.netns_fd = netns_fd
        self.tally = tally
        self.http_port = http_port
        self.instances = instances
        self.links = {}          # box -> its connection in the tally while online
        self.n_link = 0
        self.broker_lost = False
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-q", "1", "-v"]
        for t in self.TOPICS:
            argv += ["-t", "boxes/+/" + t]
        # A session of its own, as the bridge: Ctrl-C reaches the fleet alone.
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, preexec_fn=lambda: enter(netns_fd),
                                     start_new_session=True)

    def run(self):
        for line in self.proc.stdout:
            self.message(line.decode("utf-8", "replace").rstrip("\n"))
        self.broker_lost = True
        for k in list(self.links):
            self.tally.close(self.links.pop(k))

    def message(self, line):
        topic, _, payload = line.partition(" ")
        parts = topic.split("/")
        k = box_of_device(parts[1]) if len(parts) == 3 else None
        if k is None:
            return
        mono = time.monotonic()
        what = parts[2]
        if what == "online":
            if payload == "1" and k not in self.links:
                self.n_link += 1
                conn = self.links[k] = "mqtt-%d" % self.n_link
                self.tally.connect(conn, box_addr(k))
                self.tally.login(conn, True, mono)
            elif payload != "1" and k in self.links:
                self.tally.close(self.links.pop(k))
            return
        conn = self.links.get(k)
        if what == "state":
            self.tally.frame(conn, "in", 106, "", mono)
            return
        try:
            event = json.loads(payload)
        except ValueError:
            return
        if event.get("id") in (110, 116):
            self.tally.frame(conn, "in", event["id"], event.get("raw", ""), mono)

    def frame_counts(self):
        """{frames_in, frames_out} of the instance's /metrics, {} when unknown: with several
        instances on the shared port a request reaches only one of them."""
        if self.instances != 1:
            return {}
        with in_netns(self.netns_fd):
            sock = socket.create_connection((CLOUD_IP, self.http_port), timeout=2)
        with sock:
            sock.sendall(b"GET /metrics HTTP/1.0\r\nHost: %s\r\n\r\n" % CLOUD_IP.encode())
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
        out = {}
        for line in data.decode("utf-8", "replace").splitlines():
            name, _, value = line.partition(" ")
            if name in self.METRICS:
                out[self.METRICS[name]] = int(float(value))
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


class Relay:
    """10.20.0.5 in the fleet namespace, relayed to a cloud server of the user's: the listening
    sockets live in the fleet's namespace, the connections out in the host's. Frames are
    followed (headers only) for the tally."""

    def __init__(self, netns_fd, host, port, http_port, tally):
        self.host, self.port, self.http_port = host, port, http_port
        self.tally = tally
        self.n = 0
        self.socks = []
        with in_netns(netns_fd):
            for p in (FRAME_PORT, HTTP_PORT):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((CLOUD_IP, p))
                s.listen(512)
                s.setblocking(False)
                self.socks.append(s)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        for s, frames in zip(self.socks, (True, False)):
            self.loop.run_until_complete(asyncio.start_server(
                lambda r, w, frames=frames: self._serve(r, w, frames), sock=s))
        self.loop.run_forever()

    async def _serve(self, reader, writer, frames):
        addr = writer.get_extra_info("peername")[0]
        try:
            up_r, up_w = await asyncio.wait_for(
                asyncio.open_connection(self.host, self.port if frames else self.http_port), 10)
        except (OSError, asyncio.TimeoutError):
            writer.close()
            return
        conn = None
        if frames:
            self.n += 1
            conn = self.n
            self.tally.connect(conn, addr)
        follow = FrameFollower(self.tally, conn) if frames else None
        await asyncio.gather(self._pipe(reader, up_w, follow and follow.inbound),
                             self._pipe(up_r, writer, follow and follow.outbound))
        if frames:
            self.tally.close(conn)

    @staticmethod
    async def _pipe(src, dst, watch):
        try:
            while True:
                data = await src.read(65536)
                if not data:
                    break
                if watch:
                    watch(data)
                dst.write(data)
                await dst.drain()
        except OSError:
            pass
        finally:
            try:
                dst.close()
            except OSError:
                pass

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        for s in self.socks:
            s.close()


class FrameFollower:
    """Splits both directions of a relayed link into frames for the tally."""

    def __init__(self, tally, conn):
        self.tally, self.conn = tally, conn
        self.buf = {"in": b"", "out": b""}
        self.first_out = True

    def inbound(self, data):
        self._feed("in", data)

    def outbound(self, data):
        self._feed("out", data)

    def _feed(self, direction, data):
        buf = self.buf[direction] + data
        while len(buf) >= 16:
            msg_id, length = struct.unpack(">II", buf[8:16])
            if len(buf) < 16 + length:
                break
            payload, buf = buf[16:16 + length], buf[16 + length:]
            self.tally.frame(self.conn, direction, msg_id, payload.decode("latin-1"), time.monotonic())
            if direction == "out" and self.first_out:
                self.first_out = False
                self.tally.login(self.conn, msg_id == 600, time.monotonic())
        self.buf[direction] = buf[-(1 << 20):]


# ---------------------------------------------------------------- namespaces and processes


class in_netns:
    """Runs the calling thread in another network namespace for the length of a with block."""

    def __init__(self, fd):
        self.fd = fd

    def __enter__(self):
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        simbox.setns(self.fd, simbox.CLONE_NEWNET)

    def __exit__(self, *exc):
        simbox.setns(self.home, simbox.CLONE_NEWNET)
        os.close(self.home)


def make_netns():
    """A fresh network namespace (loopback up, 10.20.0.5 on it); its descriptor."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        simbox.unshare(simbox.CLONE_NEWNET)
        fd = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        simbox.net_sysctls(0, (("ipv6/conf/all/disable_ipv6", 1),
                               # one SYN queue for every box that logs in at once
                               ("core/somaxconn", 4096), ("ipv4/tcp_max_syn_backlog", 4096)))
        simbox.Box.loopback_up(None)
    finally:
        simbox.setns(home, simbox.CLONE_NEWNET)
        os.close(home)
    res = subprocess.run(["ip", "addr", "add", CLOUD_IP + "/32", "dev", "lo"], preexec_fn=lambda: enter(fd),
                         capture_output=True, text=True)
    if res.returncode:
        os.close(fd)
        raise FleetError("fleet network: %s" % res.stderr.strip())
    return fd


def start_peer(state, netns_fd, keepalive=10.0, log=False):
    """The cloud peer in a namespace, its control socket STATE/cloud.sock; from the main thread."""
    os.makedirs(os.path.join(state, "www"), exist_ok=True)
    os.makedirs(os.path.join(state, "log"), exist_ok=True)
    argv = [PY, CLOUDPEER, "--ctl", os.path.join(state, "cloud.sock"),
            "--upload-dir", os.path.join(state, "cloud-uploads"), "--www", os.path.join(state, "www"),
            "--keepalive", str(keepalive)]
    out = open(os.path.join(state, "log", "cloud.log") if log else os.devnull, "ab")
    # A session of its own, as every box: Ctrl-C reaches the fleet alone, which ends the peer
    # after its last summary has read the peer's counts.
    peer = subprocess.Popen(argv, cwd=REPO, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            env=dict(os.environ, SIMBOX_STATE=state), preexec_fn=lambda: enter(netns_fd),
                            start_new_session=True)
    out.close()
    ctlsock.wait_ready(os.path.join(state, "cloud.sock"), 30)
    return peer


def enter(netns_fd=None):
    """In a child before exec: into the namespace, and gone when the fleet goes."""
    simbox.pdeathsig(signal.SIGTERM)
    if netns_fd is not None:
        simbox.setns(netns_fd, simbox.CLONE_NEWNET)


def proc_stat(pid):
    """(ppid, comm, utime+stime ticks, threads) of a process, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    rest = text[text.rindex(")") + 2:].split()
    return int(rest[1]), comm, int(rest[11]) + int(rest[12]), int(rest[17])


def proc_mem(pid):
    """(PSS, RSS, private) in KiB."""
    out = {"Pss": 0, "Rss": 0, "Private_Clean": 0, "Private_Dirty": 0}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in out:
                    out[k] = int(v.split()[0])
    except OSError:
        pass
    return out["Pss"], out["Rss"], out["Private_Clean"] + out["Private_Dirty"]


def process_table():
    """pid -> (ppid, comm, ticks, threads) of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st:
                table[int(name)] = st
    return table


def descendants(table, root):
    kids = {}
    for pid, st in table.items():
        kids.setdefault(st[0], []).append(pid)
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        if p in table:
            out.append(p)
        todo += kids.get(p, [])
    return out


def meminfo():
    out = {}
    with open("/proc/meminfo") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = int(v.split()[0])
    return out


def cpu_busy():
    """(busy, total) jiffies of all CPUs."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


def tcp_backlog(pid, port):
    """Bytes waiting in the receive queues of a namespace's connections on a local port."""
    total = 0
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            for line in f:
                parts = line.split()
                if int(parts[1].split(":")[1], 16) == port and parts[3] == "01":
                    total += int(parts[4].split(":")[1], 16)
    except (OSError, StopIteration):
        pass
    return total


def peer_stats(pid):
    """CPU ticks, threads, resident memory and receive backlog (frame port) of the cloud peer."""
    st = proc_stat(pid)
    if not st:
        return None
    rss = 0
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return {"ticks": st[2], "threads": st[3], "rss_kb": rss, "backlog": tcp_backlog(pid, FRAME_PORT)}


def percentiles(values, ps=(50, 95, 100)):
    if not values:
        return [None for _ in ps]
    v = sorted(values)
    return [v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))] for p in ps]


# ---------------------------------------------------------------- one box


class Member:
    def __init__(self, fleet, k):
        self.fleet = fleet
        self.k = k
        self.addr = box_addr(k)
        self.device = device_num(k)
        self.dir = os.path.join(fleet.state, "box-%d" % k)
        self.state = self.dir   # the box's /run/sim
        self.proc = None
        self.door_until = 0.0
        self.mains_lost = False
        self.cut_until = None

    def argv(self):
        f = self.fleet
        cfg = os.path.join(f.state, "cfg", "box-%d" % self.k)
        os.makedirs(cfg, exist_ok=True)
        over = {"device_num": self.device, "server_ip": CLOUD_IP, "server_en": "1",
                "switch_en": "1" if f.opts.switch else "0"}
        text = site_config(over)
        for name in ("config", "config.temp"):
            simbox.write_file(os.path.join(cfg, name), text, 0o600)
        argv = [SIMBOX, "--state", self.state, "--cfg", cfg, "--die-with-parent", "--prestart",
                "--uplink", "%s=%s" % (f.netns_path, self.addr), "--hostname", "box%d" % self.k]
        if not f.opts.serial:
            argv.append("--no-peers")
        if f.opts.switch:
            argv += ["--host", "switch=exec %s %s --ping-addr 192.168.1.100 --box 192.168.1.10:7778"
                     % (PY, SWITCHPEER)]
        if f.opts.camera:
            argv += ["--host", "camera=exec %s" % CAMERAPEER, "--clipcap", os.path.join(f.build, "bin", "clipcap")]
        return argv + ["--", f.boxd]

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        log = open(os.path.join(self.dir, "console.log"), "ab")
        env = dict(os.environ, BOXD_BUILD_DIR=self.fleet.build)
        # From the fleet's main thread: --die-with-parent follows the starting thread.
        self.proc = subprocess.Popen(self.argv(), cwd=REPO, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, env=env, start_new_session=True)
        log.close()

    @property
    def ready(self):
        return os.path.exists(os.path.join(self.state, "box.pid"))

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def gpio(self, pin, value, hold=None):
        return boxsim_client.request("gpio_set", ctl=os.path.join(self.state, "boxsim.sock"), pin=pin,
                                     value=value, for_ms=None if hold is None else int(hold * 1000))

    def net(self, *actions):
        res = subprocess.run([BOXNET, self.state] + list(actions), capture_output=True, text=True, timeout=60)
        if res.returncode:
            raise FleetError("box %d: boxnet %s: %s" % (self.k, " ".join(actions), res.stderr.strip()))


# ---------------------------------------------------------------- the fleet


class Fleet:
    def __init__(self, opts):
        self.opts = opts
        self.state = os.path.abspath(opts.state)
        self.build = os.path.abspath(opts.build)
        self.boxd = os.path.abspath(opts.boxd or os.path.join(self.build, "bin", "boxd"))
        self.members = {}
        self.tally = Tally()
        self.netns_fd = None
        self.netns_path = None
        self.peer = None
        self.source = None
        self.relay = None
        self.bridge = None
        self.bridge_procs = []
        self.ctl = None
        self.lock = threading.RLock()
        self.timers = []         # (mono, seq, what, box) restores due
        self.timer_seq = 0
        self.rng = random.Random(opts.seed)
        self.counts = {"doors_opened": 0, "mains_cut": 0, "wired_cuts": 0, "drops": 0}
        self.errors = []
        self.t0 = time.monotonic()
        self.mem_before = None
        self.stopping = False

    # ---- life

    def prepare_state(self):
        s = self.state
        if os.path.exists(s):
            if os.listdir(s) and not os.path.exists(os.path.join(s, MARKER)):
                raise FleetError("%s exists and is not a fleet's state directory: not emptied" % s)
            shutil.rmtree(s)
        os.makedirs(os.path.join(s, "log"))
        simbox.write_file(os.path.join(s, MARKER), json.dumps({"pid": os.getpid()}) + "\n")

    def start_cloud(self):
        self.netns_fd = make_netns()
        self.netns_path = "/proc/%d/fd/%d" % (os.getpid(), self.netns_fd)
        o = self.opts
        if o.bridge:
            self.start_bridge()
            return
        if o.cloud:
            host, port, http_port = o.cloud
            self.relay = Relay(self.netns_fd, host, port, http_port, self.tally)
            return
        self.peer = start_peer(self.state, self.netns_fd, o.keepalive, o.peer_log)
        self.source = PeerSource(self.state, self.tally)
        self.source.start()

    def start_bridge(self):
        """--bridge: a broker and boxbridge instances in place of the cloud peer (sim/lib/bridge_site.py)."""
        import bridge_site
        devices = [(device_num(k), bridge_site.SITE_DEVICE[1]) for k in range(1, self.opts.n + 1)]
        self.bridge_procs = bridge_site.start_processes(self.state, devices, self.opts.bridges,
                                                        lambda: enter(self.netns_fd),
                                                        os.path.join(self.state, "log", "cloud.log"))
        self.bridge = BridgeSource(self.netns_fd, self.tally, bridge_site.BROKER_PORT, HTTP_PORT,
                                   self.opts.bridges)
        self.bridge.start()

    def start_control(self):
        self.ctl = ctlsock.ControlServer(os.path.join(self.state, "fleet.sock"), self.handlers())
        self.ctl.start()

    def add_boxes(self, n, progress=None):
        """Starts boxes up to n in all, a few set up at a time; from the main thread."""
        first = len(self.members) + 1
        if n > MAX_BOXES:
            raise FleetError("at most %d boxes" % MAX_BOXES)
        todo = [Member(self, k) for k in range(first, n + 1)]
        starting = []
        deadline_each = 120
        while todo or starting:
            while todo and len(starting) < self.opts.parallel:
                m = todo.pop(0)
                with self.lock:
                    self.members[m.k] = m
                m.start()
                m.t_start = time.monotonic()
                starting.append(m)
            time.sleep(0.05)
            for m in list(starting):
                if m.ready:
                    starting.remove(m)
                    if progress:
                        progress(m)
                elif not m.running:
                    raise FleetError("box %d ended with %s while it was set up (see %s/console.log)"
                                     % (m.k, m.proc.returncode, m.dir))
                elif time.monotonic() - m.t_start > deadline_each:
                    raise FleetError("box %d not set up within %d s" % (m.k, deadline_each))

    def wait_logged_in(self, timeout, boxes=None):
        want = set(boxes or self.members)

        def done():
            return all(k in self.tally.boxes and self.tally.boxes[k].logged_in for k in want)

        return self.tally.wait(done, timeout)

    def stop(self):
        self.stopping = True
        procs = [m.proc for m in self.members.values() if m.running]
        for p in procs:
            try:
                p.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 20
        for p in procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.source:
            self.source.stop.set()
        if self.relay:
            self.relay.close()
        if self.bridge:
            self.bridge.close()
        for p in self.bridge_procs:
            p.terminate()
            p.wait()
        if self.peer and self.peer.poll() is None:
            self.peer.terminate()
            try:
                self.peer.wait(10)
            except subprocess.TimeoutExpired:
                self.peer.kill()
                self.peer.wait()
        if self.ctl:
            self.ctl.close()
        if self.netns_fd is not None:
            os.close(self.netns_fd)
            self.netns_fd = None

    # ---- scenarios

    def live(self, boxes=None):
        with self.lock:
            ms = [self.members[k] for k in (boxes or sorted(self.members)) if k in self.members]
        return [m for m in ms if m.running and m.ready]

    def after(self, seconds, what, k):
        with self.lock:
            self.timer_seq += 1
            heapq.heappush(self.timers, (time.monotonic() + seconds, self.timer_seq, what, k))

    def run_timers(self):
        now = time.monotonic()
        while True:
            with self.lock:
                if not self.timers or self.timers[0][0] > now:
                    return
                _, _, what, k = heapq.heappop(self.timers)
            m = self.members[k]
            try:
                if what == "restore-wired" and m.running:
                    m.net("restore-wired")
                    m.cut_until = None
            except FleetError as e:
                self.note(str(e))

    def note(self, text):
        self.errors.append(text)
        sys.stderr.write("fleet: %s\n" % text)

    def door(self, m, hold):
        t = time.monotonic()
        m.gpio(GPIO_DOOR, 1, hold)
        m.door_until = t + hold
        self.counts["doors_opened"] += 1
        return t

    def mains(self, m, hold):
        t = time.monotonic()
        m.gpio(GPIO_MAINS, 1, hold)
        m.mains_lost = True
        self.counts["mains_cut"] += 1
        return t

    def cut(self, m, hold):
        m.net("cut-wired")
        m.cut_until = time.monotonic() + hold
        self.after(hold, "restore-wired", m.k)
        self.counts["wired_cuts"] += 1

    def drop(self, m):
        """The cloud ends the box's connection (the box logs in again about 11 s later)."""
        with self.tally.cond:
            conns = sorted(self.tally.box(m.k).open)
        for c in conns:
            if self.source:
                self.source.client.call("drop", conn=c)
        self.counts["drops"] += 1
        return conns

    def random_event(self, kind):
        now = time.monotonic()
        o = self.opts
        if kind == "door":
            pool = [m for m in self.live() if m.door_until < now]
        elif kind == "mains":
            pool = [m for m in self.live() if not m.mains_lost]
        elif kind == "cut":
            pool = [m for m in self.live() if m.cut_until is None]
        else:
            pool = [m for m in self.live() if self.tally.boxes.get(m.k) and self.tally.boxes[m.k].logged_in]
        if not pool:
            return
        m = self.rng.choice(pool)
        try:
            if kind == "door":
                self.door(m, o.hold)
            elif kind == "mains":
                self.mains(m, o.hold)
            elif kind == "cut":
                self.cut(m, o.cut_hold)
            else:
                self.drop(m)
        except (FleetError, boxsim_client.BoxsimError, OSError, ctlsock.PeerError) as e:
            self.note("box %d: %s: %s" % (m.k, kind, e))

    def sweep(self, kind, boxes=None, timeout=30.0, hold=None):
        """Opens the door (kind "door") or cuts the mains ("mains") of every box at once; waits
        for each box's alarm at the cloud. Per box the seconds from the change at the board to
        the alarm's arrival."""
        hold = self.opts.hold if hold is None else hold
        ms = self.live(boxes)
        marks = {}
        with self.tally.cond:
            seen = len(self.tally.alarm_log)
        for m in ms:
            marks[m.k] = self.door(m, hold) if kind == "door" else self.mains(m, hold)
        item = "S4:1" if kind == "door" else "SF:1"

        def arrived():
            got = {}
            for k, mono, payload in self.tally.alarm_log[seen:]:
                if k in marks and k not in got and item in payload:
                    got[k] = mono - marks[k]
            return got

        self.tally.wait(lambda: len(arrived()) == len(marks), timeout)
        with self.tally.cond:
            got = arrived()
        lat = sorted(got.values())
        return {"boxes": sorted(marks), "arrived": sorted(got), "missing": sorted(set(marks) - set(got)),
                "latency": dict((str(k), round(v, 4)) for k, v in sorted(got.items())),
                "p50": percentiles(lat)[0], "p95": percentiles(lat)[1], "max": percentiles(lat)[2]}

    def probe_once(self):
        """One command round trip to the next logged-in box (round robin)."""
        if not self.source:
            return
        with self.tally.cond:
            ready = [(k, sorted(b.open & b.accepted)[-1]) for k, b in sorted(self.tally.boxes.items())
                     if b.logged_in]
        if not ready:
            return
        self._probe_i = (getattr(self, "_probe_i", -1) + 1) % len(ready)
        k, conn = ready[self._probe_i]
        self.source.probe(k, conn)

    # ---- figures

    def summary(self, since=None):
        c = self.tally.counts()
        now = time.monotonic()
        c["t"] = round(now - self.t0, 1)
        c["boxes"] = len(self.members)
        c["up"] = len(self.live())
        c.update(self.counts)
        if self.source:
            try:
                fin, fout, st = self.source.frame_counts()
                c["frames_in"], c["frames_out"] = fin, fout
            except (OSError, ctlsock.PeerError, ValueError):
                pass
            recent = [r for t, r in self.source.rtts if since is None or t >= since]
            c["rtt"] = [None if v is None else round(v * 1000, 1) for v in percentiles(recent)]
            c["probes"] = len(recent)
            c["probes_lost"] = self.source.lost
        if self.bridge:
            for key in ("frames_in", "frames_out"):
                c.pop(key)
            try:
                c.update(self.bridge.frame_counts())
            except OSError:
                pass
            # The broker's loop and each instance: what of the bridge ended while the fleet runs.
            c["bridge_ended"] = sum(p.poll() is not None for p in self.bridge_procs)
            c["broker_lost"] = self.bridge.broker_lost
        if self.peer:
            c["peer"] = self.peer_stats()
        return c

    def peer_stats(self):
        return peer_stats(self.peer.pid) if self.peer else None

    def cost(self, window):
        """What the boxes cost while idle over `window` seconds: memory (PSS, shared pages split
        among their users), CPU, tasks; per box, by program, and for the cloud peer."""
        roots = {m.k: m.proc.pid for m in self.live()}
        t0 = process_table()
        busy0 = cpu_busy()
        peer0 = self.peer_stats()
        w0 = time.monotonic()
        time.sleep(window)
        t1 = process_table()
        w = time.monotonic() - w0
        busy1 = cpu_busy()
        peer1 = self.peer_stats()
        per_box = []
        by_comm = {}
        for k, root in sorted(roots.items()):
            pids = descendants(t1, root)
            box = {"box": k, "pss_kb": 0, "rss_kb": 0, "private_kb": 0, "cpu": 0.0, "tasks": 0, "procs": len(pids)}
            for pid in pids:
                ppid, comm, ticks, threads = t1[pid]
                before = t0.get(pid)
                dt = ticks - before[2] if before and before[1] == comm else 0
                pss, rss, priv = proc_mem(pid)
                cpu = dt / CLK_TCK / w * 100
                box["pss_kb"] += pss
                box["rss_kb"] += rss
                box["private_kb"] += priv
                box["cpu"] += cpu
                box["tasks"] += threads
                name = comm if not comm.startswith("python") else "python3 (%s)" % self.python_role(pid)
                e = by_comm.setdefault(name, {"pss_kb": 0, "cpu": 0.0, "tasks": 0, "count": 0})
                e["pss_kb"] += pss
                e["cpu"] += cpu
                e["tasks"] += threads
                e["count"] += 1
            per_box.append(box)
        n = max(1, len(per_box))
        out = {
            "boxes": len(per_box), "window_s": round(w, 1),
            "pss_mb": sum(b["pss_kb"] for b in per_box) / 1024.0 / n,
            "rss_mb": sum(b["rss_kb"] for b in per_box) / 1024.0 / n,
            "private_mb": sum(b["private_kb"] for b in per_box) / 1024.0 / n,
            "cpu_pct": sum(b["cpu"] for b in per_box) / n,
            "tasks": sum(b["tasks"] for b in per_box) / float(n),
            "procs": sum(b["procs"] for b in per_box) / float(n),
            "by_program": dict((k, {"pss_mb": v["pss_kb"] / 1024.0 / n, "cpu_pct": v["cpu"] / n,
                                    "tasks": v["tasks"] / float(n), "per_box": v["count"] / float(n)})
                               for k, v in sorted(by_comm.items())),
            "machine": {"cpus": os.cpu_count(), "load": [round(x, 2) for x in os.getloadavg()],
                        "busy_pct": 100.0 * (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]),
                        "mem_total_mb": meminfo()["MemTotal"] / 1024.0,
                        "mem_available_mb": meminfo()["MemAvailable"] / 1024.0,
                        "tasks": sum(st[3] for st in t1.values()),
                        "pid_max": int(open("/proc/sys/kernel/pid_max").read())},
        }
        if self.mem_before is not None:
            out["system_mb"] = (self.mem_before - meminfo()["MemAvailable"]) / 1024.0 / n
        if peer0 and peer1:
            out["peer"] = {"cpu_pct": (peer1["ticks"] - peer0["ticks"]) / CLK_TCK / w * 100,
                           "rss_mb": peer1["rss_kb"] / 1024.0, "threads": peer1["threads"]}
        out["per_box"] = per_box
        return out

    @staticmethod
    def python_role(pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            return "?"
        for a in args[1:]:
            if a and not a.startswith(b"-"):
                return os.path.basename(a.decode(errors="replace"))
        return "?"

    # ---- control socket

    def handlers(self):
        def boxes_of(req):
            return self.live(parse_boxes(req.get("boxes"), len(self.members)))

        def status(req):
            out = {"summary": self.summary()}
            if req.get("boxes"):
                out["boxes"] = self.tally.per_box()
            return out

        def door(req):
            ms = boxes_of(req)
            value = int(req.get("value", 1))
            for m in ms:
                if value:
                    self.door(m, float(req.get("hold", self.opts.hold)))
                else:
                    m.gpio(GPIO_DOOR, 0)
            return {"boxes": [m.k for m in ms]}

        def mains(req):
            ms = boxes_of(req)
            for m in ms:
                self.mains(m, float(req.get("hold", self.opts.hold)))
            return {"boxes": [m.k for m in ms]}

        def wired(req):
            ms = boxes_of(req)
            for m in ms:
                if req.get("action", "cut") == "cut":
                    self.cut(m, float(req.get("hold", self.opts.cut_hold)))
                else:
                    m.net("restore-wired")
                    m.cut_until = None
            return {"boxes": [m.k for m in ms]}

        def drop(req):
            return {"conns": [c for m in boxes_of(req) for c in self.drop(m)]}

        def sweep(req):
            return self.sweep(req.get("what", "door"), parse_boxes(req.get("boxes"), len(self.members)),
                              float(req.get("timeout", 30)), req.get("hold"))

        def wait_logged_in(req):
            ok = self.wait_logged_in(float(req.get("timeout", 60)),
                                     parse_boxes(req.get("boxes"), len(self.members)))
            return {"logged_in": ok, "summary": self.summary()}

        def cost(req):
            return self.cost(float(req.get("window", 10)))

        return {"status": status, "door": door, "mains": mains, "wired": wired, "drop": drop, "sweep": sweep,
                "wait_logged_in": wait_logged_in, "cost": cost}


# ---------------------------------------------------------------- printing


def fmt_summary(c, dt=None, prev=None):
    """One line: boxes, logged in, reports per second, alarms, reconnects, the cloud's load."""
    def rate(key):
        """Per second since prev, "?" when a count is missing from either or went back (the
        cloud's counts are gone when the peer could not be asked)."""
        if prev is None or not dt:
            return "0.0"
        if key not in c or key not in prev or c[key] < prev[key]:
            return "?"
        return "%.1f" % ((c[key] - prev[key]) / dt)

    parts = ["t=%5.0fs" % c["t"], "boxes %d/%d up" % (c["up"], c["boxes"]), "logged in %d" % c["logged_in"],
             "reports %s/s (%d)" % (rate("reports"), c["reports"]),
             "alarms %d (cleared %d, mains lost at %d)" % (c["alarms"], c["cleared"], c["mains"]),
             "reconnects %d" % c["reconnects"],
             "frames in %s/s out %s/s" % (rate("frames_in"), rate("frames_out"))]
    if c.get("rtt") and c["rtt"][0] is not None:
        # As the figures keep them: p50/p95/max in ms to 0.1 ms.
        parts.append("rtt %s ms" % "/".join("%.1f" % v for v in c["rtt"]))
    peer = c.get("peer")
    if peer and prev and prev.get("peer") and dt:
        parts.append("peer cpu %.0f%% %.0f MB backlog %d B" % (
            (peer["ticks"] - prev["peer"]["ticks"]) / CLK_TCK / dt * 100, peer["rss_kb"] / 1024.0, peer["backlog"]))
    if c.get("wrong_identity"):
        parts.append("WRONG IDENTITY %d" % c["wrong_identity"])
    if c.get("bridge_ended"):
        parts.append("BRIDGE ENDED (%d of its processes)" % c["bridge_ended"])
    if c.get("broker_lost"):
        parts.append("BROKER LOST (the counts stopped)")
    return " | ".join(parts)


def fmt_cost(cost):
    lines = ["cost per box (%d boxes idle for %.0f s):" % (cost["boxes"], cost["window_s"]),
             "  memory %.1f MB PSS (%.1f MB private, %.1f MB RSS), CPU %.2f %% of one core, "
             "%.0f tasks in %.0f processes" % (cost["pss_mb"], cost["private_mb"], cost["rss_mb"], cost["cpu_pct"],
                                               cost["tasks"], cost["procs"])]
    if cost.get("system_mb", 0) > 0:
        lines.append("  the machine's available memory fell by %.1f MB per box (kernel objects and tmpfs "
                     "included; other work on the machine counts too)" % cost["system_mb"])
    lines.append("  %-28s %8s %8s %6s" % ("program", "PSS MB", "CPU %", "tasks"))
    for name, v in cost["by_program"].items():
        label = name if v["per_box"] == 1 else "%s x%.3g" % (name, v["per_box"])
        lines.append("  %-28s %8.2f %8.3f %6.1f" % (label, v["pss_mb"], v["cpu_pct"], v["tasks"]))
    if cost.get("peer"):
        p = cost["peer"]
        lines.append("  cloud peer: %.2f %% of one core for the fleet (%.3f %% per box), %.1f MB, %d threads"
                     % (p["cpu_pct"], p["cpu_pct"] / max(1, cost["boxes"]), p["rss_mb"], p["threads"]))
    m = cost["machine"]
    lines.append("  machine: %d CPUs, load %s, %.0f %% busy, %.0f of %.0f MB available, %d of %d tasks"
                 % (m["cpus"], " ".join("%.2f" % x for x in m["load"]), m["busy_pct"], m["mem_available_mb"],
                    m["mem_total_mb"], m["tasks"], m["pid_max"]))
    return "\n".join(lines)


# ---------------------------------------------------------------- command line

USAGE = """sim/fleet [OPTION]... N
       sim/fleet ctl [--state DIR] COMMAND [ARG]..."""

DESCRIPTION = """\
Starts N simulated boxes (sim/simbox, each with its board simulator and boxd) against one
cloud: the cloud peer (sim/peers/cloud/cloudpeer) in a network namespace of the fleet's, at
10.20.0.5 as in every box's site, or with --cloud a server of your own. Box K has device
number 02-00-00-00-HH-LL (K in hex; its MAC follows from it), address 10.30.0.0+K as the
cloud sees it, and its state in STATE/box-K. Prints a summary line every --interval
seconds (boxes up, logged in, status reports per second, alarms, reconnects, frames in and
out, command round trips, the cloud peer's CPU, memory and receive backlog) and, once all
are logged in, what a box costs at idle. Then drives the scenarios asked for, until
--duration ends or Ctrl-C; everything goes with it."""

EPILOG = """\
scenarios (RATE: events per second across the fleet, each on a box picked at random):
  --doors RATE       a door opens (GPIO 119) and closes again after --hold s: S4 alarms
  --mains RATE       mains loss (GPIO 124) on a box that has not lost it yet: SF:1
  --cuts RATE        the wired path is cut (sim/boxnet cut-wired) for --cut-hold s: the box
                     moves to 4G and back, a reconnect each way
  --drops RATE       the cloud peer ends a box's connection: the box logs in again
  --sweep door|mains once all are logged in, every box at once; the seconds from the
                     change at the board to the alarm at the cloud, per box

driving a running fleet (sim/fleet ctl, STATE default build/fleet-state):
  status [--boxes]           the summary (and each box's counts) as JSON
  door open|close [BOXES]    BOXES: all (default) or a list such as 1,4,7-9
  mains lost [BOXES]
  wired cut|restore [BOXES]
  drop [BOXES]
  sweep door|mains [BOXES]
  cost [SECONDS]             the cost per box over an idle window
One box alone: SIMBOX_STATE=STATE/box-K sim/bin/simctl ..., sim/boxexec STATE/box-K ...,
sim/boxnet STATE/box-K ...; the cloud peer: SIMBOX_STATE=STATE sim/bin/simctl cloud ...

--cloud ADDR[:PORT[:HTTP_PORT]] relays 10.20.0.5:5678 and :8088 of the fleet's namespace
to your server (from this machine's own address); the boxes and the summary stay the same,
except the round trips, which need the cloud peer. Needs root.

--bridge [--bridges K] runs a mosquitto broker and K boxbridge instances (sharing the ports) at
10.20.0.5 instead: the boxes show up in MQTT (the banner says how to watch), the summary counts
what the bridge published (logged in: `online`; alarms: `event`; reports: `state` messages) and,
with one instance, its frames (/metrics), and says when a part of the bridge ended; the scenarios
drive the boxes as ever (no round trips)."""


def option_parser():
    import argparse

    def cloud_arg(text):
        parts = text.split(":")
        if not 1 <= len(parts) <= 3 or not parts[0]:
            raise argparse.ArgumentTypeError("ADDR[:PORT[:HTTP_PORT]]")
        return parts[0], int(parts[1]) if len(parts) > 1 else FRAME_PORT, int(parts[2]) if len(parts) > 2 else HTTP_PORT

    build = os.environ.get("BOXD_BUILD_DIR") or os.path.join(REPO, "build")
    ap = argparse.ArgumentParser(prog="sim/fleet", usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
                                 formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    ap.add_argument("n", metavar="N", type=int, help="how many boxes (1 to %d)" % MAX_BOXES)
    ap.add_argument("--state", default=os.path.join(REPO, "build", "fleet-state"),
                    help="the fleet's state directory, emptied first (default build/fleet-state)")
    ap.add_argument("--cloud", type=cloud_arg, metavar="ADDR[:PORT[:HTTP_PORT]]",
                    help="a cloud server of your own instead of the cloud peer (see below)")
    ap.add_argument("--build", default=build, help="the build whose boxd and boxsim run (default $BOXD_BUILD_DIR "
                                                   "or build)")
    ap.add_argument("--boxd", help="the boxd to run (default BUILD/bin/boxd)")
    ap.add_argument("--serial", action="store_true", help="the serial peers in every box (breaker, extension "
                                                           "board, GNSS receiver)")
    ap.add_argument("--switch", action="store_true", help="the PoE switch peer in every box, and the switch "
                                                          "link on (its records go to the cloud)")
    ap.add_argument("--camera", action="store_true", help="the RTSP camera peer in every box and clipcap: door "
                                                          "alarms record and upload clips")
    ap.add_argument("--parallel", type=int, default=4, help="boxes being set up at a time (default 4)")
    ap.add_argument("--interval", type=float, default=5.0, help="seconds between summary lines (default 5)")
    ap.add_argument("--idle", type=float, default=10.0,
                    help="idle window (s) for the cost per box, once all are logged in (default 10; 0: none)")
    ap.add_argument("--login-timeout", type=float, default=90.0,
                    help="seconds to wait after the last box is up for all to log in (default 90)")
    ap.add_argument("--duration", type=float, help="end after this many seconds (default: at Ctrl-C)")
    ap.add_argument("--doors", type=float, default=0.0, metavar="RATE")
    ap.add_argument("--mains", type=float, default=0.0, metavar="RATE")
    ap.add_argument("--cuts", type=float, default=0.0, metavar="RATE")
    ap.add_argument("--drops", type=float, default=0.0, metavar="RATE")
    ap.add_argument("--sweep", action="append", default=[], choices=["door", "mains"])
    ap.add_argument("--hold", type=float, default=5.0,
                    help="seconds a door stays open, the mains off (default 5; the box looks at the door every "
                         "2 to 3 s, so a door open for less may go unseen)")
    ap.add_argument("--cut-hold", type=float, default=40.0, help="seconds a cut lasts (default 40)")
    ap.add_argument("--probes", type=float, default=1.0, metavar="RATE",
                    help="command round trips per second (message 122, reply 200) once all are logged in "
                         "(default 1; 0: none)")
    ap.add_argument("--bridge", action="store_true", help="boxbridge and a broker instead of the cloud peer")
    ap.add_argument("--bridges", type=int, default=1, metavar="K", help="boxbridge instances with --bridge (default 1)")
    ap.add_argument("--keepalive", type=float, default=10.0, help="the cloud peer's keep-alive period (default 10)")
    ap.add_argument("--peer-log", action="store_true", help="the cloud peer's frame log in STATE/log/cloud.log "
                                                            "(off: a line per frame costs it CPU)")
    ap.add_argument("--seed", type=int, default=1, help="of the scenarios' random choices")
    ap.add_argument("--json", metavar="FILE", help="write the figures (summary, cost, sweeps, boxes) as JSON")
    return ap


class Stop(Exception):
    pass


def run(o):
    if os.geteuid() != 0:
        raise FleetError("needs root (the boxes' links go into the fleet's namespace)")
    if not os.access(o.boxd or os.path.join(o.build, "bin", "boxd"), os.X_OK):
        raise FleetError("no boxd at %s (tools/build debug)" % (o.boxd or os.path.join(o.build, "bin", "boxd")))
    fleet = Fleet(o)
    figures = {"n": o.n, "sweeps": []}

    def on_signal(sig, _frame):
        if not fleet.stopping:
            fleet.stopping = True
            raise Stop()

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    last = {"t": time.monotonic(), "c": None}

    def tick(force=False):
        fleet.run_timers()
        now = time.monotonic()
        if force or now - last["t"] >= o.interval:
            c = fleet.summary(since=last["t"])
            print(fmt_summary(c, now - last["t"], last["c"]), flush=True)
            last["t"], last["c"] = now, c

    try:
        fleet.prepare_state()
        fleet.mem_before = meminfo()["MemAvailable"]
        fleet.start_cloud()
        fleet.start_control()
        where = ("relayed to %s:%d (HTTP %d)" % o.cloud) if o.cloud else "the cloud peer"
        if o.bridge:
            where = "%d boxbridge instance(s) and a broker; watch: nsenter --net=%s mosquitto_sub -t 'boxes/#' -v" % (
                o.bridges, fleet.netns_path)
        print("fleet: %d boxes, state in %s, cloud at %s: %s" % (o.n, fleet.state, CLOUD_IP, where), flush=True)
        t_start = time.monotonic()
        up = [0]

        def progress(m):
            up[0] += 1
            tick()

        fleet.add_boxes(o.n, progress)
        t_up = time.monotonic() - t_start
        print("fleet: %d boxes set up in %.1f s (%.2f s each)" % (o.n, t_up, t_up / max(1, o.n)), flush=True)
        figures["setup_s"] = t_up
        deadline = time.monotonic() + o.login_timeout
        while not fleet.wait_logged_in(min(o.interval, max(0.1, deadline - time.monotonic()))):
            tick()
            if time.monotonic() > deadline:
                missing = [k for k in fleet.members
                           if not (k in fleet.tally.boxes and fleet.tally.boxes[k].logged_in)]
                fleet.note("not logged in after %.0f s: boxes %s" % (o.login_timeout, missing[:20]))
                break
        else:
            t_login = time.monotonic() - t_start
            figures["logged_in_s"] = t_login
            print("fleet: all %d logged in %.1f s after the start" % (o.n, t_login), flush=True)
        tick(force=True)
        if o.idle > 0:
            cost = fleet.cost(o.idle)
            figures["cost"] = cost
            print(fmt_cost(cost), flush=True)
        for kind in o.sweep:
            res = fleet.sweep(kind)
            figures["sweeps"].append(dict(res, what=kind))
            lat = "none"
            if res["arrived"]:
                lat = "latency p50 %.0f ms, p95 %.0f ms, max %.0f ms" % tuple(
                    1000 * res[p] for p in ("p50", "p95", "max"))
            print("fleet: %s sweep: %d of %d boxes' alarms at the cloud, %s" % (
                kind, len(res["arrived"]), len(res["boxes"]), lat), flush=True)
        rates = {"door": o.doors, "mains": o.mains, "cut": o.cuts, "drop": o.drops, "probe": o.probes}
        now = time.monotonic()
        due = dict((k, now + 1.0 / r) for k, r in rates.items() if r > 0)
        end = None if o.duration is None else t_start + o.duration
        while end is None or time.monotonic() < end:
            now = time.monotonic()
            for kind, t in list(due.items()):
                if now >= t:
                    if kind == "probe":
                        fleet.probe_once()
                    else:
                        fleet.random_event(kind)
                    due[kind] = max(t + 1.0 / rates[kind], now - 1.0)
            tick()
            time.sleep(min([0.05] + [max(0.0, t - time.monotonic()) for t in due.values()]))
    except Stop:
        pass
    finally:
        fleet.stopping = True
        try:
            c = fleet.summary()
            print(fmt_summary(c, time.monotonic() - last["t"], last["c"]), flush=True)
            figures["summary"] = c
            figures["boxes"] = fleet.tally.per_box()
            figures["errors"] = fleet.errors
        except Exception as e:  # the figures must not keep the fleet from ending
            sys.stderr.write("fleet: summary: %s\n" % e)
        fleet.stop()
        if o.json:
            with open(o.json, "w") as f:
                json.dump(figures, f, indent=1, sort_keys=True)
        print("fleet: ended", flush=True)
    return 1 if fleet.errors else 0


def ctl_main(argv):
    import argparse

    ap = argparse.ArgumentParser(prog="sim/fleet ctl", description="drives a running fleet (see sim/fleet --help)")
    ap.add_argument("--state", default=os.path.join(REPO, "build", "fleet-state"))
    ap.add_argument("command", choices=["status", "door", "mains", "wired", "drop", "sweep", "cost"])
    ap.add_argument("args", nargs="*")
    ap.add_argument("--boxes", action="store_true", help="status: each box's counts too")
    ap.add_argument("--hold", type=float)
    a = ap.parse_args(argv)
    path = os.path.join(a.state, "fleet.sock")
    req = {"cmd": a.command}
    args = list(a.args)
    if a.command == "status":
        req["boxes"] = a.boxes
    elif a.command == "door":
        req["value"] = 0 if args[:1] == ["close"] else 1
        req["boxes"] = args[1] if len(args) > 1 else "all"
    elif a.command in ("mains", "wired"):
        req["action"] = args[0] if args else ("lost" if a.command == "mains" else "cut")
        req["boxes"] = args[1] if len(args) > 1 else "all"
    elif a.command == "drop":
        req["boxes"] = args[0] if args else "all"
    elif a.command == "sweep":
        req["what"] = args[0] if args else "door"
        req["boxes"] = args[1] if len(args) > 1 else "all"
    elif a.command == "cost":
        req["window"] = float(args[0]) if args else 10.0
    if a.hold is not None:
        req["hold"] = a.hold
    timeout = 120.0 + float(req.get("window", 0))
    try:
        res = ctlsock.request(path, req, timeout=timeout)
    except (OSError, ctlsock.PeerError) as e:
        sys.stderr.write("sim/fleet ctl: %s: %s\n" % (path, e))
        return 1
    res.pop("ok", None)
    print(json.dumps(res, indent=1, sort_keys=True))
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["ctl"]:
        return ctl_main(argv[1:])
    o = option_parser().parse_args(argv)
    if not 1 <= o.n <= MAX_BOXES:
        sys.stderr.write("sim/fleet: N from 1 to %d\n" % MAX_BOXES)
        return 2
    try:
        return run(o)
    except FleetError as e:
        sys.stderr.write("sim/fleet: %s\n" % e)
        return 1
