"""Clients of the serial peers' control socket ($SIMBOX_STATE/serial.sock).

SerialPeer is the Python client for tests; main() is the command line behind
`simctl breaker|ext|gnss|serial ...` (sim/ctl/*).

Protocol: one JSON object per line each way; a request is {"cmd": NAME, ...},
the answer {"ok": true, ...} or {"ok": false, "error": TEXT}. Commands:

  status                          ports (open, byte counts, line, refusals), modes, GNSS state
  line {port, baud?, frame?, pace?, pieces?, piece_gap?, echo?}
                                  port breaker | rs485 | rs232 | gnss: the device's UART
                                  (frame like 8N1), bytes paced at the line speed (pace),
                                  sent in pieces of 1..N bytes piece_gap s apart (pieces,
                                  0 = whole), the box's own bytes echoed (echo); answers the
                                  settings with refused (count) and last_refused (why)
  mark                            last sequence number of every record
  breaker.set {values: {NAME: N}} voltage current leakage status curerr leakerr
                                  vinlerr vinherr vinoff thunder (16-bit each)
  breaker.get
  breaker.mode {mode, length?, delay?}   normal | silent | noisy | short
  breaker.form {form}             unit1 | unit20: how the poll is answered
  breaker.coils                   {close, restart, writes: [{t, address, value}]}
  breaker.send {hex}              bytes to the box, unasked
  breaker.requests {since?, match?, clear?}   records {seq, t, mono, hex, valid,
                                  reply, note}; match is a regex on hex
  breaker.wait {since?, match?, timeout?, count?}   {timeout, requests}
  ext.set / ext.get / ext.mode {mode: normal|short|garbled|silent, length?, delay?}
  ext.requests / ext.wait         records {seq, t, mono, hex, reply, mode}
  gnss.file {path, loop?, interval?, baud?}   gnss.text {text, loop?, ...}
                                  (baud sets the gnss line's speed)
  gnss.stop / gnss.status / gnss.bursts {since?}   bursts {seq, t, burst, pass,
                                  offset_bytes, length, text, sent}
  serial.send {port, hex}         port rs232 | rs485
  serial.reply {port, hex}        answer every received chunk with hex ("" = off)
  serial.received {port, since?, match?, clear?} / serial.wait {port, ...}
                                  records {seq, t, mono, dir, hex, length}
Times t are wall-clock seconds of the first byte; hex is lower case, no spaces.
"""

import argparse
import json
import os
import sys
import time

import ctlsock
from ctlsock import PeerError  # noqa: F401


class SerialPeer(ctlsock.Client):
    SOCK = "serial.sock"

    def mark(self):
        res = self.call("mark")
        res.pop("ok")
        return res

    def _wait(self, cmd, key, **args):
        res = self.call(cmd, **args)
        if res["timeout"]:
            raise TimeoutError("serial peer: no %s %s within %ss" % (cmd, args.get("match") or "", args.get("timeout")))
        return res[key]

    # breaker
    def breaker_set(self, **values):
        return self.call("breaker.set", values=values)["values"]

    def breaker_mode(self, mode, length=None, delay=None):
        return self.call("breaker.mode", mode=mode, length=length, delay=delay)

    def breaker_form(self, form):
        return self.call("breaker.form", form=form)

    def breaker_coils(self):
        return self.call("breaker.coils")

    def breaker_send(self, data):
        return self.call("breaker.send", hex=bytes(data).hex())

    def breaker_requests(self, since=0, match=None, clear=None):
        return self.call("breaker.requests", since=since, match=match, clear=clear)["requests"]

    def breaker_wait(self, match=None, since=0, timeout=10.0, count=1):
        return self._wait("breaker.wait", "requests", match=match, since=since, timeout=timeout, count=count)

    # extension board
    def ext_set(self, **values):
        return self.call("ext.set", values=values)["values"]

    def ext_mode(self, mode, length=None, delay=None):
        return self.call("ext.mode", mode=mode, length=length, delay=delay)

    def ext_requests(self, since=0, clear=None):
        return self.call("ext.requests", since=since, clear=clear)["requests"]

    def ext_wait(self, since=0, timeout=15.0, count=1):
        return self._wait("ext.wait", "requests", since=since, timeout=timeout, count=count)

    # GNSS
    def gnss_file(self, path, loop=False, interval=None, baud=None):
        return self.call("gnss.file", path=str(path), loop=loop, interval=interval, baud=baud)

    def gnss_text(self, text, loop=False, interval=None, baud=None):
        return self.call("gnss.text", text=text, loop=loop, interval=interval, baud=baud)

    def gnss_stop(self):
        return self.call("gnss.stop")

    def gnss_status(self):
        return self.call("gnss.status")

    def gnss_bursts(self, since=0):
        return self.call("gnss.bursts", since=since)["bursts"]

    # the lines
    def line(self, port, **settings):
        """Sets (baud, frame, pace, pieces, piece_gap, echo) and returns the line of a port."""
        res = self.call("line", port=port, **settings)
        res.pop("ok")
        return res

    # pass-through devices
    def serial_send(self, port, data):
        return self.call("serial.send", port=port, hex=bytes(data).hex())["written"]

    def serial_reply(self, port, data=b""):
        return self.call("serial.reply", port=port, hex=bytes(data).hex())

    def serial_received(self, port, since=0, match=None, clear=None):
        return self.call("serial.received", port=port, since=since, match=match, clear=clear)["records"]

    def serial_wait(self, port, match=None, since=0, timeout=10.0, count=1):
        return self._wait("serial.wait", "records", port=port, match=match, since=since, timeout=timeout,
                          count=count)


# ---- command line ----------------------------------------------------------------

def _stamp(t):
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % (int(t * 1000) % 1000)


def _sp(h):
    return bytes.fromhex(h).hex(" ") if h else "-"


def _pairs(items):
    out = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            raise SystemExit("expected NAME=VALUE, got %r" % item)
        out[name] = int(value, 0)
    return out


def _record_options(p, wait=False):
    p.add_argument("--since", type=int, default=0, help="only records after this sequence number")
    p.add_argument("--match", help="regular expression on the hex text (lower case, no spaces)")
    if wait:
        p.add_argument("--timeout", type=float, default=10.0)
        p.add_argument("--count", type=int, default=1)
    else:
        p.add_argument("--clear", action="store_true", help="forget the records afterwards")


def _device_commands(sub, mode_help, modes, short_default, delay_default):
    p = sub.add_parser("set", help="set readings: NAME=VALUE ...")
    p.add_argument("pairs", nargs="+")
    sub.add_parser("get", help="show readings and modes")
    p = sub.add_parser("mode", help=mode_help)
    p.add_argument("mode", choices=modes)
    p.add_argument("length", nargs="?", type=int, help="short: bytes sent of each reply (default %d)" % short_default)
    p.add_argument("--delay", type=float, help="seconds before each answer (default %g)" % delay_default)


def _parser(group):
    ap = argparse.ArgumentParser(prog="simctl " + group, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--json", action="store_true", help="print the peer's answer as JSON")
    sub = ap.add_subparsers(dest="op", required=True)
    if group == "breaker":
        ap.description = (
            "The reclosing breaker on ttymxc1 (Modbus RTU, units 1 and 20).\n"
            "Fields (16-bit, decimal or 0x..): voltage (V), current (0.01 A), leakage (mA),\n"
            "status (bit 0 OCP, 1 OLP, 2 LVP, 3 OVP), curerr, leakerr, vinlerr, vinherr, vinoff,\n"
            "thunder. Unit 1 registers 1-11: voltage current leakage curerr leakerr vinlerr\n"
            "status vinherr vinoff thunder 0; unit 20 registers 0x10-0x1F: status voltage current\n"
            "leakage curerr leakerr vinlerr vinherr vinoff 0*6 thunder. Writing 8 to unit 20\n"
            "register 0x0F (alarm reset) clears status. Coils 0x32 close, 0x33 restart.")
        _device_commands(sub, "normal | silent (no answers) | noisy (random bytes) | short [LEN]",
                         ("normal", "silent", "noisy", "short"), 10, 0.01)
        p = sub.add_parser("form", help="unit1 (normal) | unit20: the poll is answered 14 03 20 + 32 bytes")
        p.add_argument("form", choices=("unit1", "unit20"))
        sub.add_parser("coils", help="coil states and coil writes")
        p = sub.add_parser("send", help="send HEX to the box, unasked")
        p.add_argument("hex")
        _record_options(sub.add_parser("requests", help="frames received (hex) and the answers"))
        _record_options(sub.add_parser("wait", help="wait for a received frame"), wait=True)
    elif group == "ext":
        ap.description = (
            "The extension power board on ttymxc3. It answers 01 01 00 00 00 11 06 FC with\n"
            "01 01 22 AB AB, 17 16-bit readings, 2 check bytes (41 bytes). Readings:\n"
            "dc0a dc0b dc1a dc1b dc2a dc2b dc3a dc3b ac24a ac24b ac220a ac220b0..ac220b5\n"
            "(or v0..v16 by index).")
        _device_commands(sub, "normal | short [LEN] | garbled | silent", ("normal", "short", "garbled", "silent"),
                         20, 0.02)
        _record_options(sub.add_parser("requests", help="board requests received and the answers"))
        _record_options(sub.add_parser("wait", help="wait for a board request"), wait=True)
    else:
        ap.description = ("The GNSS receiver on ttymxc6: NMEA in one burst per fix, once a second,\n"
                          "paced at the line speed. '#' lines of a file are left out.")
        for name, what in (("file", "stream a log file"), ("text", "stream NMEA text (\\r \\n escapes)")):
            p = sub.add_parser(name, help=what)
            p.add_argument("path" if name == "file" else "text")
            p.add_argument("--loop", action="store_true", help="start over at the end")
            p.add_argument("--interval", type=float, help="seconds between bursts (default 1)")
            p.add_argument("--baud", type=int,
                           help="the receiver's line speed (default 9600; the box's end must match)")
        sub.add_parser("stop", help="stop streaming")
        sub.add_parser("status", help="streaming state and counters")
        p = sub.add_parser("bursts", help="bursts sent")
        p.add_argument("--since", type=int, default=0)
    return ap


HELP_FLAGS = ("-h", "--help")
SERIAL_HELP = """usage: simctl serial rs232|rs485 {send HEX | reply HEX|off | received | wait} [options]
       simctl serial status
       simctl serial line breaker|rs485|rs232|gnss [baud=N] [frame=8N1] [pace=on|off]
                          [pieces=N] [piece_gap=S] [echo=on|off]

Pass-through devices: rs232 on ttymxc5, rs485 on ttymxc3 (the bus it shares with
the extension board; board requests are not recorded here). `simctl serial PORT
OP --help` for the options of one operation.

`line` shows or sets a port's UART: its speed and frame (a device refuses, and
logs, what the box sends while the box's end is set otherwise), whether bytes
leave at that speed, in pieces of 1, 2, ... N bytes piece_gap seconds apart, and
whether the box's own bytes come back to it (an RS485 transceiver's echo)."""


def _serial_parser(port):
    ap = argparse.ArgumentParser(prog="simctl serial " + port)
    ap.add_argument("--json", action="store_true", help="print the peer's answer as JSON")
    sub = ap.add_subparsers(dest="op", required=True)
    p = sub.add_parser("send", help="send HEX to the box")
    p.add_argument("hex")
    p = sub.add_parser("reply", help="answer every chunk received with HEX ('off' to stop)")
    p.add_argument("hex")
    _record_options(sub.add_parser("received", help="chunks received (hex)"))
    _record_options(sub.add_parser("wait", help="wait for a received chunk"), wait=True)
    return ap


def _print_records(recs, key="hex"):
    for r in recs:
        line = "%d %s %s" % (r["seq"], _stamp(r["t"]), _sp(r.get(key)))
        if "reply" in r:
            line += "  -> %s" % _sp(r["reply"])
        if r.get("note"):
            line += "  (%s)" % r["note"]
        print(line)


def _run(group, argv):
    peer = SerialPeer()
    if group == "serial":
        if not argv or argv[0] in HELP_FLAGS or argv[0] == "status" and any(a in HELP_FLAGS for a in argv[1:]):
            print(SERIAL_HELP)
            return 0
        port = argv[0]
        if port == "status":
            print(json.dumps(peer.status(), indent=1))
            return 0
        if port == "line":
            if len(argv) < 2 or any(a in HELP_FLAGS for a in argv[1:]):
                print(SERIAL_HELP)
                return 0 if len(argv) >= 2 else 2
            settings = {}
            for item in argv[2:]:
                name, sep, value = item.partition("=")
                if not sep:
                    raise SystemExit("expected NAME=VALUE, got %r" % item)
                settings[name] = value
            res = peer.line(argv[1], **settings)
            print(" ".join("%s=%s" % kv for kv in res.items()))
            return 0
        if port not in ("rs232", "rs485"):
            raise SystemExit("port must be rs232 or rs485")
        a = _serial_parser(port).parse_args(argv[1:])
        if a.op == "send":
            res = peer.call("serial.send", port=port, hex=a.hex)
        elif a.op == "reply":
            res = peer.call("serial.reply", port=port, hex="" if a.hex == "off" else a.hex)
        elif a.op == "received":
            res = peer.call("serial.received", port=port, since=a.since, match=a.match, clear=a.clear or None)
        else:
            res = peer.call("serial.wait", port=port, since=a.since, match=a.match, timeout=a.timeout,
                            count=a.count)
        if a.json:
            print(json.dumps(res))
        elif a.op in ("received", "wait"):
            _print_records(res["records"])
            return 1 if res.get("timeout") else 0
        elif a.op == "send":
            print("written %d" % res["written"])
        return 0

    a = _parser(group).parse_args(argv)
    op = a.op
    if op == "set":
        res = peer.call(group + ".set", values=_pairs(a.pairs))
    elif op == "mode":
        res = peer.call(group + ".mode", mode=a.mode, length=a.length, delay=a.delay)
    elif op == "requests":
        res = peer.call(group + ".requests", since=a.since, match=a.match, clear=a.clear or None)
    elif op == "wait":
        res = peer.call(group + ".wait", since=a.since, match=a.match, timeout=a.timeout, count=a.count)
    elif op == "form":
        res = peer.call("breaker.form", form=a.form)
    elif op == "send":
        res = peer.call("breaker.send", hex=a.hex)
    elif op in ("file", "text"):
        args = {"path": os.path.abspath(a.path)} if op == "file" else {"text": a.text}
        res = peer.call("gnss." + op, loop=a.loop, interval=a.interval, baud=a.baud, **args)
    elif op == "bursts":
        res = peer.call("gnss.bursts", since=a.since)
    else:  # get, coils, stop, status
        res = peer.call("%s.%s" % (group, op))
    if a.json:
        print(json.dumps(res))
        return 0
    if op in ("requests", "wait"):
        _print_records(res["requests"])
        return 1 if res.get("timeout") else 0
    if op == "bursts":
        for r in res["bursts"]:
            print("%d %s burst %d pass %d offset %d length %d" % (r["seq"], _stamp(r["t"]), r["burst"], r["pass"],
                                                                 r["offset_bytes"], r["length"]))
        return 0
    if op == "coils":
        print("close %d restart %d" % (res["close"], res["restart"]))
        for w in res["writes"]:
            print("%s coil 0x%02x := %d" % (_stamp(w["t"]), w["address"], w["value"]))
        return 0
    res.pop("ok", None)
    values = res.pop("values", None)
    if values is not None:
        print(" ".join("%s=%d" % kv for kv in values.items()))
    if res:
        print(" ".join("%s=%s" % kv for kv in res.items()))
    return 0


def main(group, argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        return _run(group, argv)
    except (ctlsock.PeerError, OSError, ValueError) as e:
        print("simctl %s: %s" % (group, e), file=sys.stderr)
        return 2
