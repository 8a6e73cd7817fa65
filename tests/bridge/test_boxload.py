"""bench/boxload, the bench's fleet of protocol-level boxes: against a real boxbridge and broker
on loopback (every box online with its configuration fetched, its door alarms matched on MQTT,
a command answered, a refused login counted), and against a bare server for the box's bytes, its read of a 0-byte payload and
its pause before the next attempt."""

import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

import bridge_site
import cloudproto
from loopback import Site
from simbox_harness import WAIT_SCALE

BOXLOAD = os.path.join(bridge_site.build_dir(), "bin", "boxload")
DEVICES = [("02-00-00-00-00-%02x" % k, "pw-%d" % k) for k in range(1, 11)]
# In the passwords file, not in the bridge's devices file: its login is refused.
STRANGER = ("02-00-00-00-00-0b", "pw-11")


def boxload(args, **kw):
    return subprocess.Popen([BOXLOAD] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def test_a_fleet_at_the_bridge_online_with_its_alarms_and_a_command(tmp_path):
    site = Site(tmp_path, DEVICES, bridges=1)
    try:
        pws = tmp_path / "passwords"
        pws.write_text("".join("%s %s\n" % d for d in DEVICES + [STRANGER]))
        out = tmp_path / "run.json"
        run = boxload(["--target", "127.0.0.1:%d" % site.box_port, "--boxes", "11", "--passwords", str(pws),
                       "--sources", "127.0.2.1-127.0.2.3", "--door-rate", "4", "--duration", "7", "--interval", "2",
                       "--http-port", str(site.http_port),
                       "--mqtt", "127.0.0.1:%d" % site.broker_port, "--json", str(out)])
        site.wait_for("every box online", lambda m: all(site.latest("boxes/%s/online" % d) == "1"
                                                        for d, _ in DEVICES), 10)
        dev = DEVICES[2][0]
        m = site.mark()
        site.publish("boxes/%s/command" % dev, json.dumps({"id": 123, "request": "q7", "fields": "type:1,index:0,value:1"}))
        site.wait_for("the reply", lambda msgs: site.latest("boxes/%s/reply" % dev, m), 5)
        text, _ = run.communicate(timeout=30)
        assert run.returncode == 0, text
        assert json.loads(site.latest("boxes/%s/reply" % dev, m)) == {"request": "q7", "result": "ok"}
        sources = set(re.findall(r"event=login device=\S+ source=(\S+)", site.bridge_log(0)))
        assert sources == {"127.0.2.1", "127.0.2.2", "127.0.2.3"}

        # Summary lines while it ran, and the table at the end.
        assert re.search(r"^t=\s+\d+s online 10/11 \(MQTT 10\) logins/s [\d.]+ .* latency p50 [\d.]+ ms", text, re.M), text
        assert re.search(r"^  boxes online +10 / 11 .*, 10 online on MQTT$", text, re.M), text
        assert re.search(r"^  frame-to-MQTT +latency p50 [\d.]+ ms p99 [\d.]+ ms max [\d.]+ ms \(\d+ events\)$", text,
                         re.M), text
        res = json.loads(out.read_text())
        # Each login fetched the box's configuration (answered 404: there is none).
        assert res["online"] == 10 and res["logins"] == 10 and res["attempts"] == 11 and res["configs"] == 10 and res["online_mqtt"] == 10
        # The stranger's one attempt (the next one waits the box's 11 s).
        assert {k: v for k, v in res["errors"].items() if v} == {"login_closed": 1}
        assert res["events"] >= 10 and res["events_seen"] == res["events"] and res["unmatched"] == 0
        assert 0 < res["latency_ms"]["p50"] <= res["latency_ms"]["p99"] <= res["latency_ms"]["max"] < 1000
    finally:
        site.close()


def recv_frame(conn):
    head = b""
    while len(head) < 16:
        chunk = conn.recv(16 - len(head))
        if not chunk:
            return None
        head += chunk
    n = cloudproto.parse_header(head)["length"]
    body = b""
    while len(body) < n:
        body += conn.recv(n - len(body))
    return head + body


@pytest.mark.parametrize("accept_empty, links", [(False, 2), (True, 1)])
def test_a_box_reads_an_empty_payload_as_a_broken_link_and_waits_before_the_next_attempt(accept_empty, links):
    """The server answers the login with a 600 without payload (taken), then sends another such
    600: read as the box reads frames, the link fails and the next attempt comes after the
    pause (here 11 s times 0.1); with --accept-empty the link stays."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(5)
    seen = []  # (accept time, the box's frames, when its link ended)

    def serve():
        for _ in range(links + 1):
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            rec = [time.monotonic(), [], None]
            seen.append(rec)
            with conn:
                conn.settimeout(3)
                rec[1].append(recv_frame(conn))
                conn.sendall(cloudproto.build_frame(600))
                rec[1].append(recv_frame(conn))
                conn.sendall(cloudproto.build_frame(600))
                try:
                    while (f := recv_frame(conn)) is not None:
                        rec[1].append(f)
                    rec[2] = time.monotonic()
                except socket.timeout:
                    pass

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    run = boxload(["--target", "127.0.0.1:%d" % srv.getsockname()[1], "--boxes", "1", "--password-file", "/dev/stdin",
                   "--duration", "1.8", "--pause-scale", "0.1", "--report-every", "0", "--no-power-records"]
                  + (["--accept-empty"] if accept_empty else []), stdin=subprocess.PIPE)
    text, _ = run.communicate("secret\n", timeout=20)
    srv.close()
    t.join(5)
    assert run.returncode == 0, text
    assert len(seen) == links, text
    login = cloudproto.build_frame(100, "{[02-00-00-00-00-01][u:rivozedo,p:secret,v:1.1.1.1]}")
    # The full report, its uptime from the run's start (an hour after the boxes' boot).
    report = "{[02-00-00-00-00-01][S1:25.0,S2:50,S3:56.00,S4:0,S5:0,S6:0,S9:00000001,SA:00000000,SC:0," \
             "Z1:1#0#0#0#0#0.01#231#0#0#0#0#0#0#0,ST:%d]}"
    for (_, frames, _), st in zip(seen, (3600, 3601)):
        assert frames[:2] == [login, cloudproto.build_frame(106, report % st)]
    errors = re.search(r"zero_length +(\d+)", text).group(1)
    if accept_empty:
        assert errors == "0" and seen[0][2] - seen[0][0] > 1.5, text
    else:
        # Dropped on the empty 600 itself, with nothing sent after the report.
        assert errors == "2" and len(seen[0][1]) == 2 and seen[0][2] - seen[0][0] < 0.5, text
        assert 1.0 <= seen[1][0] - seen[0][2] < 1.1 + 0.5 * WAIT_SCALE
