"""What only a real kernel and real restarts show: the i.MX watchdog restarting the board when
boxd hangs, a power cut in the middle of a settings save, a signed update whose reboot
brings the new version up and commits it, and the web interface's restart. Each restarts the
session's board (restarts_board: they run after the tests that do not).
"""

import time

import boardvm
import pytest
from boxsite import wait_for
from conftest import web_client

# Every test here restarts the board.
pytestmark = pytest.mark.restarts_board

# boxd arms the watchdog with 60 s and feeds it every second.
WATCHDOG_S = 60
BOOT_TIMEOUT = 900
# Two settings that boxd saves together, and the pairs they may hold: as the site's settings
# have them, and as the test sets them.
PAIRS = {("60", "0"), ("45", "5")}


def settings(board, path="/cfg/config"):
    return dict(ln.split("=", 1) for ln in board.read(path).splitlines() if "=" in ln)


def test_watchdog_resets_the_board_when_boxd_hangs(board, cloud):
    if not board.is_vm:
        pytest.skip("the reset's time comes from qemu's QMP events")
    cloud.wait_event("login", timeout=BOOT_TIMEOUT)
    boot = board.boot_id()
    qmp = boardvm.Qmp(board.state)
    try:
        mark = cloud.marks()["events"]
        board.run("kill -STOP $(pidof boxd)")
        stopped = time.time()
        reset = qmp.wait_event("RESET", timeout=WATCHDOG_S + 30)
    finally:
        qmp.close()
    after = reset["timestamp"]["seconds"] + reset["timestamp"]["microseconds"] / 1e6 - stopped
    assert WATCHDOG_S - 3 <= after <= WATCHDOG_S + 3, after
    # The board comes back by itself and boxd logs in again.
    cloud.wait_event("login", since=mark, timeout=BOOT_TIMEOUT)
    board.relogin()
    assert board.boot_id() != boot
    assert board.run("systemctl is-active boxd boxweb")[0] == ["active", "active"]


def test_power_cut_during_settings_saves_leaves_old_or_new(board, cloud):
    cloud.wait_event("login", timeout=BOOT_TIMEOUT)
    keys = set(settings(board))
    assert (settings(board)["temperature_h"], settings(board)["temperature_l"]) in PAIRS
    # Saves one after the other, both ways, until the power goes.
    board.run("(while :; do boxctl apply temperature_h=45 temperature_l=5 thresholds save; "
              "boxctl apply temperature_h=60 temperature_l=0 thresholds save; done) >/dev/null 2>&1 &")
    wait_for("saves under way", lambda: settings(board)["temperature_h"] == "45", timeout=60)
    time.sleep(3)
    board.power_cut()
    board.boot()
    # A save commits the copy a start loads (config.temp) before the one beside it, so a cut
    # between the two may leave them one save apart; each is whole, and boxd runs on the first.
    loaded = settings(board, "/cfg/config.temp")
    for path, got in (("/cfg/config.temp", loaded), ("/cfg/config", settings(board))):
        assert set(got) == keys, "%s: every setting is there, no other" % path
        assert (got["temperature_h"], got["temperature_l"]) in PAIRS, (path, got)
    boxctl = board.text("boxctl query thresholds")
    assert "temperature_h=%s" % loaded["temperature_h"] in boxctl and \
        "temperature_l=%s" % loaded["temperature_l"] in boxctl, boxctl
    assert board.run("systemctl is-active boxd boxweb")[0] == ["active", "active"]


def test_signed_update_reboots_into_the_new_version_and_commits(board, cloud, updates):
    deb, version = updates.package()
    boot = board.boot_id()
    mark = cloud.marks()["events"]
    updates.offer(deb, version)

    # boxd takes it and restarts the board; the package's unit installs it at boot before boxd
    # starts, the new version logs in, and that commits it.
    cloud.wait_event("login", since=mark, timeout=BOOT_TIMEOUT)
    board.relogin()
    assert board.boot_id() != boot
    assert updates.installed() == "ii " + version
    assert updates.wait_closed() == {"version": version, "outcome": "committed"}
    assert board.run("systemctl is-active boxd boxweb")[0] == ["active", "active"]
    assert [n for n in board.run("systemctl show -p NRestarts --value boxd")[0] if n] == ["0"]
    assert len(cloud.events("login", since=mark)) == 1
    assert updates.history_of(version) == []
    # The committed package is the spare of the next update.
    assert board.text("dpkg-deb -f /home/root/app.zip Version") == version
    check = board.text("boxd-check; true")
    assert "updates signed: update_pubkey from /cfg/provision" in check, check
    assert "last update %s committed" % version in check, check


def test_restart_from_the_web_ui_reboots_the_board(board, cloud):
    # Through the restart helper, which has no capabilities: systemctl asks logind on the
    # system bus, as on a board with D-Bus.
    cloud.wait_event("login", timeout=BOOT_TIMEOUT)
    client = web_client(board)
    if board.is_vm:
        assert board.text("busctl call org.freedesktop.login1 /org/freedesktop/login1 "
                          "org.freedesktop.login1.Manager CanReboot") == 's "yes"'
    boot = board.boot_id()
    mark = cloud.marks()["events"]
    status, got = client.json("POST", "/api/reboot", {})
    assert (status, got["ok"], got["message"]) == (200, True, "the box restarts now")
    cloud.wait_event("login", since=mark, timeout=BOOT_TIMEOUT)
    board.relogin()
    assert board.boot_id() != boot
    assert board.run("systemctl is-active boxd boxweb")[0] == ["active", "active"]
