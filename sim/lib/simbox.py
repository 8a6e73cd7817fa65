"""The simulated-box runner behind sim/simbox; `option_parser` describes it (sim/simbox --help).

A module, so that its byte code is cached: the runner starts for every unit test.
"""

import _signal as signal  # the plain module: signal.py costs milliseconds to import
import ctypes
import errno
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
STATE = "/run/sim"
STUB_BIN = "/run/simbox/bin"
PRESTART = os.path.join(REPO, "packaging", "prestart")
PRESTART_CLIPCAP = "/run/simbox/clipcap"
SERIAL_PORTS = ("ttymxc1", "ttymxc3", "ttymxc5", "ttymxc6")
HOST_NAMES = ("gateway", "cloud", "log", "switch", "camera", "carrier")
BOARD_DEVS = ("dht11", "watchdog0", "i2c-0")
DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty", "fuse", "net/tun")

SETUP_FAILED = 125
# Time-outs (s) of the set-up steps; generous, as a loaded machine serialises
# namespace and link changes.
NET_TIMEOUT = 60
PTY_TIMEOUT = 20
PRESTART_TIMEOUT = 30
BOARD_TIMEOUT = 30
SERIAL_PEERS_TIMEOUT = 10

# ---------------------------------------------------------------- system calls

CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWIPC = 0x08000000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
CLONE_NEWNET = 0x40000000
CLONE_NEWTIME = 0x00000080

MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_MOVE = 8192
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
PR_SET_PDEATHSIG = 1

SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41, "armv7l": 218, "armv6l": 218, "i686": 217,
                  "riscv64": 41, "ppc64le": 203, "s390x": 217}

_libc = ctypes.CDLL(None, use_errno=True)


class BoxError(Exception):
    pass


def _enc(s):
    return None if s is None else os.fsencode(s)


def _check(res, what):
    if res < 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))
    return res


def mount(src, dst, fstype=None, flags=0, data=None):
    _check(_libc.mount(_enc(src), _enc(dst), _enc(fstype), ctypes.c_ulong(flags), _enc(data)),
           "mount %s on %s" % (src or fstype, dst))


def bind(src, dst, flags=0):
    mount(src, dst, None, MS_BIND | flags)


def umount(path, flags=0):
    _check(_libc.umount2(_enc(path), flags), "umount " + path)


def unshare(flags):
    _check(_libc.unshare(flags), "unshare")


def unshare_pid_and_clock():
    """A PID namespace and, where the kernel has them, a time namespace for the children whose
    boot-time clock starts at the box's start: the uptime inside (sysinfo, /proc/uptime) is the
    box's, as a board's counts from its power-on. The wall clock and CLOCK_MONOTONIC stay the
    host's, which the peers and tests compare with."""
    try:
        unshare(CLONE_NEWPID | CLONE_NEWTIME)
    except OSError as e:
        if e.errno != errno.EINVAL:
            raise
        unshare(CLONE_NEWPID)
        return
    # To the nanosecond: whole seconds would start the box's clock up to a second late.
    sec, nsec = divmod(-time.clock_gettime_ns(time.CLOCK_BOOTTIME), 10**9)
    write_file("/proc/self/timens_offsets", "boottime %d %d\n" % (sec, nsec))


def setns(fd, nstype):
    _check(_libc.setns(fd, nstype), "setns")


def sethostname(name):
    b = name.encode()
    _check(_libc.sethostname(b, len(b)), "sethostname")


def pdeathsig(sig):
    _check(_libc.prctl(PR_SET_PDEATHSIG, ctypes.c_ulong(sig), 0, 0, 0), "prctl")


def pivot_root(new, old):
    nr = SYS_PIVOT_ROOT.get(os.uname().machine)
    if nr is None:
        raise OSError(38, "pivot_root: unknown machine")
    _check(_libc.syscall(nr, _enc(new), _enc(old)), "pivot_root")


# ------------------------------------------------------------------- helpers

T0 = time.monotonic()
TIMING = os.environ.get("SIMBOX_TIMING") == "1"


def phase(what):
    if TIMING:
        sys.stderr.write("simbox: %7.1f ms  %s\n" % ((time.monotonic() - T0) * 1000, what))


def warn(text):
    sys.stderr.write("simbox: %s\n" % text)
    sys.stderr.flush()


def write_file(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, mode)
    try:
        os.write(fd, data.encode() if isinstance(data, str) else data)
    finally:
        os.close(fd)


def touch(path):
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644))


def which(name, path=None):
    for d in (path or os.environ.get("PATH", "")).split(":") + ["/usr/sbin", "/sbin", "/usr/bin", "/bin"]:
        p = os.path.join(d or ".", name)
        if os.access(p, os.X_OK) and not os.path.isdir(p):
            return p
    return None


def mount_point_like(src, dst):
    """Create at dst an empty directory or file matching src, to mount on."""
    if os.path.isdir(src):
        os.makedirs(dst, exist_ok=True)
    else:
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        touch(dst)


def graft(src, dst, skip=()):
    """Fill the (fresh, private) directory dst with binds of src's entries."""
    for ent in os.scandir(src):
        if ent.name in skip:
            continue
        target = os.path.join(dst, ent.name)
        if ent.is_symlink():
            os.symlink(os.readlink(ent.path), target)
            continue
        mount_point_like(ent.path, target)
        bind(ent.path, target, MS_REC)


def copy_tree(src, dst):
    for ent in os.scandir(src):
        s, d = ent.path, os.path.join(dst, ent.name)
        if ent.is_symlink():
            if os.path.lexists(d):
                os.unlink(d)
            os.symlink(os.readlink(s), d)
        elif ent.is_dir():
            os.makedirs(d, exist_ok=True)
            copy_tree(s, d)
        elif ent.is_file():
            with open(s, "rb") as f:
                data = f.read()
            write_file(d, data, ent.stat().st_mode & 0o7777)
            os.chmod(d, ent.stat().st_mode & 0o7777)


def child_env():
    env = dict(os.environ)
    env["SIMBOX_STATE"] = STATE
    env["PATH"] = "%s:%s:%s" % (STUB_BIN, os.path.join(REPO, "sim", "bin"),
                                env.get("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"))
    return env


# Signals passed on to COMMAND. They stay blocked from before the box's init is
# forked until its handler is in place: a pid 1 drops signals it has no
# handler for, even from outside its namespace.
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2)

# Signals a child gets back at their default action (Python ignores SIGPIPE and
# SIGXFSZ; the handlers of the box's init are reset by exec anyway).
DEFAULT_SIGNALS = (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                   signal.SIGUSR1, signal.SIGUSR2, signal.SIGCHLD)


def reset_signals():
    for s in DEFAULT_SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def spawn(argv, out=None, env=None, netns_fd=None, cwd=None):
    """Start a helper: stdin /dev/null, stdout+stderr appended to out (or /dev/null),
    a process group of its own (the terminal's signals are for COMMAND)."""
    if out is not None:
        os.makedirs(os.path.dirname(out), exist_ok=True)
    if netns_fd is None and cwd is None:
        flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND
        return os.posix_spawnp(argv[0], argv, env or child_env(), setsigdef=DEFAULT_SIGNALS, setsigmask=(), setpgroup=0,
                               file_actions=[(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                                             (os.POSIX_SPAWN_OPEN, 1, out or "/dev/null", flags, 0o644),
                                             (os.POSIX_SPAWN_DUP2, 1, 2)])
    pid = os.fork()
    if pid == 0:
        try:
            reset_signals()
            os.setpgid(0, 0)
            if netns_fd is not None:
                setns(netns_fd, CLONE_NEWNET)
            if cwd is not None:
                try:
                    os.chdir(cwd)
                except OSError:
                    os.chdir("/")
            fd = os.open("/dev/null", os.O_RDONLY)
            os.dup2(fd, 0)
            fd = os.open(out or "/dev/null", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.execvpe(argv[0], argv, env or child_env())
        except BaseException as e:  # noqa: B036  (the child must never return)
            try:
                os.write(2, ("simbox: %s: %s\n" % (argv[0], e)).encode())
            finally:
                os._exit(127)
    return pid


def exit_code(status):
    code = os.waitstatus_to_exitcode(status)
    return 128 - code if code < 0 else code


class Children:
    """Reaps every child of the box's init; remembers the statuses asked for."""

    def __init__(self):
        self.done = {}

    def reap(self, block=False):
        while True:
            try:
                pid, status = os.waitpid(-1, 0 if block else os.WNOHANG)
            except ChildProcessError:
                return False
            if pid == 0:
                return True
            self.done[pid] = status
            if block:
                return True

    def wait(self, pid, timeout):
        deadline = time.monotonic() + timeout
        while pid not in self.done:
            self.reap()
            if pid in self.done or time.monotonic() > deadline:
                break
            time.sleep(0.002)
        return self.done.pop(pid, None)

    def wait_for(self, pred, timeout, pids=()):
        """Poll pred() until true or timeout; returns (ok, dead) with dead a pid of pids that exited."""
        deadline = time.monotonic() + timeout
        while True:
            if pred():
                return True, None
            self.reap()
            for p in pids:
                if p in self.done:
                    return pred(), p
            if time.monotonic() > deadline:
                return False, None
            time.sleep(0.002)


# ------------------------------------------------------------------- options

DESCRIPTION = """\
Runs COMMAND as root of a fresh simulated box: its own mount, network, IPC, PID, UTS and time
namespaces (plus a user namespace when not started as root; in the time namespace the uptime
counts from the box's start, the clocks are the host's), a child of the box's init,
with the caller's stdin/stdout/stderr. simbox exits with COMMAND's status (128+N when it
died of signal N, 125 when the box could not be set up, 126/127 when COMMAND could not be
run). SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1/2 sent to simbox go to COMMAND. When
COMMAND ends, every other process of the box gets SIGTERM (SIGKILL 2 s later); when
simbox itself is killed, the box goes with it. Everything the box made vanishes with it:
its mounts, namespaces, links and processes. Boxes never see each other."""

EPILOG = """\
environment:
  SIMBOX_TIMING=1    print the set-up phases with their times on stderr
  BOXD_BUILD_DIR     where bin/boxsim is looked up (default <repo>/build)

inside the box:
  /tmp /cfg /run /home/root   private tmpfs each; /usr (so /usr/local and /usr/history)
                     a private copy-on-write overlay of the host's; every other top-level
                     host directory is bound as it is, so the caller's files (build/bin/boxd)
                     run by path. Host paths under /tmp and /run are not visible, except the
                     repository and $BOXD_BUILD_DIR (bound at their own paths when they live
                     there) and what --bind names.
  /etc/hosts /etc/resolv.conf /etc/hostname   private, writable copies: hosts names the
                     site (gateway cloud log switch camera carrier), resolv.conf points at
                     the box's loopback (no resolver).
  /proc              the box's own; /proc/sys read-only except /proc/sys/net,
                     /proc/sysrq-trigger disabled.
  /dev               null zero full random urandom tty fuse net/tun ptmx pts/ shm/ fd stdin
                     stdout stderr, and the board nodes: ttymxc1 ttymxc3 ttymxc5 ttymxc6
                     (pty, peer end at /run/sim/tty/<name>), dht11 watchdog0 i2c-0 and, with
                     --key-input, input/event1 (from boxsim).
  /sys               a read-only sysfs of the box's network namespace; tmpfs over class/ and
                     bus/ with class/net bound back, and from boxsim class/gpio, class/leds,
                     bus/iio.
  --prestart         packaging/prestart (the package's /usr/lib/boxd/prestart, which the
                     service runs before boxd) runs as root of the box once it is ready,
                     before COMMAND, with COMMAND's output: it raises eth0 and copies the
                     --clipcap program (bound at /run/simbox/clipcap) to /tmp/clipcap.
  reboot             a stub (first on PATH, and over /usr/sbin/reboot, /usr/bin/reboot,
                     /sbin/reboot, /bin/reboot) appending "reboot[ ARGS]" to
                     /run/sim/reboot.log; returns 0.
  PATH               /run/simbox/bin:<repo>/sim/bin:$PATH; SIMBOX_STATE=/run/sim for every
                     process of the box and every host command.

state directory (/run/sim):
  box.pid            host pid of the box's init (nsenter target, see sim/boxexec); written
                     once the box is ready, just before COMMAND starts; removed when the box
                     is gone
  reboot.log         one line per reboot call
  tty/ttymxcN        peer ends of the serial pairs (inside the box only)
  board/             boxsim's FUSE mount (inside the box only); boxsim.sock its control
                     socket
  serial.ready       made by sim/peers/serial/serialsim once it serves
  log/               boxsim.log, serialsim.log, socat.log, <host>.log
  Inside the box only: /run/netns/<name> (the namespaces of the site hosts, "site" and
  "box", for nsenter --net=), /run/simbox/ (the stub, the /etc copies, the network batches
  and their errors).

network (none with --no-net):
  box      eth0 (down and without address, as a board boots; the LAN) and wwan0
           10.64.0.2/24, default route via 10.64.0.1 metric 700 (as a modem leaves it)
  site     the LAN bridge (box eth0, gateway, switch) and the WAN bridge (gateway, carrier,
           cloud, log); no addresses
  gateway  192.168.1.1 on the LAN, 192.168.0.1 to the camera, 10.20.0.1 on the WAN; forwards
  switch   192.168.1.100 (LAN)       camera  192.168.0.64 (via the gateway)
  cloud    10.20.0.5 (WAN)           log     10.20.0.9 (WAN)
  carrier  10.64.0.1 towards wwan0, 10.20.0.2 on the WAN bridge; forwards
  The cloud and log hosts route 192.168.0.0/16 back via the gateway and 10.64.0.0/16 via
  the carrier. Nothing is linked to the host's namespace. sim/boxnet changes the paths at
  run time (cut-wired, link-down eth0, ...).
  --uplink NETNS=ADDR (boxes that share one cloud, sim/fleet): the cloud host takes
           10.20.0.4 on the WAN, answers ARP for 10.20.0.5 and forwards it over up0 to
           NETNS, rewriting the source to ADDR (nftables), so every path of the box (wired
           or 4G) arrives there from ADDR. NETNS gets the other end, u<ADDR in hex>
           (10.20.0.5 peer ADDR), which goes with the box. What answers at 10.20.0.5 in
           NETNS is up to its owner."""


USAGE = "sim/simbox [OPTION]... [--] COMMAND [ARG]..."


def option_parser():
    """The options of sim/simbox: the one description of them, which --help prints."""
    import argparse  # only here: the runner starts for every unit test
    import socket

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise BoxError(message)

    def host_arg(text):
        name, sep, cmd = text.partition("=")
        if not sep or name not in HOST_NAMES:
            raise argparse.ArgumentTypeError("NAME=COMMAND with NAME one of %s" % ", ".join(HOST_NAMES))
        return name, cmd

    def uplink_arg(text):
        path, sep, addr = text.rpartition("=")
        try:
            socket.inet_aton(addr)
            ok = sep and addr.count(".") == 3
        except OSError:
            ok = False
        if not ok:
            raise argparse.ArgumentTypeError("NETNS=ADDR with ADDR a dotted IPv4 address")
        return os.path.abspath(path), addr

    def bind_arg(text):
        src, _, dst = text.partition("=")
        return os.path.abspath(src), os.path.abspath(dst or src)

    ap = Parser(usage=USAGE, description=DESCRIPTION,
                epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    ap.add_argument("--cfg", metavar="DIR", action="append", default=[], type=os.path.abspath,
                    help="copy DIR's files into the box's /cfg before COMMAND starts (repeatable; later ones win)")
    ap.add_argument("--state", metavar="DIR", type=os.path.abspath,
                    help="host directory seen as /run/sim in the box (default: a private directory that vanishes "
                         "with the box)")
    ap.add_argument("--host", metavar="NAME=CMD", dest="hosts", action="append", default=[], type=host_arg,
                    help="run the shell command CMD (sh -c, in the caller's working directory, stdin /dev/null, "
                         "output appended to /run/sim/log/NAME.log) on site host NAME: in that host's network "
                         "namespace, in the box's mount and PID namespaces; started before COMMAND, ended "
                         "(SIGTERM) after it. Repeatable, also for one NAME. Names: %s" % ", ".join(HOST_NAMES))
    ap.add_argument("--bind", metavar="SRC[=DST]", dest="binds", action="append", default=[], type=bind_arg,
                    help="bind the host directory or file SRC at DST (default SRC) in the box; DST must exist or "
                         "lie in a private area (/tmp, /run, /cfg, /usr, /home/root)")
    ap.add_argument("--prestart", action="store_true",
                    help="run the package's pre-start steps (packaging/prestart: eth0 raised, the capture "
                         "program copied to /tmp/clipcap) before COMMAND, as the service does before boxd")
    ap.add_argument("--clipcap", metavar="FILE", type=os.path.abspath,
                    help="the capture program the pre-start steps copy to /tmp/clipcap (default: the "
                         "package's /usr/lib/boxd/clipcap, which a box has not)")
    ap.add_argument("--key-input", action="store_true",
                    help="key-input board variant: boxsim --key-input and /dev/input/event1")
    ap.add_argument("--no-board", dest="board", action="store_false",
                    help="no board simulator (no gpio/leds/iio, dht11, watchdog0, i2c-0)")
    ap.add_argument("--no-serial", dest="serial", action="store_false",
                    help="no serial pseudo-terminal pairs (and no serial peers)")
    ap.add_argument("--no-peers", dest="peers", action="store_false",
                    help="the serial pairs, but no serial peers (sim/peers/serial/serialsim)")
    ap.add_argument("--no-net", dest="net", action="store_false",
                    help="loopback only (fast path for unit tests); no --host")
    ap.add_argument("--uplink", metavar="NETNS=ADDR", type=uplink_arg,
                    help="join a network shared with other boxes: the site's cloud host becomes a router that "
                         "takes 10.20.0.5 over to the network namespace NETNS (a file such as /proc/PID/ns/net), "
                         "with the site's addresses rewritten to ADDR there (see network below)")
    ap.add_argument("--hostname", metavar="NAME", default="simbox", help="the box's host name (default simbox)")
    ap.add_argument("--die-with-parent", action="store_true",
                    help="end the box (as by SIGTERM) when the process (thread) that started simbox ends: no box "
                         "outlives a killed test run")
    ap.add_argument("--dry-run", action="store_true",
                    help="check the options only: print COMMAND (one argument a line) and exit 0, or say what is "
                         "wrong and exit 125; starts nothing and touches no file")
    ap.add_argument("command", metavar="COMMAND", nargs=argparse.REMAINDER,
                    help="the command and its arguments, run as root of the box")
    return ap


def parse_args(argv):
    o = option_parser().parse_args(argv)
    if o.command[:1] == ["--"]:
        o.command = o.command[1:]
    if not o.command:
        raise BoxError("no command given")
    if o.hosts and not o.net:
        raise BoxError("--host needs the network (drop --no-net)")
    if o.uplink and not o.net:
        raise BoxError("--uplink needs the network (drop --no-net)")
    if o.uplink and not os.path.exists(o.uplink[0]):
        raise BoxError("--uplink %s: no such file" % o.uplink[0])
    for d in o.cfg:
        if not os.path.isdir(d):
            raise BoxError("--cfg %s: not a directory" % d)
    for src, _ in o.binds:
        if not os.path.exists(src):
            raise BoxError("--bind %s: no such file or directory" % src)
    if o.clipcap and not o.prestart:
        raise BoxError("--clipcap needs --prestart")
    if o.clipcap and not os.path.isfile(o.clipcap):
        raise BoxError("--clipcap %s: no such file" % o.clipcap)
    if o.clipcap:
        o.binds.append((o.clipcap, PRESTART_CLIPCAP))
    return o


# ------------------------------------------------------------------- network

# name: (ip_forward, batch run inside that namespace after the links exist).
# The bridges live in "site" and carry no address: a bridge's own transmit
# path starts up to a second late (link events are rate-limited), its ports'
# do not, so every host talks through a veth end of its own.
SITE = {
    "site": (0, """link add br-lan type bridge forward_delay 0
link add br-wan type bridge forward_delay 0
link set br-lan up
link set br-wan up
link set lan-box master br-lan
link set lan-gw master br-lan
link set lan-sw master br-lan
link set wan-gw master br-wan
link set wan-car master br-wan
link set wan-cloud master br-wan
link set wan-log master br-wan
link set lo up
link set lan-box up
link set lan-gw up
link set lan-sw up
link set wan-gw up
link set wan-car up
link set wan-cloud up
link set wan-log up
"""),
    "gateway": (1, """addr add 192.168.1.1/24 dev lan0
addr add 10.20.0.1/24 dev wan0
addr add 192.168.0.1/24 dev cam0
link set lo up
link set lan0 up
link set wan0 up
link set cam0 up
"""),
    "carrier": (1, """addr add 10.64.0.1/24 dev ue0
addr add 10.20.0.2/24 dev wan0
link set lo up
link set ue0 up
link set wan0 up
"""),
    "cloud": (0, """addr add 10.20.0.5/24 dev eth0
link set lo up
link set eth0 up
route add 192.168.0.0/16 via 10.20.0.1
route add 10.64.0.0/16 via 10.20.0.2
"""),
    "log": (0, """addr add 10.20.0.9/24 dev eth0
link set lo up
link set eth0 up
route add 192.168.0.0/16 via 10.20.0.1
route add 10.64.0.0/16 via 10.20.0.2
"""),
    "switch": (0, """addr add 192.168.1.100/24 dev eth0
link set lo up
link set eth0 up
route add default via 192.168.1.1
"""),
    "camera": (0, """addr add 192.168.0.64/24 dev eth0
link set lo up
link set eth0 up
route add default via 192.168.0.1
"""),
}

# Run in the box's namespace first: makes every link, each end in its namespace.
# Every end gets an interface index of its own: a veth whose index equals its
# peer's has its carrier changes handled late (up to a second, rate-limited).
# eth0 stays down, as a board boots: the package's pre-start steps raise it
# (--prestart); wwan0 is up with the modem's address and route.
BOX_LINKS = """link set lo up
link add eth0 index 20 address 02:00:00:00:01:0a type veth peer name lan-box index 21 netns site
link add wwan0 index 22 address 02:00:00:00:02:0a type veth peer name ue0 index 23 netns carrier
link add lan0 index 24 netns gateway type veth peer name lan-gw index 25 netns site
link add wan0 index 26 netns gateway type veth peer name wan-gw index 27 netns site
link add cam0 index 28 netns gateway type veth peer name eth0 index 29 netns camera
link add eth0 index 30 netns switch type veth peer name lan-sw index 31 netns site
link add eth0 index 32 netns cloud type veth peer name wan-cloud index 33 netns site
link add eth0 index 34 netns log type veth peer name wan-log index 35 netns site
link add wan0 index 36 netns carrier type veth peer name wan-car index 37 netns site
link set wwan0 up
addr add 10.64.0.2/24 dev wwan0
route add default via 10.64.0.1 dev wwan0 metric 700
"""

# With --uplink the cloud host is the site's router to the shared network: it answers ARP for
# 10.20.0.5 on the WAN (without delay) and forwards there through up0, rewriting the site's
# addresses (all boxes use the same ones) to the box's own address in that network.
UPLINK_CLOUD = """addr add 10.20.0.4/24 dev eth0
addr add {addr} peer 10.20.0.5/32 dev up0
link set lo up
link set eth0 up
link set up0 up
route add 192.168.0.0/16 via 10.20.0.1
route add 10.64.0.0/16 via 10.20.0.2
"""
UPLINK_SYSCTLS = (("ipv4/conf/default/proxy_arp", 1), ("ipv4/neigh/default/proxy_delay", 0))
UPLINK_NAT = """table ip uplink {{
  chain post {{
    type nat hook postrouting priority srcnat;
    oifname "up0" snat to {addr}
  }}
}}
"""
# The far end, in the shared namespace: 10.20.0.5 towards this box. Its interface index
# (1000 plus the address's low 16 bits) differs from its peer's and from the other boxes'.
UPLINK_LINK = "link add up0 index 38 netns cloud type veth peer name {name} index {index} netns uplink\n"
UPLINK_FAR = """addr add 10.20.0.5 peer {addr}/32 dev {name}
link set {name} up
"""


def uplink_far_name(addr):
    """The shared namespace's name of the link to the box with this address."""
    return "u%08x" % int.from_bytes(bytes(int(p) for p in addr.split(".")), "big")


def uplink_far_index(addr):
    return 1000 + (int(addr.split(".")[2]) << 8 | int(addr.split(".")[3]))


HOSTS_FILE = """127.0.0.1\tlocalhost
127.0.1.1\t{name}
::1\tlocalhost ip6-localhost ip6-loopback
192.168.1.1\tgateway
192.168.1.100\tswitch
192.168.0.64\tcamera
10.20.0.5\tcloud
10.20.0.9\tlog
10.64.0.1\tcarrier
"""


def net_sysctls(forward, extra=()):
    for path, value in (("ipv4/ip_forward", forward),
                        ("ipv4/conf/all/rp_filter", 0), ("ipv4/conf/default/rp_filter", 0),
                        ("ipv6/conf/default/disable_ipv6", 1)) + tuple(extra):
        try:
            write_file("/proc/sys/net/" + path, "%d\n" % value)
        except OSError:
            pass


# ----------------------------------------------------------------------- box


class Box:
    """The box's init: sets the box up, runs COMMAND, reaps, tears down."""

    def __init__(self, o, userns):
        self.o = o
        self.userns = userns
        self.kids = Children()
        self.cmd_pid = None
        self.stopping = False
        self.env = child_env()
        self.usr_overlay = False
        self.uplink_fd = None

    # ---- set-up before pivot_root: the new root is built at self.root

    def build_root(self):
        o = self.o
        cwd = os.getcwd()
        # Sources that may be hidden once the scratch tmpfs covers them.
        keep = []
        for src, dst in o.binds:
            keep.append((os.open(src, os.O_PATH | os.O_CLOEXEC), src, dst))
        for p in (REPO, os.environ.get("BOXD_BUILD_DIR")):
            if p and os.path.isabs(p) and os.path.isdir(p) and p.split("/")[1] in ("tmp", "run"):
                keep.append((os.open(p, os.O_PATH | os.O_CLOEXEC), p, p))
        state_fd = os.open(o.state, os.O_PATH | os.O_CLOEXEC) if o.state else None
        if o.uplink:
            self.uplink_fd = os.open(o.uplink[0], os.O_RDONLY | os.O_CLOEXEC)
        cfg_fds = [os.open(d, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC) for d in o.cfg]
        stub = open(os.path.join(REPO, "sim", "stub", "reboot"), "rb").read()

        scratch = next(d for d in ("/run", "/mnt", "/tmp") if os.path.isdir(d))
        mount("tmpfs", scratch, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")
        R = self.root = scratch
        private = {"dev", "proc", "sys", "tmp", "run", "usr", "home", "cfg", scratch[1:]}
        graft("/", R, skip=private)

        def tmpfs(path, mode, flags=MS_NOSUID | MS_NODEV):
            os.makedirs(R + path, exist_ok=True)
            mount("tmpfs", R + path, "tmpfs", flags, "mode=%o" % mode)

        tmpfs("/run", 0o755)
        tmpfs("/tmp", 0o1777)
        tmpfs("/cfg", 0o755)
        for d in ("/run/sim", "/run/netns", STUB_BIN, "/run/simbox/etc", "/run/simbox/mnt"):
            os.makedirs(R + d, exist_ok=True)

        # /usr: a copy-on-write overlay of the host's, upper layer hidden below
        # it. In a user namespace the host's directories are not ours to
        # write even through an overlay: the host's entries are bound into a
        # private /usr and a private /usr/local instead.
        tmpfs("/usr", 0o755, 0)
        if not self.userns:
            os.makedirs(R + "/usr/.u")
            os.makedirs(R + "/usr/.w")
            try:
                mount("overlay", R + "/usr", "overlay", 0,
                      "lowerdir=/usr,upperdir=%s/usr/.u,workdir=%s/usr/.w" % (R, R))
                self.usr_overlay = True
            except OSError as e:
                warn("no overlay for /usr (%s): the host's /usr entries are bound instead" % e)
                os.rmdir(R + "/usr/.u")
                os.rmdir(R + "/usr/.w")
        if not self.usr_overlay:
            graft("/usr", R + "/usr", skip=("local", "history"))
            tmpfs("/usr/local", 0o755, 0)
            if os.path.isdir("/usr/local"):
                graft("/usr/local", R + "/usr/local")
        os.makedirs(R + "/usr/history", exist_ok=True)
        os.makedirs(R + "/usr/local", exist_ok=True)

        # /home: the host's entries bound, and a private /home/root.
        tmpfs("/home", 0o755)
        if os.path.isdir("/home"):
            graft("/home", R + "/home", skip=("root",))
        tmpfs("/home/root", 0o700)

        self.build_dev(R)

        os.makedirs(R + "/proc")
        mount("proc", R + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)

        # /sys of the box's network namespace; class/ and bus/ replaced.
        os.makedirs(R + "/sys")
        sysflags = MS_NOSUID | MS_NODEV | MS_NOEXEC
        mount("sysfs", R + "/sys", "sysfs", sysflags | MS_RDONLY)
        net = R + "/run/simbox/mnt"
        bind(R + "/sys/class/net", net)
        mount("tmpfs", R + "/sys/class", "tmpfs", sysflags, "mode=755")
        os.makedirs(R + "/sys/class/net")
        mount(net, R + "/sys/class/net", None, MS_MOVE)
        mount("tmpfs", R + "/sys/bus", "tmpfs", sysflags, "mode=755")

        # State directory.
        if state_fd is not None:
            bind("/proc/self/fd/%d" % state_fd, R + STATE, MS_REC)
            os.close(state_fd)
        for d in ("tty", "log"):
            os.makedirs(R + STATE + "/" + d, exist_ok=True)
        if o.uplink:
            touch(R + "/run/netns/uplink")
            bind("/proc/self/fd/%d" % self.uplink_fd, R + "/run/netns/uplink")
        # The pty links point into the box's own devpts: keep them off the host.
        mount("tmpfs", R + STATE + "/tty", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755")

        # Private /etc files.
        etc = R + "/run/simbox/etc/"
        write_file(etc + "hosts", HOSTS_FILE.format(name=o.hostname))
        write_file(etc + "resolv.conf", "# simulated box: no name server\nnameserver 127.0.0.1\n"
                   "options timeout:1 attempts:1\n")
        write_file(etc + "hostname", o.hostname + "\n")
        for f in ("hosts", "resolv.conf", "hostname"):
            t = R + "/etc/" + f
            if os.path.isfile(t) and not os.path.islink(t):
                bind(etc + f, t)

        # The reboot stub.
        write_file(R + STUB_BIN + "/reboot", stub, 0o755)
        os.chmod(R + STUB_BIN + "/reboot", 0o755)
        for p in ("/usr/sbin/reboot", "/usr/bin/reboot", "/sbin/reboot", "/bin/reboot"):
            t = R + p
            parent = os.path.realpath(os.path.dirname(t))
            if self.usr_overlay and (parent + "/").startswith(R + "/usr/"):
                if p == "/usr/sbin/reboot" or os.path.lexists(t):
                    if os.path.lexists(t):
                        os.unlink(t)
                    write_file(t, stub, 0o755)
                    os.chmod(t, 0o755)
            elif os.path.exists(t):
                bind(R + STUB_BIN + "/reboot", t)

        for fd in cfg_fds:
            copy_tree("/proc/self/fd/%d" % fd, R + "/cfg")
            os.close(fd)

        for fd, src, dst in keep:
            t = R + dst
            if not os.path.lexists(t):
                if dst.split("/")[1] not in ("tmp", "run", "cfg", "usr") and not dst.startswith("/home/root"):
                    raise BoxError("--bind %s: %s does not exist in the box" % (src, dst))
                mount_point_like(src, t)
            bind("/proc/self/fd/%d" % fd, t, MS_REC)
            os.close(fd)

        # Enter the new root.
        os.chdir(R)
        try:
            pivot_root(".", ".")
            umount(".", MNT_DETACH)
        except OSError:
            mount(R, "/", None, MS_MOVE)
            os.chroot(".")
        os.chdir("/")
        try:
            os.chdir(cwd)
        except OSError:
            pass
        self.cwd = cwd

    def build_dev(self, R):
        dev = R + "/dev"
        os.makedirs(dev)
        mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=755")
        for n in DEV_NODES:
            src = "/dev/" + n
            if os.path.exists(src):
                os.makedirs(os.path.dirname(dev + "/" + n), exist_ok=True)
                touch(dev + "/" + n)
                bind(src, dev + "/" + n)
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                             ("stderr", "/proc/self/fd/2"), ("ptmx", "pts/ptmx")):
            os.symlink(target, dev + "/" + name)
        os.makedirs(dev + "/pts")
        opts = "newinstance,ptmxmode=0666,mode=620" + ("" if self.userns else ",gid=5")
        mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, opts)
        os.makedirs(dev + "/shm")
        mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
        os.makedirs(dev + "/input")

    # ---- set-up inside the new root

    def build_net(self):
        ip = which("ip")
        if not ip:
            raise BoxError("ip (iproute2) not found")
        site = dict(SITE)
        links = BOX_LINKS
        uplink = self.o.uplink
        nft = None
        if uplink:
            nft = which("nft")
            if not nft:
                raise BoxError("--uplink: nft (nftables) not found")
            addr = uplink[1]
            site["cloud"] = (1, UPLINK_CLOUD.format(addr=addr), UPLINK_SYSCTLS)
            far = uplink_far_name(addr)
            links += UPLINK_LINK.format(name=far, index=uplink_far_index(addr))
        box_fd = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        net_sysctls(0)
        self.netns = {}
        names = list(site)
        for name in names:
            unshare(CLONE_NEWNET)
            net_sysctls(*site[name][:1], *site[name][2:])
            path = "/run/netns/" + name
            touch(path)
            bind("/proc/thread-self/ns/net", path)
            self.netns[name] = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            setns(box_fd, CLONE_NEWNET)
        phase("netns")
        touch("/run/netns/box")
        bind("/proc/thread-self/ns/net", "/run/netns/box")
        self.box_netns = box_fd
        d = "/run/simbox/net/"
        os.makedirs(d)
        write_file(d + "box", links)
        pid = spawn([ip, "-batch", d + "box"], out=d + "box.err")
        status = self.kids.wait(pid, NET_TIMEOUT)
        if status is None:
            raise BoxError("network set-up failed: ip -batch did not end within %d s" % NET_TIMEOUT)
        if exit_code(status):
            raise BoxError("network set-up failed: %s" % open(d + "box.err").read().strip())
        phase("links")
        batches = [(name, ip, site[name][1], self.netns[name]) for name in names]
        if uplink:
            batches.append(("uplink", ip, UPLINK_FAR.format(addr=addr, name=far), self.uplink_fd))
            batches.append(("nft", nft, UPLINK_NAT.format(addr=addr), self.netns["cloud"]))
        pids = {}
        for name, prog, batch, fd in batches:
            write_file(d + name, batch)
            # entered here rather than with "ip -n", which remounts /sys
            argv = [prog, "-f" if prog == nft else "-batch", d + name]
            pids[name] = spawn(argv, out=d + name + ".err", netns_fd=fd)
        for name, pid in pids.items():
            status = self.kids.wait(pid, NET_TIMEOUT)
            if status is None or exit_code(status):
                raise BoxError("network set-up of %s failed: %s" % (name, open(d + name + ".err").read().strip()))

    def loopback_up(self):
        fd = _check(_libc.socket(2, 2 | 0o2000000, 0), "socket")  # AF_INET, SOCK_DGRAM|SOCK_CLOEXEC
        try:
            req = ctypes.create_string_buffer(b"lo", 40)  # struct ifreq: name[16], flags
            _check(_libc.ioctl(fd, ctypes.c_ulong(0x8913), req), "SIOCGIFFLAGS")
            flags = int.from_bytes(req.raw[16:18], "little") | 1  # IFF_UP
            req[16:18] = flags.to_bytes(2, "little")
            _check(_libc.ioctl(fd, ctypes.c_ulong(0x8914), req), "SIOCSIFFLAGS")
        finally:
            os.close(fd)

    def start_serial(self):
        socat = which("socat")
        if not socat:
            warn("socat not found: no serial ports")
            return []
        pids = []
        for n in SERIAL_PORTS:
            pids.append(spawn([socat, "pty,link=/dev/%s,raw,echo=0" % n,
                               "pty,link=%s/tty/%s,raw,echo=0" % (STATE, n)], out=STATE + "/log/socat.log"))
        return pids

    def wait_serial(self, pids):
        links = ["/dev/" + n for n in SERIAL_PORTS] + ["%s/tty/%s" % (STATE, n) for n in SERIAL_PORTS]
        ok, _ = self.kids.wait_for(lambda: all(os.path.islink(p) for p in links), PTY_TIMEOUT, pids)
        if not ok:
            warn("serial pseudo-terminals not ready (see %s/log/socat.log)" % STATE)

    def find_boxsim(self):
        build = os.environ.get("BOXD_BUILD_DIR") or os.path.join(REPO, "build")
        p = os.path.join(build, "bin", "boxsim")
        return p if os.access(p, os.X_OK) else None

    def start_board(self):
        boxsim = self.find_boxsim()
        if not boxsim:
            warn("no board simulator (build/bin/boxsim missing): no gpio, leds, iio, dht11, watchdog0, i2c-0")
            return None
        os.makedirs(STATE + "/board", exist_ok=True)
        argv = [boxsim, "--mount", STATE + "/board", "--ctl", STATE + "/boxsim.sock"]
        if self.o.key_input:
            argv.append("--key-input")
        return spawn(argv, out=STATE + "/log/boxsim.log")

    def finish_board(self, pid):
        status = self.kids.wait(pid, BOARD_TIMEOUT)
        log = STATE + "/log/boxsim.log"
        if status is None:
            os.kill(pid, signal.SIGKILL)
            warn("boxsim did not get ready within %d s (see %s)" % (BOARD_TIMEOUT, log))
            return
        if exit_code(status):
            warn("boxsim failed with status %d (see %s)" % (exit_code(status), log))
            return
        B = STATE + "/board"
        pairs = [("class/gpio", "/sys/class/gpio"), ("class/leds", "/sys/class/leds"), ("bus/iio", "/sys/bus/iio")]
        pairs += [("dev/" + n, "/dev/" + n) for n in BOARD_DEVS]
        if self.o.key_input:
            pairs.append(("dev/input/event1", "/dev/input/event1"))
        for src, dst in pairs:
            src = B + "/" + src
            if not os.path.exists(src):
                warn("boxsim gives no %s" % src)
                continue
            mount_point_like(src, dst)
            bind(src, dst)

    def start_serialsim(self):
        p = os.path.join(REPO, "sim", "peers", "serial", "serialsim")
        if not os.access(p, os.X_OK):
            return None
        return spawn([p], out=STATE + "/log/serialsim.log")

    def wait_serialsim(self, pid):
        ok, dead = self.kids.wait_for(lambda: os.path.exists(STATE + "/serial.ready"), SERIAL_PEERS_TIMEOUT, [pid])
        if not ok:
            warn("serialsim %s (see %s/log/serialsim.log)" % ("exited" if dead else "not ready within %d s" % SERIAL_PEERS_TIMEOUT, STATE))

    def start_hosts(self):
        for name, cmd in self.o.hosts:
            spawn(["/bin/sh", "-c", cmd], out="%s/log/%s.log" % (STATE, name), netns_fd=self.netns[name], cwd=self.cwd)

    def run_prestart(self):
        """The package's pre-start steps, as the service runs them before boxd: with COMMAND's
        standard output and error."""
        argv = [PRESTART] + ([PRESTART_CLIPCAP] if self.o.clipcap else [])
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.posix_spawn(PRESTART, argv, self.env, setsigdef=DEFAULT_SIGNALS, setsigmask=())
        status = self.kids.wait(pid, PRESTART_TIMEOUT)
        if status is None:
            os.kill(pid, signal.SIGKILL)
            raise BoxError("%s did not end within %d s" % (PRESTART, PRESTART_TIMEOUT))
        if exit_code(status):
            raise BoxError("%s failed with status %d" % (PRESTART, exit_code(status)))

    def protect_proc(self):
        flags = MS_NOSUID | MS_NODEV | MS_NOEXEC
        bind("/proc/sys", "/proc/sys", MS_REC)
        mount(None, "/proc/sys", None, MS_REMOUNT | MS_BIND | MS_RDONLY | flags)
        bind("/proc/sys/net", "/proc/sys/net")
        mount(None, "/proc/sys/net", None, MS_REMOUNT | MS_BIND | flags)
        if os.path.exists("/proc/sysrq-trigger"):
            bind("/dev/null", "/proc/sysrq-trigger")

    # ---- the life of the box

    def setup(self):
        o = self.o
        host_pid = int(os.readlink("/proc/self"))
        unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS)
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        sethostname(o.hostname)
        phase("namespaces")
        self.build_root()
        phase("root")
        serial = self.start_serial() if o.serial else []
        board = self.start_board() if o.board else None
        if o.net:
            self.build_net()
        else:
            self.loopback_up()
        phase("network")
        serialsim = None
        if o.serial:
            self.wait_serial(serial)
            phase("serial")
            if o.peers:
                serialsim = self.start_serialsim()
        if board is not None:
            self.finish_board(board)
            phase("board")
        self.start_hosts()
        if serialsim is not None:
            self.wait_serialsim(serialsim)
            phase("serial peers")
        self.protect_proc()
        if o.prestart:
            self.run_prestart()
            phase("prestart")
        write_file(STATE + "/box.pid.tmp", "%d\n" % host_pid)
        os.rename(STATE + "/box.pid.tmp", STATE + "/box.pid")
        phase("ready")

    def run(self):
        def on_signal(sig, _frame):
            if self.cmd_pid is None:  # still setting up: give up, once
                if not self.stopping:
                    self.stopping = True
                    raise SystemExit(128 + sig)
                return
            if self.cmd_pid > 0:
                try:
                    os.kill(self.cmd_pid, sig)
                except ProcessLookupError:
                    pass

        for s in FORWARDED:
            signal.signal(s, on_signal)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED)
        try:
            self.setup()
        except (OSError, BoxError) as e:
            warn(str(e))
            self.shutdown()
            return SETUP_FAILED
        except SystemExit as e:
            self.shutdown()
            return e.code

        sys.stdout.flush()
        sys.stderr.flush()
        try:
            pid = os.posix_spawnp(self.o.command[0], self.o.command, self.env, setsigdef=DEFAULT_SIGNALS,
                                  setsigmask=())
        except OSError as e:
            warn("%s: %s" % (self.o.command[0], e.strerror))
            self.shutdown()
            return 127 if e.errno == 2 else 126
        self.cmd_pid = pid
        while pid not in self.kids.done:
            self.kids.reap(block=True)
        status = exit_code(self.kids.done.pop(pid))
        self.cmd_pid = 0
        phase("command ended")
        self.shutdown()
        phase("box ended")
        return status

    def shutdown(self):
        """End every other process of the box (SIGTERM, then up to 2 s)."""
        try:
            os.kill(-1, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 2
        while self.kids.reap() and time.monotonic() < deadline:
            time.sleep(0.005)


def box_init(o, userns, guard):
    """Body of the box's pid 1. Never returns."""
    status = SETUP_FAILED
    try:
        pdeathsig(signal.SIGKILL)
        # The starter holds the write end: EOF here means it is already gone.
        import select
        if select.select([guard], [], [], 0)[0]:
            os._exit(SETUP_FAILED)
        os.close(guard)
        status = Box(o, userns).run()
    except SystemExit as e:
        status = e.code
    except BaseException as e:  # noqa: B036
        warn("box init: %s" % e)
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


# ---------------------------------------------------------------- the starter


def forward_signals(pid):
    def fwd(sig, _frame):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass

    for s in FORWARDED:
        signal.signal(s, fwd)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED)


def wait_child(pid):
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            return exit_code(status)
        except ChildProcessError:
            return SETUP_FAILED


def start_userns(o):
    """Not root: a user namespace first (mapped by the starter), then the box."""
    uid, gid = os.getuid(), os.getgid()
    r1, w1 = os.pipe()
    r2, w2 = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = SETUP_FAILED
        try:
            pdeathsig(signal.SIGKILL)
            os.close(r1)
            os.close(w2)
            unshare(CLONE_NEWUSER)
            os.write(w1, b"u")
            if os.read(r2, 1) != b"m":
                os._exit(SETUP_FAILED)
            unshare_pid_and_clock()
            g2r, g2w = os.pipe()
            ipid = os.fork()
            if ipid == 0:
                os.close(g2w)
                box_init(o, True, g2r)
            os.close(g2r)
            forward_signals(ipid)
            status = wait_child(ipid)
        except OSError as e:
            warn("user namespace: %s" % e)
        os._exit(status)
    os.close(w1)
    os.close(r2)
    if os.read(r1, 1) == b"u":
        try:
            write_file("/proc/%d/setgroups" % pid, "deny")
            write_file("/proc/%d/uid_map" % pid, "0 %d 1\n" % uid)
            write_file("/proc/%d/gid_map" % pid, "0 %d 1\n" % gid)
            os.write(w2, b"m")
        except OSError as e:
            warn("user namespace mapping: %s" % e)
    os.close(w2)
    return pid


def main():
    try:
        o = parse_args(sys.argv[1:])
    except BoxError as e:
        warn(str(e))
        sys.stderr.write("usage: %s\n(sim/simbox --help describes every option)\n" % USAGE)
        return SETUP_FAILED
    if o.dry_run:
        sys.stdout.write("".join(a + "\n" for a in o.command))
        return 0
    if o.die_with_parent:
        parent = os.getppid()
        pdeathsig(signal.SIGTERM)
        if os.getppid() != parent:
            return 128 + signal.SIGTERM
    if o.state:
        os.makedirs(o.state, exist_ok=True)
        for f in ("box.pid", "serial.ready"):
            try:
                os.unlink(os.path.join(o.state, f))
            except FileNotFoundError:
                pass
    guard_r, guard_w = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED)
    if os.geteuid() == 0:
        try:
            unshare_pid_and_clock()
        except OSError as e:
            warn(str(e))
            return SETUP_FAILED
        pid = os.fork()
        if pid == 0:
            os.close(guard_w)
            box_init(o, False, guard_r)
    else:
        pid = start_userns(o)
    os.close(guard_r)
    forward_signals(pid)
    status = wait_child(pid)
    phase("box reaped")
    if o.state:
        try:
            os.unlink(os.path.join(o.state, "box.pid"))
        except FileNotFoundError:
            pass
    return status
