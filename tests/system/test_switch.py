"""The switch link end to end: the real boxd in a box, the switch peer on 192.168.1.100 and
the cloud peer. Datagrams from the switch come out at the cloud peer as frames, byte for
byte; the heartbeat keeps its period and pauses while the switch does not answer pings.
"""

import struct
import time

import pytest
from boxsite import BOX_IP, CLOUD_CMD, DEVICE, PY, SWITCH_ON, SWITCH_SITE_CMD, Site, history_text
from simbox_harness import write_cfg

SETTINGS = dict(SWITCH_ON, ip_addr=BOX_IP)
# Port record of a type 0x03 datagram (little-endian): port, u8, text[32], u8, u8, u32 x 11,
# u8, u8, 2 bytes not read, int32 x 5, u8, u8, u8, 1 byte not read.
PORT_RECORD = "<BB32sBB11IBB2x5iBBBx"


class Link(Site):
    """A started box logged in at the cloud peer, its switch socket open."""

    def __init__(self, box):
        super().__init__(box, switch=True)
        box.wait_console(r"switch_socket_heart_thread creat", timeout=20)

    def forwarded(self, datagram_sender, msg_id, timeout=5.0):
        """Sends a datagram from the switch; the frame of msg_id the cloud peer then got."""
        mark = self.cloud.mark()
        datagram_sender()
        return self.cloud.wait_frame(msg_id, since=mark, timeout=timeout)


def make_link(make_box, tmp_path, **settings):
    cfg = write_cfg(tmp_path / "cfg", dict(SETTINGS, **settings))
    return Link(make_box(cfg=cfg, hosts={"cloud": CLOUD_CMD, "switch": SWITCH_SITE_CMD}))


@pytest.fixture
def link(make_box, tmp_path):
    return make_link(make_box, tmp_path)


def frame_text(frame):
    """The payload, after checking that the frame is whole and its length field right."""
    assert frame["magic_ok"] and frame["version_ok"] and frame["complete"]
    data = bytes.fromhex(frame["hex"])
    assert struct.unpack(">I", data[12:16])[0] == len(data) - 16
    return data[16:].decode("latin-1")


def frame_bytes(frame):
    return bytes.fromhex(frame["hex"])


def test_switch_information_is_forwarded(link):
    f = link.forwarded(lambda: link.switch.send(b"\x01"), 130)
    assert frame_bytes(f) == b"<@#>B001\x00\x00\x00\x82\x00\x00\x00\x0f///0/////0/0/0|"

    # Type 0x01: texts of 32, 32, 32 bytes, a u8, texts of 32, 32, 16, 35 bytes, three int32.
    info = struct.pack("<B32s32s32sB32s32s16s35siii", 0x01, b"SW-8P", b"poe-switch", b"SN0001", 8, b"v1.2.3",
                       b"00:11:22:33:44:55", b"192.168.1.100", b"build 2026-11-01", 120, -40, 2147483647)
    assert len(info) == 225
    f = link.forwarded(lambda: link.switch.send(info), 130)
    assert frame_bytes(f) == (b"<@#>B001\x00\x00\x00\x82\x00\x00\x00\x65"
                              b"SW-8P/poe-switch/SN0001/8/v1.2.3/00:11:22:33:44:55/192.168.1.100/"
                              b"build 2026-11-01/120/-40/2147483647|")


def test_port_records_are_forwarded(link):
    # two records (port 1 with traffic 1500, port 2), then 20 bytes that make no record
    recs = (struct.pack(PORT_RECORD, 1, 0, b"ge1", 0, 0, 4294967295, 0, 1500, *[0] * 8, 0, 0, -7, *[0] * 4, 0, 0, 0)
            + struct.pack(PORT_RECORD, 2, 0, b"ge2", 0, 0, *[0] * 11, 0, 0, *[0] * 5, 0, 0, 255))
    f = link.forwarded(lambda: link.switch.send(b"\x03" + recs + b"\x99" * 20), 131)
    assert frame_bytes(f) == (b"<@#>B001\x00\x00\x00\x83\x00\x00\x00\x7b"
                              b"1/0/ge1/0/0/4294967295/0/1500/0/0/0/0/0/0/0/0/0/0/-7/0/0/0/0/0/0/0|"
                              b"2/0/ge2/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/255|")

    # shorter than one record: an empty 131
    f = link.forwarded(lambda: link.switch.send(b"\x03" + b"\x00" * 107), 131)
    assert frame_bytes(f) == b"<@#>B001\x00\x00\x00\x83\x00\x00\x00\x00"


def test_port_alarms_and_acknowledgements(link):
    cases = [  # (datagram, message id, the frame that reaches the cloud)
        (b"\x23\x05", 110, b"<@#>B001\x00\x00\x00\x6e\x00\x00\x00\x1d{[00-00-00-00-00-01][W1@5:1]}"),
        (b"\x24\x06", 110, b"<@#>B001\x00\x00\x00\x6e\x00\x00\x00\x1d{[00-00-00-00-00-01][W2@6:1]}"),
        (b"\x25\x05", 116, b"<@#>B001\x00\x00\x00\x74\x00\x00\x00\x1d{[00-00-00-00-00-01][W1@5:0]}"),
        (b"\x26\xff", 116, b"<@#>B001\x00\x00\x00\x74\x00\x00\x00\x1f{[00-00-00-00-00-01][W2@255:0]}"),
        # acknowledgements: 0xE0, a byte not read, the result, the request id in 32 bytes
        (b"\xe0\x00\x01" + b"req-41".ljust(32, b"\0"), 200,
         b"<@#>B001\x00\x00\x00\xc8\x00\x00\x00\x21{[00-00-00-00-00-01][req-41][ok]}"),
        (b"\xe0\x00\x00" + b"req-42".ljust(32, b"\0"), 200,
         b"<@#>B001\x00\x00\x00\xc8\x00\x00\x00\x23{[00-00-00-00-00-01][req-42][fail]}"),
    ]
    for datagram, msg_id, frame in cases:
        f = link.forwarded(lambda: link.switch.send(datagram), msg_id)
        assert frame_bytes(f) == frame, datagram

    # no reply for an empty request id, nothing for an unknown type
    mark = link.cloud.mark()
    link.switch.send(b"\xe0\x00\x01" + bytes(32))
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
    assert "Disconnect with switch !!" not in history_text(link.box)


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
    while "Disconnect with switch !!" not in history_text(link.box):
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
