"""The simulated box itself: private paths, exit status, stubs, site network, serial pairs, isolation."""

import contextlib
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import textwrap
import threading
import time
import urllib.request

import pytest
from simbox_harness import REPO, SIMBOX, WAIT_SCALE, Box, build_dir, free_port, host_view, mount_names_in_tmp

SLEEP = ["sleep", "600"]
# A cloud listener that answers every connection with the client's address.
ECHO_PEER = "exec socat TCP-LISTEN:5678,fork,reuseaddr SYSTEM:'echo $SOCAT_PEERADDR'"


def simbox(args, command, **kw):
    return subprocess.run([SIMBOX] + args + ["--"] + command, cwd=REPO, capture_output=True, text=True,
                          timeout=60, **kw)


def connect(box, dev, attempts=30):
    """What the cloud listener answers over dev (eth0 or wwan0); '' when it cannot be reached."""
    res = box.exec("for i in $(seq %d); do socat -T2 - TCP:10.20.0.5:5678,so-bindtodevice=%s,connect-timeout=1 "
                   "2>/dev/null && exit 0; sleep 0.1; done; exit 1" % (attempts, dev), check=False)
    return res.stdout.strip()


@pytest.mark.parametrize("command,status", [
    ("exit 0", 0),
    ("exit 7", 7),
    ("kill -9 $$", 137),
    ("exec /nonexistent/program", 127),
])
def test_exit_status_propagates(command, status):
    assert simbox(["--no-net", "--no-board", "--no-serial"], ["/bin/sh", "-c", command]).returncode == status


BARE = ["--no-net", "--no-board", "--no-serial"]
ECHO_ARGS = ["/bin/sh", "-c", 'echo "$0 $*"']


@pytest.mark.parametrize("argv,status,out,err", [
    # options end at COMMAND or at the first "--"; what follows is COMMAND's own
    (BARE + ECHO_ARGS + ["--no-net", "x"], 0, "--no-net x\n", ""),
    (BARE + ["--"] + ECHO_ARGS + ["--", "--state"], 0, "-- --state\n", ""),
    (["--hostname=abc"] + BARE + ["--", "hostname"], 0, "abc\n", ""),
    # a wrong call is a box that could not be set up: 125, the reason and the usage
    (BARE + ["--bogus", "true"], 125, "", "simbox: unrecognized arguments: --bogus\nusage: sim/simbox "),
    (BARE + ["--no-n", "true"], 125, "", "simbox: unrecognized arguments: --no-n\n"),
    (BARE + ["--state"], 125, "", "simbox: argument --state: expected one argument\n"),
    (BARE + ["--host", "nowhere=true", "true"], 125, "", "simbox: argument --host: NAME=COMMAND with NAME one of "),
    (BARE[1:] + ["--host", "cloud=true", "--no-net", "true"], 125, "", "simbox: --host needs the network"),
    (BARE, 125, "", "simbox: no command given\n"),
    (BARE + ["--clipcap", SIMBOX, "true"], 125, "", "simbox: --clipcap needs --prestart\n"),
    (BARE + ["--prestart", "--clipcap", "/nonexistent", "true"], 125, "",
     "simbox: --clipcap /nonexistent: no such file\n"),
    (BARE + ["--uplink", "/proc/self/ns/net=10.30.0.1", "true"], 125, "",
     "simbox: --uplink needs the network (drop --no-net)\n"),
    (BARE[1:] + ["--uplink", "/nonexistent=10.30.0.1", "true"], 125, "", "simbox: --uplink /nonexistent: no such file\n"),
    (BARE[1:] + ["--uplink", "/proc/self/ns/net=10.30.0", "true"], 125, "",
     "simbox: argument --uplink: NETNS=ADDR with ADDR a dotted IPv4 address\n"),
])
def test_command_line(argv, status, out, err):
    res = subprocess.run([SIMBOX] + argv, cwd=REPO, capture_output=True, text=True, timeout=60)
    assert (res.returncode, res.stdout) == (status, out), res.stderr
    assert res.stderr.startswith(err), res.stderr


def test_help_describes_every_option():
    res = subprocess.run([SIMBOX, "--help"], capture_output=True, text=True, timeout=30)
    assert res.returncode == 0 and res.stdout.startswith("usage: sim/simbox [OPTION]... [--] COMMAND [ARG]...\n")
    options = res.stdout.split("\noptions:\n", 1)[1].split("\n\n", 1)[0]
    entries = [e.strip().partition("  ") for e in re.split(r"\n(?=  -)", options)]
    assert [invocation.split()[0].rstrip(",") for invocation, _, _ in entries] == [
        "-h", "--cfg", "--state", "--host", "--bind", "--prestart", "--clipcap", "--key-input", "--no-board",
        "--no-serial", "--no-peers", "--no-net", "--uplink", "--hostname", "--die-with-parent", "--dry-run"]
    assert all(text.strip() for _, _, text in entries), options
    for section in ("inside the box:", "state directory (/run/sim):", "network (none with --no-net):"):
        assert "\n%s\n" % section in res.stdout


def test_simctl_lists_its_groups_and_each_answers_help(tmp_path):
    simctl = os.path.join(REPO, "sim", "bin", "simctl")
    env = dict(os.environ, SIMBOX_STATE=str(tmp_path))  # no peer runs: help needs none
    listing = subprocess.run([simctl, "--help"], capture_output=True, text=True, timeout=30, env=env)
    assert listing.returncode == 0
    groups = listing.stderr.split("\ngroups: ", 1)[1].split()
    assert {"board", "cloud", "gpio", "serial", "switch"} <= set(groups)
    for argv in [[g, "--help"] for g in groups] + [["serial", "status", "--help"], ["serial", "rs485", "--help"]]:
        res = subprocess.run([simctl] + argv, capture_output=True, text=True, timeout=30, env=env)
        assert res.returncode == 0 and res.stdout.startswith("usage: simctl " + argv[0]), (argv, res.stderr)


@pytest.mark.parametrize("argv,usage", [
    (["sim/run", "--help"], "usage: sim/run "),
    (["sim/boxexec", "--help"], "usage: sim/boxexec "),
    (["sim/boxnet", "--help"], "usage: sim/boxnet "),
    (["sim/panel/panel", "--help"], "usage: panel "),
    (["sim/peers/cloud/cloudpeer", "--help"], "usage: cloudpeer "),
    (["BUILD/boxctl", "--help"], "usage: boxctl "),
    (["BUILD/boxctl", "serial", "--help"], "usage: boxctl "),
    (["BUILD/clipcap", "--help"], "usage: clipcap SECONDS VIDEO_NAME CAMERA_ADDRESS [CAMERA_USER CAMERA_PASSWORD]\n"
                                  "       clipcap --password-fd FD "),
    (["BUILD/clipcap", "-h"], "usage: clipcap "),
    (["tools/test", "--help"], "Installs the dependencies, builds, and runs every test:\n"),
    (["tools/build", "--help"], "Configures and builds one preset"),
    (["packaging/build-deb", "--help"], "Builds the Debian package"),
    (["fuzz/run", "--help"], "Runs the fuzz targets"),
    (["bench/run", "--help"], "Benchmark of boxd"),
])
def test_commands_answer_help(tmp_path, argv, usage):
    """--help prints the usage and does nothing else (sim/run, tools/test and the others neither build
    nor start a box)."""
    argv = [os.path.join(build_dir(), "bin", a[6:]) if a.startswith("BUILD/") else os.path.join(REPO, a)
            for a in argv[:1]] + argv[1:]
    env = dict(os.environ, SIMBOX_STATE_DIR=str(tmp_path / "state"), SIMBOX_STATE=str(tmp_path))
    res = subprocess.run(argv, capture_output=True, text=True, timeout=30, env=env)
    assert (res.returncode, res.stderr) == (0, ""), res
    assert res.stdout.startswith(usage), res.stdout
    assert not os.path.exists(tmp_path / "state")


@pytest.mark.parametrize("part", ["sytem", "--bogus", "unit,system"])
def test_tools_test_refuses_an_unknown_part(part):
    """An unknown part is refused with the usage and exit 2 before anything is installed or built."""
    res = subprocess.run([os.path.join(REPO, "tools", "test"), part], capture_output=True, text=True,
                         timeout=30)
    assert (res.returncode, res.stdout) == (2, ""), res
    assert res.stderr.startswith(f"tools/test: unknown part: {part}\nInstalls the dependencies"), res.stderr



SIM_RUN = os.path.join(REPO, "sim", "run")


def sim_run(state, *args):
    return subprocess.run([SIM_RUN, "--no-build"] + list(args), cwd=REPO, capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, SIMBOX_STATE_DIR=str(state)), stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("args,status,err", [
    (["--bogus"], 125, "simbox: unrecognized arguments: --bogus\n"),
    (["--hostname"], 125, "simbox: argument --hostname: expected one argument\n"),
    (["--no-net"], 125, "simbox: --host needs the network (drop --no-net)\n"),
    (["stray"], 2, "sim/run: not an option: stray\n"),
    (["--panel-port=x"], 2, "sim/run: --panel-port takes a port number (0 to 65535), not 'x'\n"),
    (["--webui-port=65536"], 2, "sim/run: --webui-port takes a port number (0 to 65535), not '65536'\n"),
])
def test_sim_run_checks_every_argument_before_touching_the_state(tmp_path, args, status, err):
    state = tmp_path / "state"
    (state / "log").mkdir(parents=True)
    (state / "log" / "kept.log").write_text("earlier run\n")
    res = sim_run(state, *args)
    assert (res.returncode, res.stdout) == (status, ""), res.stderr
    assert res.stderr.startswith(err), res.stderr
    assert sorted(str(p.relative_to(state)) for p in state.rglob("*")) == ["log", "log/kept.log"]
    assert (state / "log" / "kept.log").read_text() == "earlier run\n"


@contextlib.contextmanager
def running_sim_run(state, *args):
    """sim/run in a session of its own, up to its banner: (the lines before it, the banner, all
    lines so far); Ctrl-C at the end, which must end it with 130."""
    proc = subprocess.Popen([SIM_RUN, "--no-build"] + list(args), cwd=REPO,
                            env=dict(os.environ, SIMBOX_STATE_DIR=str(state)), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 90 * WAIT_SCALE
        # The banner's last line: the whole banner has been read.
        while "Ctrl-C stops the box.\n" not in lines:
            assert proc.poll() is None and time.monotonic() < deadline, "".join(lines)
            time.sleep(0.2)
        text = "".join(lines)
        before, banner = text.split("The simulated box is up", 1)
        yield before, banner, text
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)
        status = proc.wait(30 * WAIT_SCALE)
        reader.join(5)
    assert status == 130 and "ended by itself" not in "".join(lines), "".join(lines)
    assert not os.path.exists(os.path.join(state, "box.pid"))


def test_sim_run_says_little_then_where_everything_is(tmp_path):
    """sim/run: a few lines, then, once boxd has logged in, the banner with the addresses bound;
    boxd's console goes to STATE/console.log; a second sim/run on the same state is refused and
    leaves the first box as it is, one on a state of its own runs beside it; Ctrl-C ends the box
    and the panel."""
    state = tmp_path / "state"
    with running_sim_run(state, "--panel-port=0", "--webui-port=0") as (before, banner, text):
        assert len(before.strip().splitlines()) <= 10, before
        assert banner.startswith(": boxd logged in at the cloud peer after "), banner
        url = re.search(r"\n  front panel +(http://127\.0\.0\.1:\d+/)\n", banner).group(1)
        assert "\n  state directory  %s\n" % state in banner
        assert "\n  boxd's console   %s/console.log " % state in banner
        tries = re.findall(r"\n  (sim/\S+ .*?)(?:   # .*)?(?=\n)", banner.split("\nTry", 1)[1])
        assert [t.split()[0] for t in tries] == ["sim/bin/simctl", "sim/bin/simctl", "sim/boxnet"], banner
        console = (state / "console.log").read_text(errors="replace")
        assert "gloable info init ok!" in console and "login server success" in console
        assert "made private" not in console  # seeded private, as the package installs them
        assert "gloable info init ok!" not in text
        webui = re.search(r"\n  web interface +https://127\.0\.0\.1:(\d+)/ \(user admin, ", banner).group(1)
        assert webui != "0" and webui != url.rsplit(":", 1)[1].rstrip("/")
        with socket.create_connection(("127.0.0.1", int(webui)), timeout=10):
            pass
        with urllib.request.urlopen(url + "api/state", timeout=10) as r:
            assert json.load(r)["box"]["running"]

        box_pid = (state / "box.pid").read_text()
        for args in ([], ["--bogus"]):
            res = sim_run(state, *args)
            assert res.returncode == (1 if not args else 125), res.stderr
            if not args:
                assert res.stderr == (
                    "sim/run: a box is already running on %s (box pid %s); it is left as it is.\n"
                    "To run a second box beside it, give that one its own state directory and free ports:\n"
                    "  SIMBOX_STATE_DIR=%s-2 sim/run --panel-port=0 --webui-port=0\n" % (state, box_pid.strip(), state))
        assert (state / "box.pid").read_text() == box_pid
        env = dict(os.environ, SIMBOX_STATE=str(state))
        res = subprocess.run([os.path.join(REPO, "sim", "bin", "simctl"), "cloud", "status"], capture_output=True,
                             text=True, timeout=30, env=env)
        assert res.returncode == 0, res.stderr
        with urllib.request.urlopen(url + "api/state", timeout=10) as r:
            assert json.load(r)["box"]["running"]

        # A second box beside it, as the refusal says; the web UI port it names is taken (by the
        # first box's): the banner says so instead of naming someone else's server.
        second = "%s-2" % state
        with running_sim_run(second, "--panel-port=0", "--webui-port=" + webui) as (_, banner2, _):
            assert ("\n  web interface    none: cannot listen on 127.0.0.1:%s: Address already in use "
                    "(sim/run --webui-port=0 takes a free port)\n" % webui) in banner2, banner2
            assert "\n  state directory  %s\n" % second in banner2
        assert (state / "box.pid").read_text() == box_pid


def test_private_paths_cfg_copy_and_reboot_stub(tmp_path):
    cfg = tmp_path / "cfg"
    (cfg / "sub").mkdir(parents=True)
    (cfg / "config").write_text("server_ip=10.20.0.5\n")
    (cfg / "sub" / "x").write_text("deep\n")
    state = tmp_path / "state"
    mark = "simbox-test-%d" % os.getpid()
    script = textwrap.dedent("""\
        set -e
        for d in /cfg /usr/history /usr/local /home/root /tmp; do echo "$d" > "$d/{m}"; done
        cat /cfg/config /cfg/sub/x
        ls /usr/local
        hostname
        ps -e -o pid= | wc -l
        reboot
        /sbin/reboot -f
        /usr/sbin/reboot now
        """).format(m=mark)
    res = simbox(["--no-net", "--no-board", "--no-peers", "--state", str(state), "--cfg", str(cfg)],
                 ["/bin/sh", "-c", script])
    assert res.returncode == 0, res.stderr
    out = res.stdout.splitlines()
    assert out[:2] == ["server_ip=10.20.0.5", "deep"]
    if os.path.isdir("/usr/local"):  # the host's /usr/local stays visible beside the box's own files
        assert set(os.listdir("/usr/local")) | {mark} == set(out[2:-2])
    assert out[-2] == "simbox"
    assert int(out[-1]) <= 8  # only the box's processes: its init, socat pairs, sh, ps
    for d in ("/cfg", "/usr/history", "/usr/local", "/home/root", "/tmp"):
        assert not os.path.exists(os.path.join(d, mark)), d
    assert (state / "reboot.log").read_text().splitlines() == ["reboot", "reboot -f", "reboot now"]
    assert not (state / "box.pid").exists()


# The interface flags (0x1 up) and the carrier.
BOOT_STATE = "cat /sys/class/net/eth0/flags; cat /sys/class/net/eth0/carrier; ls -A1 /tmp"


def boot_state(res):
    """(status, output lines): the entries that only show where the checkout lives left out."""
    hidden = mount_names_in_tmp()
    return res.returncode, [ln for ln in res.stdout.splitlines() if ln not in hidden]


def test_boots_with_eth0_down_and_the_package_prestart_raises_it():
    # As a board boots: eth0 down, its carrier unreadable, /tmp empty; wwan0 is the modem's.
    res = simbox(["--no-board", "--no-serial"], ["/bin/sh", "-c", BOOT_STATE])
    assert boot_state(res) == (0, ["0x1002"])
    assert res.stderr == "cat: /sys/class/net/eth0/carrier: Invalid argument\n"
    # The package's pre-start steps, before the command: eth0 up, no capture program to copy.
    res = simbox(["--no-board", "--no-serial", "--prestart"], ["/bin/sh", "-c", BOOT_STATE])
    assert boot_state(res) == (0, ["0x1003", "1"])
    assert res.stderr == "prestart: no /usr/lib/boxd/clipcap: no alarm clips\n"
    # With one: a root-owned copy at /tmp/clipcap, the only entry there.
    clipcap = os.path.join(build_dir(), "bin", "clipcap")
    res = simbox(["--no-board", "--no-serial", "--prestart", "--clipcap", clipcap],
                 ["/bin/sh", "-c", BOOT_STATE + "; ls -ln /tmp/clipcap | cut -d' ' -f1-4; cmp /tmp/clipcap %s"
                  % shlex.quote(clipcap)])
    assert boot_state(res) == (0, ["0x1003", "1", "clipcap", "-rwxr-xr-x 1 0 0"])
    assert res.stderr == ""


# What a local user leaves at /tmp/clipcap before the pre-start steps run; /tmp/keep (root's)
# must come through as it was.
CLIPCAP_PLANTS = {
    "file": "echo x > /tmp/clipcap && chmod 666 /tmp/clipcap",
    "directory tree": "mkdir -p /tmp/clipcap/a/b && echo x > /tmp/clipcap/a/b/f && chmod 500 /tmp/clipcap/a /tmp/clipcap",
    "symlink to a file": "ln -s /tmp/keep/file /tmp/clipcap",
    "symlink to a directory": "ln -s /tmp/keep /tmp/clipcap",
    "fifo": "mkfifo /tmp/clipcap",
}


@pytest.mark.parametrize("plant", CLIPCAP_PLANTS.values(), ids=CLIPCAP_PLANTS.keys())
def test_prestart_takes_the_capture_program_back_from_a_local_user(plant):
    clipcap = os.path.join(build_dir(), "bin", "clipcap")
    script = ('mkdir /tmp/keep && echo keep > /tmp/keep/file && '
              'setpriv --reuid=4242 --regid=4242 --clear-groups /bin/sh -c "$1" && '
              'packaging/prestart "$2" && stat -c "%F %u %g %a %h" /tmp/clipcap && cmp /tmp/clipcap "$2" && '
              'ls -A /tmp/keep && cat /tmp/keep/file')
    res = simbox(BARE, ["/bin/sh", "-c", script, "sh", plant, clipcap])
    assert res.stderr == "prestart: no eth0: no wired uplink\n"
    assert (res.returncode, res.stdout) == (0, "regular file 0 0 755 1\nfile\nkeep\n")


def test_site_network_paths(make_box):
    box = make_box(command=SLEEP, hosts={"cloud": ECHO_PEER}, board=False, args=["--no-peers"])
    addrs = box.exec("ip -4 -o addr show dev eth0; ip -4 -o addr show dev wwan0 | awk '{print $4}'; ip route").stdout
    assert addrs.splitlines()[0] == "10.64.0.2/24"  # eth0 has no address; wwan0 has the modem's
    assert "default via 10.64.0.1 dev wwan0 metric 700" in addrs

    assert connect(box, "wwan0") == "10.64.0.2"
    box.exec("ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1")
    assert connect(box, "eth0") == "192.168.1.10"
    box.exec("ping -c1 -W2 192.168.1.100 && ping -c1 -W2 192.168.0.64 && ping -c1 -W2 10.20.0.9")

    box.net("cut-wired")
    assert connect(box, "eth0", attempts=2) == ""
    assert connect(box, "wwan0") == "10.64.0.2"
    box.net("restore-wired", "cut-4g")
    assert connect(box, "eth0") == "192.168.1.10"
    assert connect(box, "wwan0", attempts=2) == ""
    box.net("restore-4g")
    assert connect(box, "wwan0") == "10.64.0.2"

    carrier = "cat /sys/class/net/eth0/carrier"
    box.net("link-down", "eth0")
    assert box.exec(carrier).stdout.strip() == "0"
    box.net("link-up", "eth0")
    assert box.exec(carrier).stdout.strip() == "1"
    assert connect(box, "eth0") == "192.168.1.10"


SERIAL_CHECK = r"""
import os, select, termios, tty
def read(fd, n):
    got = b""
    while len(got) < n and select.select([fd], [], [], 3)[0]:
        got += os.read(fd, n - len(got))
    return got
data = bytes(range(256)) + b"\r\n\x00\xff end\n"
for n in ("ttymxc1", "ttymxc3", "ttymxc5", "ttymxc6"):
    box = os.open("/dev/" + n, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(box)
    peer = os.open("/run/sim/tty/" + n, os.O_RDWR | os.O_NOCTTY)
    for a, b in ((box, peer), (peer, box)):
        os.write(a, data)
        assert read(b, len(data)) == data, n
    os.close(box)
    box = os.open("/dev/" + n, os.O_RDWR | os.O_NOCTTY)  # reopened: the pair still carries bytes
    os.write(peer, b"again")
    assert read(box, 5) == b"again", n
    print(n, "ok")
"""


def test_serial_pairs_pass_bytes(make_box):
    box = make_box(command=SLEEP, net=False, board=False, args=["--no-peers"])
    out = box.exec(["/usr/bin/python3", "-c", SERIAL_CHECK]).stdout
    assert out.split() == ["ttymxc1", "ok", "ttymxc3", "ok", "ttymxc5", "ok", "ttymxc6", "ok"]


def test_boxes_are_isolated(make_box):
    a = make_box(command=SLEEP, board=False, args=["--no-peers"],
                 hosts={"cloud": "exec socat TCP-LISTEN:5678,fork,reuseaddr SYSTEM:'echo A'"})
    b = make_box(command=SLEEP, board=False, args=["--no-peers"],
                 hosts={"cloud": "exec socat TCP-LISTEN:5678,fork,reuseaddr SYSTEM:'echo B'"})
    a.exec("echo a > /cfg/who && echo a > /tmp/who && ipcmk -M 4680 -p 0600 && ip link set eth0 down")
    assert b.exec("cat /cfg/who /tmp/who", check=False).returncode != 0
    assert "4680" not in b.exec("ipcs -m").stdout
    assert b.exec("cat /sys/class/net/eth0/operstate").stdout.strip() != "down"
    assert a.exec("ps -e -o args=").stdout.splitlines().count("sleep 600") == 1
    assert (connect(a, "wwan0"), connect(b, "wwan0")) == ("A", "B")


def test_host_keeps_no_trace(tmp_path):
    before = host_view()
    box = Box(tmp_path, command=SLEEP, hosts={"cloud": ECHO_PEER, "switch": "sleep 600"}, args=["--no-peers"])
    with box:
        box.exec("ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1")
        box.net("cut-wired", "link-down", "eth0")
        assert host_view() == before
        pid = int(open(os.path.join(box.state, "box.pid")).read())
    assert box.status == 143  # SIGTERM reached the command
    assert not os.path.exists(os.path.join(box.state, "box.pid"))
    assert not os.path.exists("/proc/%d" % pid)
    # Interrupted while it is still being set up.
    for delay in (0.01, 0.05):
        p = subprocess.Popen([SIMBOX, "--", "sleep", "600"], cwd=REPO, stderr=subprocess.DEVNULL)
        subprocess.run(["sleep", str(delay)])
        p.terminate()
        assert p.wait(30) in (143, -15)
    assert host_view() == before


FAKE_BOXSIM = """#!/bin/sh
# stands in for build/bin/boxsim: makes the tree it would serve, then returns
m=$2
mkdir -p $m/class/gpio $m/class/leds/system_status $m/bus/iio/devices/iio:device0 $m/dev/input
for f in dht11 watchdog0 i2c-0 input/event1; do echo $f > $m/dev/$f; done
echo "$@" > /run/sim/boxsim.args
"""


@pytest.mark.parametrize("key_input", [False, True])
def test_board_nodes_bound_from_boxsim(tmp_path, key_input):
    build = tmp_path / "build"
    (build / "bin").mkdir(parents=True)
    (build / "bin" / "boxsim").write_text(FAKE_BOXSIM)
    (build / "bin" / "boxsim").chmod(0o755)
    args = ["--no-net", "--no-peers"] + (["--key-input"] if key_input else [])
    res = simbox(args, ["/bin/sh", "-c", "cat /run/sim/boxsim.args /dev/dht11 /dev/watchdog0 /dev/i2c-0; "
                        "ls /sys/class /sys/bus; cat /dev/input/event1 2>/dev/null || echo no-keys"],
                 env=dict(os.environ, BOXD_BUILD_DIR=str(build)))
    assert res.returncode == 0, res.stderr
    out = res.stdout.split()
    assert out[:4] == ["--mount", "/run/sim/board", "--ctl", "/run/sim/boxsim.sock"]
    assert ("--key-input" in out) == key_input
    assert {"dht11", "watchdog0", "i2c-0", "gpio", "leds", "net", "iio"} <= set(out)
    assert out[-1] == ("input/event1" if key_input else "no-keys")


def test_harness_runs_boxd(box):
    box.wait_console(r"gloable info init ok!\r\n", timeout=20)
    assert box.exec("ls /cfg").returncode == 0
    assert box.running
