"""Fault injection end to end: the box's peers misbehave (a cloud server that stalls the login,
announces 4 GiB, sends garbage or cuts a frame, floods commands while the link flaps; a
switch sending garbage and oversize datagrams; a silent or noisy breaker; a web side writing
random bytes into the exchange area), boxd is killed with SIGKILL in the middle of settings
saves and of a history rotation, and /cfg or /usr/history is full. Throughout, boxd keeps
running, its queue and links keep working, and nothing it has committed is lost.

The kill tests run boxd under a small restart loop inside the box, so that the box and its
/cfg and /usr/history outlive the killed process, as on the board after a crash.
"""

import os
import random
import re
import shlex
import threading
import time

import serialctl
from boxsite import (BOX_IP, CLOUD_CMD, CLOUD_IP, CLOUD_ON, DEVICE, GPIO_DC12V_1, GPIO_DOOR, PY, SWITCH_IP,
                     SWITCH_SITE_CMD, history, wait_for)
from peers import CloudPeer, SwitchPeer, cloudproto, switchproto
from simbox_harness import boxd_path, next_cfg_dir, site_cfg
from webui import WebUI

OFFLINE = {"server_en": "0", "switch_en": "0"}
CONF_KEYS = 49
HISTORY_MAX = 1000
SHM_SETTINGS_AT, SHM_SIZE = 3560, 4680  # set_flags opens the web side's half


def cmd(rid, body):
    return "{[%s][%s][%s]}" % (DEVICE, rid, body)


def ok(rid):
    return "{[%s][%s][ok]}" % (DEVICE, rid)


def restarting():
    """The box's command: boxd, started again 0.2 s after it ends, once /run/sim/go exists."""
    return ["/bin/sh", "-c", "while [ ! -e /run/sim/go ]; do sleep 0.05; done; "
            "while :; do %s; echo \"boxd ended $?\"; sleep 0.2; done" % shlex.quote(boxd_path())]


def go(box):
    open(os.path.join(box.state, "go"), "w").close()


def boxd_pid(box):
    pids = box.exec("pidof boxd || true").stdout.split()
    assert len(pids) <= 1, pids
    return int(pids[0]) if pids else None


def wait_up(box, since, old=None, timeout=30.0):
    """Waits for a boxd (other than pid old) that has attached the exchange area."""
    box.wait_console(r"ipc Memory attached at", since=since, timeout=timeout)
    return wait_for("boxd running", lambda: (lambda p: p if p and p != old else None)(boxd_pid(box)), 10)


def kill_boxd(box):
    """SIGKILL to boxd; returns once the restarted one has attached the exchange area."""
    m = box.mark()
    old = boxd_pid(box)
    assert old, "boxd is not running"
    box.exec(["kill", "-9", str(old)])
    box.wait_console(r"boxd ended 137", since=m, timeout=10)
    return wait_up(box, m, old)


def vm_kb(box, pid):
    """Virtual size and resident size of a process, kB."""
    status = box.exec(["cat", "/proc/%d/status" % pid]).stdout
    return tuple(int(re.search(r"^%s:\s+(\d+)" % k, status, re.M).group(1)) for k in ("VmSize", "VmRSS"))


def text_of(box, path):
    try:
        return box.read_file(path).decode("latin-1")
    except FileNotFoundError:
        return ""


def settings_file(box, path):
    """key -> value of a settings file, after checking that it is a whole save."""
    lines = text_of(box, path).splitlines()
    assert len(lines) == CONF_KEYS and lines[-1].startswith("temperature_l="), (path, lines)
    return dict(line.split("=", 1) for line in lines)


def serves(web, timeout=5.0):
    """The supervision loop answers a web query within timeout."""
    t0 = time.monotonic()
    assert web.query("thresholds")["temperature_h"]
    return time.monotonic() - t0 <= timeout


# ---- the cloud server

class Cloud:
    def __init__(self, make_box, tmp_path, **settings):
        self.box = make_box(cfg=site_cfg(next_cfg_dir(tmp_path), **dict(CLOUD_ON, **settings)),
                            hosts={"cloud": CLOUD_CMD})
        self.peer = CloudPeer(self.box.state)
        self.peer.wait_ready(20)
        self.web = WebUI(self.box)
        self.login = self.wait_login(0)

    def wait_login(self, since, timeout=40.0):
        """The next login after frame mark since that was accepted: the full report follows it."""
        rec = self.peer.wait_frame(100, since=since, timeout=timeout)
        self.peer.wait_frame(106, since=rec["seq"], timeout=20)
        return rec

    def command(self, msg_id, rid, body, timeout=15.0):
        m = self.peer.mark()
        self.peer.send_command(msg_id, cmd(rid, body))
        return self.peer.wait_frame(200, match=re.escape("[%s]" % rid), since=m, timeout=timeout)["payload"]


def garbage_until_overlong(rnd):
    """Random bytes that, read frame by frame, end in a header announcing more than the box
    takes (so the outcome does not hang on bytes that never come)."""
    while True:
        data = bytes(rnd.randrange(256) for _ in range(300))
        at = 0
        while at + 16 <= len(data):
            length = int.from_bytes(data[at + 12:at + 16], "big")
            if length > 4095:
                return data[:at + 16]
            at += 16 + length


def test_cloud_server_faults_leave_the_link_usable(make_box, tmp_path):
    c = Cloud(make_box, tmp_path)
    box, peer, web = c.box, c.peer, c.web
    pid = boxd_pid(box)
    assert c.command(123, "r0", "type:1,index:0,value:0") == ok("r0")
    size0, rss0 = vm_kb(box, pid)

    # A login reply that never comes: the link thread gives up on it; the supervision loop
    # serves the web side meanwhile; the next login is accepted.
    peer.set_login("silent", times=1)
    m = peer.mark()
    peer.drop()
    silent = peer.wait_frame(100, since=m, timeout=30)
    assert serves(web, 3.0), "the web side waits for the cloud link"
    c.wait_login(silent["seq"])
    assert c.command(121, "r1", "high:61,low:1") == ok("r1")

    # 4 GiB announced in a command frame, then in a login reply: nothing of it is read or
    # allocated; the link is rebuilt.
    con = box.mark()
    m = peer.mark()
    peer.send_command(123, b"", length=0xFFFFFFFF)
    box.wait_console(r"recv length 4294967295 too long", since=con, timeout=10)
    c.wait_login(m)
    peer.set_login("raw", times=1, hex=cloudproto.build_frame(600, b"", length=0xFFFFFFFF).hex())
    m = peer.mark()
    peer.drop()
    box.wait_console(r"login reply length 4294967295 too long", since=con, timeout=30)
    c.wait_login(peer.wait_frame(100, since=m, timeout=30)["seq"])
    # No buffer of the announced size (bounds loose enough for the sanitizer builds).
    size, rss = vm_kb(box, pid)
    assert size < size0 + (1 << 20) and rss < rss0 + (256 << 10), (size0, size, rss0, rss)

    # Garbage: a header of wrong magic whose length fits is consumed whole and the link stays;
    # random bytes announce whatever they announce, and the link comes back either way.
    con = box.mark()
    peer.send_raw(b"GARBAGE!" + b"\x00\x00\x00\x7b\x00\x00\x00\x08" + b"type:1,i")
    box.wait_console(r"error head!", since=con, timeout=10)
    assert c.command(123, "r2", "type:1,index:0,value:0") == ok("r2")
    m = peer.mark()
    peer.send_raw(garbage_until_overlong(random.Random(7)))
    box.wait_console(r"too long", since=con, timeout=10)
    c.wait_login(m)
    assert c.command(121, "r3", "high:62,low:2") == ok("r3")

    # A frame cut in the middle by the server's close: its command never runs.
    m = peer.mark()
    peer.send_command(123, cmd("cut", "type:1,index:0,value:1"), cut=40)
    c.wait_login(m)
    assert int(box.ctl("gpio", GPIO_DC12V_1).strip()) == 0
    assert "[cut]" not in "".join(f["payload"] for f in peer.frames(200, since=m))
    assert boxd_pid(box) == pid


def test_command_flood_while_the_link_flaps(make_box, tmp_path):
    c = Cloud(make_box, tmp_path)
    box, peer, web = c.box, c.peer, c.web
    stop = threading.Event()
    sent = []

    def flood():
        n = 0
        while not stop.is_set():
            n += 1
            # Cheap commands (no save, no history) so that the backlog drains quickly.
            msg = [(602, "{[%s][f%d]}|flood%d#" % (DEVICE, n, n)), (999, cmd("f%d" % n, "x")),
                   (600, ""), (700, "%s:5678" % CLOUD_IP)][n % 4]
            try:
                peer.send_command(*msg)
                sent.append(n)
            except Exception:  # noqa: BLE001  (no connection just now)
                time.sleep(0.05)

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    try:
        for rst in (False, True, False):
            time.sleep(3)
            m = peer.mark()
            peer.drop(rst=rst)
            c.wait_login(m, timeout=45)
            assert serves(web), "the supervision loop is held up"
        time.sleep(3)
    finally:
        stop.set()
        t.join(10)
    assert len(sent) > 100, "the flood did not get through"

    # Queue and senders are free: a command is answered, a door change reported, keep-alives go on.
    m = peer.mark()
    assert c.command(121, "after", "high:60,low:0", timeout=30) == ok("after")
    box.ctl("gpio", GPIO_DOOR, 1)
    peer.wait_frame(106, match=r"S4:1", since=m, timeout=20)
    peer.wait_frame(666, since=m, timeout=40)
    assert boxd_pid(box) is not None


# ---- the switch

def test_switch_garbage_and_oversize_datagrams(make_box, tmp_path):
    settings = dict(CLOUD_ON, switch_en="1", switch_ip=SWITCH_IP, ip_addr=BOX_IP)
    box = make_box(cfg=site_cfg(next_cfg_dir(tmp_path), **settings),
                   hosts={"cloud": CLOUD_CMD, "switch": SWITCH_SITE_CMD})
    cloud, switch = CloudPeer(box.state), SwitchPeer(box.state)
    cloud.wait_ready(20)
    switch.wait_ready(20)
    cloud.wait_frame(100, timeout=30)
    switch.wait_datagram(kind="heartbeat", timeout=30)
    pid = boxd_pid(box)

    rnd = random.Random(3)
    m = cloud.mark()
    garbage = [b"\x01", b"\x03", b"\x03" + b"\xff" * 50, b"\xe0", b"\xe0\x01", b"\x23", b"\x26", b"\xff" * 9]
    garbage += [bytes([rnd.choice([0x01, 0x03, 0x23, 0x26, 0xE0, rnd.randrange(256)])]) +
                bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 600))) for _ in range(60)]
    for d in garbage:
        switch.send(d)
    switch.send(switchproto.build_alarm("W1", 5, raised=True))
    cloud.wait_frame(110, match=re.escape("[W1@5:1]"), since=m, timeout=15)
    # Oversize: more than the receive buffer; the first 4096 bytes count. One at a time, so
    # that the kernel's receive buffer of a slow (sanitizer) build takes each.
    switch.send(b"\x01" + b"A" * 65000)
    cloud.wait_frame(130, match="^" + "A" * 32 + "/", since=m, timeout=15)
    switch.send(b"\x03" + bytes(rnd.randrange(256) for _ in range(65000)))
    cloud.wait_frame(131, match=r"^(?:[^|]*\|){16}", since=m, timeout=15)  # 37 records, in parts
    switch.send(switchproto.build_alarm("W2", 6, raised=False))
    cloud.wait_frame(116, match=re.escape("[W2@6:0]"), since=m, timeout=15)
    assert all(f["length"] <= 4080 and f["complete"] for f in cloud.frames(since=m))

    m = switch.mark()
    switch.wait_datagram(kind="heartbeat", since=m, timeout=25)
    assert boxd_pid(box) == pid


# ---- the breaker

def test_silent_and_noisy_breaker(make_box, tmp_path):
    box = make_box(cfg=site_cfg(next_cfg_dir(tmp_path), **CLOUD_ON), hosts={"cloud": CLOUD_CMD})
    serial = serialctl.SerialPeer(box.state)
    serial.wait_ready(15)
    cloud = CloudPeer(box.state)
    cloud.wait_ready(20)
    cloud.wait_frame(100, timeout=30)
    web = WebUI(box)
    wait_for("breaker reading", lambda: web.query("breaker")["breaker_valid"] == "1", 20)

    door = 0
    for mode in ("silent", "noisy", "silent"):
        serial.breaker_mode(mode)
        serial.breaker_wait(since=serial.mark()["breaker"], count=2, timeout=15)
        # The monitor still reads the door within its pass; the web side is served.
        door ^= 1
        m = cloud.mark()
        box.ctl("gpio", GPIO_DOOR, door)
        cloud.wait_frame(106, match=r"S4:%d" % door, since=m, timeout=15)
        assert serves(web)
    serial.breaker_mode("normal")
    serial.breaker_set(voltage=229)
    wait_for("breaker back", lambda: web.query("breaker")["breaker_voltage"] == "229", 20)


# ---- boxd killed

def test_kill_during_settings_saves_loses_nothing_committed(make_box, tmp_path):
    box = make_box(command=restarting(), cfg=site_cfg(next_cfg_dir(tmp_path), **OFFLINE))
    go(box)
    wait_up(box, 0)
    web = WebUI(box)
    acked = [0]
    stop = threading.Event()

    def saves():
        i = 0
        while not stop.is_set():
            i += 1
            res = web.run("--timeout", "3", "apply", "temperature_h=%d" % (100 + i), "thresholds,save",
                          check=False)
            if res.returncode == 0 and "set_result=1" in res.stdout:
                acked[0] = 100 + i

    t = threading.Thread(target=saves, daemon=True)
    t.start()
    rnd = random.Random(11)
    try:
        for _ in range(6):
            time.sleep(rnd.uniform(0.3, 1.5))
            kill_boxd(box)
    finally:
        stop.set()
        t.join(15)
    assert acked[0] > 105, "too few saves got through"
    last = acked[0]
    for path in ("/cfg/config", "/cfg/config.temp"):
        assert int(settings_file(box, path)["temperature_h"]) >= last
    kill_boxd(box)
    # The acknowledged value, or the one saved just before a kill cut off its answer.
    assert int(web.query("thresholds")["temperature_h"]) in (last, last + 1)


def test_kill_during_history_rotation_loses_no_line(make_box, tmp_path):
    box = make_box(command=restarting(), cfg=site_cfg(next_cfg_dir(tmp_path), **OFFLINE))
    box.exec("seq 1 985 | sed 's/^/1970-01-01 00:00:00 ---- pre /' > /usr/history/history")
    go(box)
    wait_up(box, 0)
    web = WebUI(box)
    acked = []
    stop = threading.Event()

    def lines():
        i = 0
        while not stop.is_set():
            i += 1
            res = web.run("--timeout", "3", "apply", "temperature_h=%d" % i, "temperature_l=0", "thresholds",
                          check=False)
            if res.returncode == 0 and "set_result=1" in res.stdout:
                acked.append(i)

    t = threading.Thread(target=lines, daemon=True)
    t.start()
    rnd = random.Random(5)
    try:
        # The rotation comes at the 1001st line: kills before, around and after it.
        while len(history(box, "/usr/history/history1", strict=True)) == 0 or len(acked) < 40:
            time.sleep(rnd.uniform(0.2, 0.8))
            kill_boxd(box)
            assert len(acked) < 400, "no rotation"
    finally:
        stop.set()
        t.join(15)
    old = history(box, "/usr/history/history1", strict=True)
    texts = old + history(box, strict=True)
    assert len(old) == HISTORY_MAX
    assert [x for x in texts if x.startswith("pre ")] == ["pre %d" % i for i in range(1, 986)]
    got = [int(m.group(1)) for x in texts for m in [re.match(r"set temph : (\d+) templ : 0$", x)] if m]
    assert got == sorted(set(got)), "lines doubled or out of order"
    assert set(acked) <= set(got), "acknowledged lines lost: %s" % sorted(set(acked) - set(got))


# ---- full file systems

FILL = "dd if=/dev/zero of=%s/fill bs=1k 2>/dev/null; true"
NOT_COMMITTED = "settings save not committed: /cfg/config and /cfg/config.temp keep the previous settings\r\n"


def small_tmpfs(box, path, size_kb):
    """A small tmpfs over path in the box, with path's files copied onto it."""
    box.exec("mkdir -p /tmp/keep && cp -a %s/. /tmp/keep/ && mount -t tmpfs -o size=%dk tmpfs %s && "
             "cp -a /tmp/keep/. %s/ && rm -rf /tmp/keep" % (path, size_kb, path, path))


def test_full_cfg_keeps_the_committed_settings(make_box, tmp_path):
    box = make_box(command=restarting(), cfg=site_cfg(next_cfg_dir(tmp_path), **OFFLINE))
    small_tmpfs(box, "/cfg", 64)
    box.exec(FILL % "/cfg")
    go(box)
    wait_up(box, 0)
    web = WebUI(box)
    m = box.mark()
    assert web.apply("thresholds", "save", temperature_h=42) == {"set_result": "1"}
    for path in ("/cfg/config", "/cfg/config.temp"):
        assert settings_file(box, path)["temperature_h"] == "60"
    box.wait_console(re.escape(NOT_COMMITTED), since=m)
    assert box.console[m:].count(NOT_COMMITTED) == 1
    assert serves(web)
    kill_boxd(box)
    assert web.query("thresholds")["temperature_h"] == "60"

    box.exec("rm /cfg/fill")
    web.apply("thresholds", "save", temperature_h=43)
    assert settings_file(box, "/cfg/config")["temperature_h"] == "43"
    kill_boxd(box)
    assert web.query("thresholds")["temperature_h"] == "43"


def test_read_only_cfg_keeps_the_committed_settings_and_says_so(make_box, tmp_path):
    box = make_box(cfg=site_cfg(next_cfg_dir(tmp_path), **OFFLINE))
    box.wait_console(r"ipc Memory attached at", timeout=20)
    web = WebUI(box)
    box.exec("mount --bind /cfg /cfg && mount -o remount,ro,bind /cfg")
    m = box.mark()
    assert web.apply("thresholds", "save", temperature_h=42) == {"set_result": "1"}
    box.wait_console(re.escape(NOT_COMMITTED), since=m)
    assert box.console[m:].count(NOT_COMMITTED) == 1
    for path in ("/cfg/config", "/cfg/config.temp"):
        assert settings_file(box, path)["temperature_h"] == "60"
    box.exec("umount /cfg")
    m = box.mark()
    web.apply("save")
    assert settings_file(box, "/cfg/config")["temperature_h"] == "42"
    assert NOT_COMMITTED not in box.console[m:]


def test_full_history_keeps_boxd_serving(make_box, tmp_path):
    box = make_box(command=restarting(), cfg=site_cfg(next_cfg_dir(tmp_path), **OFFLINE))
    small_tmpfs(box, "/usr/history", 64)
    # 4090 bytes: the next line fits only in part, then nothing does.
    last = "last".ljust(32, ".")
    box.exec("(for i in $(seq 126); do echo '1970-01-01 00:00:00 ---- before'; done; "
             "echo '1970-01-01 00:00:00 ---- %s') > /usr/history/history; %s" % (last, FILL % "/usr/history"))
    assert len(box.read_file("/usr/history/history")) == 4090
    go(box)
    wait_up(box, 0)
    web = WebUI(box)
    for i in range(20):
        assert web.apply("thresholds", temperature_h=70 + i) == {"set_result": "1"}
    assert serves(web)
    box.exec("rm /usr/history/fill")
    web.apply("thresholds", temperature_h=99)
    wait_for("history written again", lambda: "set temph : 99 templ : 0" in history(box, strict=True))
    texts = history(box, strict=True)
    assert texts[:127] == ["before"] * 126 + ["last".ljust(32, ".")]
    assert all(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---- ", line)
               for line in text_of(box, "/usr/history/history").splitlines()), "a line cut short"


# ---- the web side

WEB_NOISE = r"""
import random, struct, sys, time
import sysv_ipc
rnd = random.Random(int(sys.argv[1]))
m = sysv_ipc.SharedMemory(111)
for i in range(int(sys.argv[2])):
    half = bytes(rnd.randrange(256) for _ in range(%(size)d - %(at)d))
    m.write(half, %(at)d)
    m.write(struct.pack("<i", rnd.getrandbits(17)), %(at)d)  # set_flags
    m.write(struct.pack("<i", rnd.getrandbits(17)), 4)      # get_flags
    m.write(struct.pack("<i", 1), 0)
    t0 = time.monotonic()
    while struct.unpack("<i", m.read(4, 0))[0] == 1:
        if time.monotonic() - t0 > 10:
            sys.exit("request %%d not served" %% i)
        time.sleep(0.001)
print("served", i + 1)
""" % {"size": SHM_SIZE, "at": SHM_SETTINGS_AT}


def test_web_side_random_bytes_in_the_settings_half(make_box, tmp_path):
    box = make_box(command=restarting(), cfg=site_cfg(next_cfg_dir(tmp_path), **OFFLINE))
    go(box)
    wait_up(box, 0)
    pid = boxd_pid(box)
    res = box.exec([PY, "-c", WEB_NOISE, "17", "300"], timeout=300)
    assert res.stdout.strip() == "served 300"
    assert boxd_pid(box) == pid
    # Whatever was saved from those bytes, boxd starts on it again and serves the web side.
    kill_boxd(box)
    assert WebUI(box).peek("request") == {"request": "0"}
    res = box.exec([PY, "-c", WEB_NOISE, "18", "20"], timeout=120)
    assert res.stdout.strip() == "served 20"
