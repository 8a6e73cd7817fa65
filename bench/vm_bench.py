"""The board VM's part of bench/run (--only vm): the package on the board's kernel under qemu's
i.MX6UL (Cortex-A7, emulated): power-on to the first cloud login, the hardening exposure of
the three units as systemd-analyze security gives it there, and boxd's idle CPU beside the bare
1 ms mains poller (bench/mains_poll.cpp, built for the board) run in the same VM.
"""

import base64
import os
import re
import shutil
import subprocess
import tempfile
import time

import boardvm

UNITS = ("boxd.service", "boxweb.service", "boxweb-reboot.service")
BOOT_TIMEOUT = 900
EXPOSURE = re.compile(r"Overall exposure level for (\S+): (\d+\.\d+) (\S+)")


def cloud_login_time(state, timeout):
    """Seconds until the cloud peer's first login frame, by polling simctl; None if none came."""
    env = dict(os.environ, SIMBOX_STATE=state)
    t0 = time.monotonic()
    simctl = os.path.join(boardvm.REPO, "sim", "bin", "simctl")
    while time.monotonic() - t0 < timeout:
        if os.path.exists(os.path.join(state, "cloud.sock")):
            r = subprocess.run([simctl, "cloud", "wait", "100", "--timeout", "5"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                return time.monotonic() - t0
        else:
            time.sleep(0.5)
    return None


def cpu_seconds(agent, pid_expr, seconds):
    """CPU seconds (user + system) of a process in the VM over a window of `seconds`."""
    cmd = ("p=%s; set -- $(cut -d' ' -f14,15 /proc/$p/stat); a=$(($1+$2)); sleep %d; "
           "set -- $(cut -d' ' -f14,15 /proc/$p/stat); echo $(($1+$2-a)) $(getconf CLK_TCK)") % (pid_expr, seconds)
    status, out = agent.run(cmd, timeout=seconds + 60)
    ticks, hz = out.split()
    return int(ticks) / int(hz)


def vm_bench(tools, seconds, res):
    poller = os.path.join(tools, "mains_poll.armhf")
    if not os.path.exists(poller):
        res["vm"] = {"error": "no %s (bench/run without --no-arm builds it)" % poller}
        return
    state = tempfile.mkdtemp(prefix="bench-vm-")
    env = dict(os.environ, BOXD_VM_STATE=state, BOXD_VM_FRESH="1")
    log = open(os.path.join(state, "runner.log"), "wb")
    qemu = subprocess.Popen([os.path.join(boardvm.REPO, "sim", "board-vm", "qemu")], env=env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    v = res["vm"] = {}
    try:
        # The first boot installs the package; the second is a board's ordinary power-on.
        v["first_boot_login_s"] = cloud_login_time(state, BOOT_TIMEOUT)
        agent = boardvm.wait_agent(state, BOOT_TIMEOUT)
        agent.run("systemctl is-system-running --wait", timeout=BOOT_TIMEOUT)
        agent.run("sync")
        agent.close()
        qemu.terminate()
        qemu.wait(30)
        env.pop("BOXD_VM_FRESH")
        for f in ("cloud.sock",):
            if os.path.exists(os.path.join(state, f)):
                os.unlink(os.path.join(state, f))
        qemu = subprocess.Popen([os.path.join(boardvm.REPO, "sim", "board-vm", "qemu")], env=env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        v["boot_login_s"] = cloud_login_time(state, BOOT_TIMEOUT)
        agent = boardvm.wait_agent(state, BOOT_TIMEOUT)
        agent.run("systemctl is-system-running --wait", timeout=BOOT_TIMEOUT)
        status, out = agent.run("systemd-analyze security --no-pager %s" % " ".join(UNITS), timeout=600)
        v["security"] = {m.group(1): [float(m.group(2)), m.group(3)] for m in EXPOSURE.finditer(out.decode())}
        v["window_s"] = seconds
        v["boxd_cpu_s_per_min"] = cpu_seconds(agent, "$(pidof boxd)", seconds) * 60 / seconds
        with open(poller, "rb") as f:
            data = base64.b64encode(f.read()).decode()
        agent.run("echo %s | base64 -d >/tmp/mains_poll && chmod 755 /tmp/mains_poll" % data)
        status, out = agent.run("/tmp/mains_poll %d >/tmp/mains_poll.out; times; cat /tmp/mains_poll.out"
                                % seconds, timeout=seconds + 60)
        # The shell's `times`: its own user and system time, then its children's.
        lines = out.decode().split("\n")
        child = re.findall(r"(\d+)m([\d.]+)s", lines[1])
        v["poll_cpu_s_per_min"] = sum(int(m) * 60 + float(s) for m, s in child) * 60 / seconds
        v["poll_output"] = lines[2].strip() if len(lines) > 2 else ""
        agent.close()
    finally:
        qemu.terminate()
        try:
            qemu.wait(30)
        except subprocess.TimeoutExpired:
            qemu.kill()
        shutil.rmtree(state, ignore_errors=True)


def table_rows(v):
    """The table's section for res["vm"]."""
    out = ["6. The board VM (qemu's i.MX6UL, Cortex-A7 under TCG; the package on Debian's armhf kernel)"]
    if "error" in v:
        return out + ["  " + v["error"]]

    def secs(key):
        return "%.0f s" % v[key] if v.get(key) is not None else "none"

    out.append("  %-58s %s" % ("power-on to the first cloud login (first boot: apt install)", secs("first_boot_login_s")))
    out.append("  %-58s %s" % ("power-on to the first cloud login (installed board)", secs("boot_login_s")))
    for unit in UNITS:
        got = v.get("security", {}).get(unit)
        out.append("  %-58s %s" % ("systemd-analyze security " + unit, "%.1f %s" % tuple(got) if got else "-"))
    if "boxd_cpu_s_per_min" in v:
        ratio = v["boxd_cpu_s_per_min"] / max(v["poll_cpu_s_per_min"], 1e-9)
        out.append("  %-58s %.2f / %.2f (%.2f)" % ("idle CPU s per minute: boxd / mains_poll (ratio), %d s" % v["window_s"],
                                                  v["boxd_cpu_s_per_min"], v["poll_cpu_s_per_min"], ratio))
    return out
