"""The serial peers (sim/peers/serial/serialsim) seen from the box's end of the lines.

Each test links four pseudo-terminal pairs with socat, as sim/simbox does, starts
serialsim on one end and plays the box on the other.
"""

import os
import re
import signal
import subprocess
import time

import pytest
import serial
import serialctl
from boxsite import crc16, nmea
from simbox_harness import REPO

# The box's lines at the devices' (and the box's factory) settings.
DEVICES = {"ttymxc1": 9600, "ttymxc3": 115200, "ttymxc5": 115200, "ttymxc6": 9600}
POLL = bytes.fromhex("01030001000B55CD")
RESTART = bytes.fromhex("01050033FF007C35")
CLOSE = bytes.fromhex("01050032FF002DF5")
RESET = bytes.fromhex("1406000F0008BACA")
EXT_REQ = bytes.fromhex("01010000001106FC")


def with_crc(data):
    return bytes(data) + crc16(data).to_bytes(2, "little")


def be16(reply, i):
    return int.from_bytes(reply[i:i + 2], "big")


class Box:
    """The box's side: /dev/ttymxcN stand-ins."""

    def __init__(self, devdir):
        self.lines = {d: serial.Serial(os.path.join(devdir, d), baud, timeout=0) for d, baud in DEVICES.items()}

    def exchange(self, dev, data, quiet=0.15, limit=2.0):
        line = self.lines[dev]
        line.reset_input_buffer()
        line.write(data)
        return self.read(dev, quiet, limit)

    def read(self, dev, quiet=0.15, limit=2.0):
        line = self.lines[dev]
        got = b""
        end = time.monotonic() + limit
        last = time.monotonic()
        while time.monotonic() < end and time.monotonic() - last < quiet:
            chunk = line.read(4096)
            if chunk:
                got += chunk
                last = time.monotonic()
            else:
                time.sleep(0.005)
        return got

    def close(self):
        for line in self.lines.values():
            line.close()


@pytest.fixture
def sim(tmp_path):
    state = tmp_path / "state"
    (state / "tty").mkdir(parents=True)
    devdir = tmp_path / "dev"
    devdir.mkdir()
    procs = []
    try:
        for d in DEVICES:
            procs.append(subprocess.Popen(["socat", "pty,link=%s,raw,echo=0" % (state / "tty" / d),
                                           "pty,link=%s,raw,echo=0" % (devdir / d)]))
        deadline = time.monotonic() + 5
        while not all((devdir / d).exists() and (state / "tty" / d).exists() for d in DEVICES):
            assert time.monotonic() < deadline, "socat links missing"
            time.sleep(0.02)
        env = dict(os.environ, SIMBOX_STATE=str(state))
        procs.append(subprocess.Popen([os.path.join(REPO, "sim", "peers", "serial", "serialsim"),
                                       "--box-dev", str(devdir)], env=env, stdout=subprocess.DEVNULL))
        while not (state / "serial.ready").exists():
            assert procs[-1].poll() is None, "serialsim exited"
            assert time.monotonic() < deadline + 5, "serialsim not ready"
            time.sleep(0.02)
        box = Box(devdir)
        peer = serialctl.SerialPeer(state)
        peer.box = box
        peer.state = state
        yield peer
        box.close()
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


READINGS = dict(voltage=231, current=1234, leakage=17, status=0x9, curerr=5, leakerr=6, vinlerr=7, vinherr=8,
                vinoff=9, thunder=3)


def test_breaker_answers_the_box_frames_byte_exact(sim):
    sim.breaker_set(**READINGS)
    t0 = time.time()
    r = READINGS
    regs = [r["voltage"], r["current"], r["leakage"], r["curerr"], r["leakerr"], r["vinlerr"], r["status"],
            r["vinherr"], r["vinoff"], r["thunder"], 0]
    want_poll = with_crc(bytes([1, 3, 22]) + b"".join(v.to_bytes(2, "big") for v in regs))
    got = sim.box.exchange("ttymxc1", POLL)
    assert got == want_poll
    # where the box takes its fields from a unit-1 reply
    assert [be16(got, i) for i in (3, 5, 7, 15, 21)] == [231, 1234, 17, 0x9, 3]

    for frame in (RESTART, CLOSE, RESET):  # writes are echoed
        assert sim.box.exchange("ttymxc1", frame) == frame
    coils = sim.breaker_coils()
    assert (coils["restart"], coils["close"]) == (1, 1)
    assert [(w["address"], w["value"]) for w in coils["writes"]] == [(0x33, 1), (0x32, 1)]
    # the alarm reset cleared the protection bits
    assert be16(sim.box.exchange("ttymxc1", POLL), 15) == 0

    # a bad CRC and another unit get no answer
    assert sim.box.exchange("ttymxc1", POLL[:-1] + b"\x00") == b""
    assert sim.box.exchange("ttymxc1", with_crc(bytes.fromhex("020300010001"))) == b""

    # two frames in one burst (two writers at once) are both answered
    assert sim.box.exchange("ttymxc1", POLL + RESTART) == sim.box.exchange("ttymxc1", POLL) + RESTART

    recs = sim.breaker_requests()
    assert [bytes.fromhex(x["hex"]) for x in recs[:5]] == [POLL, RESTART, CLOSE, RESET, POLL]
    assert all(t0 - 1 < x["t"] < time.time() for x in recs)
    assert [x["valid"] for x in recs[5:7]] == [False, True]
    assert recs[6]["reply"] == ""
    assert [bytes.fromhex(x["hex"]) for x in recs[7:]] == [POLL, RESTART, POLL]


def test_breaker_unit20_reply_form(sim):
    sim.breaker_set(**READINGS)
    direct = sim.box.exchange("ttymxc1", with_crc(bytes.fromhex("140300100010")))
    sim.breaker_form("unit20")
    polled = sim.box.exchange("ttymxc1", POLL)
    assert polled == direct
    assert polled[:3] == bytes.fromhex("140320") and len(polled) == 37
    assert crc16(polled[:-2]) == int.from_bytes(polled[-2:], "little")
    offsets = dict(status=3, voltage=5, current=7, leakage=9, curerr=11, leakerr=13, vinlerr=15, vinherr=17,
                   vinoff=19, thunder=33)
    assert {k: be16(polled, i) for k, i in offsets.items()} == READINGS


@pytest.mark.parametrize("mode,length,check", [
    ("silent", None, lambda got, normal: got == b""),
    ("short", 10, lambda got, normal: got == normal[:10]),
    ("noisy", None, lambda got, normal: got and got[:3] not in (bytes.fromhex("010316"), bytes.fromhex("140320"))),
])
def test_breaker_modes(sim, mode, length, check):
    normal = sim.box.exchange("ttymxc1", POLL)
    sim.breaker_mode(mode, length)
    for _ in range(3):
        assert check(sim.box.exchange("ttymxc1", POLL), normal)
    sim.breaker_mode("normal")
    assert sim.box.exchange("ttymxc1", POLL) == normal
    assert len(sim.breaker_requests(match="^01030001000b55cd$")) == 5


def test_ext_board_replies(sim):
    values = list(range(1000, 1017))
    values[16] = 0xFFFF
    sim.ext_set(**{"v%d" % i: v for i, v in enumerate(values)})
    got = sim.box.exchange("ttymxc3", EXT_REQ)
    assert len(got) == 41 and got[:5] == bytes.fromhex("010122ABAB")
    assert [be16(got, 5 + 2 * i) for i in range(17)] == values
    assert crc16(got[:39]) == int.from_bytes(got[39:], "little")
    sim.ext_set(dc0a=-2, ac220b5=7)
    got = sim.box.exchange("ttymxc3", EXT_REQ)
    assert (be16(got, 5), be16(got, 37)) == (0xFFFE, 7)

    sim.ext_mode("short", 20)
    assert sim.box.exchange("ttymxc3", EXT_REQ) == got[:20]
    sim.ext_mode("garbled")
    bad = sim.box.exchange("ttymxc3", EXT_REQ)
    assert len(bad) == 41 and bad[:5] != got[:5]
    sim.ext_mode("silent")
    assert sim.box.exchange("ttymxc3", EXT_REQ) == b""
    assert [r["mode"] for r in sim.ext_requests()] == ["normal", "normal", "short", "garbled", "silent"]
    assert sim.serial_received("rs485") == []


def test_rs485_bus_routes_board_requests_and_pass_through(sim):
    other = bytes.fromhex("0103000A0001A408")
    # the board request and pass-through bytes in one write: the board answers, the rest is recorded
    got = sim.box.exchange("ttymxc3", other + EXT_REQ + b"\x41\x0d")
    assert got[:5] == bytes.fromhex("010122ABAB")
    assert [bytes.fromhex(r["hex"]) for r in sim.serial_received("rs485")] == [other, b"\x41\x0d"]
    assert len(sim.ext_requests()) == 1

    sim.serial_send("rs485", b"\x01\x03\x02\x00\x07")
    assert sim.box.read("ttymxc3") == b"\x01\x03\x02\x00\x07"
    assert sim.serial_received("rs485", since=2) == []  # what the device sent is not in the received list


def test_rs232_pass_through(sim):
    t0 = time.time()
    assert sim.box.exchange("ttymxc5", b"AT\r") == b""
    rec = sim.serial_wait("rs232", match="^41540d$", timeout=2)[0]
    assert t0 <= rec["t"] <= time.time() and rec["length"] == 3
    sim.serial_send("rs232", bytes(range(256)))
    assert sim.box.read("ttymxc5") == bytes(range(256))
    sim.serial_reply("rs232", b"OK\r\n")
    assert sim.box.exchange("ttymxc5", b"ATI\r") == b"OK\r\n"
    assert sim.serial_received("rs232", clear=True)[-1]["hex"] == b"ATI\r".hex()
    assert sim.serial_received("rs232") == []


def epoch(hhmmss):
    gsv = "".join(nmea("GPGSV,3,%d,12,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45" % i) for i in (1, 2, 3))
    return (nmea("GNGGA,%s.00,2232.1234,N,11404.5678,E,1,08,1.0,10.0,M,0.0,M,," % hhmmss)
            + nmea("GNRMC,%s.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A" % hhmmss) + gsv)


def test_gnss_sends_one_paced_burst_per_second(sim):
    epochs = [epoch("08355%d" % i) for i in range(3)]
    sim.gnss_text("".join(epochs))
    line = sim.box.lines["ttymxc6"]
    arrivals = []
    end = time.monotonic() + 4.5
    while time.monotonic() < end:
        chunk = line.read(4096)
        if chunk:
            arrivals.append((time.monotonic(), chunk))
        time.sleep(0.002)
    bursts = []  # [first arrival, last arrival, bytes], split at silences over 0.2 s
    for t, chunk in arrivals:
        if bursts and t - bursts[-1][1] < 0.2:
            bursts[-1][1] = t
            bursts[-1][2] += chunk
        else:
            bursts.append([t, t, chunk])
    assert [b[2].decode() for b in bursts] == epochs
    n = len(epochs[0])
    for first, last, data in bursts:  # 960 bytes a second at 9600 bit/s
        assert n / 960 * 0.8 < last - first + 1 / 960 < n / 960 * 1.3, (n, last - first)
    starts = [b[0] for b in bursts]
    assert all(abs(b - a - 1.0) < 0.15 for a, b in zip(starts, starts[1:])), starts
    assert not sim.gnss_status()["running"]


def test_gnss_file_streams_log_without_comments(sim):
    path = os.path.join(REPO, "tests", "data", "nmea", "ch-4711.log")
    raw = open(path, "rb").read()
    want = b"".join(line for line in raw.splitlines(True) if not line.startswith(b"#"))
    sim.box.lines["ttymxc6"].baudrate = 230400
    st = sim.gnss_file(path, loop=True, interval=0.05, baud=230400)
    got = b""
    end = time.monotonic() + 20
    while len(got) < 2 * len(want) and time.monotonic() < end:
        got += sim.box.read("ttymxc6", quiet=0.5)
    sim.gnss_stop()
    assert got[:2 * len(want)] == want + want
    bursts = sim.gnss_bursts()[:st["bursts_total"]]
    assert b"".join(b["text"].encode("latin-1") for b in bursts) == want
    for b in bursts:  # every burst holds one fix time
        times = set(re.findall(r"\$..(?:GGA|RMC),([0-9.]+),", b["text"]))
        assert len(times) == 1, b["text"]
        assert b["text"].startswith("$")


def test_simctl_front_ends(sim):
    env = dict(os.environ, SIMBOX_STATE=str(sim.state))

    def ctl(*args, rc=0):
        res = subprocess.run([os.path.join(REPO, "sim", "bin", "simctl")] + list(args), env=env,
                             capture_output=True, text=True, timeout=20)
        assert res.returncode == rc, res.stderr
        return res.stdout

    assert "voltage=199" in ctl("breaker", "set", "voltage=199", "status=0x3")
    assert "thunder" in ctl("breaker", "--help")
    sim.box.exchange("ttymxc1", POLL)
    assert "01 03 00 01 00 0b 55 cd  -> 01 03 16 00 c7" in ctl("breaker", "requests")
    ctl("breaker", "mode", "silent")
    assert sim.box.exchange("ttymxc1", POLL) == b""
    ctl("breaker", "set", "bogus=1", rc=2)
    ctl("ext", "mode", "short", "7")
    assert len(sim.box.exchange("ttymxc3", EXT_REQ)) == 7
    ctl("serial", "rs485", "send", "01 02 0A")
    assert sim.box.read("ttymxc3") == b"\x01\x02\x0a"
    sim.box.exchange("ttymxc5", b"\x41\x0d")
    assert "41 0d" in ctl("serial", "rs232", "received")
    ctl("gnss", "text", "$GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A*5B")
    assert sim.box.read("ttymxc6", quiet=0.3) == b"$GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A*5B\r\n"
    assert "running=False" in ctl("gnss", "status")
    assert ctl("serial", "line", "rs485", "echo=on", "pieces=3").startswith(
        "baud=115200 frame=8N1 pace=True pieces=3 piece_gap=0.005 echo=True refused=0 ")
    assert sim.box.exchange("ttymxc3", b"\x41\x0d") == b"\x41\x0d"
    ctl("serial", "line", "gnss", "frame=9N1", rc=2)


# ---- the lines: as strict as a UART

def arrivals(line, limit=2.0, quiet=0.3):
    """[(time, bytes)] as they reach the box, until the line is quiet for `quiet` s."""
    got = []
    end = time.monotonic() + limit
    last = time.monotonic()
    while time.monotonic() < end and time.monotonic() - last < quiet:
        chunk = line.read(4096)
        if chunk:
            last = time.monotonic()
            got.append((last, chunk))
        else:
            time.sleep(0.001)
    return got


def runs(got, silence):
    """The bytes of `arrivals`, cut where the line was silent longer than `silence` s."""
    out = []
    for i, (t, chunk) in enumerate(got):
        if out and t - got[i - 1][0] <= silence:
            out[-1] += chunk
        else:
            out.append(chunk)
    return out


def test_replies_leave_at_the_line_speed_and_a_box_at_another_is_refused(sim):
    normal = sim.box.exchange("ttymxc1", POLL)
    assert len(normal) == 27
    box = sim.box.lines["ttymxc1"]

    # 27 characters of 10 bits at 1200 bit/s: 225 ms from the first byte to the last.
    box.baudrate = 1200
    assert sim.line("breaker", baud=1200)["baud"] == 1200
    box.write(POLL)
    got = arrivals(box)
    assert b"".join(c for _, c in got) == normal
    assert 0.8 * 0.225 - 1 / 120 < got[-1][0] - got[0][0] < 0.225 * 1.5 + 0.05, [t for t, _ in got]

    # The box's end at another speed, or with another stop bit count: the breaker hears
    # garbage and does not answer; each refusal is counted and says why.
    for rate, stopbits, why in [
        (9600, 1, "the box's end is at 9600 bit/s, 1 stop bit(s), the device at 1200 bit/s, 1 stop bit(s)"),
        (1200, 2, "the box's end is at 1200 bit/s, 2 stop bit(s), the device at 1200 bit/s, 1 stop bit(s)"),
    ]:
        box.baudrate, box.stopbits = rate, stopbits
        before = sim.line("breaker")["refused"]
        assert sim.box.exchange("ttymxc1", POLL) == b""
        st = sim.line("breaker")
        assert (st["refused"], st["last_refused"]) == (before + 1, why)
    box.baudrate, box.stopbits = 1200, 1
    assert sim.box.exchange("ttymxc1", POLL) == normal
    assert sim.line("breaker", baud=9600, frame="8N2")["frame"] == "8N2"


def test_replies_in_pieces(sim):
    normal = sim.box.exchange("ttymxc1", POLL)
    sim.line("breaker", pieces=4, piece_gap=0.06)
    sim.box.lines["ttymxc1"].write(POLL)
    got = runs(arrivals(sim.box.lines["ttymxc1"]), silence=0.03)
    # 1, 2, 3, 4 bytes, and again, each piece at the line speed, 60 ms between them.
    assert [len(p) for p in got] == [1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 1]
    assert b"".join(got) == normal


def test_echo_gives_the_box_its_own_bytes_first(sim):
    normal = {dev: sim.box.exchange(dev, req) for dev, req in (("ttymxc1", POLL), ("ttymxc3", EXT_REQ))}
    sim.line("breaker", echo="on")
    sim.line("rs485", echo=True)
    assert sim.box.exchange("ttymxc1", POLL) == POLL + normal["ttymxc1"]
    assert sim.box.exchange("ttymxc1", CLOSE) == CLOSE + CLOSE  # the echo, then the coil write's answer
    assert sim.box.exchange("ttymxc3", EXT_REQ) == EXT_REQ + normal["ttymxc3"]
    assert sim.box.exchange("ttymxc3", b"\x41\x0d") == b"\x41\x0d"  # pass-through: only the echo
    assert [r["hex"] for r in sim.serial_received("rs485")] == ["410d"]
    # The device at another speed hears nothing useful, but the transceiver still echoes.
    sim.line("breaker", baud=19200)
    assert sim.box.exchange("ttymxc1", POLL) == POLL
    assert sim.line("breaker")["refused"] == 1


def test_pass_through_and_gnss_refuse_a_box_at_other_settings(sim):
    sim.box.lines["ttymxc5"].baudrate = 9600
    assert sim.box.exchange("ttymxc5", b"AT\r") == b""
    assert sim.serial_send("rs232", b"OK\r\n") == 0
    assert sim.box.read("ttymxc5") == b""
    assert sim.serial_received("rs232") == []
    st = sim.line("rs232")
    assert (st["refused"], st["last_refused"]) == (
        2, "the box's end is at 9600 bit/s, 1 stop bit(s), the device at 115200 bit/s, 1 stop bit(s)")

    sim.box.lines["ttymxc6"].baudrate = 4800
    sim.gnss_text(nmea("GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A"))
    assert sim.box.read("ttymxc6", quiet=0.5) == b""
    (burst,) = sim.gnss_bursts()
    assert burst["sent"] == 0 and burst["refused"].startswith("the box's end is at 4800 bit/s")
