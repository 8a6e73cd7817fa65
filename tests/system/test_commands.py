"""Cloud commands end to end: the real boxd in a box, commands from the cloud peer, replies,
history texts and effects checked at the peers, the board and the files.
"""

import json
import os
import re
import time

import pytest
from boxsite import (CLOUD_CMD, DEVICE, GPIO_AC24V_1, GPIO_DC12V_1, GPIO_DC12V_3, GPIO_MAINS, SWITCH_CMD, SWITCH_IP,
                     SWITCH_ON, Site)
from simbox_harness import next_cfg_dir, write_cfg

RESTART = "01050033ff007c35"
CLOSE = "01050032ff002df5"


def make_site(make_box, tmp_path, **settings):
    cfg = write_cfg(next_cfg_dir(tmp_path), dict(SWITCH_ON, **settings))
    return Site(make_box(cfg=cfg, hosts={"cloud": CLOUD_CMD, "switch": SWITCH_CMD}), switch=True, serial=True)


@pytest.fixture
def site(make_box, tmp_path):
    return make_site(make_box, tmp_path)


def ok(request_id):
    return "{[%s][%s][ok]}" % (DEVICE, request_id)


def fail(request_id):
    return "{[%s][%s][fail]}" % (DEVICE, request_id)


# ---- settings and outputs

def test_temperature_thresholds_are_saved(site):
    assert site.command(121, "t1", "h:60,l:-10") == ok("t1")
    site.wait_history("set temp range : -10 ~ 60")
    assert (site.saved("temperature_h"), site.saved("temperature_l")) == ("60", "-10")
    # no values: both thresholds 0
    assert site.command(121, "t2", "") == ok("t2")
    assert (site.saved("temperature_h"), site.saved("temperature_l")) == ("0", "0")


def test_power_outputs_drive_lines_and_are_saved(site):
    steps = [
        # (request id, body, reply, history text, key saved with its value, pin and level)
        ("p1", "type:1,index:3,value:1", "ok", "set dc_12v_3 enable", ("dc_12v_5", "1"), None),
        ("p2", "type:1,index:0,value:1", "ok", "set dc_12v_0 enable", ("dc_12v_1", "1"), (GPIO_DC12V_1, 1)),
        ("p3", "type:1,index:2,value:1", "ok", "set dc_12v_2 enable", ("dc_12v_3", "1"), (GPIO_DC12V_3, 1)),
        ("p4", "type:0,index:0,value:1", "ok", "set ac_24v_0 enable", ("ac_24v_1", "1"), (GPIO_AC24V_1, 1)),
        ("p5", "type:2,index:0,value:1", "ok", "set ac_220v_0 enable", ("ac_220v_1", "1"), None),
        ("p6", "type:1,index:0,value:0", "ok", "set dc_12v_0 disable", ("dc_12v_1", "0"), (GPIO_DC12V_1, 0)),
        ("p7", "type:5,index:0,value:1", "ok", "set dc_12v_0 enable", None, None),
        ("p8", "type:1,index:11,value:1", "fail", "set dc_12v_11 enable", None, None),
        ("p9", "type:2,index:-1,value:1", "fail", "set ac_220v_-1 enable", None, None),
    ]
    for rid, body, result, text, setting, line in steps:
        assert site.command(123, rid, body) == "{[%s][%s][%s]}" % (DEVICE, rid, result), body
        assert site.history()[-1] == text
        if setting:
            assert site.saved(setting[0]) == setting[1], body
        if line:
            assert site.gpio(line[0]) == line[1], body
    assert site.saved("dc_12v_4") == "0", "index 3 is dc_12v_5, never dc_12v_4"
    assert site.saved("dc_12v_12") == "0" and site.saved("ac_220v_4") == "0"
    # an ok and a fail reply as whole frames: message 200 (0xc8), the payload length, the payload
    for rid, frame in (("p2", b"<@#>B001\x00\x00\x00\xc8\x00\x00\x00\x1d{[00-00-00-00-00-01][p2][ok]}"),
                       ("p8", b"<@#>B001\x00\x00\x00\xc8\x00\x00\x00\x1f{[00-00-00-00-00-01][p8][fail]}")):
        assert bytes.fromhex(site.cloud.frames(200, match=r"\]\[%s\]" % rid)[0]["hex"]) == frame


def test_power_output_change_is_reported(site):
    mark = site.cloud.mark()
    assert site.command(123, "s9", "type:1,index:1,value:1") == ok("s9")
    report = site.cloud.wait_frame(106, since=mark, match=r"S9:00000010", timeout=5)
    assert "SA:00000000" in report["payload"]


# ---- switch commands

def test_switch_commands_without_switch_socket_answer_ok(make_box, tmp_path):
    site = make_site(make_box, tmp_path, switch_en="0")
    assert site.command(122, "w1", "port:3,value:1") == ok("w1")
    assert site.command(124, "w2", "port:4,value:0") == ok("w2")
    assert site.command(401, "w3", "value:0") == ok("w3")
    h = site.history()
    assert h[-3:] == ["set port3 enable", "set port4 disable", "cmd reset switch "]
    assert site.commands_to_switch() == []


def test_switch_command_datagrams_byte_for_byte(site):
    site.wait_switch_socket()
    mark = site.switch.mark()

    def rid_bytes(rid, n=32):
        return rid.encode().ljust(n, b"\0")

    steps = [
        (122, "q122", "port:5,value:1", bytes([0x20, 5, 1]) + rid_bytes("q122"), "set port5 enable"),
        (124, "q124", "port:300,value:0", bytes([0x10, 44, 0]) + rid_bytes("q124"), "set port300 disable"),
        (401, "q401", "value:0", bytes([0x10]) + rid_bytes("q401"), "cmd reset switch "),
    ]
    for msg_id, rid, body, datagram, text in steps:
        assert site.command(msg_id, rid, body) == ok(rid)
        got = site.switch.wait_datagram(since=mark, len=len(datagram), type=datagram[0], timeout=5)
        assert bytes.fromhex(got["hex"]) == datagram
        assert site.history()[-1] == text
        mark = got["seq"]
    assert [d["len"] for d in site.commands_to_switch()] == [35, 35, 33]


def test_reply_goes_out_after_the_report_queued_while_its_command_ran(site):
    """123 re-drives the outputs and pauses before its reply: the report of the outputs, queued
    meanwhile, leaves first."""
    site.cloud.wait_frame(106, match=r"Z1:", since=site.login["seq"], timeout=15)
    mark = site.send(123, "o1", "type:1,index:0,value:1")
    site.reply("o1", mark)
    frames = [f for f in site.cloud.frames(since=mark) if f["id"] in (106, 200)]
    assert [f["id"] for f in frames] == [106, 200], frames
    assert re.match(r"^\{\[%s\]\[S9:00000001,SA:00000000,ST:\d+\]\}$" % DEVICE, frames[0]["payload"])
    assert bytes.fromhex(frames[1]["hex"]) == (b"<@#>B001\x00\x00\x00\xc8\x00\x00\x00\x1d"
                                               b"{[00-00-00-00-00-01][o1][ok]}")


def test_failed_switch_send_answers_fail_once_and_drops_the_socket(site):
    site.wait_switch_socket()
    site.box.exec(["ip", "rule", "add", "pref", "90", "to", SWITCH_IP, "blackhole"])
    mark = site.send(122, "f1", "port:1,value:1")
    assert site.reply("f1", mark) == fail("f1")
    time.sleep(1)
    assert site.replies("f1", since=mark) == [fail("f1")]
    # no socket now: the next command is not sent and answered "ok"
    assert site.command(124, "f2", "port:1,value:1") == ok("f2")
    site.box.exec(["ip", "rule", "del", "pref", "90"])
    assert site.commands_to_switch() == []


def test_camera_list_goes_to_the_switch(site):
    site.wait_switch_socket()
    cams = [{"devicesn": "SN-A", "pdip": "192.168.0.64", "port": 3, "startDetection": 1, "resetPoe": 1,
             "delaySec": 30},
            {"devicesn": "SN-B", "port": 4, "startDetection": 0, "resetPoe": 1, "delaySec": 20}]
    body = "camlist:" + json.dumps({"camlist": cams}, separators=(",", ":"))[:-2]   # cut before "]}"
    mark = site.switch.mark()
    assert site.command(210, "cam1", body) == ok("cam1")
    got = site.switch.wait_datagram(kind="cameras", since=mark, timeout=5)
    d = bytes.fromhex(got["hex"])
    assert len(d) == 57 and d[0] == 0x22
    assert list(d[1:9]) == [1, 0, 0, 0, 0, 0, 0, 0]
    assert list(d[9:17]) == [1, 0, 0, 0, 0, 0, 0, 0]
    assert list(d[17:25]) == [30, 0, 0, 0, 0, 0, 0, 0]
    assert d[25:57] == b"cam1".ljust(32, b"\0")
    site.wait_history("server set IPC info")


# ---- camera list replies

def test_camera_list_replies(site):
    good = "camlist:" + json.dumps({"camlist": [{"devicesn": "A", "port": 1}]})[:-2]
    long_body = good.replace("[{", "[" + " " * 2100 + "{")
    steps = [
        ("c1", good, "ok"),
        ("c2", 'camlist:{"camlist":[{"port":}', "fail"),
        ("c3", 'camlist:{"cameras":[{"port":1}', "fail"),
    ]
    for rid, body, result in steps:
        assert site.command(210, rid, body) == "{[%s][%s][%s]}" % (DEVICE, rid, result), body
    # 2048 characters or more: "fail" without the request id
    mark = site.send(210, "c4", long_body)
    assert site.cloud.wait_frame(200, since=mark, timeout=10)["payload"] == "{[%s][][fail]}" % DEVICE
    assert site.history().count("server set IPC info") == 1


# ---- breaker, reset, clip name

def test_breaker_commands_send_frames_and_keep_mains_reaction_off(site):
    assert site.command(400, "b1", "x:1", timeout=15) == ok("b1")
    site.serial.breaker_wait(match="^%s$" % RESTART, timeout=10)
    h = site.history()
    assert h[-2:] == ["reclosing restart! b1", "restart reclosing!"]

    assert site.command(403, "b2", "x:1", timeout=15) == ok("b2")
    site.serial.breaker_wait(match="^%s$" % CLOSE, timeout=10)
    assert site.history()[-2:] == ["reclosing restart! b2", "close reclosing!"]

    # g_dev_restart is set: a mains-loss level is ignored (no "SF:1", outputs stay)
    assert site.command(123, "b3", "type:1,index:0,value:1") == ok("b3")
    frames = site.cloud.mark()
    site.box.ctl("gpio", GPIO_MAINS, 1)
    time.sleep(2)
    assert site.cloud.frames(110, since=frames, match="SF:1") == []
    assert site.gpio(GPIO_DC12V_1) == 1


def test_line_feeds_in_a_command_do_not_forge_history_lines(site):
    forged = "r\n2026-01-01 00:00:00 ---- X"
    assert site.command(400, forged, "x:1", timeout=15) == ok(forged)
    site.wait_history("restart reclosing!")
    lines = site.box.read_file("/usr/history/history").decode().split("\n")
    assert lines[-1] == ""
    stamp = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ---- ")
    assert [line for line in lines[:-1] if not stamp.match(line)] == []
    assert [line for line in lines if line.startswith("2026-01-01 00:00:00")] == []
    assert "reclosing restart! r 2026-01-01 00:00:00 ---- X" in site.history()


def test_reset_box_replies_then_reboots(site):
    mark = site.send(401, "r2", "value:2")
    assert site.wait_history("cmd reset box ")
    time.sleep(1)
    assert site.replies("r2", since=mark) == []
    assert not os.path.exists(os.path.join(site.box.state, "reboot.log"))

    assert site.command(401, "r1", "value:1") == ok("r1")
    deadline = time.monotonic() + 10
    log = os.path.join(site.box.state, "reboot.log")
    while not os.path.exists(log) and time.monotonic() < deadline:
        time.sleep(0.1)
    with open(log) as f:
        assert f.read().splitlines() == ["reboot"]
    assert site.history()[-1] == "cmd reset box "


def test_clip_name_part_gets_no_reply(site):
    mark = site.cloud.mark()
    site.cloud.send_command(602, "{[%s][n1][name]}|cam-part#tail" % DEVICE)
    site.cloud.send_command(602, "no bar in this one")
    # the dispatcher went on: a later command is answered
    assert site.command(121, "n2", "h:50,l:1") == ok("n2")
    assert [f["payload"] for f in site.cloud.frames(200, since=mark)] == [ok("n2")]
