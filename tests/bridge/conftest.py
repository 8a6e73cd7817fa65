"""Fixtures of the bridge's tests: the real boxd in a simulated box whose cloud host runs
boxbridge and a mosquitto broker (sim/lib/bridge_site.py), and a record of every message of
that broker (mqtt_log.py, on the cloud host too).

    def test_x(bridge_box):
        box, mq = bridge_box()                     # boxd logged in at boxbridge
        mq.wait("boxes/00-00-00-00-00-01/online", "1")
        mq.publish("boxes/00-00-00-00-00-01/command", '{"id":123,...}')

make_box comes from tests/conftest.py.
"""

import os

import bridge_site
import pytest
from bridgetest import DEVICE, MQTT_LOG, PASSWORD, PREFIX, MqttLog
from simbox_harness import site_cfg


@pytest.fixture
def bridge_box(make_box, tmp_path):
    """bridge_box(devices=None, camera=False, wait_login=True, **settings) -> (box, MqttLog)."""

    def start(devices=None, camera=False, wait_login=True, clipcap=None, **settings):
        state = str(tmp_path / "state")
        os.makedirs(state, exist_ok=True)
        cmds = bridge_site.prepare(state, devices or [(DEVICE, PASSWORD)])
        cmds.append("exec /usr/bin/python3 tests/bridge/mqtt_log.py 127.0.0.1 %d %s"
                    % (bridge_site.BROKER_PORT, MQTT_LOG))
        hosts = {"cloud": cmds}
        if camera:
            hosts["camera"] = "exec sim/peers/camera/camerapeer"
        cfg = site_cfg(str(tmp_path / "cfg"), provision=True, **settings)
        box = make_box(cfg=cfg, hosts=hosts, state=state, clipcap=clipcap)
        mq = MqttLog(box)
        if wait_login:
            mq.wait(PREFIX + "online", "1", timeout=40)
        return box, mq

    return start
