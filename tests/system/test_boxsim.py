"""The board simulator and its simctl front ends, in a box without boxd.

The box's processes use the board at its real paths (/sys/class/gpio, /dev/dht11, ...);
the test drives and reads it with simctl. Device semantics in depth (ioctls, poll,
concurrency) are covered by the gtest suite sim/boxsim/tests.
"""

import io
import json
import time

import pytest
from boxsite import PY

IDLE = ["/bin/sh", "-c", "exec sleep 600"]

# The OLED driver's stream: initialisation, inverse, then one glyph-like column pair at
# column 8 of page 1 (bits 0 and 7, then bit 3).
PANEL_SCRIPT = r"""
import fcntl, os
fd = os.open("/dev/i2c-0", os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x3C)
os.write(fd, bytes.fromhex("00ae a83f d300 40 a1 c8 da12 81ff a4 a6 d580 8d14 af 2002".replace(" ", "")))
os.write(fd, bytes.fromhex("00a7"))
for page in range(8):
    for c in (0xB0 | page, 0x00, 0x10):
        os.write(fd, bytes([0x00, c]))
    os.write(fd, bytes([0x40]) + bytes(128))
for c in (0xB1, 0x08, 0x10):
    os.write(fd, bytes([0x00, c]))
os.write(fd, bytes([0x40, 0x81, 0x08]))
os.close(fd)
"""

WATCHDOG_SCRIPT = r"""
import fcntl, os, struct
fd = os.open("/dev/watchdog0", os.O_RDWR)
info = fcntl.ioctl(fd, 0x80285700, bytes(40))          # WDIOC_GETSUPPORT
print("options=%d" % struct.unpack("<I", info[:4])[0])
fcntl.ioctl(fd, 0xC0045706, struct.pack("<i", 60))     # WDIOC_SETTIMEOUT
for _ in range(3):
    fcntl.ioctl(fd, 0x80045705, bytes(4))              # WDIOC_KEEPALIVE
os.write(fd, b"\0")
"""


# A child's exec closes its close-on-exec copy of a device node while the parent closes its own
# (as boxd's threads start shells while another holds a node open for a moment).
EXEC_CLOSE_SCRIPT = r"""
import os
for _ in range(300):
    fd = os.open("/dev/dht11", os.O_RDONLY | os.O_CLOEXEC)
    pid = os.posix_spawn("/bin/true", ["true"], {})
    os.close(fd)
    os.waitpid(pid, 0)
print("ok")
"""


@pytest.fixture
def idle_box(make_box):
    return make_box(command=IDLE, net=False)


def lines_of(text):
    return text.strip().splitlines()


def test_gpio_cli(idle_box):
    box = idle_box
    assert box.exec("cat /sys/class/gpio/gpio119/value", check=False).returncode != 0  # not exported
    box.exec("echo 119 > /sys/class/gpio/export; echo 121 > /sys/class/gpio/export")
    assert box.ctl("gpio", 119).strip() == "0"
    box.ctl("gpio", 119, 1)
    assert box.exec("cat /sys/class/gpio/gpio119/value").stdout == "1\n"
    assert box.ctl("gpio", 119).strip() == "1"
    box.ctl("gpio", 119, 0, "--for", 300)
    assert box.exec("cat /sys/class/gpio/gpio119/value").stdout == "0\n"
    time.sleep(0.6)
    assert box.ctl("gpio", 119).strip() == "1"

    t0 = time.monotonic()
    box.exec("cd /sys/class/gpio/gpio121 && echo out > direction && echo 1 > value && echo 0 > value")
    hist = [line.split() for line in lines_of(box.ctl("gpio", 121, "--history"))]
    assert [h[1:] for h in hist] == [["0", "direction"], ["1"], ["0"]]
    assert all(t0 <= float(h[0]) <= time.monotonic() for h in hist)  # the box shares the monotonic clock
    res = box.exec(["simctl", "gpio", "121", "1"], check=False)
    assert res.returncode == 1 and "output" in res.stderr
    info = json.loads(box.ctl("gpio", 121, "--info"))
    assert info["direction"] == "out" and info["level"] == 0 and info["writes"] == 3


def test_dispatcher(idle_box):
    res = idle_box.exec(["simctl"], check=False)
    assert res.returncode != 0
    for group in ("gpio", "dht11", "light", "key", "watchdog", "led", "oled", "board", "fault"):
        assert " " + group in res.stderr
    for bad in ("nosuch", "../bin/simctl", "-x"):
        assert idle_box.exec(["simctl", bad], check=False).returncode == 2


def test_sensors_cli(idle_box):
    box = idle_box
    record = "od -An -tu1 -N6 /dev/dht11"
    box.ctl("dht11", 45, -15)
    assert box.exec(record).stdout.split()[:4] == ["45", "0", "1", str(0x85)]
    shown = dict(line.split(None, 1) for line in lines_of(box.ctl("dht11")))
    assert shown["humidity"] == "45" and shown["temp_tenths"] == "-15" and shown["failing"] == "no"
    box.ctl("dht11", "--fail", "--once")
    assert box.exec(record, check=False).returncode != 0
    assert box.exec(record).stdout.split()[0] == "45"
    box.ctl("dht11", "--fail")
    for _ in range(2):
        assert box.exec(record, check=False).returncode != 0
    box.ctl("dht11", "--ok")
    assert box.exec(record).stdout.split()[0] == "45"

    box.ctl("light", 1000, "0.8")
    adc = "/sys/bus/iio/devices/iio:device0/"
    assert box.exec("cat %sin_voltage9_raw %sin_voltage_scale" % (adc, adc)).stdout == "1000\n0.8\n"
    assert "level 56.0" in box.ctl("light")


def test_keys_on_gpio_variant(idle_box):
    box = idle_box
    box.exec("echo 3 > /sys/class/gpio/export; echo 4 > /sys/class/gpio/export")
    box.ctl("key", "both", "--hold", 400, "--no-wait")
    assert box.exec("cat /sys/class/gpio/gpio3/value /sys/class/gpio/gpio4/value").stdout == "0\n0\n"
    t0 = time.monotonic()
    box.ctl("key", 2, "--hold", 300)  # returns once released
    assert time.monotonic() - t0 >= 0.3
    assert box.exec("cat /sys/class/gpio/gpio4/value").stdout == "1\n"


def test_keys_on_event_variant(make_box):
    box = make_box(command=IDLE, net=False, key_input=True)
    reader = ("import os, struct\nfd = os.open('/dev/input/event1', os.O_RDONLY)\nopen('/tmp/ready', 'w').close()\n"
              "for _ in range(4):\n    print(*struct.unpack('<IIHHi', os.read(fd, 16)))\n")
    box.exec("%s -u -c \"%s\" > /tmp/events 2>&1 </dev/null & while [ ! -e /tmp/ready ]; do sleep 0.05; done"
             % (PY, reader))
    box.ctl("key", 1, "--hold", 50)
    deadline = time.monotonic() + 10
    while len(lines_of(box.exec("cat /tmp/events").stdout)) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    evs = [list(map(int, line.split()))[2:] for line in lines_of(box.exec("cat /tmp/events").stdout)]
    assert evs == [[1, 108, 1], [0, 0, 0], [1, 108, 0], [0, 0, 0]]
    res = box.exec(["simctl", "key", "2"])  # nobody reads now: the events are lost, and it says so
    assert "lost" in res.stderr


def test_watchdog_and_led_cli(idle_box):
    box = idle_box
    out = box.exec([PY, "-c", WATCHDOG_SCRIPT]).stdout
    assert int(out.split("=")[1]) & 0x8000  # keep-alive ping supported
    wd = dict(line.split(None, 1) for line in lines_of(box.ctl("watchdog")))
    assert wd["count"] == "4" and wd["timeout"] == "60" and wd["timeout_set"] == "60"
    assert wd["expired"] == "no" and wd["armed"] == "yes" and float(wd["last_feed_age"]) < 5

    box.exec("echo 1 > /sys/class/leds/system_status/brightness; echo 0 > /sys/class/leds/system_status/brightness")
    led = lines_of(box.ctl("led"))
    assert led[0] == "brightness 0"
    assert [line.split()[1] for line in led[1:]] == ["1", "0"]


def test_node_closed_in_a_childs_exec_and_by_its_parent(idle_box):
    assert idle_box.exec([PY, "-c", EXEC_CLOSE_SCRIPT], timeout=60).stdout == "ok\n"


def test_oled_cli(idle_box):
    from PIL import Image

    box = idle_box
    assert "on no" in box.ctl("oled")
    box.exec([PY, "-c", PANEL_SCRIPT])
    state = dict(line.split(None, 1) for line in lines_of(box.ctl("oled")))
    assert state["on"] == "yes" and state["inverse"] == "yes" and state["unknown_commands"] == "0"
    rows = box.ctl("oled", "--text").splitlines()
    assert len(rows) == 64 and all(len(r) == 128 for r in rows)
    dark = {(x, y) for y, r in enumerate(rows) for x, c in enumerate(r) if c == "."}
    assert dark == {(8, 8), (8, 15), (9, 11)}  # inverse: the set pixels are the dark ones
    ram = box.ctl("oled", "--text", "--ram").splitlines()
    assert {(x, y) for y, r in enumerate(ram) for x, c in enumerate(r) if c == "#"} == dark

    box.ctl("oled", "/tmp/panel.png")
    box.ctl("oled", "--png", "/tmp/big.png", "--scale", 3)
    img = Image.open(io.BytesIO(box.read_file("/tmp/panel.png")))
    assert img.size == (128, 64)
    assert {(x, y) for y in range(64) for x in range(128) if img.getpixel((x, y)) == 0} == dark
    assert Image.open(io.BytesIO(box.read_file("/tmp/big.png"))).size == (384, 192)

    log = lines_of(box.ctl("oled", "--log"))
    assert log[-1].split()[2:] == ["3c", "408108"]
    box.exec([PY, "-c", "import fcntl, os\nfd = os.open('/dev/i2c-0', os.O_RDWR)\nfcntl.ioctl(fd, 0x0703, 0x3C)\n"
                         "os.write(fd, bytes([0, 0xAE]))"])
    assert set(box.ctl("oled", "--text").split()) == {"." * 128}  # all dark while off


def test_board_and_fault_cli(idle_box):
    box = idle_box
    box.exec("echo 124 > /sys/class/gpio/export")
    box.ctl("fault", "/sys/class/gpio/gpio124/value", "--count", 1)
    assert "gpio124/value read EIO 1" in box.ctl("fault")
    assert box.exec("cat /sys/class/gpio/gpio124/value", check=False).returncode != 0
    assert box.exec("cat /sys/class/gpio/gpio124/value").stdout == "0\n"
    board = json.loads(box.ctl("board"))
    assert {"lines", "led", "light", "dht11", "watchdog", "oled", "input", "faults"} <= set(board)
    assert [line["pin"] for line in board["lines"]] == [124]
    stats = json.loads(box.ctl("board", "stats", "file=/sys/class/gpio/gpio124/value"))
    assert stats["opens"] == 2 and stats["open_now"] == 0 and stats["errors"] == 1
