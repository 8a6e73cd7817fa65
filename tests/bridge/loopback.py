"""boxbridge instances and a mosquitto broker on loopback (free ports, files in a temporary
directory), with fake boxes (fakebox.py) for the protocol side and a paho client for the MQTT
side: the scale-out tests and the bench, which need no simulated box."""

import json
import os
import socket
import subprocess
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt

import bridge_site
from simbox_harness import SANITIZER_REPORT


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Site:
    def __init__(self, workdir, devices, bridges=2, extra_args=()):
        self.dir = str(workdir)
        self.devices = devices
        self.broker_port, self.box_port, self.http_port = free_port(), free_port(), free_port()
        self.procs = []
        self.bridges = []
        self.extra_args = list(extra_args)
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n"
                    % self.broker_port)
        self.broker = self._spawn(["mosquitto", "-c", conf], "mosquitto.log")
        self.devices_file = os.path.join(self.dir, "devices")
        bridge_site.add_devices(self.devices_file, devices)
        os.makedirs(os.path.join(self.dir, "clips"), exist_ok=True)
        for _ in range(bridges):
            self.start_bridge()
        self.messages = []
        self._cond = threading.Condition()
        self.client = mqtt.Client(client_id="test-%d" % os.getpid())
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("#", qos=1)
        self.client.on_message = self._on_message
        deadline = time.monotonic() + 10
        while True:
            try:
                self.client.connect("127.0.0.1", self.broker_port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.client.loop_start()

    def _spawn(self, argv, log):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.dir, log), "ab"),
                             stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def start_bridge(self, prefix=()):
        """Another instance; prefix: a command that runs it (prlimit ...)."""
        n = len(self.bridges)
        p = self._spawn(list(prefix) + [bridge_site.bridge_bin(), "--box-listen", "127.0.0.1:%d" % self.box_port,
                         "--http-listen", "127.0.0.1:%d" % self.http_port, "--mqtt", "127.0.0.1:%d" % self.broker_port,
                         "--devices", self.devices_file, "--clips-dir", os.path.join(self.dir, "clips")]
                        + self.extra_args, "bridge%d.log" % n)
        self.bridges.append(p)
        # Its own socket: the port may be open already at the instance before it.
        deadline = time.monotonic() + 30
        while "event=started" not in self.bridge_log(n):
            if time.monotonic() > deadline or p.poll() is not None:
                raise TimeoutError("boxbridge %d did not start:\n%s" % (n, self.bridge_log(n)))
            time.sleep(0.05)
        return p

    def bridge_log(self, n):
        with open(os.path.join(self.dir, "bridge%d.log" % n), errors="replace") as f:
            return f.read()

    def _on_message(self, client, userdata, msg):
        with self._cond:
            self.messages.append((time.monotonic(), msg.topic, msg.payload.decode("utf-8", "replace")))
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.messages)

    def wait_for(self, what, probe, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = probe(self.messages)
                if got:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%s: not within %ss" % (what, timeout))
                self._cond.wait(min(left, 0.2))

    def latest(self, topic, since=0):
        """The last payload of topic after `since`, or None."""
        with self._cond:
            for _, t, p in reversed(self.messages[since:]):
                if t == topic:
                    return p
        return None

    def latest_json(self, topic, since=0):
        p = self.latest(topic, since)
        return json.loads(p) if p else None

    def http_get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.http_port, path), timeout=5) as r:
            return r.read().decode()

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # A sanitizer build reports at exit too: after the test's own checks.
        reports = []
        for n in range(len(self.bridges)):
            lines = self.bridge_log(n).splitlines()
            at = next((i for i, ln in enumerate(lines) if SANITIZER_REPORT.search(ln)), None)
            if at is not None:
                reports.append("bridge%d.log:\n%s" % (n, "\n".join(lines[max(0, at - 2):at + 30])))
        assert not reports, "\n".join(reports)
