"""A simulated box under test: sim/simbox in the background, driven from the host.

    box = Box(tmp_path, hosts={"cloud": "exec sim/peers/cloud/cloudpeer ..."})
    box.start()                        # boxd by default; waits until the box is up
                                       # (and its eth0 is raised by the package's pre-start steps)
    box.wait_console(r"gloable info init ok!")
    box.read_file("/cfg/config")       # bytes, read inside the box
    box.exec(["ip", "-br", "addr"])    # CompletedProcess (text), via sim/boxexec
    box.ctl("cloud", "status")         # simctl inside the box
    box.net("cut-wired")               # sim/boxnet actions
    box.log("cloud")                   # what a --host command printed
    box.stop()                         # SIGTERM, then the exit status

The command's standard output and error go to a pseudo-terminal (as on the
board's console, so the daemon's output is line-buffered), copied unchanged
to <dir>/console.log; `wait_console` matches against that text. The state
directory (<dir>/state) is the box's /run/sim: peers' control sockets and
logs, reboot.log, box.pid.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import termios
import threading
import time

REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SIMBOX = os.path.join(REPO, "sim", "simbox")
BOXEXEC = os.path.join(REPO, "sim", "boxexec")
BOXNET = os.path.join(REPO, "sim", "boxnet")
# A report of ASan, LSan, UBSan or TSan (the sanitizer builds print them on standard error).
SANITIZER_REPORT = re.compile(r"\w+Sanitizer: |: runtime error: ")


SITE_CONFIG = os.path.join(REPO, "sim", "site", "config")
PROVISION = os.path.join(REPO, "packaging", "provision.example")

# Waits for the box last longer where it runs slower (sanitizer builds).
WAIT_SCALE = float(os.environ.get("BOXD_WAIT_SCALE") or 1)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now: for the programs that take a fixed port
    (the default ones may be taken on the host)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mount_names_in_tmp():
    """Entries of a box's /tmp that only show where the checkout and the build live: a path under
    the host's /tmp is kept reachable inside the box through its first component."""
    names = set()
    for p in (REPO, build_dir()):
        parts = os.path.realpath(p).split("/")
        if len(parts) > 2 and parts[1] == "tmp":
            names.add(parts[2])
    return names


def write_cfg(dirpath, settings=None, site=False, provision=False):
    """Writes config and config.temp into dirpath (made if missing) and returns it: the given
    keys alone, or with site=True the site's full configuration (cloud link on, towards
    10.20.0.5) with those keys overridden or added; with provision=True also the sample
    provisioning file."""
    over = dict(settings or {})
    lines = []
    if site:
        with open(SITE_CONFIG) as f:
            for line in f.read().splitlines():
                key = line.split("=", 1)[0]
                lines.append("%s=%s" % (key, over.pop(key)) if key in over else line)
    lines += ["%s=%s" % kv for kv in over.items()]
    os.makedirs(str(dirpath), exist_ok=True)
    for name in ("config", "config.temp"):
        with open(os.path.join(str(dirpath), name), "w") as f:
            f.write("\n".join(lines) + "\n")
    if provision:
        shutil.copy(PROVISION, os.path.join(str(dirpath), "provision"))
    return dirpath


def site_cfg(dirpath, provision=False, **over):
    """The site's configuration files in dirpath, with keys overridden (or added), and with
    provision=True the sample provisioning file."""
    return write_cfg(dirpath, over, site=True, provision=provision)


def next_cfg_dir(tmp_path):
    """A fresh cfg<N> directory below tmp_path, for a test that starts several boxes."""
    return tmp_path / ("cfg%d" % len(list(tmp_path.glob("cfg*"))))


def build_dir():
    return os.environ.get("BOXD_BUILD_DIR") or os.path.join(REPO, "build")


def boxd_path():
    return os.path.join(build_dir(), "bin", "boxd")


class BoxError(AssertionError):
    pass


class Box:
    """One simulated box. Use `start` and `stop`, or `with Box(...) as box:`."""

    def __init__(self, workdir, command=None, hosts=None, cfg=None, args=(), key_input=False, board=True,
                 net=True, state=None, prestart=True, clipcap=None):
        """prestart: the package's pre-start steps run before the command, as the service runs
        them before boxd (eth0 raised); clipcap: the capture program they copy to /tmp/clipcap
        (none by default)."""
        self.dir = str(workdir)
        self.state = str(state or os.path.join(self.dir, "state"))
        self.console_path = os.path.join(self.dir, "console.log")
        self.command = list(command) if command else [boxd_path()]
        self.hosts = hosts or {}
        self.cfg = cfg
        self.args = list(args)
        if key_input:
            self.args.append("--key-input")
        if not board:
            self.args.append("--no-board")
        if not net:
            self.args.append("--no-net")
        if prestart:
            self.args.append("--prestart")
        if clipcap:
            self.args += ["--clipcap", str(clipcap)]
        self.proc = None
        self.status = None
        self._text = ""
        self._cond = threading.Condition()
        self._reader = None

    # ---- life

    def argv(self):
        argv = [SIMBOX, "--state", self.state, "--die-with-parent"]
        if self.cfg:
            argv += ["--cfg", str(self.cfg)]
        for name, cmds in self.hosts.items():
            for cmd in [cmds] if isinstance(cmds, str) else cmds:
                argv += ["--host", "%s=%s" % (name, cmd)]
        return argv + self.args + ["--"] + self.command

    def start(self, timeout=60.0):
        os.makedirs(self.state, exist_ok=True)
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # bytes as written: no "\n" -> "\r\n"
        attrs[3] &= ~(termios.ECHO | termios.ICANON)
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        log = open(self.console_path, "wb")
        try:
            self.proc = subprocess.Popen(self.argv(), cwd=REPO, stdin=subprocess.DEVNULL, stdout=slave,
                                         stderr=slave, start_new_session=True)
        finally:
            os.close(slave)
        self._reader = threading.Thread(target=self._read, args=(master, log), daemon=True)
        self._reader.start()
        self.wait_ready(timeout)
        return self

    def _read(self, master, log):
        try:
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: every writer has gone
                    data = b""
                if not data:
                    break
                log.write(data)
                log.flush()
                with self._cond:
                    self._text += data.decode("latin-1")
                    self._cond.notify_all()
        finally:
            os.close(master)
            log.close()
            with self._cond:
                self._cond.notify_all()

    def wait_ready(self, timeout=60.0):
        """Wait until the box is set up and its command started."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(os.path.join(self.state, "box.pid")):
            if self.proc.poll() is not None:
                raise BoxError("box ended with %d before it was ready:\n%s" % (self.proc.returncode, self.tail()))
            if time.monotonic() > deadline:
                raise BoxError("box not ready within %ss:\n%s" % (timeout, self.tail()))
            time.sleep(0.01)

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=30.0):
        """Wait for the box to end by itself; its exit status."""
        self.status = self.proc.wait(timeout)
        self._join()
        return self.status

    def stop(self, timeout=10.0):
        """End the box (SIGTERM to its command, SIGKILL after timeout); its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.status = self.proc.returncode
        self._join()
        return self.status

    def _join(self):
        if self._reader is not None:
            self._reader.join(5)

    def __enter__(self):
        return self.start() if self.proc is None else self

    def __exit__(self, *exc):
        self.stop()

    # ---- console

    @property
    def console(self):
        with self._cond:
            return self._text

    def mark(self):
        """A console position: pass as `since` to look only at what follows."""
        return len(self.console)

    def wait_console(self, pattern, timeout=10.0, since=0):
        """The first match of pattern (regex, MULTILINE) in the console after `since`."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout * WAIT_SCALE
        with self._cond:
            while True:
                m = rx.search(self._text, since)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (self._reader is not None and not self._reader.is_alive()):
                    break
                self._cond.wait(min(left, 0.2))
        raise BoxError("no console line matching %r within %ss:\n%s" % (pattern, timeout, self.tail()))

    def tail(self, lines=40):
        return "\n".join(self.console.splitlines()[-lines:])

    def sanitizer_reports(self):
        """Sanitizer reports in the console and the box's logs (boxsim): lines around each."""
        texts = [("console", self.console)]
        logdir = os.path.join(self.state, "log")
        if os.path.isdir(logdir):
            texts += [(n, self.log(n[:-4])) for n in sorted(os.listdir(logdir)) if n.endswith(".log")]
        found = []
        for name, text in texts:
            lines = text.splitlines()
            for i, line in enumerate(lines):
                if SANITIZER_REPORT.search(line):
                    found.append("%s:\n%s" % (name, "\n".join(lines[max(0, i - 2):i + 30])))
                    break
        return found

    def log(self, name):
        """The text of <state>/log/<name>.log: a --host command's output (name = host), boxsim, serialsim."""
        try:
            with open(os.path.join(self.state, "log", name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # ---- inside the box

    def exec(self, cmd, host=None, check=True, timeout=30.0, input=None):
        """Run cmd (argv list, or a shell text) in the box, or on site host `host`."""
        argv = [BOXEXEC, self.state]
        if host:
            argv += ["--host", host]
        argv += ["--"] + (["/bin/sh", "-c", cmd] if isinstance(cmd, str) else list(cmd))
        res = subprocess.run(argv, cwd=REPO, input=input, capture_output=True, text=True, timeout=timeout)
        if check and res.returncode != 0:
            raise BoxError("%s: status %d\n%s%s" % (cmd, res.returncode, res.stdout, res.stderr))
        return res

    def read_file(self, path):
        """The bytes of a file inside the box; FileNotFoundError when it is missing."""
        argv = [BOXEXEC, self.state, "--", "/bin/sh", "-c", 'test -e "$1" || exit 3; exec cat -- "$1"', "sh", path]
        res = subprocess.run(argv, cwd=REPO, capture_output=True, timeout=30)
        if res.returncode == 3:
            raise FileNotFoundError(path)
        if res.returncode != 0:
            raise BoxError("read %s: %s" % (path, res.stderr.decode(errors="replace")))
        return res.stdout

    def ctl(self, *args, check=True, timeout=30.0):
        """simctl ARGS... inside the box; its standard output."""
        return self.exec(["simctl"] + [str(a) for a in args], check=check, timeout=timeout).stdout

    def net(self, *actions):
        """sim/boxnet actions: "cut-wired", "restore-wired", "link-down", "eth0", ..."""
        res = subprocess.run([BOXNET, self.state] + list(actions), capture_output=True, text=True, timeout=30)
        if res.returncode != 0:
            raise BoxError("boxnet %s: %s" % (" ".join(actions), res.stderr))
        return res.stdout


def host_view():
    """What a box could leave behind on the host: namespaces, links, addresses, routes, mounts."""
    def run(*argv):
        return subprocess.run(argv, capture_output=True, text=True).stdout

    mounts = sorted(line.split()[4] for line in open("/proc/self/mountinfo"))
    return {"netns": run("ip", "netns", "list"), "links": run("ip", "-o", "link"),
            "addrs": run("ip", "-o", "addr"), "routes": run("ip", "route", "show", "table", "all"),
            "rules": run("ip", "rule"), "mounts": mounts}
