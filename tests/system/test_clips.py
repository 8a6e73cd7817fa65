"""Alarm clips end to end: the door opened with the cloud link up makes the real boxd start
clipcap (copied to /tmp/clipcap by the package's pre-start steps), which records 30 s
from the site's RTSP camera (192.168.0.64) with the real ffmpeg; the upload thread posts the
clip to the cloud peer's upload endpoint and deletes it.

Each test waits for at least one 30 s recording, so they are meant to run in parallel
(pytest -n).
"""

import calendar
import os
import re
import shlex
import subprocess
import time

import pytest

from boxsite import CAMERA_CMD, CLOUD_CMD, DEVICE, GPIO_DOOR, history, wait_for
from camera_peer import CameraPeer
from peers import CloudPeer
from simbox_harness import build_dir, site_cfg

CLIPCAP = os.path.join(build_dir(), "bin", "clipcap")
CLIP_RE = re.compile(r"^(?P<first>[^_]+)_%s_(?P<last>[^_]+)_(?P<stamp>\d{14})_1\.mp4$" % re.escape(DEVICE))
UPLOAD_WAIT = 80  # door pass + name wait + connect + 30 s + probe step + upload pass, with room
CURL_REFUSED = "curl_easy_perform() failed: Couldn't connect to server"
CURL_TIMEOUT = "curl_easy_perform() failed: Timeout was reached"
CURL_DEAD_PATH = "curl_easy_perform() failed: Failure when receiving data from the peer"


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


@pytest.fixture
def clip_box(make_box, tmp_path):
    """clip_box(camera_args="", program=True, **settings) -> (box, cloud, camera): boxd logged in
    to the cloud peer, the camera peer on its host, clipcap in place when program is true."""
    if not os.access(CLIPCAP, os.X_OK):
        pytest.fail("%s is not built" % CLIPCAP)

    def start(camera_args="", program=True, **settings):
        cfg = site_cfg(str(tmp_path / "cfg"), provision=True, **settings)
        # clipcap where the package's pre-start steps put it (unless the test puts something there)
        box = make_box(cfg=cfg, clipcap=CLIPCAP if program else None,
                       hosts={"cloud": CLOUD_CMD, "camera": "%s %s" % (CAMERA_CMD, camera_args)})
        cloud, camera = CloudPeer(box.state), CameraPeer(box.state)
        cloud.wait_ready(20)
        camera.wait_ready(20)
        cloud.wait_frame(100, timeout=30)
        cloud.wait_event("login", timeout=10)
        cloud.wait_frame(106, match=r"Z1:", timeout=20)  # logged in and reporting
        return box, cloud, camera

    return start


def stamp_time(stamp):
    """Seconds since the epoch of a clip time stamp (UTC+8)."""
    return calendar.timegm(time.strptime(stamp, "%Y%m%d%H%M%S")) - 8 * 3600


def tmp_clips(box):
    """Clip and temporary files in the box's /tmp."""
    out = box.exec(["ls", "-1", "/tmp"]).stdout.split()
    return [n for n in out if n.endswith(".mp4") or n.endswith(".temp")]


def check_upload(box, cloud, up, tmp_path):
    """The upload's form is the three parts with the clip's base name and exact size, the
    clip is a playable recording of about 30 s; returns the clip's file name."""
    assert "error" not in up, up
    assert [(p["name"], p["content_type"]) for p in up["parts"]] == [
        ("gcfile", "audio/mp4"), ("filesize", None), ("upfile", None)]
    (f,) = up["files"]
    assert f["field"] == "gcfile"
    assert up["fields"] == {"filesize": str(f["size"]), "upfile": "commit"}
    local = tmp_path / f["filename"]
    local.write_bytes(cloud.upload_data(f))
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration",
                            "-of", "default=nw=1", str(local)], capture_output=True, text=True, check=True).stdout
    assert "codec_name=h264" in probe, probe
    duration = float(re.search(r"duration=([\d.]+)", probe).group(1))
    assert 27.0 <= duration <= 32.0, probe
    return f["filename"]


def open_door(box):
    box.ctl("gpio", GPIO_DOOR, 1)
    return time.time()


def close_door(box):
    box.ctl("gpio", GPIO_DOOR, 0)


def wait_console_count(box, pattern, count, timeout, since=0):
    deadline = time.monotonic() + timeout
    while len(re.findall(pattern, box.console[since:], re.M)) < count:
        assert time.monotonic() < deadline, "fewer than %d console lines %r:\n%s" % (count, pattern, box.tail())
        time.sleep(0.3)


def process_lines(box):
    """The whole command line of every process in the box, as any local user can list them."""
    return box.exec(["ps", "-eww", "-o", "args="]).stdout.splitlines()


def test_door_clip_named_by_cloud_arrives_playable(clip_box, tmp_path):
    box, cloud, camera = clip_box()
    con = box.mark()
    opened = open_door(box)
    cloud.send_command(602, "{[%s][r1]}|ALARM42#" % DEVICE)
    # While it records, no process shows the camera password in its arguments.
    procs = wait_for("ffmpeg recording", lambda: (lambda ps: ps if any(p.startswith("ffmpeg ") for p in ps)
                                                  else None)(process_lines(box)), timeout=20)
    assert not [p for p in procs if "k20481937" in p], procs
    capture = [p.split() for p in procs if p.startswith(("/tmp/clipcap ", "ffmpeg "))]
    clip = capture[0][4]
    assert capture == [
        ["/tmp/clipcap", "--password-fd", "3", "30", clip, "192.168.0.64", "admin"],
        ["ffmpeg", "-y", "-protocol_whitelist", "pipe,rtsp,rtp,udp,tcp", "-f", "concat", "-safe", "0", "-i", "pipe:3",
         "-t", "30", "-vcodec", "copy", "-acodec", "copy", "-f", "mp4", clip + ".temp"]], procs
    up = cloud.wait_upload(timeout=UPLOAD_WAIT)
    name = check_upload(box, cloud, up, tmp_path)
    assert clip == "/tmp/" + name
    m = CLIP_RE.match(name)
    assert m and (m["first"], m["last"]) == ("0", "ALARM42"), name
    assert opened - 1 <= stamp_time(m["stamp"]) <= opened + 5, (name, opened)
    # Started without a shell, the password never shown.
    box.wait_console(r"^cmd: /tmp/clipcap --password-fd 3 30 /tmp/%s 192\.168\.0\.64 admin\r$" % re.escape(name),
                     since=con)
    assert "k20481937" not in box.console
    play = camera.requests(method="PLAY")
    assert [(p["client"], p["user"], p["status"]) for p in play] == [("192.168.1.10", "admin", 200)]
    # Delivered once: the file and its table entry are gone, later passes post nothing.
    time.sleep(8)
    assert len(cloud.uploads()) == 1
    assert tmp_clips(box) == []


def test_fallback_name_shell_syntax_password_and_error_status(clip_box, tmp_path):
    password = "a b'c;d\"e`id`"
    box, cloud, camera = clip_box(camera_args="--password %s" % shell_quote(password), video_ipc_pass=password)
    cloud.set_upload_reply(status=500, body="{}")
    opened = open_door(box)
    up = cloud.wait_upload(timeout=UPLOAD_WAIT)
    name = check_upload(box, cloud, up, tmp_path)
    m = CLIP_RE.match(name)
    assert m and (m["first"], m["last"]) == ("000000", "000000"), name
    assert opened - 1 <= stamp_time(m["stamp"]) <= opened + 5, (name, opened)
    assert [p["user"] for p in camera.requests(method="PLAY")] == ["admin"]
    assert password not in box.console
    # A 500 answer counts as delivered.
    time.sleep(8)
    assert len(cloud.uploads()) == 1
    assert tmp_clips(box) == []


def test_camera_without_login(clip_box, tmp_path):
    box, cloud, camera = clip_box(camera_args="--no-auth", video_login=0)
    con = box.mark()
    open_door(box)
    up = cloud.wait_upload(timeout=UPLOAD_WAIT)
    name = check_upload(box, cloud, up, tmp_path)
    box.wait_console(r"^cmd: /tmp/clipcap 30 /tmp/%s 192\.168\.0\.64\r$" % re.escape(name), since=con)
    assert [p["user"] for p in camera.requests(method="PLAY")] == [None]


@pytest.mark.parametrize("plant,why", [
    ("ln -s %s /tmp/clipcap" % shlex.quote(CLIPCAP), "a symbolic link"),
    ("cp %s /tmp/clipcap && chmod 0775 /tmp/clipcap" % shlex.quote(CLIPCAP), "writable by group or others"),
])
def test_capture_program_others_could_change_is_not_started(clip_box, plant, why):
    box, cloud, camera = clip_box(program=False)
    box.exec(plant)
    con = box.mark()
    open_door(box)
    box.wait_console(r"^refused to start /tmp/clipcap: %s\r$" % why, since=con, timeout=15)
    wait_for("history line", lambda: "capture program /tmp/clipcap refused: " + why in history(box),
             timeout=10)
    assert "cmd: /tmp/clipcap" not in box.console[con:]
    assert not [p for p in process_lines(box) if "clipcap" in p or p.startswith("ffmpeg")]
    assert camera.requests() == []


def test_no_clip_while_link_down_and_pending_clips_posted_when_it_returns(clip_box, tmp_path):
    box, cloud, camera = clip_box()
    # Two clips while the link is up.
    con = box.mark()
    open_door(box)
    box.wait_console(r"^cmd: /tmp/clipcap ", since=con, timeout=10)
    close_door(box)
    box.wait_console(r"^close led", since=con, timeout=10)
    open_door(box)
    wait_console_count(box, r"^cmd: /tmp/clipcap ", 2, timeout=10, since=con)
    # The link goes down (logins refused) before the recordings end.
    cloud.set_login("reply", id=601, payload="no")
    cloud.drop()
    time.sleep(1)
    close_door(box)
    time.sleep(3)
    con_down = box.mark()
    open_door(box)
    box.wait_console(r"^open led", since=con_down, timeout=10)
    time.sleep(5)
    assert "cmd: /tmp/clipcap" not in box.console[con_down:], "no clip without the link"
    # The recordings end meanwhile; nothing is posted while the link is down.
    deadline = time.monotonic() + 60
    while len([n for n in tmp_clips(box) if n.endswith(".mp4")]) < 2:
        assert time.monotonic() < deadline, tmp_clips(box)
        time.sleep(1)
    assert len(camera.requests(method="PLAY")) == 2
    time.sleep(4)
    assert cloud.uploads() == []
    # Back up: both are posted in one pass, oldest first.
    cloud.set_login("accept")
    ups = cloud.call("wait_upload", count=2, timeout=60)
    assert not ups["timeout"], ups
    first, second = ups["uploads"]
    assert second["mono"] - first["mono"] < 3.0, "one pass"
    names = [check_upload(box, cloud, u, tmp_path) for u in (first, second)]
    assert names[0] < names[1], names  # same form, earlier time stamp first
    time.sleep(5)
    assert len(cloud.uploads()) == 2
    assert tmp_clips(box) == []


def upload_waiting(box):
    """The upload's connection to the cloud peer as `ss` lists it, once it runs on the keep-alive
    timer (all the body acknowledged, the answer awaited)."""
    out = box.exec("ss -Htno state established dst 10.20.0.5:8088").stdout.strip()
    return out if "timer:(keepalive," in out else None


def test_late_answer_is_waited_for_and_the_clip_posted_once(clip_box, tmp_path):
    box, cloud, camera = clip_box()
    cloud.set_upload_reply(delay=40)  # the server stores the clip, then takes its time to answer
    con = box.mark()
    open_door(box)
    up = cloud.wait_upload(timeout=UPLOAD_WAIT)
    posted = time.monotonic()
    check_upload(box, cloud, up, tmp_path)
    # Meanwhile the kernel watches the idle connection with its keep-alive probes.
    wait_for("the upload waiting for its answer", lambda: upload_waiting(box), timeout=5)
    assert len(tmp_clips(box)) == 1
    # The answer is taken as it comes, and the clip leaves with it.
    wait_for("the clip leaving /tmp", lambda: tmp_clips(box) == [], timeout=55)
    assert time.monotonic() - posted >= 38.0
    time.sleep(5)
    assert len(cloud.uploads()) == 1
    assert "curl_easy_perform() failed" not in box.console[con:]


def test_path_cut_while_the_answer_is_awaited_is_found_and_the_clip_posted_again(clip_box, tmp_path):
    box, cloud, camera = clip_box()
    cloud.set_upload_reply(delay=120, times=1)
    open_door(box)
    first = cloud.wait_upload(timeout=UPLOAD_WAIT)
    wait_for("the upload waiting for its answer", lambda: upload_waiting(box), timeout=5)
    cut = box.mark()
    box.net("cut-wired")
    t_cut = time.monotonic()
    # The keep-alive probes go unanswered: the kernel ends the connection, the pass goes on.
    box.wait_console(r"^%s$" % re.escape(CURL_DEAD_PATH), since=cut, timeout=40)
    found = time.monotonic() - t_cut
    assert 15.0 <= found <= 30.0, found
    box.net("restore-wired")
    second = cloud.wait_upload(timeout=40, since=first["seq"])
    check_upload(box, cloud, second, tmp_path)
    wait_for("the clip leaving /tmp", lambda: tmp_clips(box) == [], timeout=10)


NFT_BLOCK = ("nft add table inet clipblock && nft add chain inet clipblock input "
             "'{ type filter hook input priority 0; }' && "
             "nft add rule inet clipblock input tcp dport 8088 reject with tcp reset")


def test_unreachable_upload_server_retried_on_every_pass(clip_box, tmp_path):
    box, cloud, camera = clip_box()
    box.exec(NFT_BLOCK, host="cloud")
    con = box.mark()
    open_door(box)
    # Each pass tries the clip again once it exists (3 s pause plus 1 s after the failure).
    wait_console_count(box, re.escape(CURL_REFUSED), 3, timeout=UPLOAD_WAIT + 10, since=con)
    first = box.console.find(CURL_REFUSED, con)
    t_third = time.monotonic()
    wait_console_count(box, re.escape(CURL_REFUSED), 5, timeout=15, since=con)
    assert time.monotonic() - t_third <= 12.0
    assert first > con and cloud.uploads() == []
    assert len([n for n in tmp_clips(box) if n.endswith(".mp4")]) == 1, "kept for the next pass"
    box.exec("nft delete table inet clipblock", host="cloud")
    up = cloud.wait_upload(timeout=15)
    check_upload(box, cloud, up, tmp_path)
    time.sleep(5)
    assert len(cloud.uploads()) == 1
    assert tmp_clips(box) == []


def upload_connecting(box):
    """The upload's connect to the cloud peer while it waits for an answer, as `ss` lists it."""
    return box.exec("ss -Htn state syn-sent dst 10.20.0.5:8088").stdout.strip() or None


def test_clip_reaches_the_cloud_soon_after_a_cut_path_returns(clip_box, tmp_path):
    box, cloud, camera = clip_box()
    # The system's connect retries as the board's kernel makes them, backing off from the first
    # (newer kernels retry at 1 s steps first).
    box.exec("sysctl -qw net.ipv4.tcp_syn_retries=6 && { [ ! -e /proc/sys/net/ipv4/tcp_syn_linear_timeouts ] || "
             "sysctl -qw net.ipv4.tcp_syn_linear_timeouts=0; }")
    con = box.mark()
    open_door(box)
    box.wait_console(r"^cmd: /tmp/clipcap ", since=con, timeout=10)
    box.net("cut-wired")
    # The camera is on the LAN side: the clip is recorded, then an upload starts over the cut path.
    wait_for("an upload connecting over the cut path", lambda: upload_connecting(box), timeout=UPLOAD_WAIT)
    cut = box.mark()
    # Past the system's fifth connect retry (31 s): its next one comes 63 s after the first.
    # Meanwhile each attempt gives up within seconds, and the next pass tries again.
    time.sleep(33)
    assert cloud.uploads() == []
    assert box.console.count(CURL_TIMEOUT, cut) >= 3
    box.net("restore-wired")
    up = cloud.wait_upload(timeout=15)
    check_upload(box, cloud, up, tmp_path)
    assert len([n for n in tmp_clips(box) if n.endswith(".mp4")]) == 0
