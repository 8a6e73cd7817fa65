"""Fixtures of the tests that run boxes (tests/system, tests/bridge, tests/board): every test
gets boxes of its own.

    def test_x(make_box):
        box = make_box(hosts={"cloud": "exec socat ..."}, cfg=cfg_dir)   # started, runs build/bin/boxd
        box.wait_console(r"gloable info init ok!")

    def test_y(box):               # a started box running boxd with the defaults
        ...

Boxes are stopped when the test ends; a failed test shows the tail of each
box's console. The build directory is $BOXD_BUILD_DIR (default <repo>/build).
See tests/lib/simbox_harness.py for the Box methods, peers.py for the peers' clients and
boxsite.py for the site's constants.

Every test imports from one path (pytest.ini): the shared helpers of tests/lib, the simulated
box's modules of sim/lib (control-socket clients, protocol helpers), and its own folder.
"""

import os
import sys

import pytest
from simbox_harness import Box, boxd_path


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def make_box(tmp_path, request):
    """make_box(command=None, hosts=None, cfg=None, args=(), key_input=False, board=True, net=True,
    prestart=True, clipcap=None, start=True) -> Box; the command defaults to boxd, started after
    the package's pre-start steps."""
    boxes = []

    def make(command=None, start=True, **kw):
        if command is None and not os.access(boxd_path(), os.X_OK):
            pytest.fail("%s is not built" % boxd_path())
        workdir = tmp_path / ("box%d" % len(boxes) if boxes else "box")
        workdir.mkdir()
        box = Box(workdir, command=command, **kw)
        boxes.append(box)
        if start:
            box.start()
        return box

    yield make
    for box in boxes:
        box.stop()
    rep = getattr(request.node, "rep_call", None)
    if rep is not None and rep.failed:
        for box in boxes:
            sys.stderr.write("---- console of %s (%s):\n%s\n" % (box.dir, box.status, box.tail()))
    reports = [r for box in boxes for r in box.sanitizer_reports()]
    if reports:
        pytest.fail("sanitizer reports:\n" + "\n".join(reports), pytrace=False)


@pytest.fixture
def box(make_box):
    return make_box()
