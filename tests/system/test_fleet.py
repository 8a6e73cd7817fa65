"""sim/fleet: boxes with identities of their own at one cloud peer, a scenario across them, a
summary that counts what the peer saw, and nothing left on the host afterwards."""

import glob
import json
import os
import re
import signal
import subprocess

import ctlsock
import fleet
import pytest
from boxsite import wait_for
from peers import CloudPeer
from simbox_harness import REPO, SANITIZER_REPORT, WAIT_SCALE, build_dir
from simbox_harness import host_view

FLEET = os.path.join(REPO, "sim", "fleet")
N = 3
ADDRS = ["10.30.0.%d" % k for k in range(1, N + 1)]
DEVICES = ["02-00-00-00-00-%02x" % k for k in range(1, N + 1)]


def device(frame):
    return re.match(r"\{\[([^\]]*)\]", frame["payload"]).group(1)


def fleet_processes(state):
    """Processes whose command line names the fleet's state directory."""
    found = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(path, "rb") as f:
                if state.encode() in f.read():
                    found.append(path.split("/")[2])
        except OSError:
            pass
    return found


def test_fleet_logs_in_with_own_identities_and_counts_what_the_peer_saw(tmp_path):
    before = host_view()
    state = str(tmp_path / "fleet")
    out_path = tmp_path / "fleet.out"
    out = open(out_path, "w")
    proc = subprocess.Popen([FLEET, str(N), "--state", state, "--interval", "1", "--idle", "1", "--probes", "0"],
                            cwd=REPO, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            env=dict(os.environ, BOXD_BUILD_DIR=build_dir()))
    out.close()
    sock = os.path.join(state, "fleet.sock")

    def ctl(cmd, timeout=60, **args):
        return ctlsock.request(sock, dict(args, cmd=cmd), timeout=timeout * WAIT_SCALE + 10)

    try:
        wait_for("the fleet's control socket", lambda: os.path.exists(sock) or proc.poll() is not None, 60)
        assert ctl("wait_logged_in", timeout=60 * WAIT_SCALE)["logged_in"], out_path.read_text()
        cloud = CloudPeer(state)

        # One peer, one connection per box from its own address, each with its own device number.
        peers = {e["conn"]: e["peer"][0] for e in cloud.events("connect")}
        logins = {peers[f["conn"]]: device(f) for f in cloud.frames(100)}
        assert logins == dict(zip(ADDRS, DEVICES))

        # Every door at once: each box's alarm reaches the peer from its own address.
        sweep = ctl("sweep", what="door", hold=5, timeout=30)
        assert (sweep["arrived"], sweep["missing"]) == (list(range(1, N + 1)), [])
        raised = cloud.frames(110, match=r"S4:1")
        assert sorted(peers[f["conn"]] for f in raised) == ADDRS
        assert all(device(f) == DEVICES[ADDRS.index(peers[f["conn"]])] for f in raised)
        wait_for("the doors' alarms cleared", lambda: len(cloud.frames(116, match=r"S4:0")) == N, 20)

        # The summary counts what the peer recorded.
        def settled():
            s = ctl("status")["summary"]
            return s if (s["cleared"], s["reports"]) == (N, len(cloud.frames(106))) else None

        s = wait_for("the summary to settle", settled, 10)
        assert (s["boxes"], s["up"], s["logged_in"], s["reconnects"], s["wrong_identity"]) == (N, N, N, 0, 0)
        assert (s["alarms"], s["cleared"]) == (len(cloud.frames(110)), len(cloud.frames(116))) == (N, N)

        # The cloud ends box 2's link: it logs in again, counted as one reconnect.
        ctl("drop", boxes="2")

        def relogged():
            s = ctl("status")["summary"]
            return s if (s["reconnects"], s["logged_in"]) == (1, N) else None

        wait_for("box 2 to log in again", relogged, 40)
        peers = {e["conn"]: e["peer"][0] for e in cloud.events("connect")}
        assert [(peers[f["conn"]], device(f)) for f in cloud.frames(100)[N:]] == [(ADDRS[1], DEVICES[1])]
        consoles = [(p, open(p, errors="replace").read()) for p in glob.glob(os.path.join(state, "box-*", "*.log"))
                    + glob.glob(os.path.join(state, "box-*", "log", "*.log"))]
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        status = proc.wait(60)
    text = out_path.read_text()
    assert status == 0, text
    assert not [p for p, t in consoles if SANITIZER_REPORT.search(t)], "sanitizer report in %s" % consoles
    assert re.search(r"^cost per box \(3 boxes idle for 1 s\):\n  memory [\d.]+ MB PSS .* CPU [\d.]+ % of one core",
                     text, re.M), text
    last = [line for line in text.splitlines() if line.startswith("t=")][-1]
    assert re.search(r"boxes 3/3 up \| logged in 3 \| reports [\d.]+/s \(\d+\) \| alarms 3 \(cleared 3, "
                     r"mains lost at 0\) \| reconnects 1 \|", last), last
    assert text.endswith("fleet: ended\n"), text
    assert host_view() == before
    assert fleet_processes(state) == []


BASE = {"t": 12.0, "up": 2, "boxes": 2, "logged_in": 2, "reports": 40, "alarms": 0, "cleared": 0, "mains": 0,
        "reconnects": 0, "frames_in": 100, "frames_out": 50}


@pytest.mark.parametrize("now,expect", [
    # a second later: rates per second, rtt to 0.1 ms as the figures keep it
    (dict(reports=45, frames_in=110, frames_out=52, rtt=[0.3, 0.4, 0.5]),
     "reports 5.0/s (45) | alarms 0 (cleared 0, mains lost at 0) | reconnects 0 | frames in 10.0/s out 2.0/s | "
     "rtt 0.3/0.4/0.5 ms"),
    # the peer's counts missing (it could not be asked) or restarted: unknown, never negative
    (dict(frames_in=None, frames_out=None), "frames in ?/s out ?/s"),
    (dict(frames_in=3, frames_out=1), "frames in ?/s out ?/s"),
])
def test_summary_line_rates_and_rtt(now, expect):
    c = {k: v for k, v in dict(BASE, **now).items() if v is not None}
    line = fleet.fmt_summary(c, 1.0, BASE)
    assert expect in line and "-" not in line.split("logged in")[1], line


def test_ctrl_c_leaves_the_last_summary_whole(tmp_path):
    """Ctrl-C reaches the whole terminal's process group: the last summary still has the cloud's
    counts (no negative rates), and its round trips are the figures' own."""
    state, figures = str(tmp_path / "fleet"), tmp_path / "fleet.json"
    proc = subprocess.Popen([FLEET, "1", "--state", state, "--interval", "1", "--idle", "0", "--probes", "4",
                             "--json", str(figures)], cwd=REPO, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True,
                            env=dict(os.environ, BOXD_BUILD_DIR=build_dir()))
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("fleet: all 1 logged in"):
                break
        assert lines and lines[-1].startswith("fleet: all 1 logged in"), "".join(lines)
        wait_for("a round trip", lambda: os.path.exists(os.path.join(state, "fleet.sock")) and ctlsock.request(
            os.path.join(state, "fleet.sock"), {"cmd": "status"})["summary"].get("probes"), 20)
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    last = [ln for ln in out.splitlines() if ln.startswith("t=")][-1]
    assert re.search(r"\| frames in [\d.]+/s out [\d.]+/s \|", last) and "-" not in last.split("|", 1)[1], last
    rtt = json.loads(figures.read_text())["summary"]["rtt"]
    assert "| rtt %s ms" % "/".join("%.1f" % v for v in rtt) in last, (last, rtt)
    assert out.endswith("fleet: ended\n"), out


def test_bridge_mode_counts_what_the_bridge_published(tmp_path):
    """--bridge: logins and alarms as the broker has them, and a last summary after Ctrl-C (sent
    to the whole process group) that still has the bridge."""
    state = str(tmp_path / "fleet")
    proc = subprocess.Popen([FLEET, str(N), "--bridge", "--state", state, "--interval", "1", "--idle", "0",
                             "--probes", "0", "--sweep", "door", "--hold", "3"], cwd=REPO, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
                            env=dict(os.environ, BOXD_BUILD_DIR=build_dir()))
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("fleet: door sweep") or line.startswith("fleet: not logged in"):
                break
        text = "".join(lines)
        assert re.search(r"^fleet: all 3 logged in [\d.]+ s after the start$", text, re.M), text
        assert lines[-1].startswith("fleet: door sweep: 3 of 3 boxes' alarms at the cloud, latency"), text
        wait_for("the doors closed again", lambda: ctlsock.request(os.path.join(state, "fleet.sock"), {
            "cmd": "status"})["summary"]["cleared"] == N, 20)
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    last = [ln for ln in out.splitlines() if ln.startswith("t=")][-1]
    assert re.search(r"boxes 3/3 up \| logged in 3 \| reports [\d.]+/s \(\d+\) \| alarms 3 \(cleared 3, "
                     r"mains lost at 0\) \| reconnects 0 \| frames in [\d.]+/s out [\d.]+/s$", last), last
    assert out.endswith("fleet: ended\n"), out
    assert fleet_processes(state) == []
