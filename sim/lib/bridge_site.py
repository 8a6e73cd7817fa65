"""The site's cloud host as an MQTT back end: a mosquitto broker and boxbridge instances in
place of the test cloud peer (sim/run --bridge, sim/fleet --bridge, tests/bridge).

    cmds = bridge_site.prepare(state, [("00-00-00-00-00-01", "3f9c2a7d4b1e8c60")], bridges=1)
    # each a --host command of the cloud host (or of the fleet's uplink namespace)

Everything lives in STATE/bridge/ (seen as /run/sim/bridge inside a box): the broker's
configuration and its log (mosquitto.log; the instances log to the host's log), the devices
file, the configuration answers (config/DEVICE.json) and the stored clips (clips/DEVICE/).
The broker runs under a loop that starts it again unless STATE/bridge/broker.off exists, so a
test can stop it for a while and bring it back.

    python3 sim/lib/bridge_site.py hosts STATE [DEVICE PASSWORD]...   # the commands, one a line
"""

import os
import shlex
import subprocess
import sys

REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BROKER_PORT = 1883
FIRST_BOX_PORT = 5678
HTTP_PORT = 8088
# The site's box: its device number and the login password of its factory settings.
SITE_DEVICE = ("00-00-00-00-00-01", "3f9c2a7d4b1e8c60")
# The configuration answer: the temperature limits (no outputs switched).
SITE_CONFIG = '{"data":{"HTemp":50,"LTemp":-10}}'


def build_dir():
    return os.environ.get("BOXD_BUILD_DIR") or os.path.join(REPO, "build")


def bridge_bin():
    return os.path.join(build_dir(), "bin", "boxbridge")


def add_devices(devices_file, devices):
    """devices: (DEVICE, PASSWORD) or (DEVICE, PASSWORD, NAME[, AREA]) each."""
    for dev, password, *label in devices:
        subprocess.run([bridge_bin(), "--add-device", devices_file, dev, "-"] + list(label), input=password + "\n",
                       text=True, check=True)


def prepare(state, devices=(SITE_DEVICE,), bridges=1, inside="/run/sim", broker_port=BROKER_PORT,
            extra_args=()):
    """Writes STATE/bridge/ and returns the host commands: the broker's loop and `bridges`
    boxbridge instances sharing the frame and HTTP ports (the kernel spreads the boxes).
    `inside` is where STATE is seen by the commands."""
    here = os.path.join(state, "bridge")
    there = inside + "/bridge"
    for sub in ("config", "clips"):
        os.makedirs(os.path.join(here, sub), exist_ok=True)
    with open(os.path.join(here, "mosquitto.conf"), "w") as f:
        # A log of its own, written line by line (its warnings before it opens the file too): on
        # standard output to a file, the broker buffers its lines and they would land in the
        # middle of the instances' lines.
        f.write("listener %d 0.0.0.0\nallow_anonymous true\npersistence false\nlog_dest file %s/mosquitto.log\n"
                "log_type error\nlog_type warning\nlog_type notice\nuser root\n"
                "pid_file %s/mosquitto.pid\n" % (broker_port, there, there))
    devices_file = os.path.join(here, "devices")
    if os.path.exists(devices_file):
        os.unlink(devices_file)
    add_devices(devices_file, devices)
    for dev, *_ in devices:
        with open(os.path.join(here, "config", dev + ".json"), "w") as f:
            f.write(SITE_CONFIG)
    # The loop ends with the broker it runs when the box ends (SIGTERM).
    broker = ("trap 'kill $p 2>/dev/null; exit 0' TERM; p=; while :; do "
              "if [ ! -e {d}/broker.off ]; then mosquitto -c {d}/mosquitto.conf >>{d}/mosquitto.log 2>&1 & p=$!; "
              "wait $p; fi; "
              "sleep 0.2; done".format(d=shlex.quote(there)))
    bridge = " ".join(shlex.quote(a) for a in [
        bridge_bin(), "--mqtt", "127.0.0.1:%d" % broker_port, "--devices", there + "/devices",
        "--config-dir", there + "/config", "--clips-dir", there + "/clips"] + list(extra_args))
    return [broker] + ["exec %s" % bridge] * bridges


def start_processes(state, devices, bridges, preexec, log_path):
    """The broker and the instances as processes of this machine (sim/fleet: in the fleet's
    namespace, entered by preexec); their output goes to log_path. The Popen objects. Each has a
    session of its own: Ctrl-C reaches the caller alone, which ends them after its last count."""
    out = open(log_path, "ab")
    try:
        return [subprocess.Popen(["/bin/sh", "-c", cmd], cwd=REPO, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, preexec_fn=preexec, start_new_session=True)
                for cmd in prepare(state, devices, bridges, inside=state)]
    finally:
        out.close()


def watch_command(state):
    """How to watch every message of the simulated world's broker from the host."""
    return "sim/boxexec %s --host cloud -- mosquitto_sub -t 'boxes/#' -v" % shlex.quote(state)


def main(argv):
    if len(argv) < 2 or argv[0] != "hosts" or len(argv) % 2 != 0:
        sys.stderr.write("usage: bridge_site.py hosts STATE [DEVICE PASSWORD]...\n")
        return 2
    pairs = list(zip(argv[2::2], argv[3::2])) or [SITE_DEVICE]
    for cmd in prepare(argv[1], pairs):
        print(cmd)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
