"""The web bridge end to end: the real boxd in a box, the web UI's side played by boxctl (and
python sysv_ipc) as second processes on the real exchange area. Every query group and every
settings group by their tables, the request handshake, and who may attach the area.
"""

import os
import re
import struct
import time

import pytest
from boxsite import (CLOUD_CMD, GPIO_DOOR, GPIO_FAN, GPIO_LAMP, LOAD_PINS, LOG_IP, PY, gpio, history,
                     nmea, wait_for)
from peers import CloudPeer
from simbox_harness import PROVISION, boxd_path, next_cfg_dir, site_cfg
from webui import WebUI, boxctl_path

DIGEST = "15e861021df9a5aebe41d5dfe003c38a"
NOBODY = 65534
NEW_DIGEST = "0123456789abcdef0123456789abcdef"
STRANGER = 4242  # a local user with no name and no business with the box

# Off the cloud link unless a test turns it on: its configuration fetch and uplink choice
# would otherwise change thresholds, outputs and net_choice under the tests.
BASE = dict(server_en="0", close_alarm_en="1", sys_log_server_ip=LOG_IP, dc_12v_2="1", ac_24v_1="1")


def camera_table(*entries):
    """/cfg/ipc_config: eight 220-byte records (pdip at 64, port at 96, startDetection at 212)."""
    image = bytearray(8 * 220)
    for i, (pdip, port, detect) in enumerate(entries):
        rec = 220 * i
        image[rec + 64:rec + 64 + len(pdip)] = pdip.encode()
        struct.pack_into("<H", image, rec + 96, port)
        struct.pack_into("<H", image, rec + 212, detect)
    return bytes(image)


@pytest.fixture
def web_box(make_box, tmp_path):
    """web_box(hosts=None, command=None, provision=None, **settings) -> (box, web): boxd (or
    command) with the site's settings and the provisioning file's text when given."""

    def start(hosts=None, command=None, provision=None, **settings):
        cfg = site_cfg(next_cfg_dir(tmp_path), **dict(BASE, **settings))
        with open(os.path.join(cfg, "ipc_config"), "wb") as f:
            f.write(camera_table(("192.168.1.64", 0x0203, 0x0101), ("192.168.1.65", 4, 0)))
        if provision:
            with open(os.path.join(cfg, "provision"), "w") as f:
                f.write(provision)
        box = make_box(cfg=cfg, hosts=hosts, command=command)
        box.wait_console(r"ipc Memory attached at [0-9A-F]+\n", timeout=20)
        return box, WebUI(box)

    return start


def read_area(box, user=None):
    """The 4680 bytes of the segment as another process sees them (optionally as uid:gid)."""
    code = ("import sys, sysv_ipc\n"
            "try:\n"
            "    m = sysv_ipc.SharedMemory(111)\n"
            "    sys.stdout.write(m.read(4680).hex())\n"
            "except sysv_ipc.PermissionsError:\n"
            "    sys.exit(13)\n")
    argv = [PY, "-c", code]
    if user:
        argv = ["setpriv", "--reuid=%d" % user[0], "--regid=%d" % user[1], "--clear-groups"] + argv
    res = box.exec(argv, check=False)
    return bytes.fromhex(res.stdout) if res.returncode == 0 else res.returncode


# ---- the area and the handshake

def test_fresh_area_reads_zero_and_only_a_posted_request_is_served(web_box):
    box, web = web_box()
    assert read_area(box) == bytes(4680)

    web.poke(request=2)  # not a request: left alone, nothing served
    time.sleep(0.2)  # some hundred turns of the loop
    assert web.peek("request") == {"request": "2"}
    assert web.run("--timeout", "0.5", "query", "thresholds", check=False).returncode == 3
    assert read_area(box)[4:4680] == bytes(4676)

    web.poke(request=0)
    assert web.request() == {}  # request 1 with both masks 0: served, nothing copied
    assert web.peek("request", "get_flags", "set_flags") == {"request": "0", "get_flags": "0", "set_flags": "0"}
    assert read_area(box) == bytes(4680)


def test_other_users_cannot_attach_the_area(web_box):
    box, web = web_box()
    web.apply("password", set_password="0123456789abcdef0123456789abcdef")
    web.query("login")
    assert read_area(box, user=(NOBODY, NOBODY)) == 13
    # Without the suppressions file, which the other user may not be able to read.
    res = box.exec(["env", "-u", "TSAN_OPTIONS", "setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                    "--clear-groups", boxctl_path(), "peek", "password"], check=False)
    assert res.returncode == 2 and "Permission denied" in res.stderr
    # The web UI runs in boxd's group: it may.
    area = read_area(box, user=(NOBODY, 0))
    assert area[236:268] == b"0123456789abcdef0123456789abcdef"


# What a local user squatting on key 111 before boxd starts runs: the segment made at the given
# size (mode 0600, and then, with an owner given, handed to that owner, which leaves it the
# creator), opened to all and, when it is large enough, a settings request posted in it
# (thresholds and a save); then its view of the segment is copied to /tmp/squat.seen every 0.1 s.
SQUAT = r"""
import os, struct, sys, time
import sysv_ipc
size, owner = int(sys.argv[1]), sys.argv[2]
m = sysv_ipc.SharedMemory(111, sysv_ipc.IPC_CREX, 0o600, size)
if owner != "-":
    m.uid = int(owner)
m.mode = 0o666
if size >= 4680:
    m.write(struct.pack("<ii", 99, 1), 3596)
    m.write(struct.pack("<i", 0x4 | 0x1000), 3560)
    m.write(struct.pack("<i", 0x100), 4)
    m.write(struct.pack("<i", 1), 0)
open("/tmp/squat.ready", "w").close()
while True:
    with open("/tmp/squat.part", "wb") as f:
        f.write(m.read(size))
    os.rename("/tmp/squat.part", "/tmp/squat.seen")
    time.sleep(0.1)
"""


def squatted(size, user=STRANGER, owner=None):
    """The box's command: the squatter (as user) takes the key first, then boxd starts."""
    return ["/bin/sh", "-c", 'setpriv --reuid=%d --regid=%d --clear-groups "$1" -c "$2" "$3" "$4" & '
            'while [ ! -e /tmp/squat.ready ]; do sleep 0.05; done; exec "$5"' % (user, user),
            "sh", PY, SQUAT, str(size), "-" if owner is None else str(owner), boxd_path()]


def segment_of(box):
    """Creator, owner, group, mode and size of the segment that holds key 111."""
    code = ("import sysv_ipc\n"
            "m = sysv_ipc.SharedMemory(111)\n"
            "print(m.cuid, m.uid, m.gid, oct(m.mode & 0o777), m.size)\n")
    return box.exec([PY, "-c", code]).stdout.split()


@pytest.mark.parametrize("user,size,owner,provision", [
    (STRANGER, 4680, None, None),
    (STRANGER, 16, None, None),
    # The web UI's own user, who hands the segment to root: as its creator it may still open it
    # to everyone, so it is no more boxd's than a stranger's.
    (NOBODY, 4680, 0, "webui_user=nobody\n"),
], ids=["stranger", "stranger-small", "webui-user-handed-to-root"])
def test_a_squatted_area_is_replaced_and_the_squatter_sees_nothing(web_box, user, size, owner, provision):
    box, web = web_box(command=squatted(size, user, owner), provision=provision)
    line = "ipc key 111 held by user %d (created by %d, %d bytes, mode 666): removed\r\n" % (
        user if owner is None else owner, user, size)
    assert box.console.count(line) == 1
    assert box.console.count("removed\r\n") == 1
    group = str(NOBODY) if provision else "0"
    assert segment_of(box) == ["0", "0", group, "0o660", "4680"]
    # The web side works on boxd's area; the stranger can attach it no more than anyone else.
    web.apply("password", set_password=NEW_DIGEST)
    assert web.query("login")["password"] == NEW_DIGEST
    assert read_area(box, user=(STRANGER, STRANGER)) == 13
    time.sleep(0.3)  # a few copies of the squatter's view after the query
    seen = box.read_file("/tmp/squat.seen")
    assert NEW_DIGEST.encode() not in seen
    if size >= 4680:
        # Its request was never served: still posted in its own segment, the settings untouched.
        assert struct.unpack_from("<i", seen, 0)[0] == 1
        assert web.query("thresholds") == {"temperature_h": "60", "temperature_l": "0"}
        assert "temperature_h=60\n" in box.read_file("/cfg/config").decode()


def test_the_segment_of_an_earlier_run_is_kept(web_box):
    # As a boxd that ended left it (made by root), then opened by root to all: still boxd's.
    box, web = web_box(command=squatted(4680, user=0))
    assert "removed\r\n" not in box.console
    assert segment_of(box) == ["0", "0", "0", "0o660", "4680"]
    assert read_area(box, user=(STRANGER, STRANGER)) == 13
    # The area is cleared at start: the request posted in it is gone, not served.
    assert web.query("thresholds") == {"temperature_h": "60", "temperature_l": "0"}


def test_the_area_is_for_the_web_ui_users_group(web_box):
    box, web = web_box(provision="webui_user=nobody\n")
    assert segment_of(box) == ["0", "0", str(NOBODY), "0o660", "4680"]
    web.apply("password", set_password=NEW_DIGEST)
    web.query("login")
    assert read_area(box, user=(NOBODY, NOBODY))[236:268] == NEW_DIGEST.encode()
    assert read_area(box, user=(STRANGER, STRANGER)) == 13


SECRET_FILES = ("/cfg/config", "/cfg/config.temp", "/cfg/ipc_config", "/cfg/provision")


def test_files_that_hold_secrets_are_private(make_box, tmp_path):
    # A first start: only the provisioning file and the camera table, as a technician copied them.
    cfg = tmp_path / "cfg"
    cfg.mkdir()
    with open(PROVISION) as src:
        (cfg / "provision").write_text(src.read())
    (cfg / "ipc_config").write_bytes(camera_table(("192.168.1.64", 3, 1)))
    for name in ("provision", "ipc_config"):
        os.chmod(str(cfg / name), 0o644)
    box = make_box(cfg=str(cfg), hosts={"cloud": CLOUD_CMD})
    box.wait_console(r"ipc Memory attached at", timeout=20)
    web = WebUI(box)
    cloud = CloudPeer(box.state)
    cloud.wait_ready(20)
    # A web save that turns the cloud link on, then a cloud 121, which saves at once.
    assert web.apply("cloud", "save", set_server_en=1, set_server_ip="10.20.0.5", set_server_user="rivozedo",
                     set_server_pass="3f9c2a7d4b1e8c60") == {"set_result": "1"}
    cloud.wait_event("login", timeout=30)
    m = cloud.mark()
    cloud.send_command(121, "{[00-00-00-00-00-01][t1][h:50,l:-5]}")
    assert cloud.wait_frame(200, since=m, timeout=10)["payload"] == "{[00-00-00-00-00-01][t1][ok]}"
    wait_for("121 saved", lambda: "temperature_h=50\n" in box.read_file("/cfg/config").decode(),
             timeout=10)

    modes = box.exec(["stat", "-c", "%n %a %U"] + list(SECRET_FILES)).stdout.splitlines()
    assert modes == ["%s 600 root" % p for p in SECRET_FILES]
    for path in SECRET_FILES:
        res = box.exec(["setpriv", "--reuid=%d" % STRANGER, "--regid=%d" % STRANGER, "--clear-groups", "cat", path],
                       check=False)
        assert res.returncode != 0 and "Permission denied" in res.stderr, (path, res)
    assert "3f9c2a7d4b1e8c60" in box.read_file("/cfg/config").decode()
    # Nothing the saves made on the way is left behind.
    assert [n for n in box.exec(["ls", "/cfg"]).stdout.split() if n.endswith(".new")] == []


def test_both_masks_in_one_request_return_the_old_thresholds(web_box):
    box, web = web_box()
    got = web.request(get="identity,thresholds", set="thresholds", temperature_h=50, temperature_l=-5)
    assert (got["temperature_h"], got["temperature_l"], got["set_result"]) == ("60", "0", "1")
    assert got["device_num"] == "00-00-00-00-00-01"
    assert web.query("thresholds") == {"temperature_h": "50", "temperature_l": "-5"}
    assert history(box)[-1] == "set temph : 50 templ : -5"
    # In memory only until a request asks for the save.
    assert "temperature_h=60" in box.read_file("/cfg/config").decode()
    assert web.apply("save") == {"set_result": "1"}
    assert "temperature_h=50\ntemperature_l=-5" in box.read_file("/cfg/config").decode()


# ---- query groups

def test_every_query_group_by_its_table(web_box):
    box, web = web_box()
    box.ctl("dht11", 45, 213)  # within 5 degrees of the first reading
    box.ctl("breaker", "form", "unit20")  # the reply form that carries the trip counts
    box.ctl("breaker", "set", "voltage=231", "current=1234", "leakage=17", "status=9", "curerr=5", "leakerr=6",
            "vinlerr=7", "vinherr=8", "vinoff=9", "thunder=3")
    box.ctl("gnss", "text", nmea("GNRMC,081836.00,A,2232.1234,N,11354.3210,E,0.0,0.0,010124,,,A"), "--loop")
    box.ctl("gpio", GPIO_DOOR, 1)

    groups = [
        ("identity", {"device_num": "00-00-00-00-00-01", "ip_addr": "192.168.1.10",
                      "mac_addr": "00:00:00:00:00:01", "gps_longitude": "113.54E", "gps_latitude": "22.32N"}),
        ("thresholds", {"temperature_h": "60", "temperature_l": "0"}),
        ("outputs", {"dc_12v": "0,1,0,0", "ac_24v_1": "1", "out_spare": "0"}),
        ("climate", {"temperature": "213", "humidity": "45"}),
        ("cabinet", {"door": "1", "water": "0", "lamp": "1", "fan": "0"}),
        ("network", {"net_ip_addr": "192.168.1.10", "net_mask": "255.255.255.0", "net_gateway": "192.168.1.1",
                     "sys_version": "1.1.1.1"}),
        ("log", {"sys_log_en": "0", "sys_log_server_ip": "10.20.0.9"}),
        ("alarms", {"close_alarm_en": "1", "alarm_bits": "0x4"}),
        ("login", {"username": "admin", "password": DIGEST}),
        ("cloud", {"server_en": "0", "server_ip": "10.20.0.5", "server_user": "rivozedo",
                   "server_pass": "3f9c2a7d4b1e8c60"}),
        ("switch", {"switch_en": "1", "switch_ip": "192.168.1.100"}),
        ("breaker", {"breaker_valid": "1", "breaker_status": "9", "breaker_current": "123", "breaker_leakage": "17",
                     "breaker_voltage": "231", "breaker_counts": "5,6,7,8,9", "breaker_thunder": "3"}),
        ("cameras", {"ipc[0].start_detection": "1", "ipc[0].port": "3", "ipc[0].pdip": "192.168.1.64",
                     "ipc[1].port": "4", "ipc[1].pdip": "192.168.1.65", "ipc[7].pdip": "", "ipc[7].port": "0"}),
        ("video", {"video_login": "1", "video_ipc_ip": "192.168.0.64", "video_ipc_user": "admin",
                   "video_ipc_pass": "k20481937"}),
        ("uplink", {"net_choice": "0"}),
        ("uart", {"uart_select": "0", "uart_baud": "115200", "uart_databit": "8", "uart_parity": "N",
                  "uart_stopbit": "1"}),
    ]
    for group, want in groups:
        got = wait_for(group, lambda: (lambda g: g if all(g.get(k) == v for k, v in want.items()) else None)(
            web.query(group)), timeout=20)
        assert got.keys() >= want.keys(), group
    assert float(web.query("climate")["light"]) >= 0
    # Every login query is recorded.
    web.query("login")
    assert history(box).count("user login success") == 2
    # Several groups in one query, in one go.
    both = web.query("0x2,0x2000")
    assert both == {"temperature_h": "60", "temperature_l": "0", "net_choice": "0"}


# ---- settings groups

def test_every_settings_group_by_its_table(web_box):
    box, web = web_box()
    ip_link = lambda: box.exec(["ip", "-o", "link", "show", "eth0"]).stdout  # noqa: E731
    ip_addr = lambda: box.exec(["ip", "-o", "-4", "addr", "show", "eth0"]).stdout  # noqa: E731
    rows = [
        # (groups, settings fields, history text or None, query group, read back, extra check)
        ("device_num", dict(set_device_num="00-11-22-33-44-55"), "set device_num : 00-11-22-33-44-55",
         "identity", {"device_num": "00-11-22-33-44-55", "mac_addr": "00:11:22:33:44:55"},
         lambda: ("00:11:22:33:44:55" in ip_link()
                  and box.read_file("/cfg/mac_addr_info") == b"device_num=00-11-22-33-44-55\n"
                  and "device_num=00-11-22-33-44-55" in box.read_file("/cfg/config").decode())),
        ("thresholds", dict(set_temperature_h=45, set_temperature_l=-20), "set temph : 45 templ : -20",
         "thresholds", {"temperature_h": "45", "temperature_l": "-20"}, None),
        ("outputs", dict(set_dc_12v="1,0,1,1", set_ac_24v_1=0), "set dc1:1 dc2:0 dc3:1 dc4:1 ac1:0",
         "outputs", {"dc_12v": "1,0,1,1", "ac_24v_1": "0"},
         lambda: [gpio(box, p) for p in LOAD_PINS] == [1, 0, 1, 1, 0]),
        ("alarm_close", dict(set_close_alarm_en=0), "set close_alarm_en disable", "alarms", {"close_alarm_en": "0"},
         None),
        ("log", dict(set_sys_log_en=0, set_sys_log_server_ip="10.20.0.8"), "close log server", "log",
         {"sys_log_en": "0", "sys_log_server_ip": "10.20.0.8"}, None),
        ("password", dict(set_password="fedcba9876543210fedcba9876543210"), "change password", "login",
         {"password": "fedcba9876543210fedcba9876543210"}, None),
        # Off: the address is not copied, and the area keeps what it held (nothing yet).
        ("switch", dict(set_switch_en=0, set_switch_ip="192.168.1.101"), "close connect switch", "switch",
         {"switch_en": "0", "switch_ip": ""}, None),
        ("switch", dict(set_switch_en=1, set_switch_ip="192.168.1.100"), "set connect switch ip 192.168.1.100",
         "switch", {"switch_en": "1", "switch_ip": "192.168.1.100"}, None),
        ("address", dict(set_ip_addr="192.168.1.20", set_mask="255.255.255.0", set_gateway="192.168.1.1"),
         "set box ip 192.168.1.20", "network", {"net_ip_addr": "192.168.1.20"},
         lambda: "192.168.1.20/24" in ip_addr()),
        ("video", dict(set_video_login=0, set_video_ipc_ip="192.168.0.70", set_video_ipc_user="u",
                       set_video_ipc_pass="p"), "set video camera IP : 192.168.0.70", "video",
         {"video_login": "0", "video_ipc_ip": "192.168.0.70"},
         lambda: web.apply("save") and "video_ipc_user=\n" in box.read_file("/cfg/config").decode()),
        ("uplink", dict(set_net_choice=1), "choose net way : 4G", "uplink", {"net_choice": "1"}, None),
        ("uplink", dict(set_net_choice=0), "choose net way : line", "uplink", {"net_choice": "0"}, None),
        ("breaker_reset", {}, None, None, None,
         lambda: box.ctl("breaker", "wait", "--match", "^1406000f0008baca$", "--timeout", "5")
         and box.read_file("/cfg/reclosing_info")),
    ]
    for groups, fields, text, query, back, check in rows:
        web.poke(set_result=7)
        before = len(history(box))
        assert web.apply(groups, **fields) == {"set_result": "1"}, groups
        added = history(box)[before:]
        if text is not None:
            assert text in added, (groups, added)
        if query:
            got = web.query(query)
            assert {k: got[k] for k in back} == back, groups
        if check:
            assert check(), groups
    # A bit outside the table: nothing but set_flags, and set_result stays.
    web.poke(set_result=7)
    before = len(history(box))
    assert web.apply("0x200") == {"set_result": "7"}
    # The switch link notices the rows above (address, switch off and on) on its own time.
    assert [h for h in history(box)[before:] if h != "Disconnect with switch !!"] == []


def test_cloud_settings_move_the_link(web_box):
    box, web = web_box(hosts={"cloud": CLOUD_CMD})
    cloud = CloudPeer(box.state)
    cloud.wait_ready(20)
    assert cloud.frames(id=100) == []
    web.apply("cloud", set_server_en=0, set_server_ip="10.20.0.99")
    assert history(box)[-1] == "close cloud server"
    assert web.query("cloud")["server_ip"] == "10.20.0.5"

    assert web.apply("cloud", set_server_en=1, set_server_ip="10.20.0.5", set_server_user="webuser",
                     set_server_pass="0011223344556677") == {"set_result": "1"}
    assert history(box)[-1] == "set cloud server ip 10.20.0.5"
    login = cloud.wait_frame(100, timeout=30)
    assert "[u:webuser,p:0011223344556677," in login["payload"]
    got = web.query("cloud")
    assert (got["server_en"], got["server_user"], got["server_pass"]) == ("1", "webuser", "0011223344556677")


def test_serial_settings_are_refused_with_the_extension_board(web_box):
    # The factory settings count a DC 12 V extension board as fitted.
    box, web = web_box()
    line = dict(set_uart_select=1, set_uart_baud=9600, set_uart_databit=7, set_uart_parity="E", set_uart_stopbit=2)
    before = len(history(box))
    assert web.apply("uart", **line) == {"set_result": "0"}
    assert web.query("uart") == {"uart_select": "0", "uart_baud": "115200", "uart_databit": "8",
                                 "uart_parity": "N", "uart_stopbit": "1"}
    assert history(box)[before:] == []
    # The send runs after the refusal and sets 1 again.
    assert web.apply("uart,uart_send", set_uart_tx="", **line) == {"set_result": "1"}
    assert history(box)[before:] == ["write rs485 device data success!"]


def test_restart_preparation_switches_off_and_boxd_keeps_running(web_box):
    box, web = web_box(dc_12v_1="1", dc_12v_4="1")
    box.ctl("gpio", GPIO_DOOR, 1)  # lamp and panel on
    wait_for("lamp and panel on", lambda: gpio(box, GPIO_LAMP) == 1 and "on yes" in box.ctl("oled").splitlines())
    assert [gpio(box, p) for p in LOAD_PINS] == [1, 1, 0, 1, 1]

    web.poke(set_result=0)
    assert web.apply("reboot") == {"set_result": "1"}
    assert [gpio(box, p) for p in LOAD_PINS] == [0] * 5
    assert (gpio(box, GPIO_LAMP), gpio(box, GPIO_FAN)) == (0, 0)
    assert "on no" in box.ctl("oled").splitlines()
    assert history(box)[-3:] == ["close led", "close fan", "system reboot"]
    # Nothing restarts the box from here, and boxd serves on.
    assert box.running
    assert not os.path.exists(os.path.join(box.state, "reboot.log"))
    assert web.query("outputs")["dc_12v"] == "1,1,0,1"


def test_every_boxctl_command_answers_help(make_box):
    box = make_box(command=["sleep", "600"], net=False, board=False, args=["--no-serial"])  # no area: help needs none
    top = box.exec([boxctl_path(), "--help"]).stdout
    head, listing, notes = top.split("\n\n", 2)
    assert head == "usage: boxctl [--timeout SEC] [--secrets] COMMAND [ARG]..."
    entries = re.split(r"\n(?=  \w)", listing)
    names = [e.split()[0] for e in entries]
    assert names == ["query", "apply", "request", "show", "peek", "poke", "serial", "groups", "fields"]
    for name, entry in zip(names, entries):
        for flag in ("--help", "-h"):
            res = box.exec([boxctl_path(), name, flag], check=False)
            assert (res.returncode, res.stderr) == (0, ""), (name, flag)
            want = [head, entry, notes]
            if name == "serial":  # what a receive slot is, before the notes
                more = res.stdout.split("\n\n")[2]
                assert "ten receive slots" in more and "an extension board" in more, more
                want.insert(2, more)
            assert res.stdout == "\n\n".join(want), (name, flag)
