"""Serial side of boxd end to end: the real daemon in a box against the serial peers
(breaker, extension board, GNSS receiver); what the box made of their data is checked on
its console and in the reports the cloud peer receives.
"""

import os
import re
import struct
import time

import pytest
import serialctl
from breaker_fields import BREAKER, z1_fields
from boxsite import CLOUD_CMD, CLOUD_ON, Site, nmea, nmea_sum, wait_for
from simbox_harness import REPO, WAIT_SCALE, next_cfg_dir, write_cfg

NMEA_DIR = os.path.join(REPO, "tests", "data", "nmea")
POLL = "01030001000b55cd"
EXT_REQUEST = "01010000001106fc"


@pytest.fixture
def site(make_box, tmp_path):
    """A box logged in at the cloud peer, with its serial peers."""
    box = make_box(cfg=write_cfg(next_cfg_dir(tmp_path), CLOUD_ON), hosts={"cloud": CLOUD_CMD})
    return Site(box, serial=True)


def receiver_output(log):
    """A sample log as the receiver sent it: its comment lines ("#" first) are notes."""
    return b"".join(line for line in log.splitlines(keepends=True) if not line.startswith(b"#"))


# ---- ports

def test_ports_open_at_start_up_with_their_settings(make_box, tmp_path):
    box = make_box(cfg=write_cfg(next_cfg_dir(tmp_path), {"rs232_baud": "14400", "rs232_databit": "9", "rs485_parity": "69",
                                             "rs485_stopbit": "2"}))
    box.wait_console(r"create update_reclosing_info pthread", timeout=20)
    opened = re.findall(r"^dev : (\S+) baud : (\d+) databit : (\d+) parity : (.) stopbit : (\d+)\r$", box.console,
                        re.M)
    assert opened == [
        ("/dev/ttymxc6", "9600", "8", "N", "1"),
        ("/dev/ttymxc5", "14400", "9", "N", "1"),
        ("/dev/ttymxc3", "115200", "8", "E", "2"),
        ("/dev/ttymxc1", "9600", "8", "N", "1"),
    ]
    # What each port's driver holds of RS485 direction control: a pseudo-terminal has none.
    assert re.findall(r"^dev : (\S+) (rs485 : .*)\r$", box.console, re.M) == [
        (dev, "rs485 : not supported by the driver (Inappropriate ioctl for device)")
        for dev in ("/dev/ttymxc6", "/dev/ttymxc5", "/dev/ttymxc3", "/dev/ttymxc1")]
    assert "open /dev/ttymxc" not in box.console


def test_missing_ports_fail_in_their_own_words(make_box):
    box = make_box(args=["--no-serial"])
    box.wait_console(r"create update_reclosing_info pthread", timeout=20)
    box.wait_console(r"^dev write rs485 failed!\r$", timeout=10)
    for dev in ("ttymxc6", "ttymxc5", "ttymxc3", "ttymxc1"):
        assert "-------------->open /dev/%s error!!!\r\n" % dev in box.console
    assert "dev : /dev/" not in box.console
    assert "gps_opt_thread start" not in box.console  # no GPS reader without its port
    # Reads of the breaker port fail and are retried at the reader's pace, not in a spin (which
    # would take a whole core), and the failure is said once, not at every retry.
    box.wait_console(r"^dev read reclosing_info failed! length:-1\r$", timeout=10)
    cpu = "cut -d' ' -f14,15 /proc/$(pidof boxd)/stat"
    before = sum(map(int, box.exec(cpu).stdout.split()))
    time.sleep(5)
    used = (sum(map(int, box.exec(cpu).stdout.split())) - before) / os.sysconf("SC_CLK_TCK")
    assert used < 2.5, used
    assert box.console.count("dev read reclosing_info failed!") == 1
    # The breaker's poll and the extension board's request: once each.
    assert box.console.count("dev write rs485 failed!\r\n") == 2, box.console
    assert box.running


# ---- breaker



def test_breaker_poll_cadence_and_both_reply_forms(site):
    s = site.serial
    s.breaker_set(**BREAKER)
    polls = s.breaker_wait(match="^%s$" % POLL, count=6, timeout=30)
    gaps = [b["t"] - a["t"] for a, b in zip(polls, polls[1:])]
    # A pass every ~2 s; the fifth pass waits 1 s more for the extension board.
    assert all(1.6 < g < 3.6 for g in gaps), gaps
    assert 1.8 < sum(gaps) / len(gaps) < 2.6, gaps
    assert all(p["valid"] for p in polls)

    # Unit-1 reply: readings and status; the trip counts stay as they were (zero). The first
    # polls of the box may have had the peer's earlier readings.
    unit1 = [1, 1, 1, 0, 0, "12.05", 231, 17, 0, 0, 0, 0, 0, 3]
    site.wait_item("Z1", 0, where=lambda v, k: z1_fields(v, k) == unit1)

    # Identical replies: no further breaker report.
    since = site.cloud.mark()
    time.sleep(5)
    assert [f for f in site.cloud.frames(106, since=since) if "Z1" in site.items(f)[0]] == []

    # Unit-20 reply form: every field, the five trip counts included.
    since = site.cloud.mark()
    s.breaker_form("unit20")
    value, keys, _ = site.wait_item("Z1", since)
    assert z1_fields(value, keys) == [1, 1, 1, 0, 0, "12.05", 231, 17, 5, 6, 7, 8, 9, 3]

    # A 10-byte unit-1 reply: status and thunder read 0, the counts stay.
    since = site.cloud.mark()
    s.breaker_form("unit1")
    s.breaker_mode("short", length=10)
    value, keys, _ = site.wait_item("Z1", since, where=lambda v, k: z1_fields(v, k)[13] == 0)
    assert z1_fields(value, keys) == [1, 0, 0, 0, 0, "12.05", 231, 17, 5, 6, 7, 8, 9, 0]

    # Line noise: nothing changes.
    since = site.cloud.mark()
    s.breaker_mode("noisy")
    s.breaker_wait(match="^%s$" % POLL, since=s.mark()["breaker"], count=2, timeout=10)
    assert [f for f in site.cloud.frames(106, since=since) if "Z1" in site.items(f)[0]] == []


# ---- extension board

def record(frame):
    raw = bytes.fromhex(frame["payload_hex"])
    assert len(raw) == 60
    return list(raw[:12]), list(struct.unpack("<12h", raw[12:36])), list(struct.unpack("<12h", raw[36:60]))


def wait_records(cloud, since, timeout=30.0):
    """The next three power channel records (145, 146, 147) after `since`."""
    f145 = cloud.wait_frame(145, since=since, timeout=timeout)
    f146 = cloud.wait_frame(146, since=f145["seq"], timeout=5)
    f147 = cloud.wait_frame(147, since=f146["seq"], timeout=5)
    return record(f145), record(f146), record(f147)


def test_extension_board_fills_the_power_records(site):
    s = site.serial
    values = {"v%d" % i: 1000 + 10 * i for i in range(17)}
    values["v3"] = -7
    s.ext_set(**values)
    v = [values["v%d" % i] for i in range(17)]
    req = s.ext_wait(since=s.mark()["ext"], timeout=20)[0]
    assert req["hex"] == EXT_REQUEST
    site.box.wait_console(r"start update ext board data!\r", since=0, timeout=5)
    # Records sent after the board's answer was decoded.
    time.sleep(1)
    dc, ac24, ac220 = wait_records(site.cloud, site.cloud.mark())
    assert dc == ([1] * 4 + [0] * 8, v[0:8:2] + [0] * 8, v[1:8:2] + [0] * 8)
    assert ac24 == ([1] + [0] * 11, [v[8]] + [0] * 11, [v[9]] + [0] * 11)
    assert ac220 == ([1] * 6 + [0] * 6, [v[10]] + [0] * 11, v[11:17] + [0] * 6)

    # A short reply (values 0 to 6 and the high byte of 7): missing bytes read 0, the
    # channels stay present.
    s.ext_mode("short", length=20)
    mark = s.mark()["ext"]
    s.ext_wait(since=mark, timeout=20)
    time.sleep(1)
    dc, ac24, ac220 = wait_records(site.cloud, site.cloud.mark())
    assert dc == ([1] * 4 + [0] * 8, v[0:8:2] + [0] * 8, [v[1], v[3], v[5], v[7] & 0xFF00] + [0] * 8)
    assert ac24 == ([1] + [0] * 11, [0] * 12, [0] * 12)
    assert ac220 == ([1] * 6 + [0] * 6, [0] * 12, [0] * 12)


# ---- the lines, as strict as a UART

# How the breaker's line and the RS485 bus deliver the devices' replies.
LINE_MODES = {
    "paced": {},
    "pieces": {"pieces": 5, "piece_gap": 0.005},
    "echo": {"echo": True},
    "echo-pieces": {"echo": True, "pieces": 3, "piece_gap": 0.008},
}
EXT_VALUES = [1000 + 10 * i for i in range(17)]


def ext_records(v):
    """The three power channel records a board reply with the 17 values v gives."""
    return (([1] * 4 + [0] * 8, v[0:8:2] + [0] * 8, v[1:8:2] + [0] * 8),
            ([1] + [0] * 11, [v[8]] + [0] * 11, [v[9]] + [0] * 11),
            ([1] * 6 + [0] * 6, [v[10]] + [0] * 11, v[11:17] + [0] * 6))


def wait_ext_records(site, want, timeout=40.0):
    """Waits for the three power channel records to read `want`; them."""
    deadline = time.monotonic() + timeout * WAIT_SCALE
    since = site.cloud.mark()
    while True:
        got = wait_records(site.cloud, since, timeout=max(1.0, deadline - time.monotonic()))
        if got == want:
            return got
        assert time.monotonic() < deadline, got
        since = site.cloud.mark()


@pytest.mark.parametrize("mode", list(LINE_MODES))
def test_breaker_and_extension_replies_through_each_line_mode(site, mode):
    s = site.serial
    for port in ("breaker", "rs485"):
        s.line(port, **LINE_MODES[mode])
    s.breaker_form("unit20")
    s.breaker_set(**BREAKER)
    since = site.cloud.mark()
    value, keys, _ = site.wait_item("Z1", since, timeout=20, where=lambda v, k: z1_fields(v, k)[8] == 5)
    assert z1_fields(value, keys) == [1, 1, 1, 0, 0, "12.05", 231, 17, 5, 6, 7, 8, 9, 3]
    s.ext_set(**{"v%d" % i: x for i, x in enumerate(EXT_VALUES)})
    wait_ext_records(site, ext_records(EXT_VALUES))
    assert s.line("breaker")["refused"] == 0 and s.line("rs485")["refused"] == 0


def test_a_line_the_box_sets_otherwise_is_refused_by_the_device(make_box, tmp_path):
    # The box's RS485 bus at 230400 bit/s, the board at its 115200: it hears only garbage.
    box = make_box(cfg=write_cfg(next_cfg_dir(tmp_path), dict(CLOUD_ON, rs485_baud="230400")),
                   hosts={"cloud": CLOUD_CMD})
    site = Site(box, serial=True)
    s = site.serial
    wait_for("a refused board request", lambda: s.line("rs485")["refused"], timeout=20)
    assert s.ext_requests() == []
    assert s.line("rs485")["last_refused"] == (
        "the box's end is at 230400 bit/s, 1 stop bit(s), the device at 115200 bit/s, 1 stop bit(s)")
    assert "start update ext board data!" not in box.console
    # Set to the box's speed, the board answers.
    s.line("rs485", baud=230400)
    s.ext_set(**{"v%d" % i: x for i, x in enumerate(EXT_VALUES)})
    wait_ext_records(site, ext_records(EXT_VALUES))


# ---- GNSS

def nmea_ok(sentence):
    """A whole sentence with a matching checksum."""
    m = re.match(rb"\$([^*\r\n$]*)\*([0-9A-Fa-f]{2})", sentence)
    return bool(m) and nmea_sum(m.group(1)) == int(m.group(2), 16)


def rmc_sentences(data):
    """Whole, valid $GNRMC sentences with status A, as field lists."""
    out = []
    for at in [m.start() for m in re.finditer(rb"\$GNRMC", data)]:
        s = data[at:].split(b"\r")[0].split(b"\n")[0]
        if nmea_ok(s):
            fields = s[1:s.index(b"*")].decode("latin-1").split(",")
            if len(fields) > 6 and fields[2] == "A":
                out.append(fields)
    return out


def fix_block(console, since=0):
    m = re.search(r"=============  GPS globle location  ==============\r?\n"
                  r"GPS status: (.)  \[A:useful V:useless\]\n"
                  r"GPS modle : (.)  \[A:auto D:diff\]\n"
                  r"Date      : 20(..)-(..)-(..)\n"
                  r"Time      : (..):(..):(..)\n"
                  r"Latitude  : (-?[0-9.]+)N\n"
                  r"Longitude : (-?[0-9.]+)E\n"
                  r"Speed     : (-?[0-9.]+)m/s\n"
                  r"={50}\r?\n", console[since:], re.S)
    return m


# The logs that the data's README lists: one missing from the folder fails its test.
with open(os.path.join(NMEA_DIR, "README.md")) as f:
    LOGS = re.findall(r"^- `([^`]+\.log)`", f.read(), re.M)


@pytest.mark.parametrize("log", LOGS)
def test_gnss_position_from_the_logs(make_box, log):
    box = make_box()
    s = serialctl.SerialPeer(box.state)
    s.wait_ready(15)
    box.wait_console(r"gps_opt_thread start", timeout=20)
    path = os.path.join(NMEA_DIR, log)
    with open(path, "rb") as f:
        data = receiver_output(f.read())
    valid = rmc_sentences(data)
    s.gnss_file(path)
    if not valid:
        # $GPRMC, other talkers, status V only: never a position.
        time.sleep(25)
        assert "GPS globle location" not in box.console
        return
    box.wait_console(r"^={50}\r?\n", timeout=60)
    m = fix_block(box.console)
    assert m, box.console
    status, mode, yy, mm, dd, hh, mi, ss, lat, lon, speed = m.groups()
    assert status == "A"
    hhmmss = hh + mi + ss
    # The sentence it came from: a whole, valid $GNRMC of the log with that time and position.
    cands = [f for f in valid if f[1][:6] == hhmmss and "%.3f" % (float(f[3]) / 100) == lat
             and "%.3f" % (float(f[5]) / 100) == lon]
    assert cands, (hhmmss, lat, lon)
    assert any(("%.3f" % float(f[7]) if f[7] else "0.000") == speed for f in cands), speed
    assert box.console.count("GPS globle location") == 1


def test_gnss_fix_is_taken_once_and_reported(site):
    s = site.serial
    no_fix = (nmea("GNRMC,083558.00,V,,,,,,,091202,,,N") +
              nmea("GPRMC,083558.00,A,1111.1111,N,02222.2222,E,0.0,0.0,091202,,,A"))
    first = nmea("GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A")
    later = nmea("GNRMC,090000.00,A,4000.0000,N,00500.0000,E,1.0,1.0,091202,,,A")

    s.gnss_text(no_fix, loop=True, interval=0.5)
    time.sleep(12)
    assert "GPS globle location" not in site.box.console
    assert not [f for f in site.cloud.frames(106) if "S8" in site.items(f)[0]]

    mark = site.cloud.mark()
    s.gnss_text(first, loop=True, interval=0.5)
    value, _, _ = site.wait_item("S8", mark, timeout=20)
    assert value == "114.046E,22.321N"
    m = fix_block(site.box.console)
    assert m and m.group(3, 4, 5) == ("02", "12", "09") and m.group(9, 10) == ("22.321", "114.046")

    # After the fix the port is no longer read: input piles up, no second report or block.
    s.gnss_text(later, loop=True, interval=0.5)

    def pending():
        out = site.box.exec(["/usr/bin/python3", "-c",
                             "import fcntl,os,struct,termios\n"
                             "fd=os.open('/dev/ttymxc6',os.O_RDONLY|os.O_NOCTTY|os.O_NONBLOCK)\n"
                             "print(struct.unpack('i',fcntl.ioctl(fd,termios.FIONREAD,b'\\0'*4))[0])"]).stdout
        return int(out)

    before = pending()
    time.sleep(11)
    after = pending()
    assert after > before + 500, (before, after)
    assert site.box.console.count("GPS globle location") == 1
    assert len([f for f in site.cloud.frames(106, since=mark) if "S8" in site.items(f)[0]]) == 1
