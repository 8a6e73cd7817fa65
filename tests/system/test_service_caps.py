"""boxd with no capability but the ones its service's bounding set leaves it: the wired uplink
set up and the cloud reached (addresses, MAC, route, raw probes), an exchange area that another
user made with its key taken back, and the history given to the web UI's group."""

import os
import re

from boxsite import BOX_IP, CLOUD_CMD, PY
from peers import CloudPeer
from simbox_harness import REPO, boxd_path, next_cfg_dir, site_cfg

STRANGER = 4242
NOBODY = 65534


def service_capabilities():
    """The capability names of boxd.service's CapabilityBoundingSet, as setpriv takes them."""
    with open(os.path.join(REPO, "debian", "boxd.service")) as f:
        (line,) = re.findall(r"^CapabilityBoundingSet=(.*)$", f.read(), re.M)
    return sorted(c.lower().removeprefix("cap_") for c in line.split())


# A stranger's segment with the area's key, readable by no one else: only a process that may
# override IPC permissions can look at it, only an administrator remove it.
SQUAT = r"""
import sysv_ipc
sysv_ipc.SharedMemory(111, sysv_ipc.IPC_CREX, 0o600, 16)
open("/tmp/squat.ready", "w").close()
"""


def test_boxd_works_with_the_services_capabilities_alone(make_box, tmp_path):
    caps = service_capabilities()
    cfg = site_cfg(next_cfg_dir(tmp_path))
    with open(os.path.join(cfg, "provision"), "w") as f:
        f.write("webui_user=nobody\n")
    command = ["/bin/sh", "-c",
               'setpriv --reuid=%d --regid=%d --clear-groups "$1" -c "$2" || exit 1; '
               'exec setpriv --bounding-set=-all,%s -- "$3"' % (STRANGER, STRANGER, ",".join("+" + c for c in caps)),
               "sh", PY, SQUAT, boxd_path()]
    box = make_box(cfg=cfg, hosts={"cloud": CLOUD_CMD}, command=command)
    cloud = CloudPeer(box.state)
    cloud.wait_ready(20)
    cloud.wait_event("login", timeout=60)

    # It ran with that set and nothing more.
    bounding = re.search(r"^CapBnd:\s*(\S+)$", box.exec("cat /proc/$(pidof boxd)/status").stdout, re.M).group(1)
    decoded = box.exec(["capsh", "--decode=0x" + bounding]).stdout.strip().split("=", 1)[1]
    assert sorted(c.removeprefix("cap_") for c in decoded.split(",")) == caps

    assert cloud.events(event="connect")[-1]["peer"][0] == BOX_IP
    link = box.exec(["ip", "-o", "-4", "addr", "show", "dev", "eth0"]).stdout
    assert " %s/24 " % BOX_IP in link, link
    assert "default via 192.168.1.1 dev eth0" in box.exec(["ip", "-4", "route", "show", "default"]).stdout
    assert "ipc key 111 held by user %d (created by %d, 16 bytes, mode 600): removed\r\n" % (STRANGER, STRANGER) \
        in box.console
    segment = box.exec([PY, "-c", "import sysv_ipc; m = sysv_ipc.SharedMemory(111); print(m.uid, m.gid, m.size)"])
    assert segment.stdout.split() == ["0", str(NOBODY), "4680"]
    history = box.exec(["stat", "-c", "%a %g", "/usr/history/history"]).stdout.split()
    assert history == ["640", str(NOBODY)]
    assert "Operation not permitted" not in box.console, box.console
