"""The simulated site as the system tests see it: addresses, peer commands, the board's lines,
the history file, and `Site`, a started box logged in at the cloud peer.

    site = Site(make_box(cfg=write_cfg(dir, CLOUD_ON), hosts={"cloud": CLOUD_CMD}))
    site.command(121, "t1", "h:60,l:-10")     # the reply's payload
    site.wait_history("set temp range : -10 ~ 60")

(The module is not called site: that name is Python's own start-up module.)
"""

import re
import time

import serialctl
from peers import CloudPeer, SwitchPeer
from simbox_harness import WAIT_SCALE

PY = "/usr/bin/python3"
DEVICE = "00-00-00-00-00-01"

# ---- addresses (see the site table of the README)
BOX_IP = "192.168.1.10"  # boxd's default eth0 address
SWITCH_IP = "192.168.1.100"
CLOUD_IP = "10.20.0.5"
LOG_IP = "10.20.0.9"

# ---- the peers, as --host commands (run in the repository)
CLOUD_CMD = "exec %s sim/peers/cloud/cloudpeer --keepalive 5" % PY
SWITCH_CMD = "exec %s sim/peers/switch/switchpeer" % PY
# The switch as on a site: it answers pings at its address and sends to the box's default
# address before it has heard from the box.
SWITCH_SITE_CMD = "%s --box %s:7778 --ping-addr %s" % (SWITCH_CMD, BOX_IP, SWITCH_IP)
LOG_CMD = "exec %s sim/peers/logcollector/logcollector" % PY
CAMERA_CMD = "exec sim/peers/camera/camerapeer"

# ---- settings
CLOUD_ON = {"server_en": "1", "server_ip": CLOUD_IP, "switch_en": "0"}
SWITCH_ON = {"server_en": "1", "server_ip": CLOUD_IP, "switch_en": "1", "switch_ip": SWITCH_IP}

# ---- GPIO lines of the board
GPIO_DOOR, GPIO_WATER, GPIO_MAINS = 119, 118, 124
GPIO_LAMP, GPIO_FAN = 121, 120
GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1 = 117, 115, 116, 129, 123
LOAD_PINS = (GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1)


def gpio(box, pin):
    """The level of a board line, read at the board simulator."""
    return int(box.ctl("gpio", pin).strip())


def wait_for(what, probe, timeout=15.0, interval=0.2):
    """Polls probe() until it returns something true; that value."""
    deadline = time.monotonic() + timeout * WAIT_SCALE
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %ss" % (what, timeout))
        time.sleep(interval)


# ---- the history file

HISTORY = "/usr/history/history"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---- "


def history_text(box, path=HISTORY):
    """The history file as text; "" while there is none."""
    try:
        return box.read_file(path).decode("latin-1")
    except FileNotFoundError:
        return ""


def history_lines(box, path=HISTORY):
    """The lines of the history file, line ends kept."""
    return history_text(box, path).splitlines(keepends=True)


def history(box, path=HISTORY, strict=False):
    """The event texts in order, time stamps taken off; a text's own line feeds are kept.
    strict: every line of the file must be a record of its own."""
    text = history_text(box, path)
    if strict:
        for line in text.splitlines():
            assert re.match(STAMP, line), "malformed history line %r" % line
    parts = re.split(r"(?:^|\n)%s" % STAMP, text)
    return [p[:-1] if p.endswith("\n") else p for p in parts[1:]]


def wait_history(box, text, timeout=30.0, count=1, anywhere=False):
    """Waits until `text` is an event text of the history `count` times (anywhere: a part of
    the file's text); the event texts (anywhere: the file's text)."""
    def probe():
        got = history_text(box) if anywhere else history(box)
        return got if got.count(text) >= count else None

    return wait_for("history text %r (x%d)" % (text, count), probe, timeout, 0.1)


def nmea_sum(body):
    """The checksum of a sentence's body (bytes between "$" and "*")."""
    x = 0
    for c in body:
        x ^= c
    return x


def nmea(body):
    """A whole sentence with its checksum and line end."""
    return "$%s*%02X\r\n" % (body, nmea_sum(body.encode()))


def crc16(data):
    """The Modbus RTU CRC of data (sent low byte first)."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class Site:
    """A started box logged in at the cloud peer, with the clients of its other peers
    (switch, serial: when the box runs them)."""

    def __init__(self, box, switch=False, serial=False):
        self.box = box
        self.cloud = CloudPeer(box.state)
        self.switch = SwitchPeer(box.state) if switch else None
        self.serial = serialctl.SerialPeer(box.state) if serial else None
        for peer in (self.serial, self.cloud, self.switch):
            if peer is not None:
                peer.wait_ready(15)
        self.login = self.cloud.wait_frame(100, timeout=30)
        self.cloud.wait_event("login", timeout=10)

    # ---- commands from the cloud

    def send(self, msg_id, request_id, body):
        """Sends {[device][request_id][body]}; the frame mark from before it."""
        mark = self.cloud.mark()
        self.cloud.send_command(msg_id, "{[%s][%s][%s]}" % (DEVICE, request_id, body))
        return mark

    def command(self, msg_id, request_id, body, timeout=10.0):
        """Sends a command and waits for its reply 200; the reply's payload."""
        mark = self.send(msg_id, request_id, body)
        return self.reply(request_id, mark, timeout)

    def reply(self, request_id, since, timeout=10.0):
        frame = self.cloud.wait_frame(200, since=since, timeout=timeout,
                                      match=r"\]\[%s\]\[(ok|fail)\]" % re.escape(request_id))
        return frame["payload"]

    def replies(self, request_id, since=0):
        return [f["payload"] for f in self.cloud.frames(200, since=since)
                if "][%s][" % request_id in f["payload"]]

    # ---- status reports

    @staticmethod
    def items(frame):
        """The report items of a 106 frame: {key: value}, and the keys in order."""
        body = re.match(r"\{\[[^\]]*\]\[(.*)\]\}$", frame["payload"], re.S).group(1)
        keys, out = [], {}
        # S8 carries a comma of its own.
        for m in re.finditer(r"(S8):([^,]*,[^,]*)|([A-Z][0-9A-Z]):([^,]*)", body):
            key, value = (m.group(1), m.group(2)) if m.group(1) else (m.group(3), m.group(4))
            keys.append(key)
            out[key] = value
        return out, keys

    def wait_item(self, key, since, timeout=15.0, where=None):
        """The next 106 report after `since` with item `key` (and, when given, where(value, keys))."""
        deadline = time.monotonic() + timeout * WAIT_SCALE
        while True:
            for f in self.cloud.frames(106, since=since):
                items, keys = self.items(f)
                if key in items and (where is None or where(items[key], keys)):
                    return items[key], keys, f
            if time.monotonic() > deadline:
                raise AssertionError("no report with %s after %d" % (key, since))
            time.sleep(0.2)

    # ---- the box

    def history(self):
        return history(self.box)

    def wait_history(self, text, timeout=30.0, count=1):
        return wait_history(self.box, text, timeout, count)

    def saved(self, key):
        """The value of a key in the saved settings (/cfg/config); None when it is missing."""
        for line in self.box.read_file("/cfg/config").decode().splitlines():
            k, _, v = line.partition("=")
            if k == key:
                return v
        return None

    def gpio(self, pin):
        return gpio(self.box, pin)

    # ---- the switch

    def commands_to_switch(self, since=0):
        return [d for d in self.switch.datagrams(since=since) if d["decoded"]["kind"] != "heartbeat"]

    def wait_switch_socket(self, timeout=30.0):
        """Until the box sends from its switch socket (its first heartbeat)."""
        return self.switch.wait_datagram(kind="heartbeat", timeout=timeout)
