"""The serial pass-through page end to end: boxctl plays the web page on the real exchange area,
the pass-through devices of the serial peers sit on the RS485 and RS232 lines.
"""

import re

import pytest
import serialctl
from boxsite import history
from simbox_harness import WAIT_SCALE
from webui import WebUI


@pytest.fixture
def page(box):
    """(box, web, serial): boxd with its serial peers; the extension board stays silent, so
    that no board reply lands in a receive slot."""
    box.wait_console(r"ipc Memory attached at", timeout=20)
    serial = serialctl.SerialPeer(box.state)
    serial.call("ext.mode", mode="silent")
    return box, WebUI(box), serial


def fresh_slots(web):
    """{slot: text} of the receive slots marked fresh, after a query of the receive group."""
    got = web.query("uart_rx")
    return {i: got["uart_rx[%d].hex" % i] for i in range(10) if got["uart_rx[%d].fresh" % i] == "1"}


def test_hex_text_reaches_the_rs485_device(page):
    box, web, serial = page
    mark = serial.mark()["rs485"]
    since = box.mark()
    out = web.run("serial", "--send", "0103000A0001A408").stdout
    assert "set_result=1" in out
    box.wait_console(r"SEND\[008\]: 0x01 0x03 0x00 0x0a 0x00 0x01 0xa4 0x08 \n", since=since)
    rec = serial.serial_wait("rs485", since=mark, timeout=5)
    assert [(r["hex"], r["length"]) for r in rec] == [("0103000a0001a408", 8)]
    assert history(box)[-1] == "write rs485 device data success!"

    # Nothing to send: an empty write, reported as success.
    since = box.mark()
    web.apply("uart_send", set_uart_tx="")
    box.wait_console(r"SEND\[000\]: \n", since=since)
    assert history(box)[-1] == "write rs485 device data success!"
    assert serial.serial_received("rs485", since=rec[-1]["seq"]) == []
    assert serial.serial_received("rs232") == []


def test_received_bytes_read_as_fresh_hex_text(page):
    box, web, serial = page
    since = box.mark()
    serial.serial_send("rs485", bytes.fromhex("410D"))
    box.wait_console(r"RECV\[  2\]: 0x41 0x0d \n", since=since, timeout=5)
    assert fresh_slots(web) == {0: "0x41 0x0d "}
    box.wait_console(r"recv hex 2 byte :0x41 0x0d \r\n", since=since)
    # boxd leaves fresh to the web page; the slot is not rewritten without new bytes.
    assert fresh_slots(web) == {0: "0x41 0x0d "}

    # Two chunks: two slots, in order; the page shows them and marks them read.
    since = box.mark()
    serial.serial_send("rs485", b"\x01\x02")
    box.wait_console(r"RECV\[  2\]: 0x01 0x02 \n", since=since, timeout=5)
    serial.serial_send("rs485", b"\xff")
    box.wait_console(r"RECV\[  1\]: 0xff \n", since=since, timeout=5)
    out = web.run("serial").stdout
    assert "slot 0: 0x01 0x02 \nslot 1: 0xff \n" in out
    assert fresh_slots(web) == {}


def test_rs232_is_refused_while_the_extension_board_holds_the_port(page):
    box, web, serial = page
    mark = serial.mark()["rs485"]
    out = web.run("serial", "--port", "rs232", "--line", "9600,8,N,1", "--send", "41").stdout
    # The settings are refused, the send sets set_result again and goes out on RS485.
    assert "set_result=1" in out and "port=rs485 baud=115200" in out
    assert "start rs232 device" not in history(box)
    assert [r["hex"] for r in serial.serial_wait("rs485", since=mark, timeout=5)] == ["41"]
    assert serial.serial_received("rs232") == []


def test_watch_marks_the_extension_boards_replies(box):
    """The board's replies to the box's own request (about every 11 s) land in the receive
    slots while the page is in use; boxctl says which slots hold them."""
    box.wait_console(r"ipc Memory attached at", timeout=20)
    serial = serialctl.SerialPeer(box.state)
    serial.wait_ready(15)
    out = WebUI(box).run("serial", "--watch", int(14 * WAIT_SCALE), timeout=40 * WAIT_SCALE).stdout
    replies = [ln for ln in out.splitlines() if ln.startswith("slot ") and "0x01 0x01 0x22 0xab 0xab " in ln]
    assert replies and all(re.match(r"slot \d, the extension board's reply: 0x01 0x01 0x22 0xab 0xab ", ln)
                           for ln in replies), out
