"""Client side of the board simulator's control socket, shared by the simctl groups and tests.

request("gpio_set", pin=119, value=1) sends one JSON line and returns the answer (a dict);
an answer with "ok": false raises BoxsimError.
"""

import json
import os
import struct
import sys
import zlib

import ctlsock


class BoxsimError(Exception):
    pass


def socket_path():
    return os.environ.get("BOXSIM_CTL") or ctlsock.default_ctl("boxsim.sock")


def request(op, ctl=None, timeout=None, **fields):
    req = {"cmd": op}
    req.update({k: v for k, v in fields.items() if v is not None})
    if timeout is None:
        timeout = 10.0 + float(req.get("hold_ms") or 0) / 1000.0
    path = ctl or socket_path()
    try:
        return ctlsock.request(path, req, timeout=timeout)
    except ctlsock.PeerError as e:
        raise BoxsimError(str(e))
    except OSError as e:
        raise BoxsimError("board simulator at %s: %s" % (path, e.strerror or e))


def png_bytes(rows, scale=1):
    """An 8-bit greyscale PNG of rows of '#' (lit, white) and '.' (dark)."""
    scale = max(1, int(scale))
    width = len(rows[0]) * scale if rows else 0
    raw = bytearray()
    for row in rows:
        line = bytes(255 if c == "#" else 0 for c in row for _ in range(scale))
        for _ in range(scale):
            raw += b"\x00" + line  # filter type 0 per scan line

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, len(rows) * scale, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def fmt_time(rec, wall=False):
    return "%.6f" % (rec["t"] if wall else rec["mono"])


def main_guard(group, fn):
    """Runs a simctl group's main, turning simulator errors into a message and exit status 1."""
    try:
        fn()
    except BoxsimError as e:
        print("simctl %s: %s" % (group, e), file=sys.stderr)
        sys.exit(1)
    except BrokenPipeError:
        sys.exit(0)


def print_json(obj):
    print(json.dumps(obj, indent=2, sort_keys=True))


def parser(group, doc):
    """The argument parser of a simctl group, with the options every group takes."""
    import argparse

    ap = argparse.ArgumentParser(prog="simctl " + group, description=doc,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ctl", help="control socket (default $SIMBOX_STATE/boxsim.sock)")
    ap.add_argument("--json", action="store_true", help="print the simulator's answer as JSON")
    return ap
