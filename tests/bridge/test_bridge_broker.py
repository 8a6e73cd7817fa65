"""boxbridge and its broker on loopback: the MQTT protocol level it speaks, and a box that is
answered only while its messages can reach the broker."""

import os
import socket
import re
import signal
import time

import pytest

import cloudproto
from boxsite import wait_for
from fieldbox import FieldBox
from loopback import Site

DEVICE, PASSWORD = "06-00-00-00-00-01", "pw-broker"
NO_ANSWER = "recv error: nothing received (length 16)"


@pytest.fixture
def site(tmp_path):
    made, boxes = [], []

    def start(extra_args=()):
        s = Site(tmp_path, [(DEVICE, PASSWORD)], bridges=1, extra_args=extra_args)
        made.append(s)
        return s

    def box(s):
        b = FieldBox(DEVICE, PASSWORD, ("127.0.0.1", s.box_port)).start()
        boxes.append(b)
        return b

    yield start, box
    for b in boxes:
        b.stop()
    for s in made:
        s.close()


def broker_log(s):
    with open(os.path.join(s.dir, "mosquitto.log"), errors="replace") as f:
        return f.read()


def stop_broker(s):
    s.broker.send_signal(signal.SIGTERM)
    s.broker.wait(5)


def start_broker(s):
    s.broker = s._spawn(["mosquitto", "-c", os.path.join(s.dir, "mosquitto.conf")], "mosquitto.log")


@pytest.mark.parametrize("args, level", [((), "p2"), (("--mqtt-protocol", "3.1.1"), "p2"),
                                         (("--mqtt-protocol", "5"), "p5")])
def test_protocol_level_state_and_will(site, args, level):
    start, box = site
    s = start(args)
    b = box(s)
    s.wait_for("state", lambda m: '"temperature":25' in (s.latest("boxes/%s/state" % DEVICE) or ""), 15)
    assert s.latest("boxes/%s/online" % DEVICE) == "1"
    # mosquitto names the level of every connection: p2 is 3.1.1, p5 is 5.
    levels = dict(re.findall(r"as (boxbridge-\S+) \((p\d),", broker_log(s)))
    assert levels and all(v == level for v in levels.values()), levels
    assert "boxbridge-" + DEVICE in levels
    # At the end of the instance the broker publishes the box's will.
    m = s.mark()
    s.bridges[0].send_signal(signal.SIGTERM)
    s.wait_for("the will", lambda msgs: s.latest("boxes/%s/online" % DEVICE, m) == "0", 10)
    assert b.logins == 1


def test_box_answered_only_while_its_broker_link_is_up(site):
    start, box = site
    s = start(("--mqtt-lost-sec", "3"))
    stop_broker(s)
    b = box(s)
    # No broker: every login ends unanswered, the box never sees itself connected.
    wait_for("two unanswered logins", lambda: len(b.ends) >= 2, 20)
    assert b.logins == 0 and b.frames == [] and set(b.ends) == {NO_ANSWER}
    start_broker(s)
    assert b.logged_in.wait(15)
    s.wait_for("state", lambda m: s.latest("boxes/%s/online" % DEVICE) == "1", 10)
    # The broker lost with the box logged in: the box is kept for --mqtt-lost-sec, then its link
    # ends, and its logins are unanswered until the broker is back.
    ends = len(b.ends)
    stop_broker(s)
    lost = time.monotonic()
    wait_for("the box's link ended", lambda: len(b.ends) > ends, 10)
    assert 2.5 < time.monotonic() - lost < 5
    assert b.ends[ends] == NO_ANSWER
    assert b.logins == 1
    start_broker(s)
    wait_for("logged in again", lambda: b.logins == 2, 20)
    assert set(b.ends) == {NO_ANSWER}


def login(s):
    """A raw login answered 600, and the instance holding it (from its link message)."""
    m = s.mark()
    c = socket.create_connection(("127.0.0.1", s.box_port), timeout=10)
    c.sendall(cloudproto.build_frame(100, "{[%s][u:u,p:%s,v:1]}" % (DEVICE, PASSWORD)))
    assert cloudproto.parse_header(c.recv(16))["id"] == 600
    time.sleep(0.5)  # the link messages of earlier logins are in
    return c, s.latest_json("boxes/%s/link" % DEVICE, m)["instance"]


def closed_within(c, seconds):
    c.settimeout(seconds)
    try:
        while c.recv(4096):
            pass
        return True
    except socket.timeout:
        return False


def test_a_box_moved_to_another_instance_is_let_go_there_without_a_fight(site):
    start, _ = site
    s = start()
    s.start_bridge()
    first, at = login(s)
    for _ in range(30):
        second, now_at = login(s)
        if now_at != at:
            break
        assert closed_within(first, 3)  # replaced at the same instance
        first = second
    assert now_at != at
    clients = broker_log(s).count("as boxbridge-%s " % DEVICE)
    assert closed_within(first, 3)
    # The instance that has the box keeps its broker session: nobody takes it back.
    assert not closed_within(second, 5)
    assert broker_log(s).count("as boxbridge-%s " % DEVICE) == clients
    assert s.latest("boxes/%s/online" % DEVICE) == "1"
    second.close()
