"""The board build of boxd, run under qemu in a simulated box against the cloud and switch
peers: start-up, login, a status report, a command and its reply, a door alarm; and the board
build of the web UI beside it: sign-in, status, a settings row."""

import os
import shutil

import pytest
from boxsite import CLOUD_CMD, DEVICE, GPIO_DC12V_1, GPIO_DOOR, GPIO_LAMP, SWITCH_CMD, gpio
from peers import CloudPeer, SwitchPeer
from simbox_harness import REPO, site_cfg

ARM_BOXD = os.path.join(os.environ.get("BOXD_ARM_BUILD_DIR", os.path.join(REPO, "build-armhf")), "bin", "boxd")


@pytest.fixture
def board_box(make_box, tmp_path):
    if not os.access(ARM_BOXD, os.X_OK) or not shutil.which("qemu-arm-static"):
        pytest.skip("no board build or no qemu-arm-static")
    box = make_box(command=["qemu-arm-static", ARM_BOXD], cfg=site_cfg(tmp_path / "cfg", provision=True),
                   hosts={"cloud": CLOUD_CMD, "switch": SWITCH_CMD})
    return box


def test_board_build_logs_in_reports_obeys_and_raises_the_door_alarm(board_box):
    box = board_box
    cloud = CloudPeer(box.state)
    SwitchPeer(box.state).wait_ready(30)
    box.wait_console(r"gloable info init ok!", timeout=60)

    login = cloud.wait_frame(100, timeout=90)
    assert login["payload"].startswith("{[%s][u:" % DEVICE)
    report = cloud.wait_frame(106, timeout=60)
    assert report["payload"].startswith("{[%s][S1:" % DEVICE)

    mark = cloud.mark()
    cloud.send_command(123, "{[%s][q1][type:1,index:0,value:1]}" % DEVICE)
    reply = cloud.wait_frame(200, since=mark, timeout=30)
    assert bytes.fromhex(reply["hex"]) == b"<@#>B001\x00\x00\x00\xc8\x00\x00\x00\x1d{[00-00-00-00-00-01][q1][ok]}"
    assert gpio(box, GPIO_DC12V_1) == 1

    mark = cloud.mark()
    box.ctl("gpio", str(GPIO_DOOR), "1")
    alarm = cloud.wait_frame(110, since=mark, match=r"S4:1", timeout=30)
    assert bytes.fromhex(alarm["hex"]) == b"<@#>B001\x00\x00\x00\x6e\x00\x00\x00\x1b{[00-00-00-00-00-01][S4:1]}"
    assert gpio(box, GPIO_LAMP) == 1


ARM_BOXWEB = os.path.join(os.path.dirname(ARM_BOXD), "boxweb")


def test_board_build_of_the_web_ui_serves_the_box(make_box, tmp_path):
    if not os.access(ARM_BOXWEB, os.X_OK) or not shutil.which("qemu-arm-static"):
        pytest.skip("no board build or no qemu-arm-static")
    import webui_site
    from boxsite import wait_for
    from webclient import BOXWEB_BOX, Client
    box = make_box(command=[BOXWEB_BOX, "qemu-arm-static", ARM_BOXWEB, "--", "qemu-arm-static", ARM_BOXD],
                   cfg=site_cfg(tmp_path / "cfg", provision=True), hosts={"gateway": webui_site.GATEWAY_CMD},
                   args=webui_site.account_binds(tmp_path / "accounts"))
    fw = webui_site.Forwarder(box.state)
    try:
        c = Client(fw.url.rstrip("/"), box.state)
        wait_for("the ARM boxweb answers", lambda: _up(c), timeout=90)
        assert c.sign_in()[0] == 200
        status, got = c.json("GET", "/api/status")
        assert status == 200 and got["groups"]["identity"]["device_num"] == DEVICE
        assert got["groups"]["climate"]["temperature"] == 250
        status, got = c.json("POST", "/api/settings", {"row": "thresholds",
                                                       "values": {"temperature_h": "50", "temperature_l": "-5"}})
        assert (status, got["set_result"], got["values"]) == (200, 1, {"temperature_h": "50", "temperature_l": "-5"})
        assert "temperature_h=50\n" in box.read_file("/cfg/config").decode()
    finally:
        fw.close()


def _up(client):
    try:
        return client.request("GET", "/signin")[0] == 200
    except OSError:
        return False
