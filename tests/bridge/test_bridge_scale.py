"""Several boxbridge instances sharing one broker and one fleet (fake boxes on loopback): a
reconnect storm spread over both, each box's state and commands at the instance that holds it,
and an instance that dies handing its boxes to the other (its wills set them offline first)."""

import json
import os
import signal
import socket
import time

import pytest

from boxsite import wait_for
from fakebox import FakeBox
from loopback import Site

N = 16
DEVICES = [("03-00-00-00-00-%02x" % k, "pw-%d" % k) for k in range(1, N + 1)]


def online_all(site, value, devices, since=0):
    def probe(msgs):
        last = {}
        for _, t, p in msgs[since:]:
            if t.endswith("/online"):
                last[t.split("/")[1]] = p
        return all(last.get(d) == value for d, _ in devices)
    return probe


@pytest.fixture
def site(tmp_path):
    s = Site(tmp_path, DEVICES, bridges=2)
    boxes = []
    yield s, boxes
    for b in boxes:
        b.stop()
    s.close()


def test_two_instances_share_a_fleet_and_take_over_a_dead_ones_boxes(site):
    s, boxes = site
    # Every box of the fleet at once.
    boxes += [FakeBox(d, p, ("127.0.0.1", s.box_port), report="S1:2%d.0,S4:0,ST:5" % (k % 10)).start()
              for k, (d, p) in enumerate(DEVICES)]
    s.wait_for("every box online", online_all(s, "1", DEVICES), 20)
    s.wait_for("every box's link", lambda m: all(s.latest("boxes/%s/link" % d) for d, _ in DEVICES), 5)
    links = {d: s.latest_json("boxes/%s/link" % d) for d, _ in DEVICES}
    instances = {link["instance"] for link in links.values()}
    assert len(instances) == 2, "the kernel spreads the fleet over both instances: %s" % links
    for k, (d, _) in enumerate(DEVICES):
        s.wait_for("state of " + d, lambda m, d=d, k=k: (s.latest_json("boxes/%s/state" % d) or {}).get(
            "temperature") == 20 + k % 10, 10)

    # A command reaches its box through whichever instance holds it, and the reply comes back.
    m = s.mark()
    for k, (d, _) in enumerate(DEVICES):
        s.publish("boxes/%s/command" % d, json.dumps({"id": 123, "request": "q%d" % k,
                                                     "fields": "type:1,index:0,value:1"}))
    s.wait_for("every reply", lambda msgs: len([1 for _, t, _ in msgs[m:] if t.endswith("/reply")]) == N, 15)
    for k, b in enumerate(boxes):
        assert b.commands == [(123, "{[%s][q%d][type:1,index:0,value:1]}" % (b.device, k))]
        assert json.loads(s.latest("boxes/%s/reply" % b.device, m)) == {"request": "q%d" % k, "result": "ok"}

    # The first instance dies: its boxes' wills say offline, they log in again at the other.
    first = s.bridges[0]
    pid_name = [i for i in instances if i.endswith("-%d" % first.pid)]
    assert pid_name, (instances, first.pid)
    moved = [d for d, link in links.items() if link["instance"] == pid_name[0]]
    m = s.mark()
    first.send_signal(signal.SIGKILL)
    first.wait()
    s.wait_for("the dead instance's boxes offline", online_all(s, "0", [(d, 0) for d in moved], m), 60)
    s.wait_for("and back online", online_all(s, "1", [(d, 0) for d in moved]), 30)
    for d in moved:
        s.wait_for("the link of %s at the other instance" % d,
                   lambda msgs, d=d: s.latest_json("boxes/%s/link" % d)["instance"] != pid_name[0], 5)
    assert all(b.logins == (2 if b.device in moved else 1) for b in boxes)
    metrics = s.http_get("/metrics")
    assert "boxbridge_boxes_online %d\n" % N in metrics


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_the_listener_rests_and_resumes(tmp_path):
    s = Site(tmp_path, DEVICES[:1], bridges=0)
    conns, box = [], None
    try:
        # 64 descriptors at most (soft and hard): the instance cannot raise them.
        p = s.start_bridge(prefix=["prlimit", "--nofile=64:64", "--"])
        assert "descriptors=64" in s.bridge_log(0)
        conns = [socket.create_connection(("127.0.0.1", s.box_port)) for _ in range(80)]
        wait_for("the pause logged", lambda: "event=accept_paused" in s.bridge_log(0), timeout=10)
        # Connections wait in the listen queue; the loop does not spin on them.
        before = cpu_seconds(p.pid)
        time.sleep(2)
        assert cpu_seconds(p.pid) - before < 0.5
        assert s.bridge_log(0).count("event=accept_paused") == 1
        for c in conns:
            c.close()
        conns = []
        d, pw = DEVICES[0]
        box = FakeBox(d, pw, ("127.0.0.1", s.box_port)).start()
        s.wait_for("the box online after the spell", online_all(s, "1", DEVICES[:1]), 30)
        assert "event=accept_resumed" in s.bridge_log(0)
    finally:
        for c in conns:
            c.close()
        if box:
            box.stop()
        s.close()
