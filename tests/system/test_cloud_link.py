"""The cloud link against the site's cloud server peer (10.20.0.5): login, the
configuration fetch, status reports, keep-alives, reconnects and redirects, inbound
frame faults, the mains-loss message and the uplink failover to wwan0 and back.

Frames are checked byte for byte at the peer.
"""

import re
import struct
import time

import pytest
from boxsite import (BOX_IP, CLOUD_IP, DEVICE, GPIO_DOOR, GPIO_MAINS, GPIO_WATER, LOAD_PINS, history_text,
                     wait_history)
from peers import CloudPeer
from box_frames import FULL_REPORT, LOGIN_FRAME
from simbox_harness import next_cfg_dir, site_cfg

# Frames as the box sends them, written out: "<@#>", "B001", the message id and the payload
# length (big-endian), the payload.
KEEPALIVE_FRAME = b"<@#>B001\x00\x00\x02\x9a\x00\x00\x00\x17{[00-00-00-00-00-01][]}"
DOOR_OPEN_FRAME = b"<@#>B001\x00\x00\x00\x6e\x00\x00\x00\x1b{[00-00-00-00-00-01][S4:1]}"
DOOR_CLOSED_FRAME = b"<@#>B001\x00\x00\x00\x74\x00\x00\x00\x1b{[00-00-00-00-00-01][S4:0]}"
WATER_FRAME = b"<@#>B001\x00\x00\x00\x6e\x00\x00\x00\x1b{[00-00-00-00-00-01][S5:1]}"
MAINS_LOST_FRAME = b"<@#>B001\x00\x00\x00\x6e\x00\x00\x00\x1b{[00-00-00-00-00-01][SF:1]}"
REPORT_HEAD = b"<@#>B001\x00\x00\x00\x6a"  # 106, then the length
CONFIG_REQUEST = (
    "GET /v1/configdv/getconfig/%s HTTP/1.1\r\n"
    "Host: %s\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
    "User-Agent:Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/30.0.1599.114 Safari/537.36\r\n"
    "Accept-Language:zh-CN,zh;q=0.8,en;q=0.6,en-US;q=0.4,en-GB;q=0.2\r\n"
    "\r\n")


@pytest.fixture
def cloud_box(make_box, tmp_path):
    """cloud_box(keepalive=10, **settings) -> (box, cloud): boxd with the cloud peer."""

    def start(keepalive=10, **settings):
        cfg = site_cfg(next_cfg_dir(tmp_path), **settings)
        box = make_box(hosts={"cloud": "exec sim/peers/cloud/cloudpeer --keepalive %s" % keepalive}, cfg=cfg)
        cloud = CloudPeer(box.state)
        cloud.wait_ready(20)
        return box, cloud

    return start


def login_frames(cloud, since=0):
    return cloud.frames(id=100, since=since)


def assert_well_formed(frames):
    for f in frames:
        assert f["magic_ok"] and f["version_ok"] and f["complete"], f
        assert not f.get("problems"), f


def wait_login(cloud, since=0, timeout=30.0):
    rec = cloud.wait_frame(100, since=since, timeout=timeout)
    assert rec["index"] == 1, "the login is the first frame of its connection"
    assert bytes.fromhex(rec["hex"]) == LOGIN_FRAME
    return rec


def test_login_fetch_and_full_report(cloud_box):
    started = time.monotonic()
    box, cloud = cloud_box()
    login = wait_login(cloud)
    req = cloud.wait_http(path="/v1/configdv/getconfig/%s" % DEVICE, timeout=15)
    assert req["raw_head"] == CONFIG_REQUEST % (DEVICE, CLOUD_IP)
    report = cloud.wait_frame(106, match=r"S1:.*Z1:", since=login["seq"], timeout=15)
    assert FULL_REPORT.match(report["payload"]), report["payload"]
    assert report["mono"] > req["mono"], "the full report follows the configuration fetch"
    assert report["conn"] == login["conn"]
    raw = bytes.fromhex(report["hex"])
    assert raw[:12] == REPORT_HEAD and int.from_bytes(raw[12:16], "big") == len(raw) - 16
    assert raw[16:] == report["payload"].encode()
    # The uptime is the box's own, counted from its start as a board's from power-on.
    assert int(re.search(r",ST:(\d+)\]", report["payload"]).group(1)) <= report["mono"] - started + 1
    wait_history(box, "login cloud server success", anywhere=True)
    box.wait_console(r"login server success")
    assert_well_formed(cloud.frames(since=0))


# What may come between a login and the connection's first report: alarms, power records,
# keep-alives.
BEFORE_FIRST_REPORT = {110, 145, 146, 147, 666}


def assert_full_report_first(cloud, login):
    """The frames of login's connection, in order: the login's exact bytes, then nothing but
    BEFORE_FIRST_REPORT until the first 106, which carries every item in table order."""
    report = cloud.wait_frame(106, since=login["seq"], conn=login["conn"], timeout=20)
    frames = cloud.frames(since=login["seq"] - 1, conn=login["conn"])
    assert frames[0]["seq"] == login["seq"] and bytes.fromhex(frames[0]["hex"]) == LOGIN_FRAME
    between = [f["id"] for f in frames[1:] if f["seq"] < report["seq"]]
    assert set(between) <= BEFORE_FIRST_REPORT, between
    assert FULL_REPORT.match(report["payload"]), report["payload"]
    head = bytes.fromhex(report["hex"])[:16]
    assert head == b"<@#>B001\x00\x00\x00\x6a" + struct.pack(">I", len(report["payload"]))
    return report


def test_first_report_of_every_connection_is_the_full_one(cloud_box):
    box, cloud = cloud_box()
    assert_full_report_first(cloud, wait_login(cloud))

    # Reconnects while changes are pending and a status pass waits for the server lock that
    # the login holds (the server takes its time to accept).
    for delay in (0, 2):
        m = cloud.mark()
        cloud.set_login("accept", times=1, delay=delay)
        cloud.drop()
        box.ctl("gpio", GPIO_DOOR, 1)
        box.ctl("gpio", GPIO_DOOR, 0)
        report = assert_full_report_first(cloud, wait_login(cloud, since=m, timeout=30))
        assert ",S4:0," in report["payload"]


def test_keepalive_and_power_records(cloud_box):
    box, cloud = cloud_box()
    login = wait_login(cloud)
    dc = cloud.wait_frames(2, id=145, since=login["seq"], timeout=35)
    time.sleep(0.5)
    records = dc + cloud.frames(id=146, since=login["seq"]) + cloud.frames(id=147, since=login["seq"])
    assert len(records) >= 6
    assert 9.0 <= dc[1]["mono"] - dc[0]["mono"] <= 12.0
    for f in records:
        assert f["length"] == 60 and len(bytes.fromhex(f["hex"])) == 76
    # The three records leave together, in the order 145, 146, 147.
    after = cloud.frames(since=dc[0]["seq"] - 1)
    assert [f["id"] for f in after if f["id"] in (145, 146, 147)][:3] == [145, 146, 147]
    ka = cloud.wait_frame(666, since=login["seq"], timeout=30)
    assert bytes.fromhex(ka["hex"]) == KEEPALIVE_FRAME
    assert_well_formed(cloud.frames(since=login["seq"]))


def test_door_and_water_reports(cloud_box):
    box, cloud = cloud_box()
    login = wait_login(cloud)
    cloud.wait_frame(106, match=r"S1:.*Z1:", since=login["seq"], timeout=15)
    m = cloud.mark()
    box.ctl("gpio", GPIO_DOOR, 1)
    cloud.wait_frame(106, match=r"S4:1", since=m, timeout=10)
    raised = cloud.wait_frame(110, since=m, timeout=10)
    assert bytes.fromhex(raised["hex"]) == DOOR_OPEN_FRAME
    m = cloud.mark()
    box.ctl("gpio", GPIO_DOOR, 0)
    cleared = cloud.wait_frame(116, since=m, timeout=10)
    assert bytes.fromhex(cleared["hex"]) == DOOR_CLOSED_FRAME
    m = cloud.mark()
    box.ctl("gpio", GPIO_WATER, 0)  # 0 = water present
    cloud.wait_frame(106, match=r"S5:1", since=m, timeout=10)
    assert bytes.fromhex(cloud.wait_frame(110, since=m, timeout=10)["hex"]) == WATER_FRAME
    assert_well_formed(cloud.frames(since=login["seq"]))


def test_configuration_body_applied_split_ignored(cloud_box):
    box, cloud = cloud_box()
    wait_login(cloud)
    cloud.set_config_body('{"data":{"SERVICE":{"EXTDC12":0},"DC12V":{"Dc1":1,"Dc3":1},"AC24V":{"Ac1":1},'
                          '"HTemp":55,"LTemp":-5}}')
    m, mh = cloud.mark(), cloud.marks()["http"]
    cloud.drop()
    login = wait_login(cloud, since=m, timeout=30)
    cloud.wait_http(path="/v1/configdv/", since=mh, timeout=15)
    box.wait_console(r"parse success", since=0, timeout=10)
    report = cloud.wait_frame(106, match=r"S9:00000101", since=login["seq"], timeout=10)
    assert "SA:00000001" in report["payload"]
    for pin, level in ((117, "1"), (115, "0"), (116, "1"), (123, "1")):
        assert box.ctl("gpio", pin).strip() == level, pin

    # The body in a second segment is not seen: nothing changes.
    cloud.set_config_body('{"data":{"DC12V":{"Dc1":0,"Dc3":0},"AC24V":{"Ac1":0}}}', mode="split", gap=0.5)
    m, mh, con = cloud.mark(), cloud.marks()["http"], box.mark()
    cloud.drop()
    wait_login(cloud, since=m, timeout=30)
    cloud.wait_http(path="/v1/configdv/", since=mh, timeout=15)
    box.wait_console(r"parse str failed!", since=con, timeout=10)
    time.sleep(1)
    assert box.ctl("gpio", 117).strip() == "1"

    # A body that comes with another status than 200 is not the configuration.
    cloud.set_config_body('{"data":{"DC12V":{"Dc1":0,"Dc3":0},"AC24V":{"Ac1":0}}}', status=404)
    m, mh, con = cloud.mark(), cloud.marks()["http"], box.mark()
    cloud.drop()
    wait_login(cloud, since=m, timeout=30)
    cloud.wait_http(path="/v1/configdv/", since=mh, timeout=15)
    box.wait_console(r"config not applied: HTTP status 404", since=con, timeout=10)
    assert "parse success" not in box.console[con:]
    assert box.ctl("gpio", 117).strip() == "1"


def test_host_name_server_address(cloud_box):
    box, cloud = cloud_box(server_ip="cloud")
    wait_login(cloud)
    box.wait_console(r"get server_ip ok,10\.20\.0\.5")
    wait_history(box, "connect error!", anywhere=True)
    assert cloud.http_requests() == []
    assert_well_formed(cloud.frames())


def test_refused_login_pacing_and_redirect(cloud_box):
    box, cloud = cloud_box()
    wait_login(cloud)
    # A refused login fails the attempt; the next comes about 11 s later.
    cloud.set_login("reply", times=1, id=601, payload="no")
    m = cloud.mark()
    cloud.drop()
    first = wait_login(cloud, since=m, timeout=30)
    second = wait_login(cloud, since=first["seq"], timeout=30)
    assert 10.0 <= second["mono"] - first["mono"] <= 14.0
    wait_history(box, "login server %s failed" % CLOUD_IP, anywhere=True)

    # A redirect applies to the next attempt; ten failures in a row restore the address.
    cloud.set_login("redirect", times=1, address=CLOUD_IP, port=5679)
    m, con = cloud.mark(), box.mark()
    cloud.drop()
    redirected = wait_login(cloud, since=m, timeout=30)
    box.wait_console(r"server ip 10\.20\.0\.5 server port 5679", since=con, timeout=20)
    back = wait_login(cloud, since=redirected["seq"], timeout=150)
    assert 95.0 <= back["mono"] - redirected["mono"] <= 130.0
    assert len(re.findall(r"connect err, ip:10\.20\.0\.5, port:5679", box.console[con:])) == 9


LOGIN_CONSOLE = re.compile(r"^(recv i=|recv length =|recv head :|error |login server success|reconnect server!)")


def test_login_reply_console_lines(cloud_box):
    """A login reply with a wrong magic, then an accepted one: the console says each step in
    order, the header's result, the payload's, then the verdict."""
    box, cloud = cloud_box()
    wait_login(cloud)
    cloud.set_login("raw", times=1, hex=(b"<@#!B001" + struct.pack(">II", 600, 2) + b"ok").hex())
    m, con = cloud.mark(), box.mark()
    cloud.drop()
    refused = wait_login(cloud, since=m, timeout=30)
    wait_login(cloud, since=refused["seq"], timeout=30)
    box.wait_console(r"^login server success\r", since=con, timeout=10)
    lines = [line for line in re.split(r"\r\n|\r|\n", box.console[con:]) if LOGIN_CONSOLE.match(line)]
    assert lines == ["recv i=16", "recv length = 2,str = ok", "recv head : < @ # !", "error head!",
                     "reconnect server!",
                     "recv i=16", "recv length = 0,str = ", "login server success"], box.tail()


def test_silent_server(cloud_box):
    box, cloud = cloud_box(keepalive=0)
    first = wait_login(cloud)
    # Nothing from the server for 21 s drops the link; the next login about 11 s later.
    second = wait_login(cloud, since=first["seq"], timeout=45)
    assert 30.0 <= second["mono"] - first["mono"] <= 37.0
    box.wait_console(r"select time out")
    wait_history(box, "Disconnect with cloud server !!", anywhere=True)
    # A login reply that never comes is given up on; no sender waits for ever meanwhile.
    cloud.set_login("silent", times=1)
    m = cloud.mark()
    cloud.drop()
    silent = wait_login(cloud, since=m, timeout=30)
    after = wait_login(cloud, since=silent["seq"], timeout=40)
    assert after["mono"] - silent["mono"] <= 26.0
    wait_history(box, "login server %s failed" % CLOUD_IP, anywhere=True)


def test_server_stopping_inside_a_frame(cloud_box):
    """A frame that stops after 9 bytes of its header, or after its header, is waited for no
    longer than a frame: the link is dropped and rebuilt."""
    box, cloud = cloud_box(keepalive=0)
    login = wait_login(cloud)
    for cut in (9, 16):
        frame = b"<@#>B001" + struct.pack(">II", 121, 20) + b"{[d][r][h:1,l:0]}"
        m, ev = cloud.mark(), cloud.marks()["events"]
        sent = time.monotonic()
        cloud.send_raw(frame[:cut], conn=login["conn"])
        closed = cloud.wait_event("close", since=ev, timeout=35)
        assert closed["conn"] == login["conn"]
        assert 19.0 <= time.monotonic() - sent <= 30.0
        login = wait_login(cloud, since=m, timeout=30)
    wait_history(box, "Disconnect with cloud server !!")


def test_inbound_frame_faults(cloud_box):
    box, cloud = cloud_box()
    login = wait_login(cloud)
    cloud.wait_frame(106, match=r"Z1:", since=login["seq"], timeout=15)
    con = box.mark()
    cloud.send_command(999, "")  # a valid empty frame
    box.wait_console(r"get platform msgid: 999!", since=con)
    cloud.send_command(999, "{[x][y]}", magic="<@#!")
    box.wait_console(r"error head!", since=con)
    cloud.send_command(998, "{[x][y]}", version="B002")
    box.wait_console(r"error version!", since=con)
    cloud.send_command(997, "{[x][z]}")
    box.wait_console(r"get platform msgid: 997!", since=con)
    closed = [e for e in cloud.events(event="close") if e["conn"] == login["conn"]]
    assert closed == [], "the link stays up"
    # A length over the receive buffer drops the link; it is rebuilt.
    m = cloud.mark()
    cloud.send_command(210, "x" * 5000)
    box.wait_console(r"recv length 5000 too long", since=con)
    wait_login(cloud, since=m, timeout=30)


def test_mains_loss(cloud_box):
    box, cloud = cloud_box(dc_12v_1=1, dc_12v_4=1, ac_24v_1=1)
    login = wait_login(cloud)
    cloud.wait_frame(106, match=r"Z1:", since=login["seq"], timeout=15)
    assert [box.ctl("gpio", pin).strip() for pin in (117, 129, 123)] == ["1", "1", "1"]
    m = cloud.mark()
    box.ctl("gpio", GPIO_MAINS, 1)
    frames = cloud.wait_frames(3, id=110, since=m, match=r"SF:1", timeout=10)
    assert [bytes.fromhex(f["hex"]) for f in frames] == [MAINS_LOST_FRAME] * 3
    assert frames[2]["mono"] - frames[0]["mono"] < 1.0
    wait_history(box, "lost power :WARNING", anywhere=True)
    time.sleep(3)
    assert len(cloud.frames(id=110, since=m, match=r"SF:1")) == 3, "three per process lifetime"
    for pin in LOAD_PINS:
        assert box.ctl("gpio", pin).strip() == "0", pin
    assert history_text(box).count("lost power :WARNING") == 1


def test_mains_loss_ignored_while_restart_flag_set(cloud_box):
    box, cloud = cloud_box()
    login = wait_login(cloud)
    cloud.wait_frame(106, match=r"Z1:", since=login["seq"], timeout=15)
    m = cloud.mark()
    # An unreadable mains line reads as lost and sets the restart flag: nothing happens.
    box.ctl("gpio", GPIO_MAINS, "--unexport")
    box.wait_console(r"dev_gpio_read err", timeout=10)
    time.sleep(3)
    assert cloud.frames(id=110, since=m, match=r"SF:1") == []
    assert "lost power" not in history_text(box)


# The default route through a gateway the box cannot reach (a later one of the same route gives
# "File exists").
REFUSED_ROUTE = "ioctl(SIOCADDRT) error in set_default_route\n: Network is unreachable"


@pytest.mark.parametrize("prestart", [True, False], ids=["prestart", "no-prestart"])
def test_wired_uplink_from_the_boards_boot_state(make_box, tmp_path, prestart):
    """The box boots with eth0 down, as a board does. The package's pre-start steps raise it:
    boxd's default route and login then go over the wire. Without them the carrier cannot be
    read, the route is refused and the box can only reach its server over 4G."""
    box = make_box(hosts={"cloud": "exec sim/peers/cloud/cloudpeer"}, cfg=site_cfg(next_cfg_dir(tmp_path)),
                   prestart=prestart)
    cloud = CloudPeer(box.state)
    cloud.wait_ready(20)
    wait_login(cloud, timeout=60)
    routes = box.exec(["ip", "-4", "route", "show", "default"]).stdout
    if prestart:
        assert cloud.events(event="connect")[-1]["peer"][0] == BOX_IP
        box.wait_console(r"^link status changed ! now : link\r$", timeout=10)
        assert "default via 192.168.1.1 dev eth0 \n" in routes, routes
        assert REFUSED_ROUTE not in box.console and "read error" not in box.console
    else:
        assert cloud.events(event="connect")[-1]["peer"][0] == "10.64.0.2"
        box.wait_console(r"^line:228 func:pthread_update_net_link_status read error!$", timeout=10)
        assert REFUSED_ROUTE in box.console
        assert "dev eth0" not in routes, routes
        assert "link status changed" not in box.console


def test_uplink_failover_and_recovery(cloud_box):
    box, cloud = cloud_box()
    wired = wait_login(cloud)
    assert cloud.events(event="connect")[-1]["peer"][0] == BOX_IP
    m, con = cloud.mark(), box.mark()
    box.net("cut-wired")
    fourg = wait_login(cloud, since=m, timeout=60)
    assert cloud.events(event="connect")[-1]["peer"][0] == "10.64.0.2"
    box.wait_console(r"eth0: Network unreachable! server : 10\.20\.0\.5", since=con)
    box.wait_console(r"net with wireless!", since=con)
    assert fourg["conn"] > wired["conn"]

    m = cloud.mark()
    box.net("restore-wired")
    back = wait_login(cloud, since=m, timeout=120)
    assert cloud.events(event="connect")[-1]["peer"][0] == BOX_IP
    wait_history(box, "recovery line connect.", anywhere=True)
    assert back["conn"] > fourg["conn"]
