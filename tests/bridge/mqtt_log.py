#!/usr/bin/python3
"""Records every message of a broker, one JSON line each ({"n", "t", "mono", "topic", "payload",
"retain"}), reconnecting (every second) whenever the broker goes away.

    mqtt_log.py HOST PORT FILE
"""

import json
import sys
import time

import paho.mqtt.client as mqtt


def main(host, port, path):
    out = open(path, "a", buffering=1)
    count = [0]

    def on_connect(client, userdata, flags, rc):
        client.subscribe("#", qos=1)

    def on_message(client, userdata, msg):
        count[0] += 1
        out.write(json.dumps({"n": count[0], "t": time.time(), "mono": time.monotonic(), "topic": msg.topic,
                              "payload": msg.payload.decode("utf-8", "replace"), "retain": bool(msg.retain)}) + "\n")

    client = mqtt.Client(client_id="mqtt-log", clean_session=True)
    client.on_connect = on_connect
    client.on_message = on_message
    client.reconnect_delay_set(min_delay=1, max_delay=1)
    while True:
        try:
            client.connect(host, int(port), keepalive=10)
            break
        except OSError:
            time.sleep(0.2)
    client.loop_forever(retry_first_connection=True)


if __name__ == "__main__":
    main(*sys.argv[1:4])
