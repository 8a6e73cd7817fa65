"""The capture dissector (tools/wireshark/boxd.lua) against the real links: boxd in a box with
the cloud and switch peers, tcpdump inside the box while every message kind goes both ways,
then Debian's tshark with the dissector. Its frames must be the bytes the peers recorded, in
order, and its fields what those bytes mean (checked against the peers' own decoding and
against what the box did with them). A hand-made capture of broken input must be flagged,
never crash it.
"""

import json
import os
import re
import struct
import subprocess
import time

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
from peers import CloudPeer, SwitchPeer, cloudproto, switchproto
from simbox_harness import WAIT_SCALE, boxd_path, next_cfg_dir, site_cfg

LUA = os.path.join(ROOT, "tools", "wireshark", "boxd.lua")
PY = "/usr/bin/python3"
# The peer's keep-alives (600) stay off while the test sends: written from a thread of their
# own, one could be recorded in another order than it went on the wire.
CLOUD_CMD = "exec %s sim/peers/cloud/cloudpeer --keepalive 0" % PY
SWITCH_CMD = "exec %s sim/peers/switch/switchpeer --box 192.168.1.10:7778" % PY
DEVICE = "00-00-00-00-00-01"
BOX_IP, SWITCH_IP, CLOUD_IP = "192.168.1.10", "192.168.1.100", "10.20.0.5"
GPIO_DOOR, GPIO_MAINS = 119, 124
PCAP = "/tmp/links.pcap"

# tcpdump on every interface of the box, listening before boxd starts so that the login is in
# the file. Started from a subshell, so that the box's init, not boxd, is its parent; it prints
# its statistics when it has closed the file.
CAPTURE = ('(tcpdump -Z root -U --immediate-mode -B 8192 -i any -w %s "tcp port 5678 or udp port 7778"'
           ' 2>/tmp/tcpdump.log & echo $! >/tmp/tcpdump.pid);'
           ' for i in $(seq 200); do grep -q listening /tmp/tcpdump.log && exec "$0"; sleep 0.05; done;'
           ' cat /tmp/tcpdump.log; exit 1') % PCAP
STOP_CAPTURE = ('kill -INT $(cat /tmp/tcpdump.pid);'
                ' until grep -q "packets captured" /tmp/tcpdump.log; do sleep 0.05; done')

Z1_FIELDS = ["valid", "over_current", "over_voltage", "overload", "low_voltage", "current", "voltage",
             "leakage", "curerr", "leakerr", "vinlerr", "vinherr", "vinoff", "thunder"]
SHORT_CAMERA_KEYS = {"port", "startDetection", "resetPoe", "delaySec"}  # the box keeps 16 bits
REPORT_FIELDS = {"S1": ("temperature", float), "S2": ("humidity", int), "S3": ("light", float),
                 "S4": ("door", int), "S5": ("water", int), "S6": ("lamp", int), "SC": ("fan", int),
                 "ST": ("uptime", int), "SP": ("key_code", str)}


# ---- tshark's JSON

class Obj(list):
    """A JSON object as its (key, value) pairs in order: tshark repeats keys."""


def leaves(obj):
    for key, value in obj:
        if isinstance(value, Obj):
            yield from leaves(value)
        elif not key.endswith("_raw"):
            yield key, value


def first(obj, key):
    return next((v for k, v in obj if k == key), None)


class Pdu:
    """One dissected frame or datagram: its bytes, the packet it came in, its fields."""

    def __init__(self, packet, src, raw, tree, reassembled):
        self.packet, self.src, self.raw, self.tree, self.reassembled = packet, src, raw, tree, reassembled

    def values(self, name):
        return [v for k, v in leaves(self.tree) if k == name]

    def one(self, name):
        got = self.values(name)
        assert len(got) == 1, (name, got, self.raw)
        return got[0]

    def subtrees(self, label, name):
        """(value, leaves as a dict of lists) of each item `label` with its subtree `name`."""
        out = []

        def walk(obj):
            for i, (key, value) in enumerate(obj):
                if key == label:
                    sub = obj[i + 1][1] if i + 1 < len(obj) and obj[i + 1][0] == name else Obj()
                    fields = {}
                    for k, v in leaves(sub):
                        fields.setdefault(k, []).append(v)
                    out.append((value, fields))
                elif isinstance(value, Obj):
                    walk(value)

        walk(self.tree)
        return out

    def experts(self):
        """The names of the expert infos, in order."""
        out = []

        def walk(obj):
            for key, value in obj:
                if key == "_ws.expert":
                    out.extend(k for k, _ in value if not k.startswith("_ws."))
                elif isinstance(value, Obj):
                    walk(value)

        walk(self.tree)
        return out


def tshark(pcap, *opts):
    res = subprocess.run(["tshark", "-r", pcap, "-X", "lua_script:" + LUA] + list(opts),
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert "Lua" not in res.stderr and "Lua Error" not in res.stdout, res.stderr + res.stdout[-3000:]
    return res.stdout


def dissect(pcap, *opts):
    """The boxcloud and boxswitch PDUs of a capture, in order."""
    text = tshark(pcap, "-T", "json", "-x", *opts)
    out = []
    for n, pkt in enumerate(json.loads(text, object_pairs_hook=Obj), 1):
        layers = first(first(pkt, "_source"), "layers")
        src = first(first(layers, "ip"), "ip.src")
        reassembled = first(layers, "tcp.segments") is not None
        raw = None
        for key, value in layers:
            if key in ("boxcloud_raw", "boxswitch_raw"):
                raw = bytes.fromhex(value[0])
            elif key in ("boxcloud", "boxswitch"):
                out.append((key, Pdu(n, src, raw, value, reassembled)))
    return out


def split_frames(data):
    frames = []
    while data:
        n = cloudproto.HEADER_LEN + cloudproto.parse_header(data)["length"]
        frames.append(data[:n])
        data = data[n:]
    return frames


def assert_same_start(got, want, at_least, what, capture_log=""):
    """The capture and the peer's records agree in order as far as both reach, and the capture
    holds at least what was recorded before it stopped."""
    n = min(len(got), len(want))
    assert n >= at_least, "%s: %d in the capture, %d recorded before it ended\n%s" % (what, len(got), at_least,
                                                                                     capture_log)
    assert [p.raw.hex() for p in got[:n]] == [w.hex() for w in want[:n]], what


# ---- what each frame's fields must say

def check_items(pdu, expected):
    items = pdu.subtrees("boxcloud.item", "boxcloud.item_tree")
    assert [(f["boxcloud.item.key"][0], f["boxcloud.item.value"][0]) for _, f in items] == \
        [tuple(kv) for kv in expected]
    return items


def check_report(pdu, rec):
    for n, (_, f) in enumerate(check_items(pdu, rec["decoded"]["items"])):
        key, value = f["boxcloud.item.key"][0], f["boxcloud.item.value"][0]
        if key in REPORT_FIELDS:
            name, conv = REPORT_FIELDS[key]
            assert conv(f["boxcloud.report." + name][0]) == conv(value), key
        elif key == "Z1":
            sent = value.split("#")
            got = [f["boxcloud.breaker." + z][0] for z in Z1_FIELDS]
            assert [float(g) if i == 5 else int(g) for i, g in enumerate(got)] == \
                [float(s) if i == 5 else int(s) for i, s in enumerate(sent)]
            # sent one higher when Z1 is not the first item
            assert int(f["boxcloud.breaker.voltage_reading"][0]) == int(sent[6]) - (n > 0)
        elif key == "S9":
            assert [f["boxcloud.report.dc_12v_%d" % i][0] for i in range(1, 5)] == list(value[::-1][:4])
        elif key == "SA":
            assert f["boxcloud.report.ac_24v_1"][0] == value[7]
        elif key == "S8":
            assert [f["boxcloud.report.longitude"][0], f["boxcloud.report.latitude"][0]] == value.split(",")
        else:
            raise AssertionError("report item %s not expected here" % key)


def check_alarms(pdu, rec):
    for _, f in check_items(pdu, rec["decoded"]["items"]):
        key, value = f["boxcloud.item.key"][0], f["boxcloud.item.value"][0]
        name, _, port = key.partition("@")
        assert f["boxcloud.alarm"] == [name] and f["boxcloud.alarm.state"] == [value]
        assert f.get("boxcloud.alarm.port", [""]) == [port]


def check_from_box(pdu, rec):
    dec = rec["decoded"]
    assert (int(pdu.one("boxcloud.id")), int(pdu.one("boxcloud.length"))) == (rec["id"], rec["length"])
    msg_id = rec["id"]
    assert pdu.experts() == (["boxcloud.fail"] if dec.get("result") == "fail" else []), rec["payload"]
    if msg_id in (100, 106, 110, 116, 200, 666):
        assert pdu.one("boxcloud.device") == dec["groups"][0] == DEVICE
    if msg_id == 100:
        got = [pdu.one("boxcloud.login." + k) for k in ("user", "password", "version")]
        assert got == [dec["login"][k] for k in ("u", "p", "v")]
    elif msg_id == 106:
        check_report(pdu, rec)
    elif msg_id in (110, 116):
        check_alarms(pdu, rec)
    elif msg_id == 200:
        assert [pdu.one("boxcloud.request_id"), pdu.one("boxcloud.result")] == [dec["request_id"], dec["result"]]
    elif msg_id == 666:
        assert pdu.values("boxcloud.item") == []
    elif msg_id in (130, 131):
        kind, count = ("info", 11) if msg_id == 130 else ("port", 26)
        records = pdu.subtrees("boxcloud." + kind, "boxcloud.%s_tree" % kind)
        assert [[f["boxcloud.%s.f%d" % (kind, i)][0] for i in range(1, count + 1)] for _, f in records] == \
            dec["records"]
    elif msg_id in (145, 146, 147):
        channels = pdu.subtrees("boxcloud.power.channel", "boxcloud.power.channel_tree")
        got = {k: [int(f["boxcloud.power." + k][0]) for _, f in channels]
               for k in ("present", "reading_a", "reading_b")}
        assert got == dec["record"]
    else:
        raise AssertionError("id %d from the box" % msg_id)


def check_to_box(pdu, data, switch_rx, replies):
    """A frame the cloud peer sent: its fields against the payload and what the box did."""
    h = cloudproto.parse_header(data)
    text = data[16:].decode("latin-1")
    msg_id = h["id"]
    assert (int(pdu.one("boxcloud.id")), int(pdu.one("boxcloud.length"))) == (msg_id, h["length"])
    groups = cloudproto.groups(text)
    values = [kv[1] for kv in cloudproto.items(groups[2])] if groups and len(groups) > 2 else []
    if msg_id in (121, 122, 123, 124, 210, 400, 401, 403):
        rid = groups[1]
        assert pdu.one("boxcloud.request_id") == rid
        assert rid in replies, "the box answered %s" % rid
    # the only input here that the box takes otherwise than written: a port of four digits
    assert pdu.experts() == (["boxcloud.box_reads"] if "port:2345" in text else []), text
    if msg_id == 121:
        assert [int(pdu.one("boxcloud.cmd.temperature_" + k)) for k in "hl"] == [int(v) for v in values]
    elif msg_id in (122, 124):
        sent = [d["decoded"] for d in switch_rx if d["decoded"].get("request_id") == rid]
        assert [(int(pdu.one("boxcloud.cmd.port")) & 0xFF, int(pdu.one("boxcloud.cmd.value")))] == \
            [(d["port"], d["value"]) for d in sent]
    elif msg_id == 123:
        assert [int(pdu.one("boxcloud.cmd." + k)) for k in ("type", "index", "value")] == [int(v) for v in values]
        output = pdu.one("boxcloud.cmd.output")
        assert output == {"p1": "dc_12v_5", "p2": "none: the box answers fail"}[rid]
        assert replies[rid] == ("ok" if output.startswith("dc") else "fail")
    elif msg_id == 210:
        cams = json.loads(text[text.index("camlist:") + 8:-2] + "]}")["camlist"]
        slots = pdu.subtrees("boxcloud.camera", "boxcloud.camera_tree")
        assert [int(s) for s, _ in slots] == list(range(len(cams)))
        for cam, (_, f) in zip(cams, slots):
            stored = {k: v % 65536 if k in SHORT_CAMERA_KEYS else v for k, v in cam.items()}
            assert {k[len("boxcloud.camera."):]: v[0] for k, v in f.items()} == {k: str(v) for k, v in stored.items()}
        # what the switch got follows from the fields
        (sent,) = [d["decoded"] for d in switch_rx if d["decoded"].get("request_id") == rid]
        for i, (_, f) in enumerate(slots):
            watched = f["boxcloud.camera.startDetection"] != ["0"]
            reset = watched and f["boxcloud.camera.resetPoe"] != ["0"]
            delay = int(f["boxcloud.camera.delaySec"][0]) & 0xFF if reset else 0
            assert [sent["detect"][i], sent["reset"][i], sent["delay"][i]] == [int(watched), int(reset), delay]
    elif msg_id == 401:
        assert int(pdu.one("boxcloud.cmd.reset")) == int(values[0])
    elif msg_id == 602:
        assert pdu.one("boxcloud.clip_name") == re.search(r"\|([^#]*)", text).group(1)
    elif msg_id == 601:
        assert pdu.one("boxcloud.url") == text.split()[0]
    elif msg_id == 700:
        address, port = text.split(":")
        assert [pdu.one("boxcloud.redirect.address"), int(pdu.one("boxcloud.redirect.port"))] == [address, int(port)]
    elif msg_id == 600:
        assert h["length"] == 0 and pdu.values("boxcloud.payload") == []
    elif msg_id not in (400, 403):
        raise AssertionError("id %d to the box" % msg_id)


def check_switch_datagram(pdu, data, decoded=None):
    """A datagram: its fields against the switch peer's decoding (from the box) or against the
    layout the box forwards in 130 and 131 (from the switch)."""
    t = data[0]
    assert int(pdu.one("boxswitch.type"), 0) == t
    assert pdu.experts() == []
    rid = pdu.values("boxswitch.request_id")
    if t == 0xF0:
        assert decoded["kind"] == "heartbeat" and pdu.one("boxswitch.heartbeat") == "1"
    elif decoded is not None and decoded["kind"] == "port":
        assert [int(pdu.one("boxswitch.cmd.port")), int(pdu.one("boxswitch.cmd.value"))] == \
            [decoded["port"], decoded["value"]]
        assert rid == [decoded["request_id"]]
    elif decoded is not None and decoded["kind"] == "reset":
        assert rid == [decoded["request_id"]]
    elif t == 0x22:
        slots = pdu.subtrees("boxswitch.camera", "boxswitch.camera_tree")
        for k, name in (("detect", "detect"), ("reset", "reset"), ("delay", "delay")):
            assert [int(f["boxswitch.camera." + name][0]) for _, f in slots] == decoded[k]
        assert rid == [decoded["request_id"]]
    elif t == 0x01:
        fields = [pdu.one("boxswitch.info.f%d" % i) for i in range(1, 12)]
        assert "/".join(fields) + "|" == switchproto.info_text(data)
    elif t == 0x03:
        records = pdu.subtrees("boxswitch.record", "boxswitch.record_tree")
        texts = ["/".join(f["boxswitch.port.f%d" % i][0] for i in range(1, 27)) + "|" for _, f in records]
        assert "".join(texts) == switchproto.ports_text(data)
        rest = data[1 + 108 * len(records):]
        assert pdu.values("boxswitch.trailing") == ([":".join("%02x" % b for b in rest)] if rest else [])
    elif t == 0xE0:
        assert [int(pdu.one("boxswitch.ack.result")), rid] == [data[2], [data[3:].split(b"\0")[0].decode()]]
        assert pdu.one("boxswitch.ack.reply") == ("ok" if data[2] else "fail")
    elif 0x23 <= t <= 0x26:
        assert int(pdu.one("boxswitch.alarm.port")) == data[1]
    else:
        raise AssertionError("datagram type %#x" % t)


# ---- the live capture

def wait_captured(box, blobs, timeout=10.0):
    deadline = time.monotonic() + timeout * WAIT_SCALE
    while True:
        data = box.read_file(PCAP)
        missing = [b for b in blobs if b not in data]
        if not missing:
            return
        assert time.monotonic() < deadline, "not in the capture: %s" % [b.hex() for b in missing]
        time.sleep(0.1)


def test_capture_of_every_message_kind_decodes_as_the_peers_recorded(make_box, tmp_path):
    box = make_box(command=["/bin/sh", "-c", CAPTURE, boxd_path()], cfg=site_cfg(next_cfg_dir(tmp_path)),
                   hosts={"cloud": CLOUD_CMD, "switch": SWITCH_CMD})
    cloud, switch = CloudPeer(box.state), SwitchPeer(box.state)
    cloud.wait_ready(15)
    switch.wait_ready(15)
    switch.set_auto_ack(1)
    box.ctl("breaker", "set", "voltage=231", "current=1205", "leakage=17", "status=9", "curerr=5", "thunder=3")
    box.ctl("ext", "set", "dc0a=-2", "dc0b=1200", "ac24a=-300", "ac220b5=7")
    cloud.wait_frame(100, timeout=30)
    cloud.wait_event("login", timeout=10)
    box.wait_console(r"switch_socket_heart_thread creat", timeout=30)

    # Mains loss first: the breaker commands below keep the reaction off for good. Its three
    # frames leave a millisecond apart, so segments carry several frames.
    box.ctl("gpio", GPIO_MAINS, 1)
    cloud.wait_frames(3, id=110, match=r"SF:1", timeout=10)
    box.ctl("gpio", GPIO_MAINS, 0)

    # The switch's datagrams, forwarded as 130, 131, 110, 116 and 200.
    m = cloud.mark()
    switch.send_info(["SW-8P", "poe-switch", "SN0001", 8, "v1.2.3", "00:11:22:33:44:55", SWITCH_IP,
                      "build 2026-11-01", 120, -40, 2147483647])
    switch.send_ports([{"port": 1, "traffic": 1500, "3": "ge1", "6": 4294967295, "19": -7},
                       {"port": 2, "traffic": 0, "3": "ge2", "26": 255}], extra=b"\x99" * 20)
    for kind, port, raised in (("W1", 5, True), ("W2", 6, True), ("W1", 5, False), ("W2", 255, False)):
        switch.send_alarm(kind, port, raised)
    switch.send_ack("req-41", 1)
    switch.send_ack("req-42", 0)
    for msg_id, count in ((130, 1), (131, 1), (110, 2), (116, 2), (200, 2)):
        cloud.wait_frames(count, id=msg_id, since=m, timeout=10)

    # Every command, each answered; one split over three segments, two in one segment.
    cams = [{"devicesn": "SN-A", "pdip": "192.168.0.64", "port": 70003, "startDetection": 1, "resetPoe": 1,
             "delaySec": 300},
            {"devicesn": 'SN-"B"', "port": 4, "startDetection": 0, "resetPoe": 1, "delaySec": 20}]
    camlist = "camlist:" + json.dumps({"camlist": cams}, separators=(",", ":"))[:-2]
    commands = [(121, "t1", "h:60,l:-10"), (122, "q122", "port:5,value:1"), (124, "q124", "port:2345,value:0"),
                (123, "p1", "type:1,index:3,value:1"), (123, "p2", "type:2,index:11,value:1"),
                (210, "cam1", camlist), (400, "b1", "x:1"), (403, "b2", "x:1"), (401, "q401", "value:0"),
                (401, "r1", "value:1")]
    for n, (msg_id, rid, body) in enumerate(commands):
        m = cloud.mark()
        payload = "{[%s][%s][%s]}" % (DEVICE, rid, body)
        cloud.send_command(msg_id, payload, **({"pieces": [5, 30], "gap": 0.2} if n == 0 else {}))
        cloud.wait_frame(200, since=m, match=r"\]\[%s\]\[(ok|fail)\]" % rid, timeout=15)
    m = cloud.mark()
    cloud.send_raw(cloudproto.build_frame(602, "{[%s][n1][name]}|cam-part#tail" % DEVICE)
                   + cloudproto.build_frame(700, "10.20.0.5:5678"))
    box.wait_console(r"get platform msgid: 700!", timeout=10)

    # The door: 110 and 116 with their reports; a climate change report.
    box.ctl("gpio", GPIO_DOOR, 1)
    cloud.wait_frame(110, since=m, match=r"S4:1", timeout=10)
    box.ctl("gpio", GPIO_DOOR, 0)
    box.ctl("dht11", 55, 263)
    cloud.wait_frame(116, since=m, match=r"S4:0", timeout=10)
    cloud.wait_frame(106, since=m, match=r"S1:26\.3", timeout=15)

    # A package URL the cloud peer does not have: wget fails, the box carries on.
    cloud.send_command(601, "http://10.20.0.5:8088/none/app.pkg")
    cloud.set_keepalive(5)
    # Quiet now: keep-alive, the power records with the board's readings, the heartbeat.
    m = cloud.mark()
    cloud.wait_frame(666, since=m, timeout=30)
    deadline = time.monotonic() + 40 * WAIT_SCALE
    while not [f for f in cloud.frames(145, since=m) if f["payload_hex"].startswith("01")]:
        assert time.monotonic() < deadline, "no power record with the board's readings"
        time.sleep(0.5)
    cloud.wait_frame(147, since=m, timeout=10)
    switch.wait_datagram(kind="heartbeat", timeout=20)

    # Stop the capture once it holds the last frames and datagrams the peers recorded by now.
    recorded = [cloud.frames(dir="in"), cloud.frames(dir="out"), switch.datagrams(), switch.sent()]
    wait_captured(box, [bytes.fromhex(r[-1]["hex"]) for r in recorded])
    before = dict(zip(("in", "out", "rx", "tx"), map(len, recorded)))
    box.exec(STOP_CAPTURE)
    capture_log = box.read_file("/tmp/tcpdump.log").decode(errors="replace")  # its packet counts
    pcap = tmp_path / "links.pcap"
    pcap.write_bytes(box.read_file(PCAP))
    frames_in, frames_out = cloud.frames(dir="in"), cloud.frames(dir="out")
    switch_rx, switch_tx = switch.datagrams(), switch.sent()
    replies = {f["decoded"]["request_id"]: f["decoded"]["result"] for f in frames_in if f["id"] == 200}

    pdus = dissect(str(pcap), "-J", "ip tcp udp boxcloud boxswitch")
    cloud_pdus = [p for k, p in pdus if k == "boxcloud"]
    to_server = [p for p in cloud_pdus if p.src == BOX_IP]
    to_box = [p for p in cloud_pdus if p.src == CLOUD_IP]
    assert len(to_server) + len(to_box) == len(cloud_pdus)
    out_data = [d for f in frames_out for d in split_frames(bytes.fromhex(f["hex"]))]
    out_count = sum(len(split_frames(bytes.fromhex(f["hex"]))) for f in frames_out[:before["out"]])
    assert_same_start(to_server, [bytes.fromhex(f["hex"]) for f in frames_in], before["in"], "frames to the server",
                      capture_log)
    assert_same_start(to_box, out_data, out_count, "frames to the box", capture_log)
    assert any(p.reassembled for p in to_box), "a frame reassembled from segments"
    per_packet = [p.packet for p in cloud_pdus]
    assert any(per_packet.count(n) > 1 for n in set(per_packet)), "several frames in one segment"

    for pdu, rec in zip(to_server, frames_in):
        check_from_box(pdu, rec)
    for pdu, data in zip(to_box, out_data):
        check_to_box(pdu, data, switch_rx, replies)
    assert {int(p.one("boxcloud.id")) for p in to_server} >= {100, 106, 110, 116, 130, 131, 145, 146, 147, 200, 666}
    assert {int(p.one("boxcloud.id")) for p in to_box} >= {600, 700, 121, 122, 123, 124, 210, 400, 401, 403, 601,
                                                          602}

    switch_pdus = [p for k, p in pdus if k == "boxswitch"]
    from_box = [p for p in switch_pdus if p.src == BOX_IP]
    from_switch = [p for p in switch_pdus if p.src == SWITCH_IP]
    assert_same_start(from_box, [bytes.fromhex(d["hex"]) for d in switch_rx], before["rx"], "datagrams to the switch",
                      capture_log)
    assert_same_start(from_switch, [bytes.fromhex(d["hex"]) for d in switch_tx], before["tx"],
                      "datagrams from the switch", capture_log)
    for pdu, d in zip(from_box, switch_rx):
        check_switch_datagram(pdu, bytes.fromhex(d["hex"]), d["decoded"])
    for pdu, d in zip(from_switch, switch_tx):
        check_switch_datagram(pdu, bytes.fromhex(d["hex"]))
    assert {(p.raw[0], len(p.raw)) for p in from_box} >= {(0xF0, 2), (0x20, 35), (0x10, 35), (0x10, 33), (0x22, 57)}
    assert {p.raw[0] for p in from_switch} >= {0x01, 0x03, 0x23, 0x24, 0x25, 0x26, 0xE0}


# ---- broken input

def pcap_file(packets):
    """A capture file (Ethernet) of (bytes of the IPv4 packet, captured length or None)."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for n, (ip, caplen) in enumerate(packets):
        frame = b"\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x08\x00" + ip
        cut = frame[:14 + caplen] if caplen is not None else frame
        out += struct.pack("<IIII", 1 + n, 0, len(cut), len(frame)) + cut
    return out


def ipv4(src, dst, proto, body):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0, 64, proto, 0,
                       bytes(map(int, src.split("."))), bytes(map(int, dst.split(".")))) + body


class Streams:
    """TCP segments with running sequence numbers, and UDP datagrams."""

    def __init__(self):
        self.packets, self.seq = [], {}

    def tcp(self, to_box, data, caplen=None):
        src, dst, sport, dport = (CLOUD_IP, BOX_IP, 5678, 40000) if to_box else (BOX_IP, CLOUD_IP, 40000, 5678)
        seq = self.seq.get(to_box, 1)
        self.seq[to_box] = seq + len(data)
        body = struct.pack("!HHIIBBHHH", sport, dport, seq, self.seq.get(not to_box, 1), 0x50, 0x18, 65535, 0, 0)
        self.packets.append((ipv4(src, dst, 6, body + data), None if caplen is None else 20 + 20 + caplen))

    def udp(self, to_box, data):
        src, dst = (SWITCH_IP, BOX_IP) if to_box else (BOX_IP, SWITCH_IP)
        self.packets.append((ipv4(src, dst, 17, struct.pack("!HHHH", 7778, 7778, 8 + len(data), 0) + data), None))


def test_broken_input_is_flagged_and_the_rest_still_decodes(tmp_path):
    frame = cloudproto.build_frame
    report = frame(106, "{[%s][S4:1,ST:7]}" % DEVICE)
    s = Streams()
    cases = [  # (what goes on the wire, expert infos of its PDUs in order, the ids they show)
        (lambda: s.tcp(False, frame(666, "{[d][]}") + frame(200, "{[d][r][ok]}", magic=b"<@#?") + report),
         [[], ["boxcloud.bad_magic"], []], [666, 200, 106]),
        (lambda: s.tcp(False, frame(110, "{[d][S4:1]}", version=b"B002")), [["boxcloud.bad_version"]], [110]),
        (lambda: s.tcp(False, b"left over from an earlier frame" + report), [["boxcloud.no_frame"], []], [106]),
        (lambda: s.tcp(False, frame(145, bytes(59))), [["boxcloud.bad_record"]], [145]),
        (lambda: s.tcp(False, frame(106, "not braced")), [["boxcloud.bad_payload"]], [106]),
        (lambda: s.tcp(False, frame(106, "{[d][S1:hot,Z1:1#2]}")), [["boxcloud.bad_payload"] * 2], [106]),
        (lambda: s.tcp(False, frame(999, "{[d][x]}")), [["boxcloud.unknown_id"]], [999]),
        (lambda: s.tcp(False, frame(106, b"x" * 10, length=5000)), [["boxcloud.too_long"]], [106]),
        (lambda: s.tcp(True, frame(123, "{[d][r9][type:1,index:1234567890123456,value:7777]}")),
         [["boxcloud.box_reads"] * 2], [123]),
        (lambda: s.tcp(True, frame(210, '{[d][c9][camlist:{"camlist":[{"port":}]}')), [["boxcloud.bad_payload"]],
         [210]),
        (lambda: s.tcp(True, frame(401, "{[d][r8][value:7]}")), [["boxcloud.box_reads"]], [401]),
        (lambda: s.tcp(True, frame(700, "cloud:443") + frame(700, "nonsense")),
         [["boxcloud.box_reads"], ["boxcloud.bad_payload"]], [700, 700]),
        (lambda: s.tcp(True, frame(602, "no bar")), [["boxcloud.box_reads"]], [602]),
        # the capture kept only 20 bytes of this segment
        (lambda: s.tcp(True, frame(121, "{[d][t][h:1,l:2]}"), caplen=20), [["boxcloud.truncated"]], []),
        (lambda: s.udp(True, b"\xe0\x00"), [["boxswitch.zero_fill", "boxswitch.no_reply"]], []),
        (lambda: s.udp(True, b"\x01"), [["boxswitch.zero_fill"]], []),
        (lambda: s.udp(True, b"\x23"), [["boxswitch.zero_fill"]], []),
        (lambda: s.udp(True, b"\x03" + bytes(107)), [[]], []),
        (lambda: s.udp(True, b"\x55\x01\x02"), [["boxswitch.unknown"]], []),
        (lambda: s.udp(False, b"\x10" + bytes(19)), [["boxswitch.bad_length"]], []),
        (lambda: s.udp(False, b"\x22" + bytes(30)), [["boxswitch.bad_length"]], []),
        (lambda: s.udp(False, b"\xf0\x01\x00"), [["boxswitch.bad_length"]], []),
    ]
    for send, _, _ in cases:
        send()
    path = tmp_path / "broken.pcap"
    path.write_bytes(pcap_file(s.packets))

    tshark(str(path), "-V")  # the tree text too, without a Lua error
    pdus = dissect(str(path))
    got = {}
    for _, p in pdus:
        got.setdefault(p.packet, []).append(p)
    for n, (_, experts, ids) in enumerate(cases, 1):
        assert [p.experts() for p in got.get(n, [])] == experts, n
        assert [int(i) for p in got.get(n, []) for i in p.values("boxcloud.id")] == ids, n
    # next to broken frames the good ones are whole
    assert [p.values("boxcloud.item") for p in got[3]] == [[], ["S4:1", "ST:7"]]
    # 123 as the box reads it: index and value cut to their buffers, the index saturated
    assert [got[9][0].one("boxcloud.cmd." + k) for k in ("type", "index", "value", "output")] == \
        ["1", "2147483647", "777", "none: the box answers fail"]


def test_a_600_is_the_login_answer_only_right_after_a_login(tmp_path):
    """The capture may start inside a connection: a 600 before any login keeps the link alive."""
    frame = cloudproto.build_frame
    s = Streams()
    for to_box, data in [(True, frame(600)), (False, frame(100, "{[%s][u:a,p:b,v:1]}" % DEVICE)),
                         (True, frame(600)), (True, frame(600)), (True, frame(600) + frame(600))]:
        s.tcp(to_box, data)
    path = tmp_path / "keepalive.pcap"
    path.write_bytes(pcap_file(s.packets))
    for passes in ([], ["-2"]):
        infos = tshark(str(path), *passes, "-T", "fields", "-e", "_ws.col.Info").splitlines()
        assert infos == ["To box: 600 Server keep-alive", "To server: 100 Login", "To box: 600 Login accepted",
                         "To box: 600 Server keep-alive", "To box: 600 Server keep-alive; 600 Server keep-alive"]
