"""What the bridge's tests share: the site's device, and the record of every message the
broker carried (written by mqtt_log.py on the cloud host)."""

import json
import os
import time

import bridge_site
from simbox_harness import WAIT_SCALE

DEVICE, PASSWORD = bridge_site.SITE_DEVICE
PREFIX = "boxes/%s/" % DEVICE
MQTT_LOG = "/run/sim/bridge/mqtt.jsonl"


class MqttLog:
    """What the broker carried, from the record file; publishing through mosquitto_pub on the
    cloud host."""

    def __init__(self, box):
        self.box = box
        self.path = os.path.join(box.state, "bridge", "mqtt.jsonl")

    def messages(self, topic=None, since=0):
        try:
            with open(self.path) as f:
                recs = [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []
        return [r for r in recs if r["n"] > since and (topic is None or r["topic"] == topic)]

    def mark(self):
        msgs = self.messages()
        return msgs[-1]["n"] if msgs else 0

    def wait(self, topic, pred=None, timeout=20.0, since=0):
        """The first message of topic after `since` whose payload equals pred (a text) or
        satisfies it (a function of the payload)."""
        deadline = time.monotonic() + timeout * WAIT_SCALE
        while True:
            for r in self.messages(topic, since):
                p = r["payload"]
                if pred is None or (p == pred if isinstance(pred, str) else pred(p)):
                    return r
            if time.monotonic() > deadline:
                raise TimeoutError("no %s matching within %ss; last: %s" % (
                    topic, timeout, [r["payload"][:200] for r in self.messages(topic)][-5:]))
            time.sleep(0.1)

    def wait_json(self, topic, pred, timeout=20.0, since=0):
        def ok(p):
            try:
                return pred(json.loads(p))
            except ValueError:
                return False
        return json.loads(self.wait(topic, ok, timeout, since)["payload"])

    def publish(self, topic, payload, retain=False):
        argv = ["mosquitto_pub", "-q", "1", "-t", topic, "-m", payload] + (["-r"] if retain else [])
        self.box.exec(argv, host="cloud")

    def bridge_log(self):
        return self.box.log("cloud")


def discovery_schema(component):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ha_discovery.schema.json")) as f:
        base = json.load(f)
    comp = base["$defs"][component]
    return {"$defs": base["$defs"], "type": "object", "required": comp["required"],
            "properties": dict(base["$defs"]["common"], **comp["properties"]), "allOf": comp.get("allOf", [True]),
            "additionalProperties": False}
