"""A named box as Home Assistant and an operator see it through boxbridge: the discovery messages
carry its name and area from the devices file, the breaker's voltage is the measured one wherever
Z1 stands in the report, and the site's cloud log holds whole, time-stamped lines."""

import json
import os
import re

import jsonschema

from boxsite import wait_for
from bridgetest import DEVICE, PASSWORD, PREFIX, discovery_schema

NAME, AREA = 'Pump station "7"', "North yard"
LOG_LINE = re.compile(r'ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=\w+ event=\w+( [a-z_]+=("([^"\\]|\\.)*"|\S+))*')


def test_named_box_measured_voltage_and_whole_log_lines(bridge_box):
    box, mq = bridge_box(devices=[(DEVICE, PASSWORD, NAME, AREA)])

    # Every entity of the box: valid for its platform, on the device of that name and area, with
    # the entity id the documentation gives.
    def discovery():
        return [r for r in mq.messages() if r["topic"].startswith("homeassistant/")]
    wait_for("the discovery messages", lambda: len(discovery()) >= 15, 10)
    disc = discovery()
    assert len(disc) == 15
    for r in disc:
        comp, _, obj, _ = r["topic"].split("/")[1:]
        payload = json.loads(r["payload"])
        jsonschema.validate(payload, discovery_schema(comp))
        assert (payload["device"]["name"], payload["device"]["suggested_area"]) == (NAME, AREA)
        assert payload["default_entity_id"] == "%s.boxbridge_00_00_00_00_00_01_%s" % (comp, obj)

    # The first report after the login: Z1 after the other items, sent one higher than measured
    # (0 and 1 while the breaker has not answered yet).
    state = mq.wait_json(PREFIX + "state", lambda s: "breaker" in s, timeout=20)
    assert state["breaker"]["voltage_sent"] == state["breaker"]["voltage"] + 1
    # Once the breaker answers: its 230 V, alone in a report of its own or in the first one.
    state = mq.wait_json(PREFIX + "state", lambda s: s.get("breaker", {}).get("answered") == 1, timeout=20)
    assert (state["breaker"]["voltage"], state["breaker"]["voltage_sent"]) in [(230, 230), (230, 231)]
    # Only the breaker changed: Z1 opens the report and is sent as measured.
    m = mq.mark()
    box.ctl("breaker", "set", "voltage=229")
    state = mq.wait_json(PREFIX + "state", lambda s: s["breaker"]["voltage"] != 230, since=m)
    assert (state["breaker"]["voltage"], state["breaker"]["voltage_sent"]) == (229, 229)

    # The host's log: boxbridge's lines only, each whole and time-stamped; the broker writes its own.
    lines = box.log("cloud").splitlines()
    assert lines and [line for line in lines if not LOG_LINE.fullmatch(line)] == []
    with open(os.path.join(box.state, "bridge", "mosquitto.log")) as f:
        broker_log = f.read()
    assert "New client connected from 127.0.0.1" in broker_log, broker_log
