"""boxbridge as boxes in the field and the open internet meet it, on loopback: boxes that read
the link as they do (fieldbox.py), boxes sharing one address behind a NAT (source addresses
127.0.0.x), an address flooding the HTTP side or the logins, a box reporting without end, a
device removed from the file, commands to boxes that are linked nowhere."""

import json
import os
import signal
import socket
import statistics
import subprocess
import threading
import time

import pytest

import bridge_site
import cloudproto
from boxsite import wait_for
from fakebox import FakeBox
from fieldbox import FieldBox
from loopback import Site
from simbox_harness import WAIT_SCALE

DEVICES = [("05-00-00-00-00-%02x" % k, "pw-%d" % k) for k in range(1, 7)]
A, B, C, D, E, F = DEVICES


@pytest.fixture
def site(tmp_path):
    made, boxes = [], []

    def start(bridges=1, extra_args=()):
        s = Site(tmp_path, DEVICES, bridges=bridges, extra_args=extra_args)
        made.append(s)
        return s

    yield start, boxes
    for b in boxes:
        b.stop()
    for s in made:
        s.close()


def field_box(s, boxes, dev, source="127.0.0.1", **kw):
    b = FieldBox(dev[0], dev[1], ("127.0.0.1", s.box_port), source=source, **kw).start()
    boxes.append(b)
    return b


def online(s, device, value="1", since=0):
    s.wait_for("%s online=%s" % (device, value),
               lambda m: s.latest("boxes/%s/online" % device, since) == value, 20)


def metric(s, name):
    for line in s.http_get("/metrics").splitlines():
        if line.startswith(name + " "):
            return int(line.split()[1])
    raise KeyError(name)


def wait_for_instances(s):
    """Every instance at the broker, subscribed."""
    for _ in range(4 * len(s.bridges)):  # the kernel spreads the requests over the instances
        wait_for("an instance at the broker", lambda: metric(s, "boxbridge_broker_links_up") == 1, timeout=10)
    time.sleep(1)


def curl_upload(s, source, name, data, tmp_path):
    path = tmp_path / name
    path.write_bytes(data)
    r = subprocess.run(["curl", "-s", "--interface", source, "-H", "Expect:", "-w", "\n%{http_code}",
                        "-F", "gcfile=@%s;type=audio/mp4" % path, "-F", "filesize=%d" % len(data),
                        "-F", "upfile=commit", "http://127.0.0.1:%d/v1/upload" % s.http_port],
                       capture_output=True, text=True, timeout=30)
    body, _, status = r.stdout.rpartition("\n")
    return int(status), body


def test_boxes_behind_one_address_each_store_their_own_clips(site, tmp_path):
    start, boxes = site
    s = start()
    nat = "127.0.0.2"
    a, b, c = (field_box(s, boxes, d, source=nat) for d in (A, B, C))
    for x in (a, b, c):
        assert x.logged_in.wait(10), x.ends
    # C leaves: its link source goes with it (the retained link is cleared).
    c.stop()
    s.wait_for("C's link forgotten", lambda m: s.latest("boxes/%s/link" % C[0]) == "", 10)
    clip = lambda dev, stamp: "0_%s_door_2027010412%04d_1.mp4" % (dev[0], stamp)  # noqa: E731
    cases = [
        (A, 1, b"a" * 5000, 200, "ok"),
        (B, 1, b"b" * 7000, 200, "ok"),
        (C, 1, b"c" * 10, 400, "the clip names no box logged in from " + nat),
        (D, 1, b"d" * 10, 400, "the clip names no box logged in from " + nat),
        (A, 1, b"x" * 10, 400, "a clip of that name is stored already"),
    ]
    for dev, stamp, data, status, body in cases:
        assert curl_upload(s, nat, clip(dev, stamp), data, tmp_path) == (status, body), dev
    clips = os.path.join(s.dir, "clips")
    assert sorted(os.listdir(clips)) == [A[0], B[0]]
    assert open(os.path.join(clips, A[0], clip(A, 1)), "rb").read() == b"a" * 5000
    assert os.listdir(os.path.join(clips, B[0])) == [clip(B, 1)]
    # From an address without boxes, nothing is stored.
    assert curl_upload(s, "127.0.0.3", clip(A, 2), b"z", tmp_path) == (400, "no box logged in from 127.0.0.3")


def slow_connections(source, port, n):
    """n connections from source, each with half a request sent."""
    out = []
    for _ in range(n):
        c = socket.socket()
        c.bind((source, 0))
        c.settimeout(5)
        try:
            c.connect(("127.0.0.1", port))
            c.sendall(b"GET /metrics HTTP/1.1\r\n")
        except OSError:
            c.close()
            continue
        out.append(c)
    return out


def open_ones(conns, wait=1.0):
    """The connections the server still holds open after `wait`."""
    time.sleep(wait)
    alive = []
    for c in conns:
        c.setblocking(False)
        try:
            alive += [c] if c.recv(1) is None else []
        except BlockingIOError:
            alive.append(c)
        except OSError:
            pass
    return alive


def test_one_address_cannot_fill_the_http_side_and_slow_requests_are_cut(site):
    start, boxes = site
    s = start()
    box = field_box(s, boxes, A, source="127.0.0.5")
    assert box.logged_in.wait(10)
    flood = slow_connections("127.0.0.2", s.http_port, 520)
    try:
        held = open_ones(flood)
        assert len(held) == 8, "an address without boxes holds 8 connections, not %d" % len(held)
        # Elsewhere, and from the box's own address, requests are served at once.
        t0 = time.monotonic()
        assert "boxbridge_boxes_online 1" in s.http_get("/metrics")
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.5",
                              "http://127.0.0.1:%d/v1/configdv/getconfig/%s" % (s.http_port, A[0])],
                             capture_output=True, text=True, timeout=10).stdout
        assert out == "404" and time.monotonic() - t0 < 3  # logged in, no configuration
        assert metric(s, "boxbridge_http_refused_total") >= 500
        # A request that never ends is cut at its deadline, however it trickles.
        for c in held:
            c.sendall(b"X")
        t0 = time.monotonic()
        wait_for("the held connections cut", lambda: not open_ones(held, 0.2), timeout=30)
        assert 15 < time.monotonic() - t0 < 25
    finally:
        for c in flood:
            c.close()


def login_result(dev, password, port, source="127.0.0.1"):
    """The answer's id to a login (None: the connection was closed), and the seconds it took."""
    c = socket.socket()
    c.bind((source, 0))
    c.settimeout(30)
    t0 = time.monotonic()
    try:
        c.connect(("127.0.0.1", port))
        c.sendall(cloudproto.build_frame(100, "{[%s][u:u,p:%s,v:1]}" % (dev, password)))
        head = c.recv(16)
        return (cloudproto.parse_header(head)["id"] if len(head) == 16 else None), time.monotonic() - t0
    except OSError:
        return None, time.monotonic() - t0
    finally:
        c.close()


def test_login_bound_counts_attempts_in_flight_per_address_and_device(site):
    start, boxes = site
    s = start()
    # 40 wrong logins for one device from one address at once: five are checked.
    results = [None] * 40

    def attempt(k):
        results[k] = login_result(A[0], "wrong", s.box_port, "127.0.0.2")[0]
    threads = [threading.Thread(target=attempt, args=(k,)) for k in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    log = s.bridge_log(0)
    assert results == [None] * 40
    assert log.count("device=%s reason=\"wrong password\"" % A[0]) == 5
    assert log.count("device=%s reason=\"too many failed logins\"" % A[0]) == 35
    # Behind the same address, another device with its right password is let in.
    assert login_result(B[0], B[1], s.box_port, "127.0.0.2")[0] == 600
    assert login_result(A[0], A[1], s.box_port, "127.0.0.2")[0] is None  # A's own bound holds
    assert login_result(A[0], A[1], s.box_port, "127.0.0.3")[0] == 600  # elsewhere it does not
    # An unknown device costs about what a wrong password costs (it tells nothing by its speed).
    wrong = [login_result(C[0], "wrong", s.box_port, "127.0.1.%d" % k)[1] for k in range(1, 6)]
    unknown = [login_result("no-such-device", "x", s.box_port, "127.0.2.%d" % k)[1] for k in range(1, 6)]
    assert statistics.median(unknown) > 0.3 * statistics.median(wrong), (unknown, wrong)


def test_a_box_cannot_grow_its_state_without_bound(site):
    start, boxes = site
    s = start()
    b = field_box(s, boxes, A)
    assert b.logged_in.wait(10)
    for frame in range(20):
        b.send(106, ",".join("K%d_%d:%s" % (frame, k, "v" * 40) for k in range(50)))
    b.send(106, "S2:77")
    state = s.wait_for("the last report", lambda m: (s.latest_json("boxes/%s/state" % A[0]) or {}).get(
        "humidity") == 77 and s.latest_json("boxes/%s/state" % A[0]), 10)
    unknown = [k for k in state if k.startswith("K")]
    assert len(unknown) == 64 and unknown[0] == "K0_0"
    assert len(json.dumps(state)) < 5000
    assert s.bridge_log(0).count("event=state_items_refused") == 1


def test_reload_cuts_off_a_removed_device_and_renames_a_named_one(site):
    start, boxes = site
    s = start()
    a, b = field_box(s, boxes, A), field_box(s, boxes, B)
    assert a.logged_in.wait(10) and b.logged_in.wait(10)
    m = s.mark()
    with open(s.devices_file) as f:
        lines = [ln for ln in f if not ln.startswith(A[0] + " ")]
    with open(s.devices_file, "w") as f:
        f.writelines(lines)
    bridge_site.add_devices(s.devices_file, [(B[0], B[1], "Pump 2", "North yard")])
    s.bridges[0].send_signal(signal.SIGHUP)
    online(s, A[0], "0", m)
    light = "homeassistant/sensor/%s/light/config" % B[0]
    s.wait_for("B's discovery with its new name",
               lambda msgs: (s.latest_json(light, m) or {}).get("device", {}).get("name") == "Pump 2", 10)
    assert s.latest_json(light, m)["device"]["suggested_area"] == "North yard"
    wait_for("A's link ended", lambda: a.ends, timeout=5)
    time.sleep(3)  # A tries again, refused
    assert a.logins == 1
    assert "reason=\"device removed\"" in s.bridge_log(0)
    assert (b.logins, b.ends) == (1, [])


def test_the_services_copy_of_the_devices_file(tmp_path):
    devices = str(tmp_path / "devices")
    bridge_site.add_devices(devices, [A])
    copy = str(tmp_path / "run" / "devices")
    os.makedirs(os.path.dirname(copy))
    run = lambda: subprocess.run([bridge_site.bridge_bin(), "--copy-devices", devices, copy],  # noqa: E731
                                 capture_output=True, text=True)
    assert run().returncode == 0
    assert open(copy).read() == open(devices).read() and os.stat(copy).st_mode & 0o777 == 0o400
    # A broken file keeps the copy that works.
    good = open(copy).read()
    with open(devices, "a") as f:
        f.write("[bad]\n")
    r = run()
    assert r.returncode == 1 and "not a DEVICE HASH line" in r.stderr
    assert open(copy).read() == good and os.listdir(os.path.dirname(copy)) == ["devices"]


def test_configuration_fetched_at_once_after_every_login_at_either_instance(site, tmp_path):
    start, boxes = site
    config_dir = str(tmp_path / "config")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, A[0] + ".json"), "w") as f:
        f.write(bridge_site.SITE_CONFIG)
    s = start(bridges=2, extra_args=["--config-dir", config_dir])
    wait_for_instances(s)
    statuses = []
    for _ in range(20):
        # The fetch's connection is open before the login (the kernel gives it to either
        # instance); the request follows the answer at once.
        http = socket.create_connection(("127.0.0.1", s.http_port))
        c = socket.create_connection(("127.0.0.1", s.box_port))
        c.sendall(cloudproto.build_frame(100, "{[%s][u:u,p:%s,v:1]}" % A))
        assert cloudproto.parse_header(c.recv(16)) ["id"] == 600
        http.sendall(b"GET /v1/configdv/getconfig/%s HTTP/1.1\r\nHost: x\r\n\r\n" % A[0].encode())
        statuses.append(http.recv(4096).split(b"\r\n")[0].decode())
        http.close()
        c.close()
        time.sleep(0.1)
    assert statuses == ["HTTP/1.1 200 OK"] * 20


def test_a_command_to_a_box_linked_nowhere_is_refused_once(site):
    start, boxes = site
    s = start(bridges=2)
    wait_for_instances(s)
    m = s.mark()
    s.publish("boxes/%s/command" % A[0], json.dumps({"id": 123, "request": "q1", "fields": "type:1,index:0,value:1"}))
    s.wait_for("the refusal", lambda msgs: s.latest("boxes/%s/reply" % A[0], m), 10)
    time.sleep(1)
    replies = [p for _, t, p in s.messages[m:] if t == "boxes/%s/reply" % A[0]]
    assert [json.loads(p) for p in replies] == [{"request": "q1", "result": "refused", "error": "box not connected"}]
    # A linked box takes its command, and no instance refuses it.
    b = field_box(s, boxes, A)
    assert b.logged_in.wait(10)
    online(s, A[0])
    s.wait_for("A's link", lambda msgs: s.latest("boxes/%s/link" % A[0]), 5)
    time.sleep(0.5)
    m = s.mark()
    s.publish("boxes/%s/command" % A[0], json.dumps({"id": 123, "request": "q2", "fields": "type:1,index:0,value:1"}))
    s.wait_for("the box's reply", lambda msgs: s.latest("boxes/%s/reply" % A[0], m), 10)
    time.sleep(1)
    replies = [json.loads(p) for _, t, p in s.messages[m:] if t == "boxes/%s/reply" % A[0]]
    assert replies == [{"request": "q2", "result": "ok"}]
    # Gone again (its broker link still draining at its instance): one refusal.
    b.stop()
    online(s, A[0], "0", m)
    time.sleep(0.5)
    m = s.mark()
    s.publish("boxes/%s/command" % A[0], json.dumps({"id": 400, "request": "q3"}))
    s.wait_for("the refusal", lambda msgs: s.latest("boxes/%s/reply" % A[0], m), 10)
    time.sleep(1)
    replies = [json.loads(p) for _, t, p in s.messages[m:] if t == "boxes/%s/reply" % A[0]]
    assert replies == [{"request": "q3", "result": "refused", "error": "box not connected"}]


def test_broker_links_counted_through_login_churn_and_a_missing_clips_folder_made(site, tmp_path):
    start, boxes = site
    deep = str(tmp_path / "not" / "yet" / "clips")
    s = start(extra_args=["--clips-dir", deep])
    assert os.path.isdir(deep)
    for _ in range(3):
        b = FakeBox(A[0], A[1], ("127.0.0.1", s.box_port)).start()
        assert b.logged_in.wait(10)
        m = s.mark()
        b.stop()
        online(s, A[0], "0", m)
        # The gone box's link ends once the broker has its last messages.
        wait_for("the link drained", lambda: metric(s, "boxbridge_broker_links_up") == 1, timeout=10)
    assert metric(s, "boxbridge_broker_links_up") == 1
