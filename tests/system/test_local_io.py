"""The box's local I/O end to end: the real boxd in a box against the board simulator.

Door, water and climate handling, lamp and fan lines, history and console texts, the
watchdog, the status LED, the link monitor, and the OLED pages, keys and code entry on
both board variants. Panel pictures are compared with renderings computed here from the
glyph tables boxd is built with (code/main/fonts.cpp).
"""

import json
import re
import shlex
import time

import pytest
from boxsite import CLOUD_CMD, GPIO_DOOR, GPIO_FAN, GPIO_LAMP, GPIO_WATER, LOAD_PINS, gpio, history, wait_for
from peers import CloudPeer
from panel_render import code_page, home_page, lines_page
from simbox_harness import boxd_path, write_cfg


# ---- helpers

def booted(box):
    box.wait_console(r"^create main pthread", timeout=20)
    return box


def picture(box):
    return box.ctl("oled", "--text").splitlines()


def wait_picture(box, want, timeout=10.0, what="panel picture"):
    last = []

    def same():
        last[:] = picture(box)
        return last == want

    try:
        wait_for(what, same, timeout, 0.1)
    except AssertionError:
        diff = ["%2d got  %s\n   want %s" % (i, g, w) for i, (g, w) in enumerate(zip(last, want)) if g != w]
        raise AssertionError("%s differs:\n%s" % (what, "\n".join(diff[:12])))


def panel_on(box):
    return re.search(r"^on yes$", box.ctl("oled"), re.M) is not None


# ---- door, lamp, water

def test_door_switches_lamp_panel_and_history(make_box):
    box = booted(make_box())
    start = history(box, strict=True)
    assert start[:2] == ["close led", "close fan"]
    assert "kernel interfaces" not in box.console  # the simulated board has them all

    mark = box.mark()
    box.ctl("gpio", GPIO_DOOR, 1)
    wait_for("lamp on after the door opened", lambda: gpio(box, GPIO_LAMP) == 1, 5, 0.1)
    box.wait_console(r"^open led\r?$", since=mark)
    wait_for("door history line", lambda: "Door is open :WARNING" in history(box, strict=True), 5, 0.1)
    assert history(box, strict=True)[len(start):] == ["open led", "Door is open :WARNING"]
    wait_picture(box, home_page(), what="home page")

    mark = box.mark()
    box.ctl("gpio", GPIO_DOOR, 0)
    wait_for("lamp off after the door closed", lambda: gpio(box, GPIO_LAMP) == 0, 5, 0.1)
    box.wait_console(r"^close led\r?$", since=mark)
    box.wait_console(r"^close oled!\r", since=mark)
    wait_for("door closed line", lambda: "door closed" in history(box, strict=True), 5, 0.1)
    assert history(box, strict=True)[len(start):] == ["open led", "Door is open :WARNING", "close led", "door closed"]
    assert not panel_on(box)
    assert set(picture(box)) == {"." * 128}

    # Pulses shorter than the 300 ms debounce change nothing.
    writes = box.ctl("gpio", GPIO_LAMP, "--history")
    before = history(box, strict=True)
    for _ in range(6):
        box.ctl("gpio", GPIO_DOOR, 1, "--for", 200)
        time.sleep(0.7)
    time.sleep(2.5)
    assert box.ctl("gpio", GPIO_LAMP, "--history") == writes
    assert history(box, strict=True) == before
    assert not panel_on(box)


def test_water_alarm_on_the_dry_to_water_edge(make_box):
    box = booted(make_box())
    box.ctl("gpio", GPIO_WATER, 0)
    wait_for("water line", lambda: "Have water :WARNING" in history(box, strict=True), 6, 0.1)
    time.sleep(4.5)  # two more passes while wet
    assert history(box, strict=True).count("Have water :WARNING") == 1
    box.ctl("gpio", GPIO_WATER, 1)
    time.sleep(4.5)
    texts = history(box, strict=True)
    assert texts.count("Have water :WARNING") == 1
    assert not any("no water" in t for t in texts)
    box.ctl("gpio", GPIO_WATER, 0)
    wait_for("second water line", lambda: history(box, strict=True).count("Have water :WARNING") == 2, 6, 0.1)


def test_sysfs_descriptors_never_stay_open_and_unreadable_mains_disables_the_reaction(box):
    booted(box)
    box.ctl("gpio", GPIO_DOOR, 1)
    wait_for("lamp on", lambda: gpio(box, GPIO_LAMP) == 1, 5, 0.1)
    # Sysfs files are opened for a moment on every access (the mains line every millisecond),
    # so a snapshot may catch one; a descriptor left open shows in every snapshot.
    held = None
    for _ in range(5):
        # a descriptor closed during the listing makes ls complain about it: not an error here
        fds = box.exec("ls -l /proc/$(pidof boxd)/fd 2>/dev/null; true").stdout
        now = {line.split(" ", 8)[-1] for line in fds.splitlines()
               if "/sys/" in line or "/run/sim/board" in line}
        held = now if held is None else held & now
        time.sleep(0.2)
    assert not held, held
    mains = 'file="/sys/class/gpio/gpio124/value"'
    before = json.loads(box.ctl("board", "--json", "stats", mains))
    time.sleep(1)
    after = json.loads(box.ctl("board", "--json", "stats", mains))
    # about a thousand a second; far fewer on a loaded machine, but always some
    assert after["opens"] > before["opens"] + 10, (before, after)
    assert after["open_now"] <= 1, after

    outputs = {pin: box.ctl("gpio", pin, "--history") for pin in LOAD_PINS + (GPIO_LAMP,)}
    mark = box.mark()
    box.ctl("gpio", 124, "--unexport")
    box.wait_console(r"^line:\d+ func:dev_gpio_read dev_gpio_read err$", since=mark, timeout=5)
    time.sleep(1)
    assert "lost power :WARNING" not in history(box, strict=True)
    assert {pin: box.ctl("gpio", pin, "--history") for pin in outputs} == outputs
    assert gpio(box, GPIO_LAMP) == 1


# ---- climate

def test_climate_window_fan_and_warnings(make_box, tmp_path):
    cfg = write_cfg(tmp_path, {"temperature_h": "30", "temperature_l": "20"})
    box = make_box(cfg=cfg)
    box.ctl("dht11", 40, 250)
    booted(box)

    def fan_lines():
        return [t for t in history(box, strict=True) if t in ("open fan", "close fan")]

    def fan_writes():
        return [int(w.split()[1]) for w in box.ctl("gpio", GPIO_FAN, "--history").splitlines()]

    time.sleep(3)
    lines0, writes0 = len(fan_lines()), len(fan_writes())
    box.ctl("dht11", 40, 295)
    time.sleep(3)
    box.ctl("dht11", 40, 310)  # 31.0 > 30: fan on, one warning
    wait_for("fan on above the high limit", lambda: gpio(box, GPIO_FAN) == 1, 12, 0.1)
    wait_for("hot line", lambda: "Temperature is too high:31.0C :WARNING" in history(box, strict=True), 3, 0.1)

    box.ctl("dht11", 40, 280)
    wait_for("fan off back in range", lambda: gpio(box, GPIO_FAN) == 0, 12, 0.1)

    box.ctl("dht11", 40, 400)  # 12 degrees away from the accepted 28.0: not taken
    time.sleep(8)
    assert gpio(box, GPIO_FAN) == 0

    box.ctl("dht11", 40, 320)  # within the window again: a second excursion, rate-limited line
    wait_for("fan on for the second excursion", lambda: gpio(box, GPIO_FAN) == 1, 12, 0.1)
    box.ctl("dht11", 40, 280)
    wait_for("fan off", lambda: gpio(box, GPIO_FAN) == 0, 12, 0.1)
    box.ctl("dht11", 40, 240)
    time.sleep(3.5)
    box.ctl("dht11", 40, 199)  # 19.9 < 20: too cold
    wait_for("cold line", lambda: any(t.startswith("Temperature is too low") for t in history(box, strict=True)),
             12, 0.1)

    texts = history(box, strict=True)
    assert [t for t in texts if "Temperature" in t] == ["Temperature is too high:31.0C :WARNING",
                                                       "Temperature is too low:19.9C :WARNING"]
    assert fan_lines()[lines0:] == ["open fan", "close fan", "open fan", "close fan"]
    assert fan_writes()[writes0:] == [1, 0, 1, 0]


def test_failing_sensor_keeps_the_last_values(make_box, tmp_path):
    cfg = write_cfg(tmp_path, {"temperature_h": "28", "temperature_l": "20"})
    box = make_box(cfg=cfg)
    box.ctl("dht11", 40, 290)  # within 5.0 degrees of the board's 25.0
    booted(box)
    wait_for("fan on", lambda: gpio(box, GPIO_FAN) == 1, 12, 0.1)
    mark = box.mark()
    box.ctl("dht11", "--fail")
    box.wait_console(r"^line:\d+ func:dev_dht11_read read error!", since=mark, timeout=5)
    time.sleep(6)
    assert gpio(box, GPIO_FAN) == 1


# ---- service threads

def test_watchdog_fed_every_second_and_led_blinks(box):
    box.wait_console(r"^options=\d+, identify=\S", timeout=10)
    box.wait_console(r"^time_value=60$", timeout=10)
    time.sleep(5)
    wd = dict(line.split(None, 1) for line in box.ctl("watchdog").splitlines())
    assert wd["timeout"] == "60" and wd["armed"] == "yes" and wd["expired"] == "no"
    assert int(wd["count"]) >= 4
    assert float(wd["max_gap"]) < 1.6

    writes = [line.split() for line in box.ctl("led").splitlines()[1:]]
    values = [int(v) for _, v in writes]
    assert len(values) >= 4
    assert values[0] == 1 and all(a != b for a, b in zip(values, values[1:]))
    gaps = [float(b[0]) - float(a[0]) for a, b in zip(writes, writes[1:])]
    assert all(0.8 < g < 1.6 for g in gaps), gaps


# Stands in for the reboot program that boxd's shell runs: lists the descriptors it was started
# with ("FD TARGET" lines).
FD_PROBE = """#!/usr/bin/python3 -IS
import os
fds = []
for fd in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        fds.append("%s %s" % (fd, os.readlink("/proc/self/fd/" + fd)))
    except OSError:
        pass  # the listing's own, closed by now
with open("/tmp/inherited.new", "w") as f:
    f.write("\\n".join(fds) + "\\n")
os.rename("/tmp/inherited.new", "/tmp/inherited")
"""


def test_watchdog_stays_open_once_and_children_inherit_no_descriptor(make_box, tmp_path):
    cfg = write_cfg(tmp_path, {"server_en": "1", "server_ip": "10.20.0.5"})
    box = make_box(hosts={"cloud": CLOUD_CMD}, cfg=cfg)
    cloud = CloudPeer(box.state)
    cloud.wait_ready(15)
    cloud.wait_frame(100, timeout=30)  # login: boxd holds its sockets, ports and devices
    box.wait_console(r"^time_value=60$", timeout=10)
    # The LED thread's shell starts every second; its copies of boxd's descriptors (if any) are
    # no close of the watchdog's one open file.
    for _ in range(3):
        wd = json.loads(box.ctl("watchdog", "--json"))
        stats = json.loads(box.ctl("board", "stats", "file=/dev/watchdog0"))
        assert wd["open"] and wd["armed"] and (stats["opens"], stats["open_now"]) == (1, 1), (wd, stats)
        time.sleep(1.2)

    # A reset command runs "reboot" through the shell, as every fixed command does.
    box.exec("cat > /run/simbox/bin/reboot", input=FD_PROBE)
    cloud.send_command(401, "{[00-00-00-00-00-01][r1][value:1]}")
    listing = wait_for("reboot run", lambda: box.exec("cat /tmp/inherited 2>/dev/null; true").stdout, 20)
    fds = dict(line.split(" ", 1) for line in listing.splitlines())
    # Its standard descriptors and the script the interpreter reads, nothing of boxd's.
    assert {"0", "1", "2"} <= set(fds), listing
    assert {fd: target for fd, target in fds.items() if int(fd) > 2 and target != "/run/simbox/bin/reboot"} == {}, \
        listing


def test_link_monitor_reports_carrier_changes(box):
    box.wait_console(r"^link status changed ! now : link\r$", timeout=15)
    mark = box.mark()
    box.net("link-down", "eth0")
    box.wait_console(r"^link status changed ! now : down\r$", since=mark, timeout=8)
    mark = box.mark()
    box.net("link-up", "eth0")
    box.wait_console(r"^link status changed ! now : link\r$", since=mark, timeout=8)

    # Administratively down: the kernel refuses the read; no change message.
    mark = box.mark()
    box.exec(["ip", "link", "set", "eth0", "down"])
    box.wait_console(r"^line:228 func:pthread_update_net_link_status read error!$", since=mark, timeout=8)
    # Said once, not at every look (every 3 s); its recovery is said with the looks in between.
    time.sleep(7)
    assert box.console[mark:].count("read error!") == 1, box.console[mark:]
    box.exec(["ip", "link", "set", "eth0", "up"])
    box.wait_console(r"^eth0 carrier works again \([1-9]\d* more failures since\)$", since=mark, timeout=8)
    assert "link status changed ! now : down" not in box.console[mark:]


def test_arguments_are_refused_before_anything_is_touched(make_box):
    # A person trying boxd out (boxd --help): it must not reach eth0, the routes or /cfg.
    probe = "%s --help; echo status=$?; ls -A /cfg; ip -o -4 addr show dev eth0; echo end" % shlex.quote(boxd_path())
    box = make_box(command=["/bin/sh", "-c", probe], prestart=False)
    assert box.wait(30) == 0
    out = box.console
    assert "takes no arguments" in out and "status=2\n" in out, out
    assert out.split("status=2\n", 1)[1].strip() == "end", out


# ---- kernel interfaces the board may lack or refuse

MISSING = [
    # the board simulator's mode, set before boxd starts; key input board; the console line
    ("gpio_sysfs export=false", False,
     "gpio export: no /sys/class/gpio/export (No such file or directory): no line can be exported; "
     "outputs stay undriven, the mains-loss reaction is off"),
    ("fault file=/dev/i2c-0 on=ioctl errno=EBUSY", False,
     "display i2c: /dev/i2c-0 address 0x3c refused (Device or resource busy), a kernel driver holds it: "
     "the panel stays dark"),
    ("input_device name=pwrkey keys=[116]", True,
     'keys event1: /dev/input/event1 is "pwrkey", without the key codes 108 and 103: the keys do nothing'),
]


@pytest.mark.parametrize("mode, key_input, line", MISSING, ids=["no-gpio-export", "display-busy", "foreign-event1"])
def test_missing_or_refused_interface_is_named_once_at_start_up(make_box, mode, key_input, line):
    command = "simctl board %s >/dev/null && exec %s" % (mode, shlex.quote(boxd_path()))
    box = make_box(command=["/bin/sh", "-c", command],
                   key_input=key_input)
    booted(box)
    blocks = re.findall(r"^kernel interfaces missing or refused:\n((?:  .*\n)*)", box.console, re.M)
    assert blocks == ["  %s\n" % line], box.console
    name = line.split(":")[0]
    assert [t for t in history(box, strict=True) if "missing or refused" in t] == ["missing or refused: " + name]


def test_board_without_gpio_lines_keeps_the_console_small(make_box):
    """No line can be exported: the mains line fails on every turn (about a thousand a second) and
    the door and water lines on each supervision pass. Each failing line is said once, not once per
    read."""
    box = make_box(command=["/bin/sh", "-c", "simctl board gpio_sysfs export=false >/dev/null && exec %s"
                            % boxd_path()])
    booted(box)
    # The water line is the last one of the first pass.
    box.wait_console(r"^failed to open gpio118 value for reading!", timeout=10)
    mark = box.mark()
    time.sleep(5)
    later = box.console[mark:]
    console = box.console
    for pin in (124, 119, 118):
        assert console.count("failed to open gpio%d value for reading! fd : -1\n" % pin) == 1, (pin, console)
        assert console.count("/sys/class/gpio/gpio%d/value: No such file or directory\n" % pin) == 1, pin
    assert console.count("func:dev_gpio_read dev_gpio_read err\n") == 3, console
    # Five seconds of the running box: at most the lines of its other work (reports, probes).
    assert len(later.splitlines()) < 60, later
    assert "for reading" not in later and "more since" not in later, later


# ---- panel, keys and code entry

def test_pages_step_both_ways_with_input_event_keys(make_box):
    box = make_box(key_input=True)
    box.ctl("dht11", 63, 253)  # within 5.0 degrees of the board's 25.0, whenever the first pass ran
    booted(box)
    assert "kernel interfaces" not in box.console  # event1 is the keys
    box.ctl("breaker", "set", "voltage=229", "current=105", "leakage=7", "status=0x9")
    time.sleep(3)  # the first pass reads the climate and the light
    box.ctl("gpio", GPIO_DOOR, 1)
    wait_picture(box, home_page(), what="home page")

    box.ctl("key", 1)
    wait_picture(box, lines_page([(3, "cur : 1.05A"), (4, "vol : 229V"), (5, "l_c :  7mA")]),
                 timeout=15, what="end page")
    box.ctl("key", 2)
    wait_picture(box, home_page(), what="home page after key 2")
    for _ in range(3):
        box.ctl("key", 2)
        time.sleep(0.15)
    page3 = lines_page([(3, "temp : 25.3"), (4, "humi :   63%"), (5, "light: 56.0000")])
    wait_picture(box, page3, timeout=15, what="page 3")
    box.ctl("key", 1)
    wait_picture(box, lines_page([(2, "door : open"), (3, "bulb : open"), (4, "fan  : close"), (5, "water: dry")]),
                 what="page 2")
    box.ctl("key", 2)
    time.sleep(0.15)
    box.ctl("key", 2)
    wait_picture(box, lines_page([(2, "OCP : ALM"), (3, "OVP : ALM"), (4, "OLP : NOR"), (5, "LVP : NOR")]),
                 what="page 4")

    # Held keys give single presses here: the code page cannot be reached.
    box.ctl("key", "both", "--hold", 3000)
    time.sleep(0.5)
    assert "PASS WORD" not in box.console
    assert picture(box) != code_page((1, 1, 1), 0)

    box.ctl("gpio", GPIO_DOOR, 0)
    box.wait_console(r"^close oled!\r")
    wait_for("panel off", lambda: not panel_on(box), 3, 0.1)


def test_code_entry_with_gpio_keys_is_reported(make_box, tmp_path):
    cfg = write_cfg(tmp_path, {"server_en": "1", "server_ip": "10.20.0.5"})
    box = make_box(hosts={"cloud": CLOUD_CMD}, cfg=cfg)
    cloud = CloudPeer(box.state)
    cloud.wait_ready(15)
    cloud.wait_frame(100, timeout=30)  # login
    time.sleep(1)  # the full report after the login
    mark = cloud.mark()
    box.ctl("gpio", GPIO_DOOR, 1)
    # The door change (S4, bit 0x10) and the raised door alarm (bit 0x4) are reported.
    assert "S4:1" in cloud.wait_frame(106, since=mark, match=r"S4:", timeout=10)["payload"]
    assert "S4:1" in cloud.wait_frame(110, since=mark, timeout=10)["payload"]
    wait_picture(box, home_page(), what="home page")

    box.ctl("key", "both", "--scans", 40)
    time.sleep(0.3)
    assert picture(box) == home_page()  # 40 scans: not yet
    box.ctl("key", "both", "--scans", 41)
    wait_picture(box, code_page((1, 1, 1), 0), what="code page")

    box.ctl("key", 1, "--scans", 1)  # digit 1: 1 -> 2
    wait_picture(box, code_page((2, 1, 1), 0), what="first digit stepped")
    box.ctl("key", 2, "--scans", 1)  # caret to the second digit
    wait_picture(box, code_page((2, 1, 1), 1), what="caret moved")
    box.ctl("key", 1, "--scans", 2)  # 1 -> 2 -> 3
    wait_picture(box, code_page((2, 3, 1), 1), what="second digit stepped twice")

    mark = cloud.mark()
    box.ctl("key", 2, "--scans", 40)  # caret moves once, the code goes on the 40th scan
    frame = cloud.wait_frame(106, since=mark, match=r"SP:\d\d\d", timeout=10)
    assert re.search(r"SP:231", frame["payload"]), frame["payload"]
    wait_picture(box, home_page(), what="home page after the code")

    # The next entry starts from 1 1 1 with the caret where it was left.
    box.ctl("key", "both", "--scans", 41)
    wait_picture(box, code_page((1, 1, 1), 2), what="second code page")

    # Closing the door abandons the entry, switches the panel off and clears the alarm.
    mark = cloud.mark()
    box.ctl("gpio", GPIO_DOOR, 0)
    box.wait_console(r"^close oled!\r")
    wait_for("panel off", lambda: not panel_on(box), 3, 0.1)
    assert "S4:0" in cloud.wait_frame(116, since=mark, timeout=10)["payload"]
