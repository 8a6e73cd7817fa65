"""The board VM: the board image (sim/board-vm/build) booted in qemu's i.MX6UL machine inside a
simulated box's site, so that the VM's Ethernet is the box's wired port on the site's LAN and its
UARTs are the serial peers' lines.

- launch(args): what sim/board-vm/qemu runs on this machine: prepares the run directory and starts
  the site (sim/simbox) with qemu inside it. Also labgrid's QEMU binary (tests/vm/env-vm.yaml).
- inside(args): the part inside the box: the tap on the site's LAN bridge, the serial bridges,
  then qemu in the site's network namespace.
- Agent: the command channel on ttymxc7 (sim/vm --run).

The run directory (BOXD_VM_STATE, default build-vm/state) is the box's state directory (/run/sim
inside): the serial peers' and the cloud peer's sockets, and vm/ with the disk overlay, the
payload card, the console's socket and log, the command channel's socket and qemu's QMP socket.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
BUILD = os.path.join(REPO, "sim", "board-vm", "build")
QEMU = "qemu-system-arm"
MACHINE = "mcimx6ul-evk"
MEMORY = "512M"  # the machine model's whole RAM window
PAYLOAD_SIZE = "64M"  # qemu's SD card wants a power of two
# No boot status on the console: systemd redraws it every second while a job waits, and a
# console that nobody reads (labgrid between its expects) would fill up and stall qemu.
BOOT_ARGS = ("console=ttymxc0,115200 root=LABEL=boxroot rootwait rw quiet loglevel=3 net.ifnames=0 "
             "systemd.show_status=false")
TAP = "vmtap"
BOX_MAC = "02:00:00:00:01:0a"
INSIDE_STATE = "/run/sim"

# UART1..UART8 are ttymxc0..ttymxc7 and qemu's -serial options in order. The console (UART1) comes
# from the caller or is a socket of its own; the peers' lines are bridged at the speed the peer
# uses, as qemu's UART passes no line settings on.
PEER_UARTS = {"ttymxc1": 9600, "ttymxc3": 115200, "ttymxc5": 115200, "ttymxc6": 9600}
UARTS = ("console", "ttymxc1", None, "ttymxc3", None, "ttymxc5", "ttymxc6", "agent")
READY_TIMEOUT = 20


def image_dir():
    return os.environ.get("BOXD_VM_DIR") or os.path.join(REPO, "build-vm")


def state_dir():
    return os.path.abspath(os.environ.get("BOXD_VM_STATE") or os.path.join(image_dir(), "state"))


def vm_dir(state):
    return os.path.join(state, "vm")


def build_image():
    """The image's directory, built first when missing or out of date (the build says so)."""
    out = subprocess.run([BUILD, image_dir()], check=True, stdout=subprocess.PIPE, text=True)
    return out.stdout.strip().splitlines()[-1]


DEB_DIR = os.path.join(REPO, "build-deb")


def built_debs():
    if not os.path.isdir(DEB_DIR):
        return []
    return sorted((os.path.join(DEB_DIR, f) for f in os.listdir(DEB_DIR)
                   if f.startswith("boxd_") and f.endswith("_armhf.deb")), key=os.path.getmtime)


def deb_missing():
    return not os.environ.get("BOXD_VM_DEB") and not built_debs()


def find_deb():
    """The armhf package to install: $BOXD_VM_DEB, or the newest in build-deb/ (built if none)."""
    deb = os.environ.get("BOXD_VM_DEB")
    if deb:
        return os.path.abspath(deb)
    if not built_debs():
        subprocess.run([os.path.join(REPO, "packaging", "build-deb"), "armhf", DEB_DIR], check=True,
                       stdout=subprocess.DEVNULL)
    return built_debs()[-1]


def site_cfg(where):
    """The box's /cfg as the simulated box has it: the sample provisioning and the site's settings."""
    os.makedirs(where, exist_ok=True)
    shutil.copy(os.path.join(REPO, "packaging", "provision.example"), os.path.join(where, "provision"))
    for name in ("config", "config.temp"):
        shutil.copy(os.path.join(REPO, "sim", "site", "config"), os.path.join(where, name))


def make_payload(path, deb):
    """The second SD card: the package and the box's /cfg, applied on the first boot."""
    tree = path + ".d"
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    shutil.copy(deb, tree)
    site_cfg(os.path.join(tree, "cfg"))
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "payload", "-d", tree, path, PAYLOAD_SIZE], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)


def prepare(state, fresh):
    """The run directory's disk: a new overlay over the cached image when fresh or missing, else the
    last one on the image it was made for. The image's directory."""
    d = vm_dir(state)
    os.makedirs(d, exist_ok=True)
    overlay = os.path.join(d, "disk.qcow2")
    base = os.path.join(d, "image")
    if not fresh and os.path.exists(overlay) and os.path.exists(base):
        image = open(base).read().strip()
        if os.path.exists(os.path.join(image, "root.img")):
            return image
        sys.exit("board-vm: the image of %s is gone (rebuilt since): boot a fresh disk" % overlay)
    image = build_image()
    for f in ("disk.qcow2", "payload.img"):
        if os.path.exists(os.path.join(d, f)):
            os.unlink(os.path.join(d, f))
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                    os.path.join(image, "root.img"), overlay], check=True)
    make_payload(os.path.join(d, "payload.img"), find_deb())
    with open(base, "w") as f:
        f.write(image + "\n")
    return image


def site_args(state):
    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
    import webui_site

    hosts = ["cloud=sim/peers/cloud/cloudpeer --www /run/sim/www",
             "cloud=sim/peers/time/timepeer",
             "switch=sim/peers/switch/switchpeer --ping-addr 192.168.1.100 --box 192.168.1.10:7778",
             "log=sim/peers/logcollector/logcollector --quiet",
             "camera=sim/peers/camera/camerapeer",
             "gateway=" + webui_site.GATEWAY_CMD]
    out = ["--state", state, "--no-board", "--hostname", "vmsite"]
    if os.environ.get("BOXD_VM_DETACHED") != "1":
        out.append("--die-with-parent")
    for h in hosts:
        out += ["--host", h]
    return out


def qemu_args(image, qemu_given):
    """qemu's options beside the caller's: kernel, device tree, cards, Ethernet and UARTs."""
    d = INSIDE_STATE + "/vm"
    args = list(qemu_given)
    if "-machine" not in args and "-M" not in args:
        args += ["-M", MACHINE, "-m", MEMORY, "-nographic"]
    if "-append" not in args:
        args += ["-append", BOOT_ARGS]
    args += ["-kernel", image + "/vmlinuz", "-initrd", image + "/initrd.img", "-dtb", image + "/board.dtb",
             "-drive", "if=sd,index=0,format=qcow2,file=%s/disk.qcow2" % d,
             "-drive", "if=sd,index=1,format=raw,file=%s/payload.img" % d,
             "-nic", "tap,ifname=%s,script=no,downscript=no,mac=%s" % (TAP, BOX_MAC),
             "-qmp", "unix:%s/qmp.sock,server=on,wait=off" % d]
    given_console = "-serial" in qemu_given
    for i, what in enumerate(UARTS):
        if what == "console":
            if not given_console:
                args += ["-chardev", "socket,id=console,path=%s/console.sock,server=on,wait=off,logfile=%s/console.log"
                         % (d, d), "-serial", "chardev:console"]
        elif what == "agent":
            args += ["-chardev", "socket,id=agent,path=%s/agent.sock,server=on,wait=off" % d,
                     "-serial", "chardev:agent"]
        elif what:
            args += ["-chardev", "socket,id=u%d,path=%s/%s.sock,reconnect=1" % (i, d, what), "-serial", "chardev:u%d" % i]
        else:
            args += ["-serial", "null"]
    return args


def bind_dirs(qemu_given):
    """Directories of the caller's sockets (labgrid's console), which the box must see."""
    out = []
    for a in qemu_given:
        for part in a.split(","):
            if part.startswith("path="):
                out.append(os.path.dirname(part[5:]))
    return out


def launch(argv):
    """sim/board-vm/qemu [QEMU OPTION]...: qemu of the board VM in a fresh site."""
    state = state_dir()
    os.makedirs(state, exist_ok=True)
    image = prepare(state, fresh=os.environ.get("BOXD_VM_FRESH") == "1")
    cmd = [os.path.join(REPO, "sim", "simbox")] + site_args(state)
    for d in bind_dirs(argv):
        cmd += ["--bind", d]
    cmd += ["--", os.path.join(REPO, "sim", "board-vm", "qemu"), "--inside", image] + argv
    os.chdir(REPO)
    os.execv(cmd[0], cmd)


def run_quiet(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def inside(argv):
    """In the box: the tap on the LAN bridge, the serial bridges, qemu in the site's namespace."""
    image, given = argv[0], argv[1:]
    d = INSIDE_STATE + "/vm"
    site = ["nsenter", "--net=/run/netns/site"]
    run_quiet(site + ["ip", "tuntap", "add", "dev", TAP, "mode", "tap"])
    run_quiet(site + ["ip", "link", "set", TAP, "master", "br-lan", "up"])
    socks = []
    for dev, speed in PEER_UARTS.items():
        sock = "%s/%s.sock" % (d, dev)
        if os.path.exists(sock):
            os.unlink(sock)
        log = open("%s/log/socat-%s.log" % (INSIDE_STATE, dev), "ab")
        subprocess.Popen(["socat", "UNIX-LISTEN:%s,fork" % sock, "/dev/%s,raw,echo=0,b%d" % (dev, speed)],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        socks.append(sock)
    deadline = time.monotonic() + READY_TIMEOUT
    while not all(os.path.exists(s) for s in socks):
        if time.monotonic() > deadline:
            sys.exit("board-vm: the serial bridges did not start")
        time.sleep(0.05)
    for f in ("agent.sock", "qmp.sock", "console.sock", "relay.sock"):
        if os.path.exists(os.path.join(d, f)):
            os.unlink(os.path.join(d, f))
    given = relay_console(given, d + "/relay.sock")
    cmd = site + [QEMU] + qemu_args(image, given)
    os.execvp(cmd[0], cmd)


def relay_console(given, relay):
    """Puts a relay between qemu and the caller's console socket (labgrid's), which the caller
    reads only while it expects something: qemu's UART blocks the whole VM while a console write
    cannot go out, the relay never does."""
    out = list(given)
    for i, a in enumerate(out):
        if a.startswith("socket,") and ",path=" in a and "server" not in a:
            target = a.split(",path=", 1)[1].split(",", 1)[0]
            out[i] = a.replace("path=" + target, "path=" + relay)
            subprocess.Popen([sys.executable, os.path.realpath(__file__), "relay", relay, target],
                             stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + READY_TIMEOUT
            while not os.path.exists(relay):
                if time.monotonic() > deadline:
                    sys.exit("board-vm: the console relay did not start")
                time.sleep(0.05)
    return out


def relay(listen_path, target):
    """Carries a console between qemu (connecting to listen_path) and target, keeping whatever
    the target does not read yet in memory."""
    import collections
    import threading

    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(listen_path)
    srv.listen(1)
    far = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    far.connect(target)
    vm, _ = srv.accept()
    srv.close()
    queue = collections.deque()
    ready = threading.Condition()

    def to_far():
        while True:
            with ready:
                while not queue:
                    ready.wait()
                data = queue.popleft()
            if not data:
                break
            try:
                far.sendall(data)
            except OSError:
                break
        os._exit(0)

    def to_vm():
        while True:
            data = far.recv(65536)
            if not data:
                os._exit(0)
            vm.sendall(data)

    threading.Thread(target=to_far, daemon=True).start()
    threading.Thread(target=to_vm, daemon=True).start()
    while True:
        data = vm.recv(65536)
        with ready:
            queue.append(data)
            ready.notify()
        if not data:
            threading.Event().wait()


class Agent:
    """The command channel of a running VM (its ttymxc7, boxvm-agent inside)."""

    def __init__(self, state, timeout=5):
        path = os.path.join(vm_dir(state), "agent.sock")
        self._dir = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect("/proc/self/fd/%d/agent.sock" % self._dir)
        except OSError:
            self.close()
            raise
        self.buf = b""
        self.serial = int(time.time() * 1000) % 1000000

    def close(self):
        self.sock.close()
        os.close(self._dir)

    def _line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the VM")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise ConnectionError("the VM's command channel closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("ascii", "replace").strip()

    def run(self, command, timeout=600):
        """(status, output) of COMMAND run by sh as root inside the VM."""
        self.serial += 1
        tag = str(self.serial)
        self.sock.sendall(b"RUN %s %s\n" % (tag.encode(), base64.b64encode(command.encode())))
        deadline = time.monotonic() + timeout
        output = b""
        while True:
            parts = self._line(deadline).split(" ")
            if len(parts) >= 2 and parts[1] == tag:
                if parts[0] == "OUT":
                    output = base64.b64decode(parts[2]) if len(parts) > 2 else b""
                elif parts[0] == "END":
                    return int(parts[2]), output


def wait_agent(state, timeout, alive=lambda: True):
    """An Agent once the VM answers on its command channel, or None after timeout seconds (or
    once alive() says the VM is gone)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive():
        try:
            a = Agent(state)
        except OSError:
            time.sleep(0.5)
            continue
        try:
            if a.run("true", timeout=min(5, max(1, deadline - time.monotonic())))[0] == 0:
                return a
        except (OSError, TimeoutError, ConnectionError):
            pass
        a.close()
        time.sleep(0.5)
    return None


class Qmp:
    """qemu's QMP socket of a running VM (vm/qmp.sock): commands and the events it reports."""

    def __init__(self, state, timeout=10):
        d = os.open(vm_dir(state), os.O_RDONLY | os.O_DIRECTORY)
        try:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            self.sock.connect("/proc/self/fd/%d/qmp.sock" % d)
        finally:
            os.close(d)
        self.file = self.sock.makefile("rb")
        self.events = []
        self._read()  # the greeting
        self.execute("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise ConnectionError("qemu closed its QMP socket")
        return json.loads(line)

    def execute(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            rec = self._read()
            if "event" in rec:
                self.events.append(rec)
            elif "return" in rec or "error" in rec:
                return rec

    def wait_event(self, name, timeout):
        """The first event `name` (a dict with its host time in "timestamp"), within timeout s."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["event"] == name:
                    self.events.remove(e)
                    return e
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no QMP event %s within %s s" % (name, timeout))
            self.sock.settimeout(left)
            try:
                rec = self._read()
            except socket.timeout:
                continue
            if "event" in rec:
                self.events.append(rec)

    def close(self):
        self.file.close()
        self.sock.close()


if __name__ == "__main__" and sys.argv[1:2] == ["relay"]:
    relay(sys.argv[2], sys.argv[3])
