"""boxd-check, the technician's bring-up check, in simulated boxes: a table with a row per
interface that passes on a whole board, names each fault a board may have (the board
simulator's modes, eth0 left down, a missing serial port or ADC file), and changes nothing
boxd relies on, before boxd runs and beside it.
"""

import json
import os
import re

import pytest
from boxsite import wait_for
from simbox_harness import build_dir

CHECK = os.path.join(build_dir(), "bin", "boxd-check")
IDLE = ["sleep", "600"]
CHECKS = ["gpio export", "gpio lines", "led", "adc", "sensor", "watchdog", "display i2c", "display answers",
          "keys event1", "serial ttymxc5", "serial ttymxc3", "serial ttymxc1", "serial ttymxc6", "eth0", "wwan0",
          "raw sockets"]
ROW = re.compile(r"^(.+?)\s{2,}(pass|FAIL|skip)\s+(.*)$")


@pytest.fixture(autouse=True)
def built():
    if not os.access(CHECK, os.X_OK):
        pytest.fail("%s is not built" % CHECK)


def run_check(box):
    """(exit status, {check: (result, detail)} in table order, summary line, the output)."""
    res = box.exec([CHECK], check=False)
    lines = res.stdout.splitlines()
    head = lines.index(next(ln for ln in lines if ln.startswith("check ")))
    rows = {}
    for line in lines[head + 1:-1]:
        name, result, detail = ROW.match(line).groups()
        rows[name] = (result, detail)
    assert list(rows) == CHECKS, res.stdout
    return res.returncode, rows, lines[-1], res.stdout


def board(box, *args):
    return json.loads(box.ctl("board", *args) or "{}")


def lines(box):
    """The exported lines and their directions, and the writes to the export file so far."""
    exported = {ln["pin"]: ln["direction"] for ln in board(box, "gpio_list")["lines"] if ln["exported"]}
    return exported, board(box, "stats", "file=/sys/class/gpio/export")["writes"]


def test_a_whole_board_passes_and_is_left_as_it_was(make_box):
    box = make_box(command=IDLE)
    status, rows, summary, out = run_check(box)
    assert status == 0, out
    assert {r for r, _ in rows.values()} == {"pass"}, out
    assert summary == "all 16 checks run passed"
    assert rows["gpio lines"][1] == "all 14 lines of the pin table exportable"
    assert rows["watchdog"][1] == "/dev/watchdog0 \"imx2+ watchdog\" takes boxd's 60 s time-out; stopped again"
    # Nothing left exported, the watchdog stopped and closed.
    assert lines(box) == ({}, 14)
    wd = json.loads(box.ctl("watchdog", "--json"))
    assert (wd["open"], wd["armed"]) == (False, False), wd


# (the command that makes the fault in the box, the box's options, the rows that fail)
FAULTS = {
    "no-gpio-export": ("simctl board gpio_sysfs export=false", {}, ["gpio export", "gpio lines"]),
    "display-busy": ("simctl board fault file=/dev/i2c-0 on=ioctl errno=EBUSY", {}, ["display i2c", "display answers"]),
    "foreign-event1": ("simctl board input_device name=pwrkey keys=[116]", {"key_input": True}, ["keys event1"]),
    # The board's boot state, without the package's pre-start steps.
    "eth0-down": ("true", {"prestart": False}, ["eth0"]),
    "no-rs232-port": ("rm /dev/ttymxc5", {}, ["serial ttymxc5"]),
    "no-adc-file": ("simctl board fault file=/sys/bus/iio/devices/iio:device0/in_voltage9_raw on=open "
                    "errno=ENOENT", {}, ["adc"]),
}
DETAILS = {
    "gpio export": "no /sys/class/gpio/export (No such file or directory): no line can be exported; outputs stay "
                   "undriven, the mains-loss reaction is off",
    "gpio lines": "14 of 14 lines not exportable (No such file or directory): 117 115 116 129 123 121 120 136 122 "
                  "124 119 118 3 4",
    "display i2c": "/dev/i2c-0 address 0x3c refused (Device or resource busy), a kernel driver holds it: the panel "
                   "stays dark",
    "display answers": "not asked: /dev/i2c-0 or its address 0x3c is not usable (Device or resource busy)",
    "keys event1": '/dev/input/event1 is "pwrkey", without the key codes 108 and 103: the keys do nothing',
    "eth0": "eth0 is down: its carrier cannot be read and routes through it are refused (the package's "
            "/usr/lib/boxd/prestart raises it)",
    "serial ttymxc5": "no /dev/ttymxc5 (No such file or directory): the RS232 port is dead",
    "adc": "no /sys/bus/iio/devices/iio:device0/in_voltage9_raw (No such file or directory): the light level reads 0",
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_each_fault_is_named(make_box, fault):
    make, options, failing = FAULTS[fault]
    box = make_box(command=IDLE, **options)
    box.exec(make)
    status, rows, summary, out = run_check(box)
    assert status == 1, out
    assert {n: d for n, (r, d) in rows.items() if r == "FAIL"} == {n: DETAILS[n] for n in failing}, out
    assert summary == "%d of 16 checks run failed: %s" % (len(failing), ", ".join(failing))


def test_beside_a_running_boxd_only_looks(make_box):
    box = make_box()
    box.wait_console(r"^time_value=60$", timeout=20)
    before = lines(box)
    status, rows, summary, out = run_check(box)
    assert out.startswith("boxd is running (pid "), out
    pid = re.match(r"boxd is running \(pid (\d+)\)", out).group(1)
    skipped = {n: d for n, (r, d) in rows.items() if r == "skip"}
    assert skipped == {n: "not run: boxd is running (pid %s)" % pid for n in ("gpio lines", "watchdog")}
    assert status == 0 and summary == "all 14 checks run passed (2 skipped)", out
    # The serial ports as boxd set them.
    assert rows["serial ttymxc1"][1].startswith("/dev/ttymxc1 (breaker link) now 9600 8N1, rs485 : ")
    assert rows["eth0"][1] == "eth0 up with a link, address 192.168.1.10"
    # boxd's lines and watchdog as they were: it keeps feeding it.
    assert lines(box) == before
    count = json.loads(box.ctl("watchdog", "--json"))["count"]
    wait_for("keep-alives", lambda: json.loads(box.ctl("watchdog", "--json"))["count"] > count, timeout=5)
    wd = json.loads(box.ctl("watchdog", "--json"))
    assert (wd["open"], wd["armed"], wd["expiries"]) == (True, True, 0), wd
