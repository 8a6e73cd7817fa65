#!/usr/bin/python3
"""The figures of bench/run: what boxd costs at idle, how fast it reacts, how much it moves,
and how big it is. Every boxd runs inside a simulated box (sim/simbox) against the site's
peers; the driver stays on the host and talks to the peers' control sockets in the box's
state directory. Times of events are the peers' and the board simulator's own CLOCK_MONOTONIC
stamps, which the host shares with the boxes.

    bench/bench.py --build DIR [--arm-build DIR] --tools DIR --out DIR [options]

Run through bench/run, which builds first.
"""

import argparse
import contextlib
import datetime
import glob
import json
import os
import platform
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
sys.path.insert(0, os.path.join(ROOT, "sim", "lib"))

PY = "/usr/bin/python3"
DEVICE = "00-00-00-00-00-01"
HZ = os.sysconf("SC_CLK_TCK")
GPIO_DOOR, GPIO_MAINS, GPIO_DC12V_1 = 119, 124, 117
LOAD_PINS = (121, 120, 117, 115, 116, 129, 123)  # lamp, fan, DC 12 V 1-4, AC 24 V 1
DEBOUNCE = 0.300  # the door is read twice, 300 ms apart
SLEEP_123 = 0.200  # command 123 sleeps before it replies
BOX_IP = "192.168.1.10"


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- statistics


def stats(values):
    v = sorted(values)
    if not v:
        return {"n": 0}
    n = len(v)

    def pct(p):  # nearest rank
        return v[max(0, min(n - 1, int(-(-p * n // 100)) - 1))]

    mid = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    return {"n": n, "median": mid, "p99": pct(99), "min": v[0], "max": v[-1]}


# ---------------------------------------------------------------- processes


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def stat_fields(path):
    text = read(path)
    comm = text[text.index("(") + 1:text.rindex(")")]
    return comm, text[text.rindex(")") + 2:].split()


def cpu_ticks(pid):
    """utime + stime of a whole process (all its threads), in clock ticks."""
    _, f = stat_fields("/proc/%d/stat" % pid)
    return int(f[11]) + int(f[12])


def task_ticks(pid):
    out = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            comm, f = stat_fields("/proc/%d/task/%s/stat" % (pid, t))
        except (FileNotFoundError, ProcessLookupError):
            continue
        out[int(t)] = (comm, int(f[11]) + int(f[12]))
    return out


def status_kb(pid, key):
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def children(pid):
    try:
        text = read("/proc/%d/task/%d/children" % (pid, pid))
    except FileNotFoundError:
        return []
    return [int(p) for p in text.split()]


def find_in_box(box, names):
    """Host pid of the first process of the box (a child of its init) whose comm is in names."""
    init = int(read(os.path.join(box.state, "box.pid")).strip())
    for pid in children(init):
        try:
            comm, _ = stat_fields("/proc/%d/stat" % pid)
        except FileNotFoundError:
            continue
        if comm in names:
            return pid
    return None


def wait_pid(box, names, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pid = find_in_box(box, names)
        if pid:
            return pid
        time.sleep(0.05)
    raise RuntimeError("no %s in the box" % "/".join(names))


def thread_functions(pid):
    """Thread id -> the function the thread runs (the frame below start_thread), via gdb."""
    if not shutil.which("gdb"):
        return {}
    res = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                          "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=120)
    out, tid, last = {}, None, None
    outer = ("start_thread", "clone", "clone3", "__libc_start_call_main", "__libc_start_main_impl",
             "__libc_start_main", "_start")
    for line in res.stdout.splitlines() + ["Thread end (LWP 0)"]:
        m = re.match(r"Thread \d+ .*\(LWP (\d+)\)", line)
        if m:
            if tid is not None and last:
                out[tid] = last
            tid, last = int(m.group(1)), None
            continue
        m = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?([^\s(]+)", line)
        if m and tid is not None and m.group(1) not in outer:
            last = m.group(1).split("::")[-1]  # the outermost frame of the thread's own code
    return out


class Sample:
    """CPU of a set of processes between start() and stop()."""

    def __init__(self, pids):
        self.pids = pids

    def start(self):
        self.t0 = time.monotonic()
        self.c0 = {k: cpu_ticks(p) for k, p in self.pids.items()}
        self.tasks0 = task_ticks(self.pids["boxd"]) if "boxd" in self.pids else {}

    def stop(self):
        self.t1 = time.monotonic()
        self.c1 = {k: cpu_ticks(p) for k, p in self.pids.items()}
        self.tasks1 = task_ticks(self.pids["boxd"]) if "boxd" in self.pids else {}
        self.secs = self.t1 - self.t0

    def per_min(self, key):
        return (self.c1[key] - self.c0[key]) / HZ / self.secs * 60.0

    def threads_per_min(self):
        out = {}
        for tid, (comm, ticks) in self.tasks1.items():
            before = self.tasks0.get(tid, (comm, 0))[1]
            out[tid] = (comm, (ticks - before) / HZ / self.secs * 60.0)
        return out


def smaps_kb(pid):
    """The summed memory counters of a process (/proc/PID/smaps_rollup), in kB."""
    out = {}
    for line in read("/proc/%d/smaps_rollup" % pid).splitlines()[1:]:
        f = line.split()
        if len(f) >= 2 and f[1].isdigit():
            out[f[0].rstrip(":")] = int(f[1])
    return out


def load_average():
    return " ".join(read("/proc/loadavg").split()[:3])


# ---------------------------------------------------------------- boxes

from simbox_harness import Box  # noqa: E402
from peers import CloudPeer, LogCollector, SwitchPeer, cloudproto  # noqa: E402
import boxsim_client  # noqa: E402

CLOUD_CMD = "exec %s sim/peers/cloud/cloudpeer --keepalive 10" % PY
SWITCH_CMD = "exec %s sim/peers/switch/switchpeer --auto-ack 1" % PY
LOG_CMD = "exec %s sim/peers/logcollector/logcollector --quiet" % PY
CAMERA_CMD = "exec sim/peers/camera/camerapeer"


def site_cfg(path):
    """The site's settings with log forwarding on, so that every peer has its link."""
    os.makedirs(path, exist_ok=True)
    over = {"sys_log_en": "1", "sys_log_server_ip": "10.20.0.9"}
    lines = []
    for line in read(os.path.join(ROOT, "sim", "site", "config")).splitlines():
        key = line.split("=", 1)[0]
        lines.append("%s=%s" % (key, over.pop(key)) if key in over else line)
    lines += ["%s=%s" % kv for kv in over.items()]
    for name in ("config", "config.temp"):
        with open(os.path.join(path, name), "w") as f:
            f.write("\n".join(lines) + "\n")
    shutil.copy(os.path.join(ROOT, "packaging", "provision.example"), os.path.join(path, "provision"))
    return path


class Site:
    """A box running boxd (or a command that runs it) with the site's peers, logged in."""

    def __init__(self, work, name, command, peers=("cloud", "switch", "log", "camera"), login_timeout=60,
                 hosts=None, args=(), reports=True, wait=True):
        self.work = os.path.join(work, name)
        os.makedirs(self.work, exist_ok=True)
        cfg = site_cfg(os.path.join(self.work, "cfg"))
        hosts = dict(hosts or {})
        if "cloud" in peers:
            hosts["cloud"] = CLOUD_CMD
        if "switch" in peers:
            hosts["switch"] = SWITCH_CMD
        if "log" in peers:
            hosts["log"] = LOG_CMD
        if "camera" in peers and os.access(os.path.join(ROOT, "sim", "peers", "camera", "camerapeer"), os.X_OK):
            hosts["camera"] = CAMERA_CMD
        self.box = Box(self.work, command=command, hosts=hosts, cfg=cfg, args=args)
        self.box.start()
        self.state = self.box.state
        self.cloud = CloudPeer(self.state) if "cloud" in hosts else None
        self.switch = SwitchPeer(self.state) if "switch" in hosts else None
        self.logs = LogCollector(self.state) if "log" in hosts else None
        self.reports = reports
        if wait:
            self.wait_login(login_timeout)

    def wait_login(self, timeout=60):
        """Until the program has logged in at the cloud peer (and, for boxd, sent its report)."""
        self.cloud.wait_ready(20)
        self.login = self.cloud.wait_frame(100, timeout=timeout)
        self.cloud.wait_event("login", timeout=timeout)
        if self.reports:
            self.cloud.wait_frame(106, since=self.login["seq"], timeout=timeout)

    def wait_all_peers(self, timeout=30):
        if self.switch:
            self.switch.wait_ready(timeout)
            self.switch.wait_datagram(kind="heartbeat", timeout=timeout)
        if self.logs:
            self.logs.wait_ready(timeout)
            self.logs.wait(count=1, timeout=timeout)

    def board(self, op, **fields):
        return boxsim_client.request(op, ctl=os.path.join(self.state, "boxsim.sock"), **fields)

    def gpio_set(self, pin, value):
        """Sets an input line; the monotonic time at which it took effect (mid of the request)."""
        t0 = time.monotonic()
        self.board("gpio_set", pin=pin, value=value)
        return (t0 + time.monotonic()) / 2

    def stop(self):
        self.box.stop()


def plain_box(work, name, command, args=()):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    box = Box(d, command=command, net=False, args=["--no-serial"] + list(args))
    box.start()
    return box


# ---------------------------------------------------------------- 1. idle cost


def idle_cost(site, work, tools, seconds, res):
    log("idle cost: %d s, boxd with every peer next to mains_poll" % seconds)
    boxd = wait_pid(site.box, ("boxd",))
    boxsim = wait_pid(site.box, ("boxsim",))
    poll_box = plain_box(work, "mains_poll", [os.path.join(tools, "mains_poll")])
    try:
        poller = wait_pid(poll_box, ("mains_poll",))
        poll_sim = wait_pid(poll_box, ("boxsim",))
        time.sleep(1.0)
        ctl_a = os.path.join(site.state, "boxsim.sock")
        ctl_b = os.path.join(poll_box.state, "boxsim.sock")
        value = "/sys/class/gpio/gpio124/value"
        reads0 = (boxsim_client.request("stats", ctl=ctl_a, file=value)["reads"],
                  boxsim_client.request("stats", ctl=ctl_b, file=value)["reads"])
        s = Sample({"boxd": boxd, "boxsim": boxsim, "poll": poller, "poll_sim": poll_sim})
        la0 = load_average()
        s.start()
        time.sleep(seconds)
        s.stop()
        reads1 = (boxsim_client.request("stats", ctl=ctl_a, file=value)["reads"],
                  boxsim_client.request("stats", ctl=ctl_b, file=value)["reads"])
        res["idle"] = {
            "seconds": s.secs,
            "load_before": la0,
            "load_after": load_average(),
            "boxd_cpu_s_per_min": s.per_min("boxd"),
            "boxsim_for_boxd_cpu_s_per_min": s.per_min("boxsim"),
            "poll_cpu_s_per_min": s.per_min("poll"),
            "boxsim_for_poll_cpu_s_per_min": s.per_min("poll_sim"),
            "boxd_mem_kb": smaps_kb(boxd),
            "poll_mem_kb": smaps_kb(poller),
            "boxd_peak_kb": status_kb(boxd, "VmHWM"),
            "boxd_rss_kb": status_kb(boxd, "VmRSS"),
            "poll_peak_kb": status_kb(poller, "VmHWM"),
            "boxd_mains_reads_per_s": (reads1[0] - reads0[0]) / s.secs,
            "poll_mains_reads_per_s": (reads1[1] - reads0[1]) / s.secs,
            "boxd_threads": len(os.listdir("/proc/%d/task" % boxd)),
            "boxd_fds": len(os.listdir("/proc/%d/fd" % boxd)),
            "poll_threads": len(os.listdir("/proc/%d/task" % poller)),
            "poll_fds": len(os.listdir("/proc/%d/fd" % poller)),
        }
        names = thread_functions(boxd)
        res["idle"]["threads"] = sorted(
            ({"tid": tid, "function": names.get(tid, comm if tid != boxd else "main"), "comm": comm,
              "cpu_s_per_min": v} for tid, (comm, v) in s.threads_per_min().items()),
            key=lambda r: -r["cpu_s_per_min"])
        res["idle"]["boxd_fd_targets"] = sorted(
            os.readlink("/proc/%d/fd/%s" % (boxd, fd)) for fd in os.listdir("/proc/%d/fd" % boxd))
    finally:
        poll_box.stop()


# ---------------------------------------------------------------- 2. reactions


def sent_time(before, rec):
    """When a peer put a frame or datagram on the wire: between the host's request and the
    peer's own record of it, which it stamps after the write."""
    return (before + rec["mono"]) / 2


def lat_123(site, trials, res):
    log("command 123: %d trials" % trials)
    line, reply = [], []
    value = 1
    for i in range(trials):
        rid = "b%d" % i
        hist = site.board("gpio_history", pin=GPIO_DC12V_1)["history"]
        since = hist[-1]["seq"] if hist else 0
        mark = site.cloud.mark()
        before = time.monotonic()
        sent = site.cloud.send_command(123, "{[%s][%s][type:1,index:0,value:%d]}" % (DEVICE, rid, value))
        t0 = sent_time(before, sent)
        got = site.cloud.wait_frame(200, since=mark, match=r"\]\[%s\]\[" % rid, timeout=10)
        reply.append(got["mono"] - t0)
        for h in site.board("gpio_history", pin=GPIO_DC12V_1, since=since)["history"]:
            if h.get("by") is None and h["value"] == value and h["mono"] >= t0 - 0.001:
                line.append(h["mono"] - t0)
                break
        value = 1 - value
        time.sleep(random.uniform(0.01, 0.1))
    res["lat"]["123_line"] = stats(line)
    res["lat"]["123_reply"] = stats(reply)
    res["lat"]["123_reply_net"] = stats([r - SLEEP_123 for r in reply])


def lat_door(site, trials, res):
    log("door: %d trials (each edge waits for a monitor pass, about 2 s)" % trials)
    opened, closed = [], []
    for i in range(trials):
        # A clip name part in advance, so the door alarm does not wait 3 s for one.
        site.cloud.send_command(602, "{[%s][n%d][name:x]}|bench%d#" % (DEVICE, i, i))
        time.sleep(random.uniform(0.05, 2.1))
        mark = site.cloud.mark()
        t0 = site.gpio_set(GPIO_DOOR, 1)
        got = site.cloud.wait_frame(110, since=mark, match=r"S4:1", timeout=15)
        opened.append(got["mono"] - t0 - DEBOUNCE)
        time.sleep(random.uniform(0.05, 2.1))
        mark = site.cloud.mark()
        t0 = site.gpio_set(GPIO_DOOR, 0)
        got = site.cloud.wait_frame(116, since=mark, match=r"S4:0", timeout=15)
        closed.append(got["mono"] - t0 - DEBOUNCE)
    res["lat"]["door_open"] = stats(opened)
    res["lat"]["door_close"] = stats(closed)


def lat_switch(site, trials, res):
    log("switch alarm: %d trials" % trials)
    out = []
    for i in range(trials):
        port = i % 8 + 1
        mark = site.cloud.mark()
        before = time.monotonic()
        sent = site.switch.send_alarm("W1", port, raised=True)
        got = site.cloud.wait_frame(110, since=mark, match=r"\[W1@%d:1\]" % port, timeout=10)
        out.append(got["mono"] - sent_time(before, sent))
        time.sleep(random.uniform(0.01, 0.1))
    res["lat"]["switch_alarm"] = stats(out)


WEB_CLIENT = r"""
import ctypes, json, os, random, sys, time
import sysv_ipc
trials, offset, flags = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
libc.syscall.restype = ctypes.c_long
libc.syscall.argtypes = (ctypes.c_long, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)
SYS_FUTEX = {"x86_64": 202, "aarch64": 98, "armv7l": 240}[os.uname().machine]
FUTEX_WAKE = 1
POLL_S = 50e-6
addr = libc.shmat(sysv_ipc.SharedMemory(111).id, None, 0)
request = ctypes.c_int32.from_address(addr)
asked = ctypes.c_int32.from_address(addr + offset)
out = []
for i in range(trials):
    time.sleep(random.uniform(0.005, 0.03))
    asked.value = flags
    t0 = time.monotonic()
    # Posted as boxweb posts it: the word, then a wake of the loop waiting on it.
    request.value = 1
    libc.syscall(SYS_FUTEX, addr, FUTEX_WAKE, 1, None, None, 0)
    # Waited for as boxweb waits, sleeping between looks: a client that spins keeps the CPU
    # that the woken loop is placed on, and the loop waits for the scheduler to preempt it.
    while request.value != 0:
        time.sleep(POLL_S)
    out.append(time.monotonic() - t0)
print(json.dumps(out))
"""
GET_FLAGS_AT, SET_FLAGS_AT = 4, 3560
# Identity, climate, outputs and door, as a status page asks for them.
WEB_STATUS_PAGE = 0x1 | 0x4 | 0x8 | 0x10
WEB_SAVE = 0x1000  # the settings row that writes the configuration files
WEB_SAVES = 20  # each ends with sync() of every file system


def web_requests(box, trials, offset, flags):
    r = box.exec([PY, "-c", WEB_CLIENT, str(trials), str(offset), str(flags)], timeout=120 + trials)
    return json.loads(r.stdout)


def lat_web(site, work, tools, trials, res):
    """Status page queries to boxd and, at the same time, to the bare loop of web_poll in a box
    of its own; then settings saves to boxd."""
    log("web request: %d trials, boxd and the bare loop side by side" % trials)
    bare_box = plain_box(work, "web_poll", [os.path.join(tools, "web_poll")])
    try:
        time.sleep(1.0)
        out = {}

        def run(key, box):
            out[key] = web_requests(box, trials, GET_FLAGS_AT, WEB_STATUS_PAGE)

        threads = [threading.Thread(target=run, args=a) for a in (("boxd", site.box), ("bare", bare_box))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        bare_box.stop()
    res["lat"]["web"] = stats(out["boxd"])
    res["lat"]["web_bare"] = stats(out["bare"])
    saves = WEB_SAVES
    log("web settings save: %d trials" % saves)
    res["lat"]["web_save"] = stats(web_requests(site.box, saves, SET_FLAGS_AT, WEB_SAVE))


class DirtyWriter:
    """Writes a file on the disk that holds the boxes' state directories (the host's: sync()
    flushes every file system): `mb` MiB at once, then more in a steady stream, as a clip or a
    download being written would, until the end of the block. The file is removed at the end;
    what of it is not on the disk by then never has to reach it."""

    CHUNK = 1 << 20
    STREAM_MB, STREAM_S = 4, 0.05  # 80 MiB/s after the first burst

    def __init__(self, path, mb):
        self.path, self.mb = path, mb
        self.ready, self.done = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        block = os.urandom(self.CHUNK)
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for _ in range(self.mb):
                os.write(fd, block)
            self.ready.set()
            while not self.done.wait(self.STREAM_S):
                for _ in range(self.STREAM_MB):
                    os.write(fd, block)
        finally:
            os.close(fd)
            os.unlink(self.path)
            self.ready.set()

    def __enter__(self):
        self.thread.start()
        self.ready.wait(120)
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def meminfo_kb(*keys):
    got = {}
    for line in read("/proc/meminfo").splitlines():
        k, _, v = line.partition(":")
        if k in keys:
            got[k] = int(v.split()[0])
    return sum(got.values())


def mains_cut(site):
    """Cuts the mains of a box; the time it took effect and a mark of the cloud's records."""
    mark = site.cloud.mark()
    return site.gpio_set(GPIO_MAINS, 1), mark


def mains_result(site, t0, mark):
    """The time from the cut to the first SF:1 frame and to the last load line written 0, and
    the SF:1 frames the box sent."""
    got = site.cloud.wait_frame(110, since=mark, match=r"SF:1", timeout=30)
    time.sleep(0.5)
    frames = len(site.cloud.frames(110, since=mark, match=r"SF:1"))
    last = 0.0
    for pin in LOAD_PINS:
        for h in site.board("gpio_history", pin=pin)["history"]:
            if h.get("by") is None and h["value"] == 0 and h["mono"] >= t0 - 0.001:
                last = max(last, h["mono"] - t0)
                break
    return got["mono"] - t0, last, frames


# The bare reaction's box: eth0 as boxd sets it from the site's settings, then mains_react.
BARE_NET = ("ip link set eth0 up && ip addr add %s/24 dev eth0 && ip route add default via 192.168.1.1 dev eth0 && "
            % BOX_IP)


MAINS_BATCH = 5  # pairs of boxes cut at the same moment


def lat_mains(work, boxd_cmd, tools, trials, dirty_mb, res):
    """Fresh boxes, one mains loss each, in pairs: boxd and the bare reaction of mains_react,
    started side by side and cut together, MAINS_BATCH pairs at a time, so that the machine's
    load falls on both alike; batches alone take turns with batches that have a background
    writer's dirty_mb MiB and a steady stream waiting for the disk at the cut."""
    log("mains loss: %d pairs of fresh boxes (boxd, mains_react), as many again with %d MiB of dirty data, "
        "%d pairs at a time" % (trials, dirty_mb, MAINS_BATCH))
    bare_cmd = ["/bin/sh", "-c", BARE_NET + "exec %s 10.20.0.5 5678 %s" % (os.path.join(tools, "mains_react"),
                                                                            DEVICE)]
    keys = ("mains", "mains_bare", "mains_dirty", "mains_bare_dirty")
    got = {key: {"first": [], "off": [], "frames": []} for key in keys}
    dirty = []
    n = 0
    while n < trials:
        batch = min(MAINS_BATCH, trials - n)
        for mb, pair in ((0, ("mains", "mains_bare")), (dirty_mb, ("mains_dirty", "mains_bare_dirty"))):
            sites = []
            try:
                # Started from this thread (a box ends with the thread that started it); they
                # come up and log in side by side.
                for j in range(batch):
                    sites.append((pair[0], Site(work, "%s%d" % (pair[0], n + j), boxd_cmd, peers=("cloud",),
                                                wait=False)))
                    sites.append((pair[1], Site(work, "%s%d" % (pair[1], n + j), bare_cmd, peers=("cloud",),
                                                reports=False, wait=False)))
                for key, site in sites:
                    site.wait_login()
                    if key == pair[1]:
                        site.box.wait_console(r"^ready", timeout=20)
                time.sleep(random.uniform(0.3, 1.0))
                with DirtyWriter(os.path.join(work, "dirty.bin"), mb) if mb else contextlib.nullcontext():
                    if mb:
                        dirty.append(meminfo_kb("Dirty", "Writeback"))
                    cuts = [mains_cut(site) for _, site in sites]
                    for (key, site), cut in zip(sites, cuts):
                        for name, v in zip(("first", "off", "frames"), mains_result(site, *cut)):
                            got[key][name].append(v)
            finally:
                for _, site in sites:
                    site.stop()
        n += batch
    for key in keys:
        g = got[key]
        res["lat"][key + "_sf1"] = stats(g["first"])
        res["lat"][key + "_loads_off"] = stats(g["off"])
        res["lat"][key + "_sf1_frames"] = sorted(set(g["frames"]))
    res["lat"]["mains_dirty_mb"] = dirty_mb
    res["lat"]["mains_dirty_at_cut_kb"] = stats(dirty)


# ---------------------------------------------------------------- 5. the web UI

import webui_site  # noqa: E402

# Runs on the LAN's gateway: signs in, then asks for each page and answer in turn on one
# kept-alive connection, as a browser does; prints the times (s) by path as JSON.
WEBUI_CLIENT = r"""
import hashlib, http.client, json, random, ssl, sys, time
host, trials = sys.argv[1], int(sys.argv[2])
# HTTPS with the box's own certificate, taken by its fingerprint.
ctx = ssl.create_default_context()
ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
conn = http.client.HTTPSConnection(host, 443, timeout=30, context=ctx)
conn.connect()
with open("/run/sim/boxweb-tls/cert.pem") as f:
    pin = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).digest()
assert hashlib.sha256(conn.sock.getpeercert(binary_form=True)).digest() == pin, "not the box's certificate"
cookie = ""
def ask(method, path, body=None, token=""):
    global cookie
    h = {"Cookie": cookie} if cookie else {}
    if body is not None:
        h.update({"Content-Type": "application/json", "X-CSRF-Token": token})
        body = json.dumps(body)
    t0 = time.monotonic()
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    took = time.monotonic() - t0
    for k, v in r.getheaders():
        if k.lower() == "set-cookie":
            cookie = v.split(";")[0]
    assert r.status == 200, (path, r.status, data[:200])
    return took, json.loads(data) if r.getheader("Content-Type", "").startswith("application/json") else None
_, s = ask("GET", "/api/session")
_, s = ask("POST", "/api/signin", {"user": "admin", "password": "sample-admin"}, s["csrf"])
token = s["csrf"]
gets = ["/status", "/app.js", "/style.css", "/api/session", "/api/status", "/api/settings", "/api/serial",
        "/api/history"]
out = {p: [] for p in gets + ["POST /api/settings (thresholds, saved)"]}
for i in range(trials):
    time.sleep(random.uniform(0.005, 0.02))
    for p in gets:
        out[p].append(ask("GET", p)[0])
    if i % 5 == 0:
        row = {"row": "thresholds", "values": {"temperature_h": str(55 + i % 2), "temperature_l": "0"}}
        out["POST /api/settings (thresholds, saved)"].append(ask("POST", "/api/settings", row, token)[0])
print(json.dumps(out))
"""


def descendants(pid):
    out = []
    for child in children(pid):
        out += [child] + descendants(child)
    return out


def private_memory(pid):
    """kB of /proc/PID/smaps_rollup: what the process alone has resident, clean and dirty."""
    fields = {}
    for line in read("/proc/%d/smaps_rollup" % pid).splitlines()[1:]:
        name, value = line.split(":", 1)
        fields[name] = int(value.split()[0])
    return {"private_dirty_kb": fields["Private_Dirty"], "private_clean_kb": fields["Private_Clean"],
            "rss_kb": fields["Rss"], "pss_kb": fields["Pss"]}


def webui_bench(work, build, trials, res):
    log("web UI: pages and answers, %d rounds, and the idle process's memory" % trials)
    accounts = webui_site.account_binds(os.path.join(work, "webui-accounts"))
    cmd = [os.path.join(ROOT, "sim", "webui", "boxweb-box"), os.path.join(build, "bin", "boxweb"), "--",
           os.path.join(build, "bin", "boxd")]
    site = Site(work, "webui", cmd, peers=("cloud",), hosts={"gateway": webui_site.GATEWAY_CMD}, args=accounts)
    try:
        init = int(read(os.path.join(site.box.state, "box.pid")).strip())
        deadline = time.monotonic() + 20
        pid = None
        while pid is None and time.monotonic() < deadline:
            pid = next((p for p in descendants(init) if stat_fields("/proc/%d/stat" % p)[0] == "boxweb"), None)
            time.sleep(0.1)
        time.sleep(2)
        before = private_memory(pid)
        r = site.box.exec([PY, "-c", WEBUI_CLIENT, BOX_IP, str(trials)], host="gateway", timeout=300 + trials)
        times = json.loads(r.stdout)
        time.sleep(2)
        after = private_memory(pid)
        res["webui"] = {"latency": {p: stats(v) for p, v in times.items()}, "memory_start": before,
                        "memory_idle": after, "threads": len(os.listdir("/proc/%d/task" % pid))}
        maps = {}
        for line in read("/proc/%d/smaps" % pid).splitlines():
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anon]"
            elif parts[0] == "Private_Clean:":
                maps[name] = maps.get(name, 0) + int(parts[1])
        res["webui"]["private_clean_by_file_kb"] = dict(sorted(maps.items(), key=lambda kv: -kv[1])[:6])
    finally:
        site.stop()


# ---------------------------------------------------------------- 3. throughput


def thr_602(site, count, res):
    log("602 commands: %d in one burst" % count)
    data = b"".join(cloudproto.build_frame(602, ("{[%s][t%d][n:1]}|burst%d#" % (DEVICE, i, i)).encode())
                    for i in range(count))
    rid = "tmark%d" % count
    data += cloudproto.build_frame(122, ("{[%s][%s][port:1,value:1]}" % (DEVICE, rid)).encode())
    mark = site.cloud.mark()
    t0 = time.monotonic()
    site.cloud.send_raw(data)
    got = site.cloud.wait_frame(200, since=mark, match=r"\]\[%s\]\[" % rid, timeout=60 + count / 100)
    secs = got["mono"] - t0
    res["thr"]["cmd_602"] = {"count": count, "seconds": secs, "rate": (count + 1) / secs}


SYNC_TIMER = r"""
import json, os, time
out = []
for i in range(20):
    t0 = time.monotonic()
    os.sync()
    out.append(time.monotonic() - t0)
    time.sleep(0.05)
print(json.dumps(out))
"""


def sync_cost(site, res):
    """What one sync() costs on this machine now: every history line and settings save makes one."""
    r = site.box.exec([PY, "-c", SYNC_TIMER], timeout=120)
    res["thr"]["sync"] = stats(json.loads(r.stdout))


def thr_replies(site, count, res):
    """A burst of switch port commands (122): each is handled and answered with a 200, so the
    replies leave through the outbound path as fast as the dispatcher makes them."""
    log("122 commands with replies: %d in one burst" % count)
    site.switch.set_auto_ack(None)  # only the dispatcher's own replies
    try:
        data = b"".join(cloudproto.build_frame(122, ("{[%s][p%d][port:%d,value:1]}" % (DEVICE, i, i % 8 + 1))
                                               .encode()) for i in range(count))
        mark = site.cloud.mark()
        t0 = time.monotonic()
        site.cloud.send_raw(data)
        frames = site.cloud.wait_frames(count, id=200, since=mark, match=r"\]\[p\d+\]\[", timeout=60 + count / 50)
        secs = frames[-1]["mono"] - t0
        res["thr"]["cmd_122"] = {"count": count, "seconds": secs, "rate": count / secs}
    finally:
        site.switch.set_auto_ack(1)


FLOOD = r"""
import socket, sys, time
count, rate, dst = int(sys.argv[1]), float(sys.argv[2]), (sys.argv[3], 7778)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# From the switch's own port beside the switch peer: boxd takes datagrams only from there.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 7778))
t0 = time.monotonic()
for i in range(count):
    if i % 10 == 0:
        time.sleep(max(0.0, t0 + i / rate - time.monotonic()))
    s.sendto(bytes([0x23, i % 200 + 1]), dst)
print(t0, time.monotonic())
"""


def thr_outbound(site, tools, count, rate, res):
    """Switch alarm datagrams, offered faster than the box takes them, into 110 frames at the cloud."""
    log("outbound frames: %d switch alarm datagrams offered at %d/s" % (count, rate))
    mark = site.cloud.mark()
    r = site.box.exec([PY, "-c", FLOOD, str(count), str(rate), BOX_IP], host="switch", timeout=120)
    t0, t_sent = (float(x) for x in r.stdout.split())
    # Frames until none arrives for 2 s.
    last_n, last_change = -1, time.monotonic()
    while time.monotonic() - last_change < 2.0:
        frames = site.cloud.frames(110, since=mark, match=r"\[W1@")
        if len(frames) != last_n:
            last_n, last_change = len(frames), time.monotonic()
        time.sleep(0.2)
    got = len(frames)
    secs = frames[-1]["mono"] - frames[0]["mono"] if got > 1 else 0.0
    res["thr"]["outbound"] = {"sent": count, "offered_rate": count / (t_sent - t0), "frames": got,
                              "seconds": secs, "rate": (got - 1) / secs if secs > 0 else 0.0}
    payload = "{[%s][W1@1:1]}" % DEVICE
    n = 200000
    box = plain_box(os.path.dirname(site.work), "tcp_frames", [os.path.join(tools, "tcp_frames"), str(n), "110",
                                                              payload])
    try:
        box.wait(timeout=120)
        m = re.search(r"frames=(\d+) seconds=([\d.]+) rate=(\d+)", box.console)
        res["thr"]["loopback"] = {"frames": int(m.group(1)), "seconds": float(m.group(2)), "rate": float(m.group(3))}
    finally:
        box.stop()


# ---------------------------------------------------------------- 4. footprint


def sizes(path, prefix=""):
    if not path or not os.access(path, os.R_OK):
        return None
    out = {"file": os.path.getsize(path)}
    r = subprocess.run([prefix + "size", "-A", path], capture_output=True, text=True)
    secs = {}
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) >= 2 and f[0].startswith(".") and f[1].isdigit():
            secs[f[0]] = int(f[1])
    out["text"] = secs.get(".text", 0)
    with tempfile.TemporaryDirectory() as d:
        stripped = os.path.join(d, "s")
        if subprocess.run([prefix + "strip", "-o", stripped, path], capture_output=True).returncode == 0:
            out["stripped"] = os.path.getsize(stripped)
    return out


def callgrind_window(box, seconds):
    """Instructions (Ir) of the callgrind-run command of box over `seconds`, and the number of
    supervision turns (calls of lost_power_check, or of the poller's loop) in them."""
    box.exec(["callgrind_control", "-z"], timeout=60)
    t0 = time.monotonic()
    time.sleep(seconds)
    box.exec(["callgrind_control", "-d", "window"], timeout=60)
    secs = time.monotonic() - t0
    text = ""
    for path in glob.glob(os.path.join(box.state, "callgrind.out*")):
        t = read(path)
        if "Trigger: dump window" in t:
            text = t
    m = re.search(r"^summary: (\d+)", text, re.M)
    ir = int(m.group(1)) if m else 0
    # calls of a function: the "calls=N" line after each "cfn=" naming it
    names, cfn, calls = {}, None, {}
    for line in text.splitlines():
        if line.startswith(("fn=", "cfn=")):
            m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
            if m:
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                if line.startswith("cfn="):
                    cfn = names.get(m.group(1))
        elif line.startswith("calls=") and cfn:
            calls[cfn] = calls.get(cfn, 0) + int(line[6:].split()[0])
            cfn = None
    return {"seconds": secs, "ir": ir, "ir_per_s": ir / secs if secs else 0.0, "calls": calls}


def callgrind_idle(work, build, tools, seconds, res):
    if not shutil.which("valgrind"):
        res["fp"]["callgrind"] = {"error": "valgrind is not installed"}
        return
    log("callgrind: native boxd and mains_poll, %d idle seconds" % seconds)
    vg = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/run/sim/callgrind.out"]
    site = Site(work, "callgrind", vg + [os.path.join(build, "bin", "boxd")], peers=("cloud", "switch", "log"),
                login_timeout=120)
    poll_box = None
    try:
        site.wait_all_peers(60)
        time.sleep(3)
        poll_box = plain_box(work, "callgrind_poll", vg + [os.path.join(tools, "mains_poll")])
        time.sleep(3)
        out = {}
        threads = {}
        for key, box in (("boxd", site.box), ("poll", poll_box)):
            def measure(k=key, b=box):
                out[k] = callgrind_window(b, seconds)

            threads[key] = threading.Thread(target=measure)
            threads[key].start()
        for t in threads.values():
            t.join()
        b, p = out["boxd"], out["poll"]
        turns = b["calls"].get("lost_power_check()", 0)
        ptn = p["calls"].get("mains_poll_turn", 0)
        res["fp"]["callgrind"] = {
            "seconds": b["seconds"], "ir_per_s": b["ir_per_s"], "turns_per_s": turns / b["seconds"],
            "ir_per_turn": b["ir"] / turns if turns else None,
            "poll_ir_per_s": p["ir_per_s"], "poll_turns_per_s": ptn / p["seconds"],
            "poll_ir_per_turn": p["ir"] / ptn if ptn else None,
        }
    finally:
        if poll_box:
            poll_box.stop()
        site.stop()


def qemu_trace_window(box, cmd_name, seconds):
    """Lets the traced emulator of box run for `seconds`: the log's window and its CPU."""
    host_log = os.path.join(box.state, "qemu.log")
    qpid = wait_pid(box, (cmd_name,))
    off0, t0, c0 = os.path.getsize(host_log), time.monotonic(), cpu_ticks(qpid)
    time.sleep(seconds)
    off1, t1, c1 = os.path.getsize(host_log), time.monotonic(), cpu_ticks(qpid)
    return host_log, off0, off1, t1 - t0, (c1 - c0) / HZ / (t1 - t0)


def qemu_count(host_log, off0, off1, turn_symbol):
    """ARM instructions executed between two offsets of a translation-block trace, and the
    entries of turn_symbol (its lowest traced address) among them."""
    sizes_by_pc, window, turn_pcs = {}, {}, set()
    with open(host_log, "rb") as f:
        pos, cur, count = 0, None, 0
        for line in f:
            if line.startswith(b"IN:"):
                cur, count = None, 0
            elif line.startswith(b"0x"):
                if cur is None:
                    cur = int(line.split(b":")[0], 16)
                count += 1
            elif not line.strip():
                if cur is not None:
                    sizes_by_pc[cur] = count
                cur, count = None, 0
            elif line.startswith(b"Trace ") and off0 <= pos < off1:
                m = re.search(rb"\[[0-9a-f]+/([0-9a-f]+)/[^]]*\] ?(\S*)", line)
                if m:
                    pc = int(m.group(1), 16)
                    window[pc] = window.get(pc, 0) + 1
                    if m.group(2) == turn_symbol:
                        turn_pcs.add(pc)
            pos += len(line)
    insns = sum(n * sizes_by_pc.get(pc, 0) for pc, n in window.items())
    entry = min(turn_pcs) if turn_pcs else None
    turns = window.get(entry, 0) if entry is not None else 0
    missing = sum(n for pc, n in window.items() if pc not in sizes_by_pc)
    return insns, turns, sum(window.values()), missing


QEMU_TRACE = ["qemu-arm-static", "-d", "in_asm,exec,nochain", "-D", "/run/sim/qemu.log"]


def qemu_idle(work, arm_build, tools, seconds, res):
    arm = os.path.join(arm_build, "bin", "boxd") if arm_build else None
    poll = os.path.join(tools, "mains_poll.armhf")
    if not arm or not os.access(arm, os.X_OK) or not shutil.which("qemu-arm-static"):
        res["fp"]["qemu"] = {"error": "no board build or no qemu-arm-static"}
        return
    log("qemu: ARM boxd and the ARM mains_poll with a translation-block trace, %d idle seconds" % seconds)
    site = Site(work, "qemu", QEMU_TRACE + [arm], peers=("cloud", "switch", "log"), login_timeout=120)
    poll_box = None
    try:
        site.wait_all_peers(60)
        time.sleep(3)
        if os.access(poll, os.X_OK):
            poll_box = plain_box(work, "qemu_poll", QEMU_TRACE + [poll])
            time.sleep(2)
        out = {}
        threads = {}
        for key, box in (("boxd", site.box), ("poll", poll_box)):
            if box is None:
                continue

            def measure(k=key, b=box):
                out[k] = qemu_trace_window(b, "qemu-arm-static", seconds)

            threads[key] = threading.Thread(target=measure)
            threads[key].start()
        for t in threads.values():
            t.join()
    finally:
        if poll_box:
            poll_box.stop()
        site.stop()
    host_log, off0, off1, secs, qcpu = out["boxd"]
    insns, turns, tbs, missing = qemu_count(host_log, off0, off1, b"_Z16lost_power_checkv")
    q = res["fp"]["qemu"] = {"seconds": secs, "insns": insns, "insns_per_s": insns / secs,
                             "tbs": tbs, "tbs_unsized": missing, "turns_per_s": turns / secs,
                             "insns_per_turn": insns / turns if turns else None,
                             "qemu_cpu_s_per_s": qcpu, "log_bytes": off1 - off0}
    os.remove(host_log)
    if "poll" in out:
        host_log, off0, off1, secs, _ = out["poll"]
        insns, turns, _, _ = qemu_count(host_log, off0, off1, b"mains_poll_turn")
        q.update({"poll_insns_per_s": insns / secs, "poll_turns_per_s": turns / secs,
                  "poll_insns_per_turn": insns / turns if turns else None})
        os.remove(host_log)


# ---------------------------------------------------------------- the table


def fmt_ms(s, key):
    v = s.get(key)
    return "-" if v is None else "%.2f" % (v * 1000)


def ratio_of(a, b, key="p99"):
    return a[key] / b[key] if a and b and a.get(key) and b.get(key) else None


def goals(res):
    """The goals this benchmark watches: (figure, value, goal, held), each from this run."""
    out = []
    i, lat, fp = res.get("idle"), res.get("lat", {}), res.get("fp", {})
    if i:
        r = i["boxd_cpu_s_per_min"] / max(i["poll_cpu_s_per_min"], 1e-9)
        out.append(("idle CPU, boxd / bare mains poller", "%.2f" % r, "<= 1.10", r <= 1.10))
        m = i.get("boxd_mem_kb", {})
        if "Pss" in m:
            out.append(("proportional memory (Pss) at idle", "%.2f MiB" % (m["Pss"] / 1024), "<= 4 MiB",
                        m["Pss"] <= 4 * 1024))
        if "Private_Dirty" in m:
            out.append(("private dirty memory at idle", "%.2f MiB" % (m["Private_Dirty"] / 1024), "<= 1.5 MiB",
                        m["Private_Dirty"] <= 1.5 * 1024))
    for label, a, b in (("mains loss -> first SF:1 p99, boxd / bare", "mains_sf1", "mains_bare_sf1"),
                        ("  the same with %s MiB waiting for the disk" % lat.get("mains_dirty_mb", "-"),
                         "mains_dirty_sf1", "mains_bare_dirty_sf1")):
        r = ratio_of(lat.get(a), lat.get(b))
        if r is not None:
            out.append((label, "%.2f (%s / %s ms)" % (r, fmt_ms(lat[a], "p99"), fmt_ms(lat[b], "p99")), "<= 1.3",
                        r <= 1.3))
    w, wb = lat.get("web"), lat.get("web_bare")
    if w and w.get("n"):
        bare = " (bare %s)" % fmt_ms(wb, "p99") if wb and wb.get("n") else ""
        out.append(("web request -> request 0, p99", "%s ms%s" % (fmt_ms(w, "p99"), bare), "<= 2 ms",
                    w["p99"] <= 0.002))
    cg, q = fp.get("callgrind") or {}, fp.get("qemu") or {}
    for label, a, b in (("instructions per supervision turn, boxd / bare (callgrind)", cg.get("ir_per_turn"),
                         cg.get("poll_ir_per_turn")),
                        ("  the same on ARM (qemu trace)", q.get("insns_per_turn"), q.get("poll_insns_per_turn"))):
        if a and b:
            out.append((label, "%.2f (%.0f / %.0f)" % (a / b, a, b), "<= 2", a / b <= 2))
    return out


def table(res):
    L = []
    add = L.append
    m = res["meta"]
    add("boxd bench  %s  %s" % (m["date"], m["host"]))
    add("commit %s  build %s  load average %s (start) / %s (end), %d CPUs" % (
        m["commit"], m["build_type"], m["load_start"], m.get("load_end", "-"), m["cpus"]))
    loads = m.get("load", {})
    if loads:
        add("load average (1 min) at the start of each part: " +
            ", ".join("%s %s" % (k, v.split()[0]) for k, v in loads.items()))
    add("")
    g = goals(res)
    if g:
        add("0. Goals (each from this run)")
        for label, value, goal, held in g:
            add("  %-58s %-24s %-10s %s" % (label, value, goal, "held" if held else "NOT HELD"))
        add("")
    i = res.get("idle")
    if i:
        add("1. Idle cost (%.0f s window, every peer connected; load %s -> %s)" % (
            i["seconds"], i["load_before"], i["load_after"]))
        add("  %-38s %12s %12s %8s" % ("", "boxd", "mains_poll", "ratio"))
        add("  %-38s %12.3f %12.3f %8.2f" % ("CPU s per minute (own)", i["boxd_cpu_s_per_min"],
                                             i["poll_cpu_s_per_min"],
                                             i["boxd_cpu_s_per_min"] / max(i["poll_cpu_s_per_min"], 1e-9)))
        add("  %-38s %12.3f %12.3f %8.2f" % ("CPU s per minute of boxsim serving it",
                                             i["boxsim_for_boxd_cpu_s_per_min"],
                                             i["boxsim_for_poll_cpu_s_per_min"],
                                             i["boxsim_for_boxd_cpu_s_per_min"] /
                                             max(i["boxsim_for_poll_cpu_s_per_min"], 1e-9)))
        main_cpu = sum(t["cpu_s_per_min"] for t in i["threads"] if t["function"] == "main")
        add("  %-38s %12.3f %12.3f %8.2f" % ("  of it the supervision loop's thread", main_cpu,
                                             i["poll_cpu_s_per_min"],
                                             main_cpu / max(i["poll_cpu_s_per_min"], 1e-9)))
        add("  %-38s %12.3f" % ("  of it the other threads", i["boxd_cpu_s_per_min"] - main_cpu))
        add("  %-38s %12d %12d %8.2f" % ("peak memory (VmHWM) kB", i["boxd_peak_kb"], i["poll_peak_kb"],
                                         i["boxd_peak_kb"] / max(i["poll_peak_kb"], 1)))
        bm, pm = i.get("boxd_mem_kb", {}), i.get("poll_mem_kb", {})
        for key, label in (("Pss", "proportional memory (Pss) kB"), ("Private_Dirty", "private dirty memory kB")):
            if key in bm:
                add("  %-38s %12d %12d" % (label, bm[key], pm.get(key, 0)))
        add("  %-38s %12.0f %12.0f" % ("mains line reads per second", i["boxd_mains_reads_per_s"],
                                       i["poll_mains_reads_per_s"]))
        add("  boxd CPU by thread (s per minute):")
        for t in i["threads"]:
            if t["cpu_s_per_min"] > 0 or len(i["threads"]) <= 20:
                add("    %-40s %8.3f" % ("%s (%d)" % (t["function"], t["tid"]), t["cpu_s_per_min"]))
        add("")
    lat = res.get("lat", {})
    if lat:
        add("2. Reaction latencies (ms)          %6s %9s %9s %9s %9s" % ("n", "median", "p99", "min", "max"))
        mb = lat.get("mains_dirty_mb", 0)
        rows = [("door open -> 110 S4:1 (net of 300 ms)", "door_open"),
                ("door close -> 116 S4:0 (net of 300 ms)", "door_close"),
                ("mains loss -> first SF:1", "mains_sf1"),
                ("  bare reaction (mains_react)", "mains_bare_sf1"),
                ("  boxd, %d MiB waiting for the disk" % mb, "mains_dirty_sf1"),
                ("  bare, %d MiB waiting for the disk" % mb, "mains_bare_dirty_sf1"),
                ("mains loss -> last load line off", "mains_loads_off"),
                ("  bare reaction (mains_react)", "mains_bare_loads_off"),
                ("  boxd, %d MiB waiting for the disk" % mb, "mains_dirty_loads_off"),
                ("  bare, %d MiB waiting for the disk" % mb, "mains_bare_dirty_loads_off"),
                ("123 -> output line", "123_line"),
                ("123 -> 200 reply", "123_reply"),
                ("123 -> 200 reply, net of its 200 ms", "123_reply_net"),
                ("web request -> request 0 (status page)", "web"),
                ("  bare loop at the same time (web_poll)", "web_bare"),
                ("web settings save (0x1000) -> request 0", "web_save"),
                ("switch alarm -> 110 W1", "switch_alarm")]
        for label, key in rows:
            s = lat.get(key)
            if not s:
                continue
            add("  %-38s %3d %9s %9s %9s %9s" % (label, s["n"], fmt_ms(s, "median"), fmt_ms(s, "p99"),
                                                fmt_ms(s, "min"), fmt_ms(s, "max")))
        frames = [("boxd", "mains_sf1_frames"), ("bare", "mains_bare_sf1_frames"),
                  ("boxd with dirty data", "mains_dirty_sf1_frames"), ("bare with dirty data", "mains_bare_dirty_sf1_frames")]
        shown = ["%s %s" % (who, "/".join(str(n) for n in lat[k])) for who, k in frames if k in lat]
        if shown:
            add("  SF:1 frames per mains loss: " + ", ".join(shown))
        d = lat.get("mains_dirty_at_cut_kb")
        if d and d.get("n"):
            add("  dirty and under writeback at the cuts of the dirty series: %.0f MiB median, %.0f MiB min" % (
                d["median"] / 1024, d["min"] / 1024))
        add("")
    thr = res.get("thr", {})
    if thr:
        add("3. Throughput")
        c = thr.get("cmd_602")
        if c:
            add("  %-50s %10.0f /s  (%d in %.2f s)" % ("commands through the dispatcher (602)", c["rate"],
                                                     c["count"] + 1, c["seconds"]))
        c = thr.get("cmd_122")
        if c:
            add("  %-50s %10.0f /s  (%d in %.2f s)" % ("commands answered, 122 -> 200 at the cloud", c["rate"],
                                                     c["count"], c["seconds"]))
        y = thr.get("sync")
        if y:
            add("  %-50s %10s ms median, %s ms p99 (one per history line)" % (
                "sync() on this machine, for comparison", fmt_ms(y, "median"), fmt_ms(y, "p99")))
        o = thr.get("outbound")
        if o:
            add("  %-50s %10.0f /s  (%d of %d datagrams offered at %.0f/s, in %.2f s)" % (
                "outbound frames (switch alarm -> 110 at the cloud)", o["rate"], o["frames"], o["sent"],
                o["offered_rate"], o["seconds"]))
        b = thr.get("loopback")
        if b:
            add("  %-50s %10.0f /s  (%d in %.2f s)" % ("plain loopback TCP, the same 110 frames", b["rate"],
                                                     b["frames"], b["seconds"]))
            if o and o["rate"]:
                add("  %-50s %10.0f x" % ("loopback / boxd outbound", b["rate"] / o["rate"]))
        add("")
    fp = res.get("fp", {})
    if fp:
        add("4. Footprint")
        for key, label in (("native", "native x86-64 boxd"), ("arm", "ARM (armhf) boxd")):
            s = fp.get(key)
            if s:
                add("  %-30s file %9d B  stripped %9s B  .text %9d B" % (label, s["file"], s.get("stripped", "-"),
                                                                       s["text"]))
        if i:
            add("  %-30s %d threads, %d descriptors (mains_poll: %d, %d)" % (
                "boxd at idle", i["boxd_threads"], i["boxd_fds"], i["poll_threads"], i["poll_fds"]))
        cg = fp.get("callgrind")
        if cg:
            if cg.get("error"):
                add("  callgrind: %s" % cg["error"])
            else:
                add("  %-30s %12s %12s  (%.0f s under callgrind)" % ("native, callgrind", "boxd", "mains_poll",
                                                                   cg["seconds"]))
                add("  %-30s %12.0f %12.0f" % ("instructions per idle second", cg["ir_per_s"], cg["poll_ir_per_s"]))
                add("  %-30s %12.0f %12.0f" % ("supervision turns per second", cg["turns_per_s"],
                                               cg["poll_turns_per_s"]))
                if cg.get("ir_per_turn") and cg.get("poll_ir_per_turn"):
                    add("  %-30s %12.0f %12.0f" % ("instructions per turn", cg["ir_per_turn"],
                                                   cg["poll_ir_per_turn"]))
        q = fp.get("qemu")
        if q:
            if q.get("error"):
                add("  qemu: %s" % q["error"])
            else:
                add("  %-30s %12.0f ARM instructions per idle second (%.0f s traced; %d TBs, %d unsized)" % (
                    "ARM, qemu TB trace", q["insns_per_s"], q["seconds"], q["tbs"], q["tbs_unsized"]))
                if q.get("insns_per_turn"):
                    add("  %-30s %12.0f supervision turns per second, %.0f ARM instructions per turn" % (
                        "", q["turns_per_s"], q["insns_per_turn"]))
                if q.get("poll_insns_per_turn"):
                    add("  %-30s %12.0f turns per second, %.0f ARM instructions per turn (ARM mains_poll)" % (
                        "", q["poll_turns_per_s"], q["poll_insns_per_turn"]))
                    add("  %-30s %12.0f ARM instructions per idle second at the loop's 1000 turns per second" % (
                        "", q["insns_per_turn"] * 1000))
                add("  %-30s %12.3f host CPU s per second of the emulator (while tracing)" % (
                    "", q["qemu_cpu_s_per_s"]))
        add("")
    w = res.get("webui")
    if w:
        add("5. Web UI (boxweb), at the box: from the LAN's gateway over one kept-alive connection")
        add("  %-42s %5s %9s %9s %9s" % ("ms", "n", "median", "p99", "max"))
        for path, st in w["latency"].items():
            add("  %-42s %5d %9s %9s %9s" % (path, st["n"], fmt_ms(st, "median"), fmt_ms(st, "p99"), fmt_ms(st, "max")))
        add("  (the POST writes /cfg/config twice and flushes storage, see sync() above)")
        for key, label in (("memory_start", "at start"), ("memory_idle", "idle after the rounds")):
            m = w[key]
            add("  memory %-24s private dirty %5d kB, private clean %5d kB, Rss %5d kB, Pss %5d kB" % (
                label, m["private_dirty_kb"], m["private_clean_kb"], m["rss_kb"], m["pss_kb"]))
        add("  private clean pages by file (kB): " +
            ", ".join("%s %d" % kv for kv in w.get("private_clean_by_file_kb", {}).items()))
        add("  %d threads" % w["threads"])
        add("")
    add("What bounds some figures by design: the monitor reads the door once a pass (1 s sleep + 1 s breaker")
    add("wait, 3 s every fifth pass); 123 sleeps 200 ms before its reply; a history line is flushed with its")
    add("own file (fdatasync), so the mains reaction's three lines before SF:1 do not wait for other data, while")
    add("a settings save ends with sync() of every file system (the save row waits for it); the switch loop")
    add("pauses 1 ms per datagram. A web request wakes the supervision loop from its pause (a futex on the")
    add("request word) and is served at once; one posted during the turn's mains line read waits for that")
    add("read's round trips to the board simulator (open, read, close), as in the bare loop of web_poll. The")
    add("client waits for the answer as boxweb does, sleeping 50 us between looks.")
    add("123's reply, net of its pause, is the handler's work before it: the history line, the five output")
    add("line writes (round trips to the board simulator) and the settings save, which ends with sync() of")
    add("every file system and so waits for what any process on the machine left dirty. The outputs' status")
    add("report, queued during the pause, leaves just before the reply; the cloud socket has Nagle's wait off,")
    add("so the reply does not wait for the server's delayed acknowledgement of that report (up to 40 ms).")
    add("In a burst of answered commands the receive thread waits for queue room holding the server lock, and")
    add("the dispatcher waits 20 ms for that lock before it makes room, once per reply. Tails come from the")
    add("load of this machine (a 1 ms sleep or a FUSE round trip of boxsim taking several ms).")
    if res.get("vm"):
        import vm_bench

        add("")
        L.extend(vm_bench.table_rows(res["vm"]))
    for note in res.get("notes", []):
        add("note: " + note)
    return "\n".join(L) + "\n"


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="", help="native build directory (bin/boxd, bin/boxsim)")
    ap.add_argument("--arm-build", default="", help="armhf build directory (bin/boxd)")
    ap.add_argument("--tools", default="", help="where mains_poll and tcp_frames are")
    ap.add_argument("--out", default="", help="where results.txt and results.json go")
    ap.add_argument("--build-type", default="")
    ap.add_argument("--idle-seconds", type=float, default=30)
    ap.add_argument("--trials", type=int, default=50, help="trials of the fast reactions")
    ap.add_argument("--cmd-trials", type=int, default=200, help="trials of command 123 (its reply's tail)")
    ap.add_argument("--web-trials", type=int, default=1000, help="status page queries (boxd and the bare loop)")
    ap.add_argument("--door-trials", type=int, default=10)
    ap.add_argument("--mains-trials", type=int, default=100,
                    help="pairs of fresh boxes (boxd, bare) without and as many with dirty data")
    ap.add_argument("--dirty-mb", type=int, default=256, help="MiB waiting for the disk in the dirty mains series")
    ap.add_argument("--burst", type=int, default=20000, help="602 commands in the burst")
    ap.add_argument("--reply-burst", type=int, default=200, help="122 commands in their burst")
    ap.add_argument("--flood", type=int, default=6000, help="switch datagrams offered")
    ap.add_argument("--flood-rate", type=int, default=2000, help="datagrams per second offered")
    ap.add_argument("--trace-seconds", type=float, default=10, help="callgrind and qemu idle windows")
    ap.add_argument("--webui-trials", type=int, default=100, help="rounds of the web UI's pages and answers")
    ap.add_argument("--vm-seconds", type=float, default=60, help="the board VM's idle windows")
    ap.add_argument("--only", default="idle,lat,mains,thr,fp,webui",
                    help="parts to run (vm, the board VM, only when named)")
    ap.add_argument("--table", metavar="JSON", help="only print the table of an earlier results.json")
    a = ap.parse_args()
    if a.table:
        with open(a.table) as f:
            sys.stdout.write(table(json.load(f)))
        return 0
    if not (a.build and a.tools and a.out):
        ap.error("--build, --tools and --out are needed")
    os.environ["BOXD_BUILD_DIR"] = a.build
    parts = set(a.only.split(","))
    boxd_cmd = [os.path.join(a.build, "bin", "boxd")]

    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                            text=True).stdout.strip()
    res = {"meta": {"date": datetime.datetime.now().isoformat(timespec="seconds"), "host": platform.node(),
                    "commit": commit or "-", "build_type": a.build_type or "-", "load_start": load_average(),
                    "cpus": os.cpu_count(), "hz": HZ, "args": vars(a)},
           "lat": {}, "thr": {}, "fp": {}, "notes": []}
    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-", dir=a.out)

    def part(name, fn, *args):
        """Runs one measurement; a failure is noted and the others still run."""
        res["meta"].setdefault("load", {})[name] = load_average()
        try:
            fn(*args)
        except Exception as e:  # noqa: BLE001 - any failure of a part is reported in the table
            res["notes"].append("%s failed: %s: %s" % (name, type(e).__name__, str(e).splitlines()[0][:200]))
            log("%s failed: %r" % (name, e))

    site = None
    try:
        if parts & {"idle", "lat", "thr"}:
            log("starting the box with boxd and every peer")
            site = Site(work, "site", boxd_cmd)
            site.wait_all_peers(30)
            time.sleep(5)  # the configuration fetch and the first reports pass
            if "idle" in parts:
                part("idle", idle_cost, site, work, a.tools, a.idle_seconds, res)
            if "lat" in parts:
                part("123", lat_123, site, a.cmd_trials, res)
                part("switch", lat_switch, site, a.trials, res)
                part("web", lat_web, site, work, a.tools, a.web_trials, res)
                part("door", lat_door, site, a.door_trials, res)
            if "thr" in parts:
                part("602", thr_602, site, a.burst, res)
                part("sync", sync_cost, site, res)
                part("122", thr_replies, site, a.reply_burst, res)
                part("outbound", thr_outbound, site, a.tools, a.flood, a.flood_rate, res)
            site.stop()
            site = None
        if "mains" in parts:
            part("mains", lat_mains, work, boxd_cmd, a.tools, a.mains_trials, a.dirty_mb, res)
        if "webui" in parts:
            part("webui", webui_bench, work, a.build, a.webui_trials, res)
        if "fp" in parts:
            res["fp"]["native"] = sizes(boxd_cmd[0])
            if a.arm_build:
                res["fp"]["arm"] = sizes(os.path.join(a.arm_build, "bin", "boxd"), "arm-linux-gnueabihf-")
            part("callgrind", callgrind_idle, work, a.build, a.tools, a.trace_seconds, res)
            part("qemu", qemu_idle, work, a.arm_build, a.tools, a.trace_seconds, res)
        if "vm" in parts:
            import vm_bench

            part("vm", vm_bench.vm_bench, a.tools, int(a.vm_seconds), res)
    finally:
        if site:
            site.stop()
    res["meta"]["load_end"] = load_average()
    text = table(res)
    with open(os.path.join(a.out, "results.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump(res, f, indent=1)
    shutil.rmtree(work, ignore_errors=True)
    sys.stdout.write(text)
    log("written %s and %s" % (os.path.join(a.out, "results.txt"), os.path.join(a.out, "results.json")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
