"""The board tests' target: a labgrid environment (LG_ENV, default env-vm.yaml: the board VM
in a site of the simulated box; env-board.yaml a real board) booted once per session.

The peers are the simulated box's (sim/lib, tests/lib/peers.py): their sockets are in the
site's state directory, $BOXD_VM_STATE, which the session's fixture chooses. The tests that
restart the board (marked restarts_board) run after the others, whatever their files' order.
"""

import os
import shlex
import time

import pytest
from boxsite import Site, wait_for
from labgrid import Environment

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

ENV = os.environ.get("LG_ENV") or os.path.join(HERE, "env-vm.yaml")
BOOT_TIMEOUT = 900  # the first boot installs the package under emulation
DEVICE = "00-00-00-00-00-01"


class Board:
    """The booted target: its shell (as root), power, and the site's peers."""

    def __init__(self, env, state):
        self.env = env
        self.state = state
        self.target = env.get_target("main")
        self.strategy = self.target.get_driver("ShellStrategy")
        self.is_vm = "vm" in env.get_target_features()

    @property
    def shell(self):
        return self.target.get_driver("ShellDriver")

    def boot(self, timeout=BOOT_TIMEOUT):
        """Power on (or cycle) to a logged-in shell and a finished boot."""
        self.strategy.transition("shell")
        self.run("systemctl is-system-running --wait", check=False, timeout=timeout)

    def run(self, cmd, check=True, timeout=60):
        """(output lines, status) of cmd in the target's shell; check: status 0 required."""
        out, err, status = self.shell.run(cmd, timeout=timeout)
        if check:
            assert status == 0, "%s: status %d: %s" % (cmd, status, "\n".join(out + err))
        return out, status

    def text(self, cmd, timeout=60):
        return "\n".join(self.run(cmd, timeout=timeout)[0])

    def read(self, path):
        return self.text("cat %s" % shlex.quote(path))

    def relogin(self):
        """A new console login after the target restarted by itself, and its finished boot."""
        self.target.deactivate(self.shell)
        self.run("systemctl is-system-running --wait", check=False, timeout=BOOT_TIMEOUT)

    def boot_id(self):
        return self.read("/proc/sys/kernel/random/boot_id")

    def power_cut(self):
        """Ends the target without a shutdown; the next boot() powers it on."""
        self.strategy.force("off")
        self.target.get_driver("PowerProtocol").off()


def pytest_collection_modifyitems(items):
    """The tests that restart the board after the others, each group in its collected order."""
    items.sort(key=lambda item: item.get_closest_marker("restarts_board") is not None)


@pytest.fixture(scope="session")
def board(tmp_path_factory):
    state = str(tmp_path_factory.mktemp("vm"))
    os.environ["BOXD_VM_STATE"] = state
    env = Environment(ENV)
    b = Board(env, state)
    t0 = time.monotonic()
    b.boot()
    b.boot_seconds = time.monotonic() - t0
    yield b
    try:
        b.strategy.transition("off")
    finally:
        env.cleanup()


@pytest.fixture(scope="session")
def cloud(board):
    from peers import CloudPeer

    c = CloudPeer(board.state)
    c.wait_ready(30)
    return c


@pytest.fixture(scope="session")
def serial(board):
    import serialctl

    s = serialctl.SerialPeer(board.state)
    s.wait_ready(30)
    return s


def report_items(frame):
    """{key: value} of a 106 report and its keys in order (boxsite's reading)."""
    return Site.items(frame)


def wait_item(cloud, key, since=0, timeout=60, where=None):
    def probe():
        for f in cloud.frames(106, since=since):
            items, keys = report_items(f)
            if key in items and (where is None or where(items[key], keys)):
                return items[key]
        return None

    return wait_for("a report with %s" % key, probe, timeout)


def web_client(board, timeout=120):
    """A client of boxweb through the site's gateway, signed in; it takes the board's own
    certificate alone (boxweb makes it at its first start)."""
    import webui_site
    from webclient import Client

    fw = webui_site.Forwarder(board.state)
    client = Client(fw.url.rstrip("/"), board.state)
    tls = os.path.join(str(board.state), webui_site.TLS_DIR)
    os.makedirs(tls, exist_ok=True)

    def signed_in():
        out, status = board.run("cat /var/lib/boxweb/" + webui_site.CERT_FILE, check=False)
        if status != 0:
            return False
        with open(os.path.join(tls, webui_site.CERT_FILE), "w") as f:
            f.write("\n".join(out) + "\n")
        try:
            return client.sign_in()[0] == 200
        except OSError:
            return False

    wait_for("a sign-in at boxweb", signed_in, timeout=timeout, interval=2)
    client.forwarder = fw
    return client
