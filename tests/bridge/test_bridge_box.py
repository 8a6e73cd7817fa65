"""boxbridge with the real boxd: the box logs in at the bridge on the site's cloud host and
shows up in MQTT (login and refusals, its state, its alarms, a command and its reply, online
with the link, a clip, the broker restarted, the discovery messages)."""

import json
import os
import time

import jsonschema
import pytest

from boxsite import GPIO_DC12V_1, GPIO_DOOR, wait_for
import bridge_site
from bridgetest import DEVICE, PASSWORD, PREFIX, discovery_schema
from simbox_harness import WAIT_SCALE, build_dir

HERE = os.path.dirname(os.path.abspath(__file__))
# Every item of a first report, by its name in state (position and key code come with a fix and
# a code entered on the keys; their decoding is in the unit tests).
FIRST_REPORT_NAMES = {"temperature", "humidity", "light", "door", "water", "lamp", "dc12_outputs", "dc12_1",
                      "dc12_2", "dc12_3", "dc12_4", "ac24_outputs", "ac24_1", "fan", "breaker", "uptime", "version"}
BREAKER_FIELDS = ["answered", "over_current", "over_voltage", "overload", "low_voltage", "current", "voltage",
                  "leakage_ma", "count_over_current", "count_leakage", "count_low_voltage", "count_high_voltage",
                  "count_voltage_off", "count_lightning", "voltage_sent"]


def gpio(box, pin):
    return box.ctl("gpio", pin).strip()


def door(box, value):
    box.ctl("gpio", GPIO_DOOR, value)


def retained(box, pattern):
    """The topics a new subscriber is given as retained messages."""
    out = box.exec(["mosquitto_sub", "-t", pattern, "-v", "--retained-only", "-W", "2"], host="cloud",
                   check=False).stdout
    return [line.split(" ", 1)[0] for line in out.splitlines() if line]


def test_box_in_mqtt_state_alarms_command_reply_discovery(bridge_box):
    box, mq = bridge_box()
    log = mq.bridge_log()
    assert "event=login device=%s source=192.168.1.10 version=" % DEVICE in log
    wait_for("the configuration fetch served", lambda: "event=config_served device=%s" % DEVICE in mq.bridge_log(), 15)

    # The first report carries every item: all of them by name in the retained state.
    state = mq.wait_json(PREFIX + "state", lambda s: FIRST_REPORT_NAMES <= set(s), timeout=20)
    assert state["door"] is False and state["version"] == "1.1.1.1"
    assert list(state["breaker"]) == BREAKER_FIELDS
    assert isinstance(state["temperature"], (int, float)) and isinstance(state["uptime"], (int, float))
    assert state["dc12_outputs"] == "00000000" and state["ac24_outputs"] == "00000000"

    # The door: alarm 110 then 116 on event (QoS 1, not retained), the state follows.
    m = mq.mark()
    door(box, 1)
    raised = mq.wait_json(PREFIX + "event", lambda e: e["id"] == 110, since=m)
    assert (raised["items"], raised["raw"]) == ({"door_open": 1}, "S4:1")
    assert abs(raised["time"] - time.time()) < 30
    mq.wait_json(PREFIX + "state", lambda s: s["door"] is True and s["lamp"] is True, since=m)
    door(box, 0)
    cleared = mq.wait_json(PREFIX + "event", lambda e: e["id"] == 116, since=m)
    assert cleared["items"] == {"door_open": 0}
    assert [json.loads(r["payload"])["id"] for r in mq.messages(PREFIX + "event", m)] == [110, 116]
    assert not any(r["retain"] for r in mq.messages(PREFIX + "event", m))

    # 123 through MQTT switches DC 12 V output 1; the box's reply comes on reply.
    m = mq.mark()
    assert gpio(box, GPIO_DC12V_1) == "0"
    mq.publish(PREFIX + "command", '{"id":123,"request":"r1","fields":"type:1,index:0,value:1"}')
    assert mq.wait_json(PREFIX + "reply", lambda r: r["request"] == "r1", since=m) == {"request": "r1", "result": "ok"}
    wait_for("GPIO 117 on", lambda: gpio(box, GPIO_DC12V_1) == "1", 5)
    mq.wait_json(PREFIX + "state", lambda s: s["dc12_1"] is True and s["dc12_outputs"] == "00000001", since=m)
    # An index outside its group: the box's own fail; a malformed command: refused by the bridge.
    mq.publish(PREFIX + "command", '{"id":123,"request":"r2","fields":"type:1,index:12,value:1"}')
    assert mq.wait_json(PREFIX + "reply", lambda r: r["request"] == "r2", since=m)["result"] == "fail"
    mq.publish(PREFIX + "command", '{"id":123,"request":"bad]id","fields":"type:1,index:0,value:0"}')
    refused = mq.wait_json(PREFIX + "reply", lambda r: r["request"] == "bad]id", since=m)
    assert refused["result"] == "refused" and "]" in refused["error"]
    assert gpio(box, GPIO_DC12V_1) == "1"

    # Home Assistant discovery: retained, one per entity, each valid for its platform.
    disc = [r for r in mq.messages() if r["topic"].startswith("homeassistant/")]
    kinds = {r["topic"].split("/")[1] for r in disc}
    assert kinds == {"sensor", "binary_sensor", "switch"}
    for r in disc:
        comp, node, obj, leaf = r["topic"].split("/")[1:]
        assert (node, leaf) == (DEVICE, "config"), r["topic"]
        payload = json.loads(r["payload"])
        jsonschema.validate(payload, discovery_schema(comp))
        assert payload["availability_topic"] == PREFIX + "online"
        if comp == "switch":
            # Its command, sent as it stands, is one the bridge takes.
            assert json.loads(payload["payload_on"])["id"] == 123
    assert sorted(retained(box, "homeassistant/#")) == sorted(r["topic"] for r in disc)
    assert set(retained(box, PREFIX + "#")) == {PREFIX + t for t in ("online", "state", "link")}
    switch = json.loads(next(r["payload"] for r in disc if r["topic"].endswith("/dc12_1/config")))
    m = mq.mark()
    mq.publish(switch["command_topic"], switch["payload_off"])
    mq.wait_json(PREFIX + "reply", lambda r: r["request"] == "ha", since=m)
    wait_for("GPIO 117 off", lambda: gpio(box, GPIO_DC12V_1) == "0", 5)

    # The counters.
    metrics = box.exec(["curl", "-s", "http://127.0.0.1:8088/metrics"], host="cloud").stdout
    assert "boxbridge_boxes_online 1\n" in metrics
    assert "boxbridge_logins_refused_total 0\n" in metrics


def test_schema_refuses_a_malformed_discovery_message():
    good = {"name": "Door", "state_topic": "boxes/x/state", "device_class": "door",
            "device": {"identifiers": ["a"]}}
    jsonschema.validate(good, discovery_schema("binary_sensor"))
    for bad in [dict(good, device_class="doors"), dict(good, state_topic="boxes/+/state"),
                {k: v for k, v in good.items() if k != "state_topic"}, dict(good, stat_topic="x"),
                dict(good, device={"name": "no identifiers"})]:
        with pytest.raises(jsonschema.ValidationError):
            jsonschema.validate(bad, discovery_schema("binary_sensor"))


def test_unknown_device_and_wrong_password_refused_and_logged(bridge_box):
    box, mq = bridge_box(devices=[("00-00-00-00-00-99", PASSWORD)], wait_login=False)
    wait_for("the unknown device refused", lambda: 'device=%s reason="unknown device"' % DEVICE in mq.bridge_log(), 30)
    devices = os.path.join(box.state, "bridge", "devices")
    os.unlink(devices)
    bridge_site.add_devices(devices, [(DEVICE, "not-the-password")])
    box.exec("kill -HUP $(pidof boxbridge)", host="cloud")
    wait_for("the wrong password refused", lambda: 'device=%s reason="wrong password"' % DEVICE in mq.bridge_log(), 30)
    assert not mq.messages(PREFIX + "online")
    metrics = box.exec(["curl", "-s", "http://127.0.0.1:8088/metrics"], host="cloud").stdout
    assert "boxbridge_logins_total 0\n" in metrics
    # The right password: the next attempt logs in.
    os.unlink(devices)
    bridge_site.add_devices(devices, [(DEVICE, PASSWORD)])
    box.exec("kill -HUP $(pidof boxbridge)", host="cloud")
    mq.wait(PREFIX + "online", "1", timeout=30)


def test_online_follows_the_link_cut_and_back(bridge_box):
    box, mq = bridge_box()
    # The cloud peer's client says what runs in its place.
    peer = box.exec(["simctl", "cloud", "status"], check=False)
    assert peer.returncode == 1 and "the cloud host runs boxbridge" in peer.stderr, peer.stderr
    m = mq.mark()
    box.net("cut-wired")
    # The bridge ends a link silent for 21 s; the box comes back over 4G.
    went = mq.wait(PREFIX + "online", "0", timeout=40, since=m)
    mq.wait(PREFIX + "online", "1", timeout=60, since=went["n"])
    link = mq.wait_json(PREFIX + "link", lambda l: l["source"] == "10.64.0.2", since=went["n"], timeout=10)
    assert link["version"] == "1.1.1.1"


def test_broker_restarted_nothing_lost(bridge_box):
    box, mq = bridge_box()
    mq.wait_json(PREFIX + "state", lambda s: "uptime" in s)
    off = os.path.join(box.state, "bridge", "broker.off")
    open(off, "w").close()
    box.exec("kill $(cat /run/sim/bridge/mosquitto.pid)", host="cloud")
    wait_for("the bridge to see the broker gone", lambda: "event=broker_lost" in mq.bridge_log(), 15)
    m = mq.mark()
    # Alarms while the broker is away: all queued at the bridge.
    for _ in range(3):
        for value, msg_id in ((1, 110), (0, 116)):
            at = box.mark()
            door(box, value)
            box.wait_console(r"msgid : %d send" % msg_id, since=at, timeout=10)
    os.unlink(off)
    wait_for("the six alarms delivered", lambda: len(mq.messages(PREFIX + "event", m)) >= 6, 40)
    ids = [json.loads(r["payload"])["id"] for r in mq.messages(PREFIX + "event", m)]
    assert ids == [110, 116] * 3
    # The broker lost its retained messages: online and state are published again.
    mq.wait(PREFIX + "online", "1", since=m, timeout=10)
    mq.wait_json(PREFIX + "state", lambda s: s["door"] is False, since=m, timeout=10)
    assert "event=mqtt_dropped" not in mq.bridge_log()


CLIPCAP = os.path.join(build_dir(), "bin", "clipcap")


def test_clip_stored_and_announced(bridge_box):
    box, mq = bridge_box(camera=True, clipcap=CLIPCAP)
    m = mq.mark()
    door(box, 1)
    mq.wait_json(PREFIX + "event", lambda e: e.get("id") == 110, since=m)
    door(box, 0)
    clip = mq.wait_json(PREFIX + "event", lambda e: e.get("event") == "clip", since=m, timeout=90)
    assert clip["clip"].startswith("000000_%s_000000_" % DEVICE) and clip["clip"].endswith("_1.mp4")
    assert clip["path"] == "/run/sim/bridge/clips/%s/%s" % (DEVICE, clip["clip"])
    stored = os.path.join(box.state, "bridge", "clips", DEVICE, clip["clip"])
    assert os.path.getsize(stored) == clip["size"] > 1000
    with open(stored, "rb") as f:
        assert f.read(12)[4:8] == b"ftyp"  # an MP4 file, whole


FIELD_BOX = ("05-00-00-00-00-99", "field-box-pw")


@pytest.mark.skipif(WAIT_SCALE != 1, reason="minutes long: run once, by the plain build")
def test_the_real_box_and_a_box_reading_as_in_the_field_keep_one_login_for_minutes(bridge_box):
    box, mq = bridge_box(devices=[(DEVICE, PASSWORD), FIELD_BOX])
    # The field box on the cloud host, beside the bridge, for 150 s.
    res = box.exec(["/usr/bin/python3", "tests/bridge/fieldbox.py", "127.0.0.1", str(bridge_site.FIRST_BOX_PORT),
                    FIELD_BOX[0], FIELD_BOX[1], "150"], host="cloud", timeout=200)
    field = json.loads(res.stdout)
    assert (field["logins"], field["ends"]) == (1, [])
    # Nothing but keep-alives came to it, each a 600 with a payload, about every 10 s.
    assert {tuple(f) for f in field["frames"]} == {(600, "ok")} and 13 <= len(field["frames"]) <= 16
    log = mq.bridge_log()
    assert log.count("event=login device=%s " % DEVICE) == 1
    assert log.count("event=login device=%s " % FIELD_BOX[0]) == 1
    assert "event=box_gone device=%s " % DEVICE not in log
