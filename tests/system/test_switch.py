"""The switch link end to end: the real boxd in a box, the switch peer on 192.168.1.100 and
the cloud peer. Datagrams from the switch come out at the cloud peer as frames, byte for
byte; the heartbeat keeps its period and pauses while the switch does not answer pings.
"""

import os
import struct
import sys
import time

import pytest

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
from peers import CloudPeer, SwitchPeer, switchproto  # noqa: E402

PY = "/usr/bin/python3"
DEVICE = "00-00-00-00-00-01"
BOX_IP = "192.168.1.10"
SWITCH_IP = "192.168.1.100"
CLOUD_CMD = "exec %s sim/peers/cloud/cloudpeer --keepalive 5" % PY
SWITCH_CMD = "exec %s sim/peers/switch/switchpeer --box %s:7778 --ping-addr %s" % (PY, BOX_IP, SWITCH_IP)
SETTINGS = {"server_en": "1", "server_ip": "10.20.0.5", "switch_en": "1", "switch_ip": SWITCH_IP,
            "ip_addr": BOX_IP}


class Link:
    """A started box logged in at the cloud peer, its switch socket open."""

    def __init__(self, box):
        self.box = box
        self.cloud = CloudPeer(box.state)
        self.switch = SwitchPeer(box.state)
        self.cloud.wait_ready(15)
        self.switch.wait_ready(15)
        self.cloud.wait_frame(100, timeout=30)
        self.cloud.wait_event("login", timeout=10)
        box.wait_console(r"switch_socket_heart_thread creat", timeout=20)

    def forwarded(self, datagram_sender, msg_id, timeout=5.0):
        """Sends a datagram from the switch; the frame of msg_id the cloud peer then got."""
        mark = self.cloud.mark()
        datagram_sender()
        return self.cloud.wait_frame(msg_id, since=mark, timeout=timeout)

    def history(self):
        try:
            return self.box.read_file("/usr/history/history").decode()
        except FileNotFoundError:
            return ""


def make_link(make_box, tmp_path, **settings):
    cfg = tmp_path / "cfg"
    cfg.mkdir()
    text = "".join("%s=%s\n" % kv for kv in dict(SETTINGS, **settings).items())
    for name in ("config", "config.temp"):
        (cfg / name).write_text(text)
    return Link(make_box(cfg=cfg, hosts={"cloud": CLOUD_CMD, "switch": SWITCH_CMD}))


@pytest.fixture
def link(make_box, tmp_path):
    return make_link(make_box, tmp_path)


def frame_text(frame):
    """The payload, after checking that the frame is whole and its length field right."""
    assert frame["magic_ok"] and frame["version_ok"] and frame["complete"]
    data = bytes.fromhex(frame["hex"])
    assert struct.unpack(">I", data[12:16])[0] == len(data) - 16
    return data[16:].decode("latin-1")


def test_switch_information_is_forwarded(link):
    f = link.forwarded(lambda: link.switch.send(b"\x01"), 130)
    assert frame_text(f) == "///0/////0/0/0|"

    fields = ["SW-8P", "poe-switch", "SN0001", 8, "v1.2.3", "00:11:22:33:44:55", "192.168.1.100",
              "build 2026-11-01", 120, -40, 2147483647]
    sent = link.switch.send_info(fields)
    f = link.cloud.wait_frame(130, since=0, match=r"^SW-8P", timeout=5)
    assert frame_text(f) == switchproto.info_text(bytes.fromhex(sent["hex"]))
    assert frame_text(f) == ("SW-8P/poe-switch/SN0001/8/v1.2.3/00:11:22:33:44:55/192.168.1.100/"
                             "build 2026-11-01/120/-40/2147483647|")


def test_port_records_are_forwarded(link):
    recs = [{"port": 1, "traffic": 1500, "3": "ge1", "6": 4294967295, "19": -7},
            {"port": 2, "traffic": 0, "3": "ge2", "26": 255}]
    sent = {}
    f = link.forwarded(lambda: sent.update(link.switch.send_ports(recs, extra=b"\x99" * 20)), 131)
    text = frame_text(f)
    assert text == switchproto.ports_text(bytes.fromhex(sent["hex"]))
    assert text.count("|") == 2 and text.endswith("|")
    assert text.startswith("1/0/ge1/0/0/4294967295/0/1500/")

    # shorter than one record: an empty 131
    f = link.forwarded(lambda: link.switch.send(b"\x03" + b"\x00" * 107), 131)
    assert frame_text(f) == ""


def test_port_alarms_and_acknowledgements(link):
    cases = [("W1", 5, True, 110, "{[%s][W1@5:1]}" % DEVICE),
             ("W2", 6, True, 110, "{[%s][W2@6:1]}" % DEVICE),
             ("W1", 5, False, 116, "{[%s][W1@5:0]}" % DEVICE),
             ("W2", 255, False, 116, "{[%s][W2@255:0]}" % DEVICE)]
    for kind, port, raised, msg_id, text in cases:
        f = link.forwarded(lambda: link.switch.send_alarm(kind, port, raised), msg_id)
        assert frame_text(f) == text

    f = link.forwarded(lambda: link.switch.send_ack("req-41", 1), 200)
    assert frame_text(f) == "{[%s][req-41][ok]}" % DEVICE
    f = link.forwarded(lambda: link.switch.send_ack("req-42", 0), 200)
    assert frame_text(f) == "{[%s][req-42][fail]}" % DEVICE

    # no reply for an empty request id, nothing for an unknown type
    mark = link.cloud.mark()
    link.switch.send_ack("", 1)
    link.switch.send(b"\x55\x01\x02")
    link.box.wait_console(r"--------->default", timeout=5)
    time.sleep(0.5)
    assert [f["id"] for f in link.cloud.frames(since=mark) if f["id"] in (130, 131, 110, 116, 200)] == []


def test_only_the_switch_speaks_for_the_switch(link):
    """Alarms and acknowledgements from another site host, or from the switch's address on
    another port, reach nobody; each source is noted once on the console."""
    send = ("import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "s.bind(('',int(sys.argv[1])))\n"
            "for d in (b'\\x23\\x05', b'\\xe0\\x00\\x01' + b'forged'.ljust(32, b'\\0')):\n"
            "    s.sendto(d,('%s',7778))\n" % BOX_IP)
    mark, con = link.cloud.mark(), link.box.mark()
    for host, port in (("gateway", 7778), ("switch", 7779), ("cloud", 7778)):
        link.box.exec([PY, "-c", send, str(port)], host=host)
    for source in ("192.168.1.1:7778", "192.168.1.100:7779", "10.20.0.5:7778"):
        link.box.wait_console(r"switch datagram from %s refused" % source.replace(".", r"\."), since=con)
    f = link.forwarded(lambda: link.switch.send_alarm("W2", 6, True), 110)
    assert frame_text(f) == "{[%s][W2@6:1]}" % DEVICE
    assert [(g["id"], frame_text(g)) for g in link.cloud.frames(since=mark) if g["id"] in (110, 116, 200)] == [
        (110, "{[%s][W2@6:1]}" % DEVICE)]


def test_heartbeat_every_10s_only_while_the_switch_answers_pings(link):
    first = link.switch.wait_datagram(kind="heartbeat", timeout=15)
    second = link.switch.wait_datagram(kind="heartbeat", since=first["seq"], timeout=15)
    for d in (first, second):
        assert d["hex"] == "f001"
        assert d["src"] == [BOX_IP, 7778]
    assert 9.5 <= second["mono"] - first["mono"] <= 11.5

    link.switch.set_pings(False)
    mark = link.switch.mark()
    time.sleep(24)
    assert link.switch.datagrams(kind="heartbeat", since=mark) == []

    link.switch.set_pings(True)
    t0 = time.monotonic()
    link.switch.wait_datagram(kind="heartbeat", since=mark, timeout=15)
    assert time.monotonic() - t0 <= 13
    assert "Disconnect with switch !!" not in link.history()


def test_changed_wired_address_drops_the_socket_and_binds_anew(link):
    # The web UI writes the new address group and posts the request (exchange area, key 111).
    new_ip = "192.168.1.20"
    script = (
        "import sysv_ipc,struct,time\n"
        "m=sysv_ipc.SharedMemory(111)\n"
        "def t(s): return s.encode().ljust(32,b'\\0')\n"
        "m.write(t('%s'),3879); m.write(t('255.255.255.0'),3911); m.write(t('192.168.1.1'),3943)\n"
        "m.write(struct.pack('<i',0x100),3560); m.write(struct.pack('<i',1),0)\n"
        "end=time.time()+10\n"
        "while struct.unpack('<i',m.read(4,0))[0]!=0 and time.time()<end: time.sleep(0.01)\n" % new_ip)
    marks = link.cloud.marks()
    link.box.exec(["/usr/bin/python3", "-c", script])
    # the next datagram from the switch drops the link
    link.switch.send_alarm("W1", 1)
    deadline = time.monotonic() + 10
    while "Disconnect with switch !!" not in link.history():
        assert time.monotonic() < deadline, "no disconnect"
        time.sleep(0.2)
    # a socket bound to the new address about 11 s later: its heartbeat comes from there
    link.switch.set_box(new_ip + ":7778")
    d = link.switch.wait_datagram(kind="heartbeat", timeout=30)
    deadline = time.monotonic() + 30
    while d["src"] != [new_ip, 7778]:
        d = link.switch.wait_datagram(kind="heartbeat", since=d["seq"], timeout=max(1, deadline - time.monotonic()))
    # the cloud connection, bound to the old address, is rebuilt too; then alarms flow again
    link.cloud.wait_event("login", since=marks["events"], timeout=60)
    f = link.forwarded(lambda: link.switch.send_alarm("W2", 2), 110, timeout=5)
    assert frame_text(f) == "{[%s][W2@2:1]}" % DEVICE
