"""clipcap in a box: its ffmpeg argument vector (and the script that carries the camera login)
against a stand-in ffmpeg first on PATH, the wait for the recording, the move to the final name
and the give-up after 40 probes; and short recordings from the site's RTSP camera with the real
ffmpeg, the password given as an argument and through a descriptor.

The stand-in is a shell script named ffmpeg, so that the process listing shows it under that
name while it runs; it stores its arguments and writes its output file. When it is told to
end at once it first becomes a plain "sh", so that it is no longer listed as ffmpeg.
"""

import os
import subprocess
import time

import pytest

from camera_peer import CameraPeer
from simbox_harness import BOXEXEC, REPO, build_dir

CLIPCAP = os.path.join(build_dir(), "bin", "clipcap")
FAKE = "/tmp/fakebin"
CLIP = "/tmp/000000_00-00-00-00-00-01_000000_20270101013000_1.mp4"
LOG = "/tmp/temp.log"
WAIT_LINE = "wait video complete"
USAGE = ("usage:%s <second> <video name> <ipc ip> (<ipc user> <ipc pass>)\r\n"
         "      %s --password-fd <fd> <second> <video name> <ipc ip> <ipc user>\r\n")
HOSTILE = "p w'd;\"x`$(reboot)`; rm -rf /"
# ffmpeg's input when a login is given: a concat script on descriptor 3.
SCRIPT_INPUT = ["-protocol_whitelist", "pipe,rtsp,rtp,udp,tcp", "-f", "concat", "-safe", "0", "-i", "pipe:3"]

# $FAKE/ffmpeg: stores "$@" (NUL-separated) in $FAKE/args.<pid> and the two lines of a script
# on descriptor 3, when that is open, in $FAKE/script.<pid>; the mode file says what then:
# "quick" writes the output at once and ends, "slow N" is listed for N s, "hang" never ends.
# Shell built-ins only until it is no longer listed, so that "quick" is gone before the first probe.
FAKE_FFMPEG = r"""#!/bin/sh
d=${0%/*}
printf '%s\0' "$@" > "$d/args.$$"
if [ -e /proc/self/fd/3 ]; then
  IFS= read -r l1 <&3; IFS= read -r l2 <&3; printf '%s\n%s\n' "$l1" "$l2" > "$d/script.$$"
fi
for out; do :; done
read -r mode < "$d/mode"
printf 'clip from %s\n' "$$" > "$out"
case $mode in
  quick) exec sleep 1 ;;
  slow*) sleep "${mode#slow }" ;;
  hang) echo $$ > "$d/hang.pid"; while :; do sleep 1; done ;;
esac
"""


@pytest.fixture
def capbox(make_box):
    """A box (no board, serial or network) with the stand-in ffmpeg in $FAKE."""
    if not os.access(CLIPCAP, os.X_OK):
        pytest.fail("%s is not built" % CLIPCAP)
    box = make_box(command=["sleep", "infinity"], board=False, net=False, args=["--no-serial"])
    box.exec(["mkdir", "-p", FAKE])
    box.exec(["sh", "-c", 'cat > "$1/ffmpeg" && chmod +x "$1/ffmpeg" && echo quick > "$1/mode"', "sh", FAKE],
             input=FAKE_FFMPEG)
    return box


def clipcap(box, *args, path=None, timeout=30.0, stdin=b""):
    """Runs clipcap in the box with $FAKE first on PATH and stdin as its standard input;
    (status, standard output as it was written, line ends included)."""
    env = "PATH=%s:$PATH" % (path or FAKE)
    argv = [BOXEXEC, box.state, "--", "sh", "-c", 'export %s; exec "$@"' % env, "sh", CLIPCAP] + list(args)
    res = subprocess.run(argv, cwd=REPO, input=stdin, capture_output=True, timeout=timeout)
    return res.returncode, res.stdout.decode()


def ffmpeg_calls(box):
    out = box.exec(["sh", "-c", 'for f in "$1"/args.*; do [ -e "$f" ] && cat "$f" && echo; done; true', "sh",
                    FAKE]).stdout
    return [line.split("\0")[:-1] for line in out.split("\n") if line]


def ffmpeg_scripts(box):
    out = box.exec(["sh", "-c", 'for f in "$1"/script.*; do [ -e "$f" ] && cat "$f"; done; true', "sh",
                    FAKE]).stdout
    return [out] if out else []


def file_or_none(box, path):
    try:
        return box.read_file(path)
    except FileNotFoundError:
        return None


def log_lines(box):
    data = file_or_none(box, LOG)
    return data.decode().splitlines() if data else []


@pytest.mark.parametrize("args", [(), ("30", CLIP), ("30", CLIP, "192.168.0.64", "admin"),
                                  ("30", CLIP, "192.168.0.64", "admin", "pw", "extra"),
                                  ("--password-fd", "0", "30", CLIP, "192.168.0.64"),
                                  ("--password-fd", "0", "30", CLIP, "192.168.0.64", "admin", "pw")])
def test_wrong_argument_count_prints_usage(capbox, args):
    status, out = clipcap(capbox, *args)
    assert status != 0
    assert out == USAGE % (CLIPCAP, CLIPCAP)
    assert ffmpeg_calls(capbox) == []
    assert file_or_none(capbox, CLIP) is None and log_lines(capbox) == []


@pytest.mark.parametrize("args,stdin,ffmpeg_input,script", [
    (("admin", "k20481937"), b"", SCRIPT_INPUT,
     "ffconcat version 1.0\nfile 'rtsp://admin:k20481937@192.168.0.64'\n"),
    (("ad min", HOSTILE), b"", SCRIPT_INPUT,
     "ffconcat version 1.0\nfile 'rtsp://ad min:p w'\\''d;\"x`$(reboot)`; rm -rf /@192.168.0.64'\n"),
    # The password on standard input, as echo writes it: the line feed is not part of it.
    (("ad min",), (HOSTILE + "\n").encode(), SCRIPT_INPUT,
     "ffconcat version 1.0\nfile 'rtsp://ad min:p w'\\''d;\"x`$(reboot)`; rm -rf /@192.168.0.64'\n"),
    ((), b"", ["-i", "rtsp://192.168.0.64"], None),
])
def test_argument_vector_and_move(capbox, args, stdin, ffmpeg_input, script):
    fd_form = ("--password-fd", "0") if stdin else ()
    status, out = clipcap(capbox, *(fd_form + ("30", CLIP, "192.168.0.64") + args), stdin=stdin)
    assert status == 0
    calls = ffmpeg_calls(capbox)
    temp = CLIP + ".temp"
    assert calls == [["-y"] + ffmpeg_input + ["-t", "30", "-vcodec", "copy", "-acodec", "copy", "-f", "mp4", temp]]
    assert ffmpeg_scripts(capbox) == ([script] if script else [])
    # Finished before the first probe: no wait line, the recording is under its final name.
    assert log_lines(capbox) == []
    assert file_or_none(capbox, CLIP).startswith(b"clip from ")
    assert file_or_none(capbox, temp) is None
    assert 'ps -w | grep -v grep | grep -c "ffmpeg"  ret : 0\r\n' in out
    assert not os.path.exists(os.path.join(capbox.state, "reboot.log"))


@pytest.mark.parametrize("args,stdin,message", [
    (("--password-fd", "0", "30", CLIP, "192.168.0.64", "admin"), b"pass\nword",
     "camera address or login holds a line break: not recorded\r\n"),
    (("30", CLIP, "192.168.0.64", "admin", "p" * 5000), b"", "camera address or login too long: not recorded\r\n"),
    (("--password-fd", "x", "30", CLIP, "192.168.0.64", "admin"), b"", "--password-fd takes a descriptor number, not x\r\n"),
    (("--password-fd", "99999999999", "30", CLIP, "192.168.0.64", "admin"), b"",
     "--password-fd takes a descriptor number, not 99999999999\r\n"),
    (("--password-fd", "9", "30", CLIP, "192.168.0.64", "admin"), b"",
     "cannot read the camera password from descriptor 9: Bad file descriptor\r\n"),
])
def test_a_login_that_cannot_be_handed_on_records_nothing(capbox, args, stdin, message):
    status, out = clipcap(capbox, *args, stdin=stdin)
    assert (status, out) == (1, message)
    assert ffmpeg_calls(capbox) == []
    assert file_or_none(capbox, CLIP) is None and log_lines(capbox) == []


def test_waits_while_ffmpeg_is_listed(capbox):
    capbox.exec(["sh", "-c", 'echo "slow 4" > "$1/mode"', "sh", FAKE])
    t0 = time.monotonic()
    status, out = clipcap(capbox, "30", CLIP, "192.168.0.64")
    took = time.monotonic() - t0
    assert status == 0
    lines = log_lines(capbox)
    assert lines == [WAIT_LINE] * len(lines) and 2 <= len(lines) <= 3, lines
    assert 4.0 <= took <= 12.0
    assert 'grep -c "ffmpeg"  ret : 1\r\n' in out
    assert file_or_none(capbox, CLIP).startswith(b"clip from ")


def test_concurrent_captures_keep_their_own_recordings(capbox):
    capbox.exec(["sh", "-c", 'echo "slow 2" > "$1/mode"', "sh", FAKE])
    clips = ["/tmp/0_dev_a_20270101013000_1.mp4", "/tmp/0_dev_b_20270101013001_1.mp4"]
    script = 'export PATH=%s:$PATH; "$1" 30 "$2" 192.168.0.64 & sleep 0.5; "$1" 30 "$3" 192.168.0.64; wait' % FAKE
    capbox.exec(["sh", "-c", script, "sh", CLIPCAP] + clips, timeout=40)
    calls = ffmpeg_calls(capbox)
    assert sorted(c[-1] for c in calls) == [c + ".temp" for c in clips]
    contents = [file_or_none(capbox, c) for c in clips]
    assert all(c and c.startswith(b"clip from ") for c in contents), contents
    assert contents[0] != contents[1], "each clip holds its own recording"


def test_move_retried_until_mv_can_start(capbox):
    # A PATH with what the probe needs but no mv: the move cannot start and is retried.
    bin_dir = "/tmp/nomv"
    capbox.exec(["sh", "-c", 'mkdir -p "$1" && for p in ps grep sleep; do '
                 'ln -s "$(command -v $p)" "$1/$p"; done', "sh", bin_dir])
    proc = subprocess.Popen([BOXEXEC, capbox.state, "--", "/usr/bin/env", "PATH=%s:%s" % (FAKE, bin_dir),
                             CLIPCAP, "30", CLIP, "192.168.0.64"], cwd=REPO,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while log_lines(capbox).count("mv temp.mp4 failed") < 2:
            assert time.monotonic() < deadline, log_lines(capbox)
            time.sleep(0.2)
        assert file_or_none(capbox, CLIP) is None
        capbox.exec(["sh", "-c", 'ln -s "$(command -v mv)" "$1/mv"', "sh", bin_dir])
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    assert set(log_lines(capbox)) == {"mv temp.mp4 failed"}
    assert file_or_none(capbox, CLIP).startswith(b"clip from ")


def test_gives_up_after_40_probes(capbox):
    capbox.exec(["sh", "-c", 'echo hang > "$1/mode"', "sh", FAKE])
    t0 = time.monotonic()
    status, out = clipcap(capbox, "30", CLIP, "192.168.0.64", timeout=200)
    took = time.monotonic() - t0
    assert status == 0
    assert log_lines(capbox) == [WAIT_LINE] * 40
    assert 118.0 <= took <= 150.0
    assert file_or_none(capbox, CLIP) is None
    assert file_or_none(capbox, CLIP + ".temp") is None
    # Its own recording that never ended is stopped with it.
    pid = file_or_none(capbox, FAKE + "/hang.pid").decode().strip()
    assert capbox.exec(["kill", "-0", pid], check=False).returncode != 0


CAMERA_PASS = "a b'c;d\"e\\f"


@pytest.mark.parametrize("form", ["argument", "descriptor"])
def test_records_from_the_camera(make_box, form):
    """The real ffmpeg against the site's camera, with a password full of shell and script syntax,
    given as an argument or on standard input."""
    quoted = "'" + CAMERA_PASS.replace("'", "'\\''") + "'"
    box = make_box(command=["sleep", "infinity"], board=False, args=["--no-serial"],
                   hosts={"camera": "exec sim/peers/camera/camerapeer --user admin --password " + quoted})
    box.exec("ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1")
    camera = CameraPeer(box.state)
    camera.wait_ready(20)
    if form == "argument":
        res = box.exec([CLIPCAP, "2", CLIP, "192.168.0.64", "admin", CAMERA_PASS], timeout=60)
    else:
        res = box.exec([CLIPCAP, "--password-fd", "0", "2", CLIP, "192.168.0.64", "admin"], input=CAMERA_PASS,
                       timeout=60)
    assert res.returncode == 0
    probe = box.exec(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", CLIP])
    assert probe.stdout.split() == ["h264"]
    plays = camera.requests(method="PLAY")
    assert [(p["user"], p["status"]) for p in plays] == [("admin", 200)]
    assert file_or_none(box, CLIP + ".temp") is None


def test_help_and_manual_page_give_every_form(tmp_path):
    """--help answers 0 with both forms; the manual page knows them and the argument counts."""
    res = subprocess.run([CLIPCAP, "--help"], capture_output=True, text=True, timeout=10)
    assert (res.returncode, res.stderr) == (0, "")
    assert "\n       clipcap --password-fd FD SECONDS VIDEO_NAME CAMERA_ADDRESS CAMERA_USER\n" in res.stdout
    man = os.path.join(REPO, "man")
    with open(os.path.join(man, "clipcap.1.scd"), "rb") as f:
        page = subprocess.run(["scdoc"], stdin=f, capture_output=True, check=True, timeout=10).stdout.decode()
    assert page.count("password-fd") >= 3  # synopsis, options, exit status
    assert "3 or 5\narguments, or \\fB--password-fd\\fR \\fIfd\\fR and 4 more" in page
    # boxd's page points at every other manual page
    with open(os.path.join(man, "boxd.8.scd")) as f:
        see_also = f.read().split("# SEE ALSO", 1)[1]
    for name in os.listdir(man):
        title, section, _ = name.rsplit(".", 2)
        if title != "boxd":
            assert "*%s*(%s)" % (title, section) in see_also, name
