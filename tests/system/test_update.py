"""Firmware update end to end: message 601 from the cloud peer, the package fetched by wget
from the peer's HTTP server (port 8088), checked by the real boxd in a box; the reboot is
the box's stub, which records the call in reboot.log.
"""

import hashlib
import os
import re
import shutil
import time

import pytest
from boxsite import CLOUD_CMD, CLOUD_ON, DEVICE, Site
from simbox_harness import boxd_path, write_cfg
from update_package import URL, openssl, package


SUCCESS = "system upgrade from cloud success!"
FAILED = "system upgrade from cloud failed!"
NOT_FETCHED = "system get app from cloud failed!"


class Updater(Site):
    def __init__(self, box):
        super().__init__(box)
        # the peer serves the state directory's static/, which the box sees as /run/sim/static
        self.static = os.path.join(box.state, "static")
        os.makedirs(self.static, exist_ok=True)
        self.cloud.set_static("/run/sim/static")

    def offer(self, name, data):
        with open(os.path.join(self.static, name), "wb") as f:
            f.write(data)
        self.cloud.send_command(601, URL % name)

    def reboots(self):
        try:
            with open(os.path.join(self.box.state, "reboot.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_reboots(self, count, timeout=10):
        """Waits until the box's reboot stub has been called count times; its calls."""
        deadline = time.monotonic() + timeout
        while len(self.reboots()) < count:
            assert time.monotonic() < deadline, self.reboots()
            time.sleep(0.1)
        return self.reboots()

    def file(self, path):
        try:
            return self.box.read_file(path)
        except FileNotFoundError:
            return None


@pytest.fixture
def updater(make_box, tmp_path):
    return Updater(make_box(cfg=write_cfg(tmp_path / "cfg", CLOUD_ON), hosts={"cloud": CLOUD_CMD}))


def test_good_package_becomes_the_app_and_reboots(updater):
    payload = bytes((i * 37 + 11) & 0xFF for i in range(60000))
    pkg = package(payload)
    mark = updater.box.mark()
    updater.offer("app.pkg", pkg)
    updater.box.wait_console(r"parse 601: url=http://10\.20\.0\.5:8088/app\.pkg\n", since=mark)
    updater.wait_history(SUCCESS)
    assert updater.wait_reboots(1) == ["reboot"]
    assert updater.file("/usr/local/app.zip") == payload
    assert updater.file("/usr/local/temp.zip") == pkg, "the download stays"
    assert updater.file("/usr/local/temp1.zip") is None
    assert updater.cloud.wait_http(path="/app.pkg", timeout=1)["method"] == "GET"
    digest = hashlib.md5(payload).hexdigest()
    assert re.search(r"checksum app:%s real:%s\r\n" % (digest, digest), updater.box.console)

    # A package of 75 bytes, empty payload: accepted, an empty app file.
    updater.offer("empty.pkg", package(b""))
    updater.wait_history(SUCCESS, count=2)
    assert updater.file("/usr/local/app.zip") == b""
    updater.wait_reboots(2)
    assert FAILED not in updater.history()


def test_refused_packages_leave_the_app_alone(updater):
    payload = b"PK\x03\x04 the application"
    upper = hashlib.md5(payload).hexdigest().upper().encode()
    cases = [
        ("magic.pkg", package(payload, magic=b"derezodazor" + b"\xff" * 4 + b"\0")),
        ("upper.pkg", package(payload, digest=upper)),
        ("short.pkg", package(payload)[:50]),     # cut inside the checksum field
        ("version.pkg", package(payload)[:20]),   # cut inside the version field
    ]
    for n, (name, data) in enumerate(cases, 1):
        updater.offer(name, data)
        updater.wait_history(FAILED, count=n)
        assert updater.file("/usr/local/temp.zip") == data, name
    assert updater.file("/usr/local/app.zip") is None
    assert updater.reboots() == []
    assert SUCCESS not in updater.history()


def test_download_still_running_after_12s_is_stopped_and_removed(updater):
    pkg = package(bytes(40000))
    # about 20 s at 2000 bytes a second
    updater.cloud.set_static("/run/sim/static", rate=2000)
    t0 = time.monotonic()
    mark = updater.box.mark()
    updater.offer("slow.pkg", pkg)
    updater.wait_history(NOT_FETCHED, timeout=25)
    took = time.monotonic() - t0
    assert 11.5 <= took <= 18, took
    updater.box.wait_console(r"download of /usr/local/temp\.zip not done within 12 s: stopped\r\n", since=mark)
    assert updater.file("/usr/local/temp.zip") is None
    assert updater.box.exec(["pgrep", "-x", "wget"], check=False).stdout == ""
    time.sleep(4)  # past the point where a finished download would have been checked
    h = updater.history()
    assert FAILED not in h and SUCCESS not in h
    assert updater.reboots() == []
    assert updater.file("/usr/local/app.zip") is None
    # The dispatcher serves the next command, and the next package is fetched and installed.
    mark = updater.cloud.mark()
    updater.cloud.send_command(121, "{[%s][t1][h:50,l:0]}" % DEVICE)
    updater.cloud.wait_frame(200, since=mark, match=r"\[t1\]\[ok\]", timeout=5)
    updater.cloud.set_static("/run/sim/static")
    updater.offer("second.pkg", package(b"second"))
    updater.wait_history(SUCCESS)
    assert updater.file("/usr/local/app.zip") == b"second"


def test_package_larger_than_the_free_space_allows_is_refused_and_removed(updater):
    # 12 MiB free: the package and its payload, copied out beside it, fit with 1 MiB to spare,
    # so 5.5 MiB packages, not 6.
    updater.box.exec("mount -t tmpfs -o size=12m tmpfs /usr/local")
    big = package(bytes(6 * 1024 * 1024))
    mark = updater.box.mark()
    updater.offer("big.pkg", big)
    updater.wait_history("system get app from cloud refused, too large!", timeout=20)
    updater.box.wait_console(r"download of /usr/local/temp\.zip past \d+ bytes: stopped\r\n", since=mark)
    bound = int(re.search(r"past (\d+) bytes", updater.box.console[mark:]).group(1))
    assert 5.5 * 1024 * 1024 - 65536 < bound < len(big), bound
    assert updater.file("/usr/local/temp.zip") is None
    assert updater.reboots() == []
    payload = bytes((i * 7) & 0xFF for i in range(5 * 1024 * 1024))
    updater.offer("fits.pkg", package(payload))
    updater.wait_history(SUCCESS, timeout=20)
    assert updater.file("/usr/local/app.zip") == payload


# ---- signed updates


@pytest.fixture
def make_signer(make_box, tmp_path):
    """make_signer(provision="", etc=False) -> (updater, sign(data) -> signature): a box with an
    update key provisioned in /cfg/provision beside the given lines, or with etc=True in
    /etc/boxd/provision while /cfg/provision holds only the given lines."""
    key = tmp_path / "update-key.pem"
    openssl("genpkey", "-algorithm", "ed25519", "-out", str(key))
    raw = openssl("pkey", "-in", str(key), "-pubout", "-outform", "DER")[-32:]

    def sign(data):
        msg = tmp_path / "to-sign"
        msg.write_bytes(data)
        return openssl("pkeyutl", "-sign", "-inkey", str(key), "-rawin", "-in", str(msg))

    def start(provision="", etc=False):
        cfg = write_cfg(tmp_path / "cfg", CLOUD_ON)
        line = "update_pubkey=%s\n" % raw.hex()
        (cfg / "provision").write_text(provision if etc else line + provision)
        command = None
        if etc:
            # /etc/boxd/provision on a private layer over the host's /etc.
            (tmp_path / "etc-provision").write_text(line)
            command = ["/bin/sh", "-c", "mkdir /tmp/etc-up /tmp/etc-work && mount -t overlay overlay -o "
                       "lowerdir=/etc,upperdir=/tmp/etc-up,workdir=/tmp/etc-work /etc && mkdir -p /etc/boxd && "
                       'cp "$1" /etc/boxd/provision && exec "$2"', "sh", "/run/sim/etc-provision", boxd_path()]
        box = make_box(cfg=cfg, hosts={"cloud": CLOUD_CMD}, command=command, start=False)
        if etc:
            os.makedirs(box.state, exist_ok=True)
            shutil.copy(str(tmp_path / "etc-provision"), os.path.join(box.state, "etc-provision"))
        box.start()
        return Updater(box), sign

    return start


@pytest.fixture
def signer(make_signer):
    """A box with an update key provisioned; returns (updater, sign(data) -> signature)."""
    return make_signer()


def test_signed_updates(signer):
    updater, sign = signer
    payload = b"PK\x03\x04 signed application"
    pkg = package(payload)
    sig = sign(pkg)
    assert len(sig) == 64
    bad = bytearray(sig)
    bad[10] ^= 0x40
    # Refused: a signature of other bytes, none at all, one of another package.
    steps = [("bad.pkg", bytes(bad)), ("unsigned.pkg", None), ("swapped.pkg", sign(package(b"other")))]
    for n, (name, signature) in enumerate(steps, 1):
        if signature is not None:
            with open(os.path.join(updater.static, name + ".sig"), "wb") as f:
                f.write(signature)
        updater.offer(name, pkg)
        updater.wait_history(FAILED, count=n)
        assert updater.cloud.http_requests(path="/%s.sig" % name), name
    assert updater.file("/usr/local/app.zip") is None
    assert updater.reboots() == []

    with open(os.path.join(updater.static, "good.pkg.sig"), "wb") as f:
        f.write(sig)
    updater.offer("good.pkg", pkg)
    updater.wait_history(SUCCESS)
    assert updater.file("/usr/local/app.zip") == payload
    updater.box.wait_console(r"update signature valid")


def test_oversized_signature_is_refused_while_it_arrives(signer):
    updater, sign = signer
    pkg = package(b"PK\x03\x04 signed application")
    with open(os.path.join(updater.static, "big.pkg.sig"), "wb") as f:
        f.write(sign(pkg) + bytes(30 * 1000 * 1000))
    # 30 s for the whole signature at a megabyte a second: refused long before.
    updater.cloud.set_static("/run/sim/static", rate=1000 * 1000)
    t0 = time.monotonic()
    mark = updater.box.mark()
    updater.offer("big.pkg", pkg)
    updater.wait_history(FAILED, timeout=20)
    assert time.monotonic() - t0 < 8
    updater.box.wait_console(r"download of /usr/local/temp\.zip\.sig past 64 bytes: stopped\r\n", since=mark)
    assert updater.file("/usr/local/temp.zip.sig") is None
    assert updater.file("/usr/local/app.zip") is None
    assert updater.reboots() == []


NOT_NEWER = "system upgrade from cloud refused, version not newer!"


def offer_signed(updater, sign, name, pkg):
    with open(os.path.join(updater.static, name + ".sig"), "wb") as f:
        f.write(sign(pkg))
    updater.offer(name, pkg)


def test_a_signed_package_installs_once_and_never_an_older_one(signer):
    updater, sign = signer
    pkg = package(b"PK\x03\x04 release 2.0.1", version=b"2.0.1")
    offer_signed(updater, sign, "a.pkg", pkg)
    updater.wait_history(SUCCESS)
    assert updater.file("/usr/local/app.version") == b"2.0.1\n"
    # The same package again, and an older one: refused, the app and the record left alone.
    replays = [("again.pkg", pkg, "2.0.1"), ("older.pkg", package(b"PK\x03\x04 release 2.0.0", version=b"2.0.0"), "2.0.0")]
    for n, (name, data, version) in enumerate(replays, 1):
        mark = updater.box.mark()
        offer_signed(updater, sign, name, data)
        updater.wait_history(NOT_NEWER, count=n)
        updater.box.wait_console(r"update version %s not newer than 2\.0\.1: refused\r\n" % re.escape(version),
                                 since=mark)
    assert updater.file("/usr/local/app.zip") == b"PK\x03\x04 release 2.0.1"
    assert updater.file("/usr/local/app.version") == b"2.0.1\n"
    # A newer one installs.
    offer_signed(updater, sign, "newer.pkg", package(b"PK\x03\x04 release 2.0.10", version=b"2.0.10"))
    updater.wait_history(SUCCESS, count=2)
    assert updater.file("/usr/local/app.version") == b"2.0.10\n"
    assert updater.wait_reboots(2) == ["reboot", "reboot"]
    assert FAILED not in updater.history()


def test_a_downgrade_allowed_on_purpose(make_signer):
    updater, sign = make_signer(provision="update_allow_downgrade=1\n")
    offer_signed(updater, sign, "old.pkg", package(b"PK\x03\x04 old", version=b"1.0"))
    updater.wait_history(SUCCESS)
    updater.box.wait_console(r"update version 1\.0 not newer than 1\.1\.1\.1: allowed\r\n")
    assert updater.file("/usr/local/app.zip") == b"PK\x03\x04 old"
    assert NOT_NEWER not in updater.history()


def test_the_key_in_the_package_provisioning_file_is_used(make_signer):
    updater, sign = make_signer(provision="webui_user=\n", etc=True)
    updater.box.wait_console(r"update key from /etc/boxd/provision: /cfg/provision has none\r\n")
    pkg = package(b"PK\x03\x04 keyed")
    updater.offer("unsigned.pkg", pkg)
    updater.wait_history(FAILED)
    assert updater.file("/usr/local/app.zip") is None
    offer_signed(updater, sign, "signed.pkg", pkg)
    updater.wait_history(SUCCESS)
    assert updater.file("/usr/local/app.zip") == b"PK\x03\x04 keyed"
