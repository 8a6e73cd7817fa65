"""Fixtures of the bridge's tests: the real boxd in a simulated box whose cloud host runs
boxbridge and a mosquitto broker (sim/lib/bridge_site.py), and a record of every message of
that broker (mqtt_log.py, on the cloud host too).

    def test_x(bridge_box):
        box, mq = bridge_box()                     # boxd logged in at boxbridge
        mq.wait("boxes/00-00-00-00-00-01/online", "1")
        mq.publish("boxes/00-00-00-00-00-01/command", '{"id":123,...}')

The system tests' fixtures (make_box) come from tests/system/conftest.py.
"""

import importlib.util
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim", "lib"))

# The system tests' fixtures (make_box and its report hook), under a name of their own.
_spec = importlib.util.spec_from_file_location("system_conftest", os.path.join(HERE, "..", "system", "conftest.py"))
_system = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_system)
make_box = _system.make_box
pytest_runtest_makereport = _system.pytest_runtest_makereport

import bridge_site  # noqa: E402
from bridgetest import DEVICE, MQTT_LOG, PASSWORD, PREFIX, MqttLog  # noqa: E402
from simbox_harness import site_cfg  # noqa: E402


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
