"""The network peers on loopback, with a Python client standing in for the box.

No boxd runs here: each test starts the peer it needs on 127.0.0.1 with free
ports and its control socket in the test's own directory.
"""

import hashlib
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import time

import pytest
from boxsite import PY
from peers import CloudPeer, LogCollector, SwitchPeer, cloudproto, switchproto
from simbox_harness import REPO

CLOUD = os.path.join(REPO, "sim/peers/cloud/cloudpeer")
SWITCH = os.path.join(REPO, "sim/peers/switch/switchpeer")
LOGS = os.path.join(REPO, "sim/peers/logcollector/logcollector")
SIMCTL = os.path.join(REPO, "sim/bin/simctl")

LOGIN = b"{[00-00-00-00-00-01][u:admin,p:secret,v:1.1.1.1]}"


def start(tmp_path, name, argv, client, prefix=()):
    log = open(tmp_path / (name + ".out"), "w")
    env = dict(os.environ, SIMBOX_STATE=str(tmp_path))
    proc = subprocess.Popen(list(prefix) + [PY] + argv, stdout=log, stderr=subprocess.STDOUT, env=env)
    peer = client(tmp_path)
    try:
        peer.wait_ready(10)
    except Exception:
        proc.kill()
        raise
    return proc, peer


def stop(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture
def cloud(tmp_path):
    proc, peer = start(tmp_path, "cloud", [CLOUD, "--bind", "127.0.0.1", "--port", "0", "--http-port", "0",
                                           "--keepalive", "0", "--ctl", str(tmp_path / "cloud.sock"),
                                           "--log", str(tmp_path / "cloud.log")], CloudPeer)
    ports = peer.status()["ports"]
    peer.port, peer.http_port = ports["port"], ports["http_port"]
    yield peer
    stop(proc)


@pytest.fixture
def switch(tmp_path):
    proc, peer = start(tmp_path, "switch", [SWITCH, "--bind", "127.0.0.1", "--port", "0",
                                            "--ctl", str(tmp_path / "switch.sock")], SwitchPeer)
    peer.port = peer.status()["port"]
    yield peer
    stop(proc)


def recv_n(s, n, timeout=5.0):
    s.settimeout(timeout)
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            break
        buf += chunk
    return buf


def recv_frame(s, timeout=5.0):
    head = recv_n(s, 16, timeout)
    assert len(head) == 16, head
    h = cloudproto.parse_header(head)
    return h, head + recv_n(s, h["length"], timeout)


def login(cloud, payload=LOGIN):
    s = socket.create_connection(("127.0.0.1", cloud.port), timeout=5)
    s.sendall(cloudproto.build_frame(100, payload))
    return s


def ctl(tmp_path, group, *args):
    env = dict(os.environ, SIMBOX_STATE=str(tmp_path))
    return subprocess.run([SIMCTL, group] + list(args), env=env,
                          capture_output=True, text=True, timeout=30)


# ----- cloud: frames -----

def test_login_command_and_reply_byte_for_byte(cloud, tmp_path):
    s = login(cloud)
    h, raw = recv_frame(s)
    assert raw == bytes.fromhex("3c40233e42303031" "00000258" "00000000")   # 600, empty payload

    first = cloud.wait_frame(100)
    assert first["hex"] == cloudproto.build_frame(100, LOGIN).hex()
    assert (first["conn"], first["index"], first["problems"]) == (1, 1, [])
    assert first["decoded"]["login"] == {"u": "admin", "p": "secret", "v": "1.1.1.1"}
    assert cloud.wait_event("login")["mode"] == "accept"

    cmd = "{[00-00-00-00-00-01][req-7][type:1,index:3,value:1]}"
    sent = cloud.send_command(123, cmd)
    _, raw = recv_frame(s)
    assert raw == cloudproto.build_frame(123, cmd) and sent["hex"] == raw.hex()

    # The reply comes back in three writes; the peer reassembles it.
    mark = cloud.mark()
    reply = cloudproto.build_frame(200, "{[00-00-00-00-00-01][req-7][ok]}")
    for piece in (reply[:5], reply[5:20], reply[20:]):
        s.sendall(piece)
        time.sleep(0.05)
    got = cloud.wait_frame(200, match=r"\[req-7\]", since=mark)
    assert got["hex"] == reply.hex() and got["index"] == 2 and got["problems"] == []
    assert (got["decoded"]["request_id"], got["decoded"]["result"]) == ("req-7", "ok")

    # The console and the log show frames decoded, the password masked.
    log = (tmp_path / "cloud.log").read_text()
    assert "req-7" in log and "secret" not in log and "p:******" in log
    out = ctl(tmp_path, "cloud", "frames", "--id", "200")
    assert out.returncode == 0 and "[req-7][ok]" in out.stdout

    # Keep-alive 600 frames on a logged-in link.
    cloud.set_keepalive(0.3)
    for _ in range(2):
        _, raw = recv_frame(s)
        assert raw == cloudproto.build_frame(600, b"")
    cloud.set_keepalive(0)
    # Only the first 600 answers the login; the later ones keep the link alive.
    out = ctl(tmp_path, "cloud", "frames", "--id", "600")
    assert [re.sub(r"^ *\d+ ", "", ln) for ln in out.stdout.splitlines()][:3] == [
        "-> conn 1 out id=600 len=0 (login accepted) ",
        "-> conn 1 out id=600 len=0 (server keep-alive) ",
        "-> conn 1 out id=600 len=0 (server keep-alive) "]
    out = ctl(tmp_path, "cloud", "clear")
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")
    assert ctl(tmp_path, "cloud", "frames").stdout == ""
    s.close()
    assert cloud.wait_event("close")["reason"] == "closed by box"


def test_login_answers(cloud):
    cases = [
        # (set_login arguments, expected first bytes or None for silence, then connection state)
        (dict(mode="redirect", address="10.0.0.5", port=443), cloudproto.build_frame(700, "10.0.0.5:443"), "open"),
        (dict(mode="redirect", payload="no address"), cloudproto.build_frame(700, "no address"), "open"),
        (dict(mode="reply", id=601, payload="x"), cloudproto.build_frame(601, "x"), "open"),
        (dict(mode="accept", payload="welcome"), cloudproto.build_frame(600, "welcome"), "open"),
        (dict(mode="raw", hex="3c40233f42303031"), bytes.fromhex("3c40233f42303031"), "open"),
        (dict(mode="silent"), None, "open"),
        (dict(mode="close"), b"", "closed"),
        (dict(mode="reset"), b"", "reset"),
    ]
    for args, expect, state in cases:
        cloud.set_login(times=1, **args)
        s = login(cloud)
        if expect is None:
            assert not select.select([s], [], [], 0.5)[0], args
        elif expect == b"":
            try:
                assert s.recv(100) == b"" and state == "closed", args
            except ConnectionResetError:
                assert state == "reset", args
        else:
            assert recv_n(s, len(expect)) == expect, args
            assert not select.select([s], [], [], 0.2)[0], args       # nothing more, still open
        s.close()
    # The one-shot answers are used up: the next login is accepted again.
    s = login(cloud)
    assert recv_frame(s)[1] == cloudproto.build_frame(600, b"")
    s.close()
    modes = [e["mode"] for e in cloud.events("login")]
    assert modes == [c[0]["mode"] for c in cases] + ["accept"]


def test_faulty_frames_both_ways(cloud):
    s = login(cloud)
    recv_frame(s)

    # Bogus length announced: header says 100, 3 bytes follow.
    cloud.send_command(121, "abc", length=100)
    assert cloudproto.parse_header(recv_n(s, 16))["length"] == 100 and recv_n(s, 3) == b"abc"
    cloud.send_command(121, "", magic="<@#?", version="B002")
    assert recv_n(s, 16)[:8] == b"<@#?B002"
    cloud.send_raw(b"\x00garbage\xff")
    assert recv_n(s, 9) == b"\x00garbage\xff"

    # From the box: faults are recorded with the frame, the next frame is read normally.
    mark = cloud.mark()
    s.sendall(b"<@#!B001" + struct.pack(">II", 106, 2) + b"{}" + cloudproto.build_frame(999, "{[d][]}")
              + cloudproto.build_frame(145, bytes(59)) + cloudproto.build_frame(666, "{[d][]}"))
    bad, odd, short, good = cloud.wait_frames(4, since=mark)
    assert (bad["id"], bad["magic_ok"], bad["magic"]) == (106, False, "<@#!")
    assert bad["problems"] == ["magic '<@#!'", "payload is not {[...]...}"]
    assert odd["problems"] == ["id 999 is not one the box sends"]
    assert short["problems"] == ["power record of 59 bytes, not 60"]
    assert good["id"] == 666 and good["problems"] == [] and good["decoded"]["groups"] == ["d", ""]

    # Cut mid-frame: 10 bytes of the frame, then the connection closes.
    cloud.send_command(123, "{[d][r][1,2,3]}", cut=10)
    assert recv_n(s, 100) == cloudproto.build_frame(123, "{[d][r][1,2,3]}")[:10]
    assert cloud.wait_event("close")["reason"] == "dropped by peer"
    s.close()

    # The box closing inside a payload leaves an incomplete record.
    s = login(cloud)
    recv_frame(s)
    mark = cloud.mark()
    s.sendall(cloudproto.build_frame(106, "{[d][S2:50]}")[:20])
    s.close()
    part = cloud.wait_frame(since=mark)
    assert (part["id"], part["complete"], part["length"], part["problems"]) == (106, False, 12, ["incomplete"])
    with pytest.raises(TimeoutError):
        cloud.wait_frame(999, timeout=0.2, since=mark)


def test_drop_with_reset(cloud):
    s = login(cloud)
    recv_frame(s)
    cloud.drop(rst=True)
    with pytest.raises(ConnectionResetError):
        s.settimeout(5)
        while s.recv(100):
            pass
    assert cloud.wait_event("close")["reason"] == "dropped by peer"


def test_new_login_replaces_the_older_connection_and_sends_fail_loudly(cloud, tmp_path):
    def send(*args):
        return ctl(tmp_path, "cloud", "send", "--wait", "2", *args)

    res = send("123", "{[d][r0][1,0,1]}")
    assert res.returncode == 1 and "no logged-in connection" in res.stderr, res
    old = login(cloud)
    recv_frame(old)
    other = login(cloud, b"{[00-00-00-00-00-02][u:admin,p:secret,v:1.1.1.1]}")
    recv_frame(other)
    # A connection whose login was not accepted takes no command unless named.
    cloud.set_login("silent", times=1)
    silent = login(cloud, b"{[00-00-00-00-00-03][u:admin,p:secret,v:1.1.1.1]}")
    cloud.wait_frame(100, match=r"00-03")
    new = login(cloud)
    recv_frame(new)
    assert recv_n(old, 100) == b"", "the older connection of the same device is closed"
    closed = cloud.wait_event("close")
    assert (closed["conn"], closed["reason"]) == (1, "replaced by conn 4 (a new login of 00-00-00-00-00-01)")
    assert [(c["conn"], c["open"], c["logged_in"]) for c in cloud.status()["conns"]] == [
        (1, False, True), (2, True, True), (3, True, False), (4, True, True)]

    res = send("123", "{[d][r1][1,0,1]}")
    assert res.returncode == 0, res
    assert recv_frame(new)[1] == cloudproto.build_frame(123, "{[d][r1][1,0,1]}")
    assert send("121", "{[d][r2][h:1,l:0]}", "--conn", "3").returncode == 0
    assert recv_frame(silent)[1] == cloudproto.build_frame(121, "{[d][r2][h:1,l:0]}")
    for s in (other, silent, new):
        s.close()
    cloud.wait_event("close", count=4)
    res = send("123", "{[d][r3][1,0,1]}")
    assert res.returncode == 1 and "no logged-in connection" in res.stderr, res


def test_outbound_records_in_wire_order(cloud):
    """600 frames from the keep-alive thread and commands at the same time: the record of
    the connection lists them as its bytes went out."""
    s = login(cloud)
    recv_frame(s)
    m = cloud.mark()
    cloud.set_keepalive(0.001)
    cloud.wait_frame(600, dir="out", since=m)
    sent = 0
    while sent < 1000 and (sent < 150 or len(cloud.frames(600, since=m, dir="out")) < 20):
        cloud.send_command(123, "{[d][r%d][1,0,1]}" % sent)
        sent += 1
    cloud.set_keepalive(0)
    time.sleep(0.3)
    recorded = b"".join(bytes.fromhex(f["hex"]) for f in cloud.frames(since=m, dir="out"))
    wire = recv_n(s, len(recorded))
    assert wire == recorded
    assert recorded.count(cloudproto.build_frame(600, b"")) >= 20
    s.close()


# ----- cloud: HTTP -----

def config_request(device="00-00-00-00-00-01", host="127.0.0.1"):
    return ("GET /v1/configdv/getconfig/%s HTTP/1.1\r\n" % device
            + "Host: %s\r\n" % host
            + "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
            + "User-Agent:Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/30.0.1599.114 Safari/537.36\r\n"
            + "Accept-Language:zh-CN,zh;q=0.8,en;q=0.6,en-US;q=0.4,en-GB;q=0.2\r\n"
            + "\r\n").encode()


def fetch_once(port, wait=5.0):
    """What the box does: one request, one wait of at most `wait` s, one receive."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(config_request())
    if not select.select([s], [], [], wait)[0]:
        s.close()
        return None
    data = s.recv(4095)
    s.close()
    return data


def test_config_fetch_answers(cloud):
    body = '{"data":{"HTemp":55}}'
    cloud.set_config_body(body)
    whole = fetch_once(cloud.http_port)
    head, _, got = whole.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and got == body.encode()
    req = cloud.wait_http(r"^/v1/configdv/getconfig/")
    assert req["raw_head"].encode() == config_request() and req["method"] == "GET"

    cloud.set_config_body(body, mode="split", gap=0.5)
    first = fetch_once(cloud.http_port)
    assert first.endswith(b"\r\n\r\n") and body.encode() not in first   # body in the second segment

    cloud.set_config_body(body, mode="split", split_at=len(whole) - 5, times=1)
    assert fetch_once(cloud.http_port) == whole[:-5]

    cloud.set_config_body("", status=500, times=1)
    assert fetch_once(cloud.http_port).startswith(b"HTTP/1.1 500 Internal Server Error\r\n")
    cloud.set_config_body(body, mode="none", hold=3, times=1)
    assert fetch_once(cloud.http_port, wait=1.0) is None
    cloud.set_config_body(body, mode="close", times=1)
    assert fetch_once(cloud.http_port) == b""
    cloud.set_config_body(body, mode="slow", chunk=4, delay=0.05, times=1)
    assert len(fetch_once(cloud.http_port)) < len(whole)
    assert fetch_once(cloud.http_port) == first                           # split is the default again


def test_clip_upload_multipart(cloud, tmp_path):
    # Bytes that trip naive parsers: line ends, a fake boundary, NULs, a trailing CR.
    data = (os.urandom(70000) + b"\r\n--------------------------x\r\n\0\0\r\n\n\r" * 50) + b"\r"
    clip = tmp_path / "0_20240102030405_1.mp4"
    clip.write_bytes(data)
    url = "http://127.0.0.1:%d/v1/upload" % cloud.http_port
    cloud.set_upload_reply(500, "oops", times=1)
    for expect_status in ("500", "200"):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:",
                            "-F", "gcfile=@%s;type=audio/mp4" % clip, "-F", "filesize=%d" % len(data),
                            "-F", "upfile=commit", url], capture_output=True, text=True, timeout=30)
        assert r.stdout == expect_status
    ups = cloud.uploads()
    assert len(ups) == 2
    for up in ups:
        assert "error" not in up
        assert [(p["name"], p["filename"], p["content_type"]) for p in up["parts"]] == [
            ("gcfile", clip.name, "audio/mp4"), ("filesize", None, None), ("upfile", None, None)]
        assert up["fields"] == {"filesize": str(len(data)), "upfile": "commit"}
        (f,) = up["files"]
        assert (f["size"], f["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
        assert cloud.upload_data(f) == data
    req = cloud.http_requests(method="POST")[0]
    assert req["path"] == "/v1/upload" and "expect" not in [h[0].lower() for h in req["headers"]]

    # A body that is not multipart is recorded with its error.
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--data-binary", "x", url], check=True, timeout=30)
    assert "error" in cloud.wait_upload(since=ups[-1]["seq"])


def test_static_files_for_wget(cloud, tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    pkg = b"derezodazor" + b"\xff" * 5 + os.urandom(5000)
    (www / "app.pkg").write_bytes(pkg)
    (tmp_path / "secret").write_text("no")
    cloud.set_static(www)
    base = "http://127.0.0.1:%d/" % cloud.http_port
    out = tmp_path / "temp.zip"
    subprocess.run(["wget", "-q", "-O", str(out), base + "app.pkg"], check=True, timeout=30)
    assert out.read_bytes() == pkg
    for path in ("missing.pkg", "../secret", "%2e%2e/secret"):
        r = subprocess.run(["wget", "-q", "-O", str(tmp_path / "x"), base + path], timeout=30)
        assert r.returncode == 8, path          # server error response
    # A slow server: the download is still running after a second.
    cloud.set_static(www, rate=2000)
    w = subprocess.Popen(["wget", "-q", "-O", str(out), base + "app.pkg"])
    time.sleep(1.0)
    assert w.poll() is None
    assert w.wait(10) == 0 and out.read_bytes() == pkg


# ----- switch -----

def test_switch_datagrams_both_ways(switch, tmp_path):
    box = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    box.bind(("127.0.0.1", 0))
    box.settimeout(5)
    to = ("127.0.0.1", switch.port)

    with pytest.raises(Exception, match="box address unknown"):
        switch.send_alarm("W1", 5)

    rid = b"req-42".ljust(32, b"\0")
    sent = [
        b"\xf0\x01",
        b"\x20\x03\x01" + rid,
        b"\x10\x04\x00" + rid,
        b"\x10" + rid,
        b"\x22" + bytes([1, 0, 0, 0, 0, 0, 0, 0]) + bytes([1] + [0] * 7) + bytes([30] + [0] * 7) + rid,
        b"\x99\x01",
    ]
    for d in sent:
        box.sendto(d, to)
    got = switch.wait_datagram(count=len(sent))
    assert [bytes.fromhex(g["hex"]) for g in got] == sent
    assert [g["decoded"]["kind"] for g in got] == ["heartbeat", "port", "port", "reset", "cameras", "unknown"]
    assert got[0]["decoded"]["valid"]
    assert {k: got[1]["decoded"][k] for k in ("command", "port", "value", "request_id")} == \
        {"command": 122, "port": 3, "value": 1, "request_id": "req-42"}
    assert got[2]["decoded"]["command"] == 124 and got[3]["decoded"]["request_id"] == "req-42"
    cam = got[4]["decoded"]
    assert (cam["detect"][0], cam["reset"][0], cam["delay"][0], sum(cam["delay"])) == (1, 1, 30, 30)
    assert switch.wait_datagram("heartbeat")["len"] == 2

    # Towards the box, to where it sent from.
    switch.send_alarm("W1", 5)
    switch.send_alarm("W2", 7, raised=False)
    assert [box.recv(100) for _ in range(2)] == [b"\x23\x05", b"\x26\x07"]
    switch.send_ack("req-42", result=1)
    ack = box.recv(100)
    assert len(ack) == 35 and ack[:3] == b"\xe0\x00\x01" and ack[3:] == rid

    fields = ["sw-1", "model", "fw", 8, "mac", "ip", "mask", "gw", 1, -2, 300]
    switch.send_info(fields)
    info = box.recv(4096)
    assert len(info) == 225 and info[1:5] == b"sw-1" and info[97] == 8
    assert struct.unpack("<iii", info[213:225]) == (1, -2, 300)
    assert switchproto.info_text(info) == "sw-1/model/fw/8/mac/ip/mask/gw/1/-2/300|"
    switch.send_info(length=1)
    assert switchproto.info_text(box.recv(4096)) == "///0/////0/0/0|"

    switch.send_ports([{"port": 1, "traffic": 1000, "3": "ge1"}, {"port": 2, "traffic": 7}], extra=b"\x01\x02")
    ports = box.recv(4096)
    assert len(ports) == 1 + 2 * 108 + 2
    assert ports[1] == 1 and struct.unpack("<I", ports[1 + 44:1 + 48])[0] == 1000
    assert ports[109] == 2 and struct.unpack("<I", ports[109 + 44:109 + 48])[0] == 7
    text = switchproto.ports_text(ports)
    assert text.count("|") == 2 and text.startswith("1/0/ge1/0/0/0/0/1000/") and "|2/0//" in text

    # CLI: simctl switch send-alarm, datagrams.
    assert ctl(tmp_path, "switch", "send-alarm", "W2", "9").returncode == 0
    assert box.recv(100) == b"\x24\x09"
    out = ctl(tmp_path, "switch", "datagrams", "--kind", "reset")
    assert out.returncode == 0 and "req-42" in out.stdout

    # Automatic acknowledgement of command datagrams.
    switch.set_auto_ack(0)
    box.sendto(b"\x20\x01\x00" + b"r9".ljust(32, b"\0"), to)
    assert box.recv(100) == b"\xe0\x00\x00" + b"r9".ljust(32, b"\0")
    box.close()


def test_switch_pings_in_own_namespace(tmp_path):
    if shutil.which("nft") is None or subprocess.run(["unshare", "--net", "true"]).returncode != 0:
        pytest.skip("no network namespaces or nftables here")
    ctl_path = str(tmp_path / "switch.sock")
    # A fresh network namespace holding only its own loopback.
    proc, peer = start(tmp_path, "switch", [SWITCH, "--bind", "127.0.0.1", "--port", "0",
                                            "--ping-addr", "127.0.0.1", "--ctl", ctl_path], SwitchPeer,
                       prefix=["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"])

    def ping():
        return subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % proc.pid, "ping", "-c", "1", "-W", "1",
                               "127.0.0.1"], stdout=subprocess.DEVNULL).returncode

    try:
        assert ping() == 0
        peer.set_pings(False)
        assert ping() != 0
        peer.set_pings(True)
        assert ping() == 0
    finally:
        stop(proc)


# ----- log collector -----

def test_log_collector_records_datagrams(tmp_path):
    out_file = tmp_path / "logs.jsonl"
    proc, logs = start(tmp_path, "logs", [LOGS, "--bind", "127.0.0.1", "--port", "0", "--out", str(out_file),
                                          "--ctl", str(tmp_path / "logs.sock")], LogCollector)
    try:
        port = logs.status()["port"]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        lines = [b"[2024-01-02 03:04:05] ---- login cloud server success\n", b"x" * 127, b""]
        t0 = time.time()
        for line in lines:
            s.sendto(line.ljust(128, b"\0"), ("127.0.0.1", port))
            time.sleep(0.05)
        got = logs.wait(count=3)
        assert [g["len"] for g in got] == [128, 128, 128]
        assert [bytes.fromhex(g["hex"]) for g in got] == [ln.ljust(128, b"\0") for ln in lines]
        assert [g["text"].encode() for g in got] == lines
        assert t0 <= got[0]["t"] < got[1]["t"] < got[2]["t"] <= time.time()
        assert len(logs.datagrams(match="login cloud")) == 1
        mark = logs.mark()
        with pytest.raises(TimeoutError):
            logs.wait(since=mark, timeout=0.2)
        assert [json.loads(ln)["hex"] for ln in out_file.read_text().splitlines()] == [g["hex"] for g in got]
        out = ctl(tmp_path, "logs")
        assert out.returncode == 0 and "login cloud server success" in out.stdout
        s.close()
    finally:
        stop(proc)
