"""The Debian package, built natively and for the board: its files, dependencies, debug symbols
and service definition, lintian, and an install, remove and purge in a throwaway Debian 12 root."""
import fcntl
import glob
import io
import os
import re
import shlex
import shutil
import stat
import subprocess
import tarfile

import pytest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("BOXD_BUILD_DIR", os.path.join(TOP, "build"))
ARCHES = ("amd64", "armhf")
ELF_MACHINE = {"amd64": 62, "armhf": 40}  # EM_X86_64, EM_ARM
# The package build shares the machine with the rest of the suite.
BUILD_JOBS = "4"
OVERRIDES = os.path.join(TOP, "debian", "boxd.lintian-overrides")
# What a box needs beside its programs' libraries (ps for the process probe, ip for the
# pre-start steps, a clock service).
TOOLS = {"ffmpeg", "iproute2", "procps", "wget", "systemd-timesyncd", "time-daemon"}
# Alternatives that name no package of their own.
VIRTUAL = {"time-daemon"}
PROGRAMS = ("usr/sbin/boxd", "usr/sbin/boxctl", "usr/sbin/boxd-check", "usr/sbin/boxweb", "usr/lib/boxd/clipcap")
CONFFILES = {"/etc/boxd/provision", "/etc/default/boxweb", "/etc/default/boxd-timesync", "/etc/default/boxd-update",
             "/etc/init.d/boxd"}
SERVICE = "lib/systemd/system/boxd.service"
WEB_UNITS = ("boxweb.service", "boxweb-reboot.path", "boxweb-reboot.service")
# An update's install at boot and its trial beside boxd.
UPDATE_UNITS = ("boxd-update.service", "boxd-update-watch.service")
WEB_USER = "boxweb"
INIT_SCRIPT = "etc/init.d/boxd"

D, X, F, SECRET = "drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--", "-rw-------"
# Everything the package lays out, with its mode, and nothing more; all of it owned by root.
LAYOUT = {
    "cfg/": D,
    "etc/": D,
    "etc/boxd/": D,
    "etc/boxd/provision": SECRET,
    "etc/default/": D,
    "etc/default/boxweb": F,
    "etc/default/boxd-timesync": F,
    "etc/default/boxd-update": F,
    "etc/init.d/": D,
    INIT_SCRIPT: X,
    "lib/": D,
    "lib/systemd/": D,
    "lib/systemd/system/": D,
    SERVICE: F,
    **{"lib/systemd/system/" + u: F for u in WEB_UNITS + UPDATE_UNITS},
    "lib/systemd/system/systemd-timesyncd.service.d/": D,
    "lib/systemd/system/systemd-timesyncd.service.d/boxd.conf": F,
    "lib/udev/": D,
    "lib/udev/rules.d/": D,
    "lib/udev/rules.d/60-boxd.rules": F,
    "usr/": D,
    "usr/history/": D,
    "usr/lib/": D,
    "usr/lib/boxd/": D,
    "usr/lib/boxd/clipcap": X,
    "usr/lib/boxd/prestart": X,
    "usr/lib/boxd/timesync": X,
    "usr/lib/boxd/update": X,
    "usr/lib/sysusers.d/": D,
    "usr/lib/sysusers.d/boxd.conf": F,
    "usr/sbin/": D,
    "usr/sbin/boxctl": X,
    "usr/sbin/boxd": X,
    "usr/sbin/boxd-check": X,
    "usr/sbin/boxweb": X,
    "usr/share/": D,
    "usr/share/doc/": D,
    "usr/share/doc/boxd/": D,
    "usr/share/doc/boxd/changelog.gz": F,
    "usr/share/doc/boxd/copyright": F,
    "usr/share/lintian/": D,
    "usr/share/lintian/overrides/": D,
    "usr/share/lintian/overrides/boxd": F,
    "usr/share/man/": D,
    "usr/share/man/man1/": D,
    "usr/share/man/man1/clipcap.1.gz": F,
    "usr/share/man/man8/": D,
    "usr/share/man/man8/boxctl.8.gz": F,
    "usr/share/man/man8/boxd.8.gz": F,
    "usr/share/man/man8/boxd-check.8.gz": F,
    "usr/share/man/man8/boxweb.8.gz": F,
}


def run(cmd, check=True, **kw):
    res = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and res.returncode != 0:
        pytest.fail(f"{shlex.join(map(str, cmd))} exited {res.returncode}:\n"
                    f"{res.stdout[-4000:]}{res.stderr[-4000:]}")
    return res


def once_per_run(tmp_path_factory, name, make):
    """A directory that make(dir) fills once per test run, shared by every xdist worker."""
    base = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        base = base.parent
    path, failed = base / name, base / (name + ".failed")
    with open(base / (name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if failed.exists():
            pytest.fail(failed.read_text())
        if not path.exists():
            path.mkdir()
            try:
                make(path)
            except pytest.fail.Exception as e:
                failed.write_text(f"{name}: {e}")
                shutil.rmtree(path)
                raise
    return path


class Package:
    def __init__(self, arch, out):
        self.arch = arch
        self.changes = glob.glob(str(out / "*.changes"))[0]
        self.deb = glob.glob(str(out / "boxd_*.deb"))[0]
        self.dbgsym = glob.glob(str(out / "boxd-dbgsym_*.deb"))[0]

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def depends(self):
        """{package name: version constraint or ''} of Depends (every name of alternatives)."""
        found = {}
        for item in re.split(r"[,|]", self.field("Depends")):
            m = re.fullmatch(r"\s*([a-z0-9.+-]+)(?:\s*\((.*)\))?\s*", item)
            found[m.group(1)] = m.group(2) or ""
        return found

    def extract(self, root):
        root.mkdir()
        run(["dpkg-deb", "-x", self.deb, str(root)])
        return root


def build(tmp_path_factory, arch):
    def make(out):
        run([os.path.join(TOP, "packaging", "build-deb"), arch, str(out)],
            env=dict(os.environ, BOXD_JOBS=BUILD_JOBS))
    return Package(arch, once_per_run(tmp_path_factory, f"deb-{arch}", make))


@pytest.fixture(scope="session", params=ARCHES)
def package(request, tmp_path_factory):
    return build(tmp_path_factory, request.param)


def tar_entries(deb):
    """{path: tarinfo} of a package's data, paths as in LAYOUT."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        members = tar.getmembers()
    out = {}
    for m in members:
        name = os.path.normpath(m.name)
        if name == ".":
            continue
        out[name + ("/" if m.isdir() else "")] = m
    return out


def elf_notes(path):
    """(machine, section names, build id) of an ELF file."""
    with open(path, "rb") as f:
        head = f.read(20)
    machine = int.from_bytes(head[18:20], "little")
    sections = set(re.findall(r"\]\s+(\S+)", run(["readelf", "-S", "-W", path]).stdout))
    build_id = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path]).stdout).group(1)
    return machine, sections, build_id


def test_package_lays_out_exactly_its_files_root_owned(package):
    entries = tar_entries(package.deb)
    assert {p: stat.filemode(m.mode | (stat.S_IFDIR if m.isdir() else stat.S_IFREG))
            for p, m in entries.items()} == LAYOUT
    assert {(m.uid, m.gid, m.uname, m.gname) for m in entries.values()} == {(0, 0, "root", "root")}
    assert package.field("Package") == "boxd"
    assert package.field("Architecture") == package.arch


def test_dependencies_come_from_the_libraries_the_programs_link(package):
    deps = package.depends()
    assert TOOLS <= deps.keys()
    assert {"libc6", "libcjson1", "libcurl4", "libmicrohttpd12", "libcap2", "libsodium23"} <= deps.keys()
    # Every library dependency carries the version its symbols need: computed, not a hand list
    # (but for libcurl4, which boxd loads when it first posts a clip: debian/control names it
    # with the version of its form calls).
    # The web UI's user comes from sysusers (systemd's, or a standalone one).
    sysusers = {n for n in deps if "sysusers" in n or n == "systemd"}
    assert sysusers, deps
    assert all(deps[name].startswith(">= ") for name in deps.keys() - TOOLS - sysusers), deps
    assert "init-system-helpers" in package.field("Pre-Depends")


def test_programs_are_stripped_for_the_arch_with_symbols_in_the_dbgsym_package(package, tmp_path):
    root = package.extract(tmp_path / "root")
    debug = {os.path.normpath(m) for m in tar_entries(package.dbgsym)}
    for prog in PROGRAMS:
        machine, sections, build_id = elf_notes(root / prog)
        assert machine == ELF_MACHINE[package.arch], prog
        assert not sections & {".symtab", ".debug_info"}, f"{prog} not stripped"
        assert f"usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug" in debug, prog


def test_conffiles_and_maintainer_scripts(package, tmp_path):
    control = tmp_path / "control"
    run(["dpkg-deb", "-e", package.deb, str(control)])
    assert set((control / "conffiles").read_text().split()) == CONFFILES
    scripts = [s for s in ("preinst", "postinst", "prerm", "postrm") if (control / s).exists()]
    assert scripts
    for s in scripts:
        assert "/tmp" not in (control / s).read_text(), f"{s} touches /tmp"


def override_lines():
    """The overrides, each checked to follow its one-line reason."""
    lines = open(OVERRIDES).read().splitlines()
    overrides = []
    for i, line in enumerate(lines):
        if line and not line.startswith("#"):
            assert i > 0 and lines[i - 1].startswith("# "), f"override without a reason: {line}"
            assert i < 2 or not lines[i - 2].startswith("#"), f"reason of more than one line: {line}"
            overrides.append(line)
    return overrides


def test_lintian_reports_nothing_beyond_the_justified_overrides(package):
    res = subprocess.run(["lintian", "--pedantic", "--show-overrides", "--tag-display-limit", "0",
                          package.changes], capture_output=True, text=True)
    lines = res.stdout.splitlines()
    assert [ln for ln in lines if ln[:2] in ("E:", "W:")] == [], res.stdout
    # Each override is used, and nothing else is overridden.
    assert sorted(ln[3:] for ln in lines if ln.startswith("O: ")) == sorted(override_lines())


def verify_unit(root):
    """systemd-analyze verify of the package's units in root; Documentation= is looked up in
    root's manual pages."""
    return subprocess.run(["systemd-analyze", "verify", f"--root={root}", "boxd.service", *WEB_UNITS, *UPDATE_UNITS],
                          capture_output=True, text=True,
                          env=dict(os.environ, MANPATH=str(root / "usr/share/man")))


def test_service_definition_verifies(package, tmp_path):
    root = package.extract(tmp_path / "root")
    # The units the service refers to, and the programs its commands run, as on a real system.
    units = root / "lib/systemd/system"
    for pattern in ("*.target", "*.slice", "*.socket"):
        for f in glob.glob(os.path.join("/lib/systemd/system", pattern)):
            if not os.path.exists(units / os.path.basename(f)):
                shutil.copy(f, units, follow_symlinks=False)
    (root / "usr/bin").mkdir(exist_ok=True)
    for prog in ("install", "rm", "systemctl"):
        shutil.copy("/usr/bin/" + prog, root / "usr/bin" / prog)
    (root / "bin").symlink_to("usr/bin")
    res = verify_unit(root)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stderr.strip() == ""


# The highest exposure systemd-analyze may give each unit: the daemon keeps root's network
# and IPC capabilities and its devices, the web interface its two socket capabilities, and the
# restart helper nothing but root's access to systemd.
EXPOSURE_BOUNDS = {"boxd.service": 4.0, "boxweb.service": 1.5, "boxweb-reboot.service": 3.0}


def test_units_stay_within_their_exposure_bounds(package, tmp_path):
    units = package.extract(tmp_path / "root") / "lib/systemd/system"
    scores = {}
    for unit in EXPOSURE_BOUNDS:
        res = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(units / unit)],
                             capture_output=True, text=True)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d)", res.stdout)
        assert m, res.stdout + res.stderr
        scores[unit] = float(m.group(1))
    assert {u: s for u, s in scores.items() if s > EXPOSURE_BOUNDS[u]} == {}, scores


def test_init_script_and_update_script_syntax():
    for script in ("debian/boxd.init", "packaging/update"):
        subprocess.run(["sh", "-n", os.path.join(TOP, script)], check=True)


# The throwaway root: Debian 12 with systemd and what the package depends on.
SUITE = "bookworm"


def debian_mirror():
    """The Debian mirror this machine's apt uses (BOXD_DEBIAN_MIRROR overrides it)."""
    if os.environ.get("BOXD_DEBIAN_MIRROR"):
        return os.environ["BOXD_DEBIAN_MIRROR"]
    out = run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE) $(COMPONENT)",
               "Identifier: Packages"]).stdout
    for line in out.splitlines():
        uri, release, component = line.split()
        if release == SUITE and component == "main":
            return uri
    pytest.fail(f"apt knows no {SUITE} main mirror")


def in_root(root, *cmd, check=True):
    """cmd chrooted into root, in namespaces of its own (no network, its own processes, mounts,
    IPC and host name): nothing run there can reach this machine's interfaces or services."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive"}
    return run(["unshare", "--fork", "--pid", "--mount", "--net", "--uts", "--ipc",
                f"--mount-proc={root}/proc", "chroot", str(root), *cmd], check=check, env=env)


@pytest.fixture
def debian_root(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("debootstrap and chroot need root")
    amd64 = build(tmp_path_factory, "amd64")
    root = tmp_path_factory.mktemp("debian-root")
    cache = os.path.join(BUILD_DIR, "debootstrap-cache")
    os.makedirs(cache, exist_ok=True)
    include = ",".join(["systemd", *sorted(n for n in amd64.depends() if "sysusers" not in n and n not in VIRTUAL)])
    # In namespaces of its own but for the network: the mounts it makes inside root go with it,
    # so none is left behind when it fails, and root can always be removed.
    command = ["unshare", "--fork", "--pid", "--mount", "--uts", "--ipc",
               "debootstrap", "--variant=minbase", f"--cache-dir={cache}", f"--include={include}",
               SUITE, str(root), debian_mirror()]
    # One more try after a failed download; what was fetched stays in the cache.
    if run(command, check=False).returncode != 0:
        shutil.rmtree(root)
        root.mkdir()
        run(command)
    # Services are never started in this root (invoke-rc.d and deb-systemd-invoke ask this).
    policy = root / "usr/sbin/policy-rc.d"
    policy.write_text("#!/bin/sh\nexit 101\n")
    policy.chmod(0o755)
    shutil.copy(amd64.deb, root / "root/boxd.deb")
    yield root
    shutil.rmtree(root)


def tree(root):
    """{path: (mode, uid, gid)} of everything in root but /proc."""
    out = {}
    for base, dirs, files in os.walk(root):
        if base == str(root):
            dirs.remove("proc")
        for name in dirs + files:
            st = os.lstat(os.path.join(base, name))
            out[os.path.relpath(os.path.join(base, name), root)] = (st.st_mode, st.st_uid, st.st_gid)
    return out


def package_status(root):
    res = in_root(root, "dpkg-query", "-W", "-f", "${Status}", "boxd", check=False)
    return res.stdout if res.returncode == 0 else None


RC_LINKS = ["rc0.d/K01boxd", "rc1.d/K01boxd", "rc2.d/S01boxd", "rc3.d/S01boxd", "rc4.d/S01boxd",
            "rc5.d/S01boxd", "rc6.d/K01boxd"]
WANTS = "etc/systemd/system/multi-user.target.wants/boxd.service"
WEB_WANTS = {"etc/systemd/system/multi-user.target.wants/boxweb.service": "boxweb.service",
             "etc/systemd/system/paths.target.wants/boxweb-reboot.path": "boxweb-reboot.path",
             **{"etc/systemd/system/multi-user.target.wants/" + u: u for u in UPDATE_UNITS}}


def user_entry(root, name):
    """The passwd fields of a user in root, or None."""
    for line in (root / "etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields
    return None


def check_installed(root):
    assert package_status(root) == "install ok installed"
    listed = set(in_root(root, "dpkg-query", "-L", "boxd").stdout.split())
    assert listed == {"/."} | {"/" + p.rstrip("/") for p in LAYOUT}
    for path, mode in LAYOUT.items():
        # /lib is a link to usr/lib on a merged-/usr system.
        st = os.stat(root / path) if path.endswith("/") else os.lstat(root / path)
        assert (stat.filemode(st.st_mode), st.st_uid, st.st_gid) == (mode, 0, 0), path
    # Enabled for systemd and for the init script, and not started.
    assert os.readlink(root / WANTS) == "/" + SERVICE
    for link, unit in WEB_WANTS.items():
        assert os.readlink(root / link) == "/lib/systemd/system/" + unit
    # The web UI's own system user, without a login, whose group boxd gives the area and history.
    user = user_entry(root, WEB_USER)
    assert user and int(user[2]) < 1000 and user[6] in ("/usr/sbin/nologin", "/sbin/nologin"), user
    assert "webui_user=boxweb\n" in (root / "etc/boxd/provision").read_text()
    assert sorted(os.path.relpath(p, root / "etc") for p in glob.glob(str(root / "etc/rc?.d/*boxd"))) == RC_LINKS
    assert in_root(root, "/" + INIT_SCRIPT, "status", check=False).returncode == 3
    res = verify_unit(root)
    assert (res.returncode, res.stdout + res.stderr) == (0, "")


def exec_start_pre(root):
    unit = (root / SERVICE).read_text()
    return [shlex.split(v) for v in re.findall(r"^ExecStartPre=(.*)$", unit, re.M)]


def plant_tree(p):
    """A directory tree of another user, one directory closed to everyone."""
    (p / "a" / "b").mkdir(parents=True)
    (p / "a" / "b" / "f").write_text("other")
    for d in (p / "a" / "b", p / "a", p):
        os.chown(d, 1000, 1000)
    (p / "a").chmod(0o000)


# What may be at /tmp/clipcap before the service starts: the copy takes the name back from each.
PLANTED = [
    ("symlink", lambda p: os.symlink("/etc/victim", p)),
    ("file of another user", lambda p: (p.write_text("other"), os.chown(p, 1000, 1000), p.chmod(0o666))),
    ("directory", lambda p: p.mkdir()),
    ("directory tree of another user", plant_tree),
    ("symlink to a directory", lambda p: os.symlink("../etc", p)),
]
PRESTART = "/usr/lib/boxd/prestart"
# The root has no eth0 (it runs without a network of its own).
NO_ETH0 = "prestart: no eth0: no wired uplink\n"


def check_clipcap_copy(root):
    """The service's pre-start copy of the capture program over whatever is there."""
    (command,) = exec_start_pre(root)
    assert command == [PRESTART]
    target = root / "tmp/clipcap"
    victim = root / "etc/victim"
    victim.write_text("victim")
    installed = (root / "usr/lib/boxd/clipcap").read_bytes()
    for what, plant in PLANTED:
        plant(target)
        res = in_root(root, *command, check=False)
        assert (res.returncode, res.stderr) == (0, NO_ETH0), what
        st = os.lstat(target)
        assert (stat.filemode(st.st_mode), st.st_uid, st.st_gid) == (X, 0, 0), what
        assert target.read_bytes() == installed, what
        target.unlink()
        assert victim.read_text() == "victim", what
    victim.unlink()
    # The init script runs the same steps before every start of boxd.
    init = (root / INIT_SCRIPT).read_text()
    assert re.search(r"^\s*%s\n\s*\"\$DAEMON\"$" % re.escape(PRESTART), init, re.M), init


def test_install_remove_purge_in_a_fresh_debian_root(debian_root):
    root = debian_root
    before = tree(root)
    in_root(root, "dpkg", "-i", "/root/boxd.deb")
    check_installed(root)
    assert os.listdir(root / "tmp") == [], "installing wrote into /tmp"
    check_clipcap_copy(root)

    in_root(root, "dpkg", "-r", "boxd")
    assert package_status(root) == "deinstall ok config-files"
    for conffile in CONFFILES:
        assert (root / conffile.lstrip("/")).exists(), conffile
    for prog in PROGRAMS:
        assert not (root / prog).exists(), prog

    in_root(root, "dpkg", "-P", "boxd")
    assert package_status(root) is None
    # Everything as before the install: no file, link, directory or owner left behind, but the
    # system user, which Debian keeps (files it owned elsewhere would go to a reused id).
    assert user_entry(root, WEB_USER) is not None
    after = tree(root)
    accounts = {p for p in after.keys() ^ before.keys() if re.fullmatch(r"etc/(passwd|group|shadow|gshadow)-", p)}
    assert {p: v for p, v in after.items() if p not in accounts} == \
        {p: v for p, v in before.items() if p not in accounts}
