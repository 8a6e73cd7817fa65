"""Log forwarding end to end: the history lines of the real boxd reach the site's log
collector (10.20.0.9, UDP 514) as 128-byte datagrams, about one a second; forwarding is
switched through the web settings (boxctl on the exchange area).
"""

import time

import pytest
from boxsite import LOG_CMD, LOG_IP, history_lines
from peers import LogCollector
from simbox_harness import site_cfg
from webui import WebUI


@pytest.fixture
def forwarding(make_box, tmp_path):
    """(box, web, logs): boxd forwarding to the collector from its start."""
    cfg = site_cfg(str(tmp_path / "cfg"), server_en="0", sys_log_en="1", sys_log_server_ip=LOG_IP)
    box = make_box(cfg=cfg, hosts={"log": LOG_CMD})
    logs = LogCollector(box.state)
    logs.wait_ready(20)
    box.wait_console(r"ipc Memory attached at", timeout=20)
    return box, WebUI(box), logs


def sent_lines(datagrams):
    for d in datagrams:
        assert d["len"] == 128, d
        raw = bytes.fromhex(d["hex"])
        assert raw[len(d["text"].encode()):] == bytes(128 - len(d["text"].encode())), d
    return [d["text"] for d in datagrams]


def wait_line(logs, text, since, timeout=5.0):
    """The datagram that carries the history line ending in text."""
    return logs.wait(match=r" ---- %s\n$" % text, since=since, timeout=timeout)[0]


def silent(logs, since, seconds):
    time.sleep(seconds)
    return logs.datagrams(since=since) == []


def test_backlog_then_new_lines_about_one_a_second(forwarding):
    box, web, logs = forwarding
    backlog = history_lines(box)
    assert len(backlog) >= 2  # the start-up's lamp and fan lines at least
    got = logs.wait(count=len(backlog), timeout=15 + 2 * len(backlog))
    assert sent_lines(got) == backlog
    gaps = [b["mono"] - a["mono"] for a, b in zip(got, got[1:])]
    assert all(0.8 < g < 1.5 for g in gaps), gaps

    mark = logs.mark()
    web.apply("thresholds", set_temperature_h=55, set_temperature_l=1)
    t0 = time.monotonic()
    rec = wait_line(logs, "set temph : 55 templ : 1", mark)
    assert time.monotonic() - t0 < 2.5
    assert sent_lines([rec]) == history_lines(box)[-1:]


def test_switch_off_is_noticed_after_the_next_line_and_on_resends_the_file(forwarding):
    box, web, logs = forwarding
    logs.wait(count=len(history_lines(box)), timeout=20)

    mark = logs.mark()
    web.apply("log", set_sys_log_en=0, set_sys_log_server_ip=LOG_IP)
    wait_line(logs, "close log server", mark)  # the next line still goes out
    mark = logs.mark()
    web.apply("thresholds", set_temperature_h=61, set_temperature_l=0)
    assert silent(logs, mark, 3)

    web.apply("log", set_sys_log_en=1, set_sys_log_server_ip=LOG_IP)
    lines = history_lines(box)
    got = logs.wait(count=3, since=mark, timeout=20)
    assert sent_lines(got) == lines[:3]  # from the beginning of the file again


def test_forwarding_follows_the_history_file_after_a_rotation(forwarding):
    box, web, logs = forwarding
    logs.wait(count=len(history_lines(box)), timeout=20)
    # Rotated as the history does it: the file is renamed and the next line starts a new one.
    box.exec(["mv", "/usr/history/history", "/usr/history/history1"])
    mark = logs.mark()
    web.apply("thresholds", set_temperature_h=62, set_temperature_l=0)
    web.apply("alarm_close", set_close_alarm_en=1)
    assert history_lines(box)[0].endswith(" ---- set temph : 62 templ : 0\n")
    got = logs.wait(count=2, since=mark, timeout=6)
    assert sent_lines(got) == history_lines(box)
    # And a switch-off is noticed with the next line of the new file.
    mark = logs.mark()
    web.apply("log", set_sys_log_en=0, set_sys_log_server_ip=LOG_IP)
    wait_line(logs, "close log server", mark)
    mark = logs.mark()
    web.apply("alarm_close", set_close_alarm_en=0)
    assert silent(logs, mark, 3)
