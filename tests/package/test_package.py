"""The deployment package: its file layout and its service definition."""
import glob
import os
import shutil
import subprocess

import pytest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Everything an install lays out, and nothing more.
EXPECTED = {
    "cfg/",
    "etc/",
    "etc/boxd/",
    "etc/boxd/provision",
    "etc/init.d/",
    "etc/init.d/boxd",
    "lib/",
    "lib/systemd/",
    "lib/systemd/system/",
    "lib/systemd/system/boxd.service",
    "usr/",
    "usr/history/",
    "usr/lib/",
    "usr/lib/boxd/",
    "usr/lib/boxd/clipcap",
    "usr/sbin/",
    "usr/sbin/boxd",
}


def build_dirs():
    dirs = [os.environ.get("BOXD_ARM_BUILD_DIR", os.path.join(TOP, "build-armhf")),
            os.environ.get("BOXD_BUILD_DIR", os.path.join(TOP, "build"))]
    return [d for d in dirs if os.path.exists(os.path.join(d, "bin", "boxd"))]


@pytest.fixture(scope="module")
def package():
    dirs = build_dirs()
    if not dirs:
        pytest.skip("no build directory with bin/boxd")
    out = subprocess.run([os.path.join(TOP, "packaging", "build-deb"), dirs[0]],
                         check=True, capture_output=True, text=True).stdout.strip()
    return out


def listing(root):
    found = set()
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        for d in dirs:
            found.add(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in files:
            found.add(os.path.normpath(os.path.join(rel, f)))
    return found


def test_install_into_empty_root_lays_out_exactly_the_documented_files(package, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    subprocess.run(["dpkg-deb", "-x", package, str(root)], check=True)
    assert listing(root) == EXPECTED
    assert os.stat(root / "etc/boxd/provision").st_mode & 0o077 == 0, "provisioning secrets readable by others"
    for exe in ("usr/sbin/boxd", "usr/lib/boxd/clipcap", "etc/init.d/boxd"):
        assert os.access(root / exe, os.X_OK)
    info = subprocess.run(["dpkg-deb", "-f", package, "Package", "Architecture", "Depends"],
                          check=True, capture_output=True, text=True).stdout
    assert "Package: boxd" in info
    assert "libcjson1" in info and "libcurl4" in info


def test_service_definition_verifies(package, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze missing")
    root = tmp_path / "root"
    root.mkdir()
    subprocess.run(["dpkg-deb", "-x", package, str(root)], check=True)
    # The units the service refers to, and the programs its commands run, as on a real system.
    units = root / "lib/systemd/system"
    for pattern in ("*.target", "*.slice", "*.socket"):
        for f in glob.glob(os.path.join("/lib/systemd/system", pattern)):
            if not os.path.exists(units / os.path.basename(f)):
                shutil.copy(f, units, follow_symlinks=False)
    (root / "usr/bin").mkdir(exist_ok=True)
    shutil.copy("/usr/bin/install", root / "usr/bin/install")
    res = subprocess.run(["systemd-analyze", "verify", f"--root={root}", "boxd.service"],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stderr.strip() == ""


def test_init_script_syntax():
    subprocess.run(["sh", "-n", os.path.join(TOP, "packaging", "boxd.init")], check=True)
