"""An update from the cloud as a transaction: a package whose boxd does not start, or runs and
never logs in, is rolled back by the board itself and the version before logs in again; a
power cut in the middle of the install leaves a board on the old or the new version; an
unreachable cloud server is no reason to roll back. Each restarts the session's board, with
trials of seconds (restarts_board: they run after the tests that do not).
"""

import time

import pytest
from boxsite import CLOUD_IP, wait_for

# Every test here restarts the board.
pytestmark = pytest.mark.restarts_board

BOOT_TIMEOUT = 900
DEFAULTS = "/etc/default/boxd-update"
# Seconds, not minutes: a trial that has not logged in is rolled back 90 s into a boot.
BOUNDS = "UPDATE_BOOTS=3\nUPDATE_TRIAL_SEC=90\nUPDATE_OFFLINE_SEC=20\nUPDATE_RESTARTS=3\nUPDATE_POLL_SEC=2\n"
# A boxd that the board's watchdog would never reset: one that ends at once, one that runs and
# does nothing.
BROKEN = {
    "exits at start": ("#!/bin/sh\nexit 1\n", "did not start"),
    "never logs in": ("#!/bin/sh\nexec sleep 100000\n", "no cloud login"),
}
# From the next boot on, nothing of the board reaches the cloud server.
CLOUD_CUT = "/etc/systemd/system/cloud-cut.service"
CLOUD_CUT_UNIT = """[Unit]
Before=boxd.service
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/sbin/ip rule add pref 90 to %s blackhole
[Install]
WantedBy=multi-user.target
""" % CLOUD_IP


@pytest.fixture(scope="module")
def short_trials(board, updates):
    saved = board.read(DEFAULTS) + "\n"
    board.write(DEFAULTS, BOUNDS)
    yield
    board.write(DEFAULTS, saved)


@pytest.mark.parametrize("broken", BROKEN)
def test_a_broken_package_is_rolled_back_by_the_board(board, cloud, updates, short_trials, broken):
    daemon, reason = BROKEN[broken]
    before = updates.installed()
    record = updates.record()
    deb, version = updates.package(daemon)
    mark = cloud.marks()["events"]
    updates.offer(deb, version)
    updates.wait_install(version)
    # Its trial fails, the board reboots into the version before, which logs in.
    cloud.wait_event("login", since=mark, timeout=BOOT_TIMEOUT)
    board.relogin()
    assert updates.installed() == before
    assert updates.outcome() == {"version": version, "outcome": "rolled back: " + reason, "reported": "1"}
    assert updates.history_of(version) == ["system upgrade to %s rolled back: %s" % (version, reason)]
    assert updates.record() == record
    assert board.run("test -e /usr/local/app.attempt", check=False)[1] != 0
    assert board.run("systemctl is-active boxd boxweb")[0] == ["active", "active"]
    assert "last update %s rolled back: %s" % (version, reason) in board.text("boxd-check; true")


def test_power_cut_in_the_middle_of_the_install(board, cloud, updates, short_trials):
    before = updates.installed()
    deb, version = updates.package()
    updates.offer(deb, version)
    updates.wait_install(version)
    time.sleep(1)  # dpkg is reading its database or unpacking
    board.power_cut()
    # The site starts afresh with the board: its cloud peer's first login is the board's.
    board.boot()
    cloud.wait_event("login", timeout=BOOT_TIMEOUT)
    assert "the install of boxd %s was cut short" % version in \
        board.text("journalctl -b -o cat -u boxd-update --no-pager")
    # dpkg finished (or undid) what the cut left; the trial goes on and ends with a version whole.
    assert board.run("dpkg --audit")[0] == []
    done = updates.wait_closed()
    if done["outcome"] == "committed":
        assert updates.installed() == "ii " + version
    else:
        assert updates.installed() == before, done
    assert board.run("systemctl is-active boxd boxweb")[0] == ["active", "active"]


def test_an_unreachable_cloud_server_is_no_reason_to_roll_back(board, cloud, updates, short_trials):
    board.write(CLOUD_CUT, CLOUD_CUT_UNIT)
    board.run("systemctl enable cloud-cut")
    try:
        deb, version = updates.package()
        mark = cloud.marks()["events"]
        updates.offer(deb, version)
        updates.wait_install(version)
        board.relogin()
        # Committed once boxd has run a while, its watchdog held, with the server unreachable.
        assert updates.wait_closed() == {"version": version, "outcome": "committed"}
        assert cloud.events("login", since=mark) == []
    finally:
        board.run("systemctl disable cloud-cut; rm -f %s; ip rule del pref 90 2>/dev/null; true" % CLOUD_CUT)
    cloud.wait_event("login", since=mark, timeout=300)
    assert updates.installed() == "ii " + version
    assert updates.history_of(version) == []
    assert updates.record() == version
    wait_for("boxd up", lambda: board.run("systemctl is-active boxd", check=False)[0] == ["active"], timeout=30)
