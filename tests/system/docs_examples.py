"""The examples of the interface documents (docs/*.md), made by the real boxd in simulated boxes.

Every fenced block in docs/ that follows a line "<!-- example: NAME -->" is one example. The
scenarios below drive boxes through the cases, and each example is rendered from what the peers
recorded, what the box wrote into its files and what stands in the exchange area. Values that
change from run to run are replaced by placeholders ({{uptime}}, {{time}}, ...) after their form
has been checked (docs/README.md lists them); everything else is compared as it is.

Tables marked "<!-- table: NAME -->" are read too: the switch datagram tables, the camera record
and the update package header are what the scenarios build their input from (so the box checks
them), and the static checks (`code_problems`) hold the tables against the constants and field
tables of code/main and code/common.

    run_scenario("cloud", make_box, tmp) -> Result(examples={name: text}, problems=[...])
    doc_examples() -> {name: Block}                 # the examples as the documents hold them
    update_docs({name: text})                       # rewrites the blocks

`docs/examples` is the command line (check, or --update); tests/system/test_docs.py the test.
Run as `docs_examples.py http-recorder` it is the raw HTTP recorder of the clip scenario.
"""

import glob
import hashlib
import os
import re
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.realpath(os.path.join(HERE, "..", ".."))

DOCS = os.path.join(REPO, "docs")
DOC_FILES = ["cloud-protocol.md", "switch-protocol.md", "exchange-area.md", "files.md"]
# boxd's own sources and what it shares with its clients.
CODE_DIRS = [os.path.join(REPO, "code", "main"), os.path.join(REPO, "code", "common")]

RECORDER_DIR = "docs-http"  # below the state directory


# ==== the raw HTTP recorder (a site host command of the clip scenario)

def http_recorder(port, out_dir):
    """Records every request on port whole (head and body) as out_dir/NNNN.raw and answers
    200 with {"code":0}."""
    os.makedirs(out_dir, exist_ok=True)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", port))
    srv.listen(8)
    count = [0]
    lock = threading.Lock()

    def serve(conn):
        conn.settimeout(60)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
            m = re.search(r"(?im)^content-length:\s*(\d+)\s*$", head)
            need = len(head) + 4 + (int(m.group(1)) if m else 0)
            while len(data) < need:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            with lock:
                count[0] += 1
                n = count[0]
            tmp = os.path.join(out_dir, "%04d.part" % n)
            with open(tmp, "wb") as f:
                f.write(data)
            os.rename(tmp, os.path.join(out_dir, "%04d.raw" % n))
            body = b'{"code":0}'
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__" and sys.argv[1:2] == ["http-recorder"]:
    http_recorder(8088, os.path.join(os.environ.get("SIMBOX_STATE", "/run/sim"), RECORDER_DIR))
    sys.exit(0)

import serialctl  # noqa: E402
from boxsite import (CAMERA_CMD, CLOUD_IP, DEVICE, GPIO_DOOR, GPIO_MAINS, PY, SWITCH_SITE_CMD,  # noqa: E402
                     crc16, nmea, wait_for)
from camera_peer import CameraPeer  # noqa: E402
from peers import CloudPeer, SwitchPeer  # noqa: E402
from simbox_harness import PROVISION, Box, boxd_path, build_dir, site_cfg  # noqa: E402
from webui import WebUI, boxctl_path, parse_fields  # noqa: E402

PLACEHOLDER_FORMS = {
    "uptime": r"\d+",                                  # seconds since the box booted
    "time": r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",         # history time stamp (UTC+8)
    "stamp": r"\d{14}",                                # clip name time stamp (UTC+8)
    "boundary": r"-*[0-9A-Za-z]{8,70}",                # multipart boundary
    "size": r"[1-9]\d*",                               # clip size in bytes
}


# ==== the documents

class Block:
    def __init__(self, path, name, start, end, text):
        self.path, self.name, self.start, self.end, self.text = path, name, start, end, text


EXAMPLE_RE = re.compile(r"^<!-- example: ([a-z0-9-]+) -->\n```[a-z]*\n(.*?)^```$", re.S | re.M)
TABLE_RE = re.compile(r"^<!-- table: ([a-z0-9-]+) -->\n((?:\|.*\n)+)", re.M)


def doc_path(name):
    return os.path.join(DOCS, name)


def read_doc(name):
    with open(doc_path(name), encoding="utf-8") as f:
        return f.read()


def doc_blocks(name):
    text = read_doc(name)
    return [Block(name, m.group(1), m.start(2), m.end(2), m.group(2)) for m in EXAMPLE_RE.finditer(text)]


def doc_examples():
    """{name: Block} over all documents; a name used twice raises."""
    out = {}
    for doc in DOC_FILES:
        for b in doc_blocks(doc):
            if b.name in out:
                raise ValueError("example %s in %s and %s" % (b.name, out[b.name].path, doc))
            out[b.name] = b
    return out


def update_docs(rendered):
    """Writes the rendered texts into their blocks; the names that changed."""
    changed = []
    for doc in DOC_FILES:
        text = read_doc(doc)
        pieces, pos = [], 0
        for b in doc_blocks(doc):
            new = rendered.get(b.name)
            pieces.append(text[pos:b.start])
            pieces.append(new if new is not None else b.text)
            pos = b.end
            if new is not None and new != b.text:
                changed.append(b.name)
        pieces.append(text[pos:])
        new_text = "".join(pieces)
        if new_text != text:
            with open(doc_path(doc), "w", encoding="utf-8") as f:
                f.write(new_text)
    return changed


def doc_table(doc, name):
    """The rows of the table marked name in doc, as dicts by header (code marks taken off)."""
    for m in TABLE_RE.finditer(read_doc(doc)):
        if m.group(1) != name:
            continue
        lines = m.group(2).strip("\n").split("\n")

        def cells(line):
            return [c.strip().replace("`", "") for c in line.strip().strip("|").split("|")]

        head = cells(lines[0])
        return [dict(zip(head, cells(line))) for line in lines[2:]]
    raise KeyError("no table %s in %s" % (name, doc))


def number(text):
    return int(text, 0)


# ==== rendering

def printable(data):
    """Text bytes as they are, \\ as \\\\, other bytes as \\xNN."""
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def hex_bytes(data):
    return " ".join("%02x" % b for b in data)


def hexdump(data, start=0, indent="  "):
    """Rows of 16 bytes: decimal offset, the bytes, the printable characters."""
    rows = []
    for i in range(0, len(data), 16):
        chunk = data[i:i + 16]
        left, right = hex_bytes(chunk[:8]), hex_bytes(chunk[8:])
        text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in chunk)
        rows.append("%s%04d  %-23s  %-23s  %s" % (indent, start + i, left, right, text))
    return rows


def placehold(text, pattern, name, expect=None):
    """Replaces group 1 of every match of pattern by {{name}}, checking its form; the new
    text and the count. expect: the number of matches there must be."""
    form = re.compile(PLACEHOLDER_FORMS[name])
    count = [0]

    def sub(m):
        if not form.fullmatch(m.group(1)):
            raise AssertionError("%s %r has not the form %s" % (name, m.group(1), form.pattern))
        count[0] += 1
        return m.group(0)[:m.start(1) - m.start(0)] + "{{%s}}" % name + m.group(0)[m.end(1) - m.start(0):]

    out = re.sub(pattern, sub, text)
    if expect is not None and count[0] != expect:
        raise AssertionError("%d matches of %r, expected %d" % (count[0], pattern, expect))
    return out, count[0]


MESSAGE_NAMES = {
    100: "login", 600: "login accepted", 700: "redirect", 106: "status report", 110: "alarm raised",
    116: "alarm cleared", 130: "switch information", 131: "switch ports", 145: "DC 12 V channels",
    146: "AC 24 V channels", 147: "AC 220 V channels", 200: "reply", 666: "keep-alive",
    121: "temperature limits", 122: "switch port (0x20)", 123: "power output", 124: "switch port (0x10)",
    210: "camera list", 400: "breaker restart", 401: "reset", 403: "breaker off", 601: "update package",
    602: "clip name",
}
RAW_RECORDS = (145, 146, 147)


def frame_lines(rec, subs=(), note=None):
    """A frame recorded by the cloud peer: "cloud > ID NAME" (from the box) or "cloud < ID NAME"
    (to the box), the 16-byte header in hex, the payload as text (raw records in hex rows).
    subs: (pattern, placeholder) for the payload text; when one applies, the header's length
    field is checked against the payload and written {{length}}."""
    data = bytes.fromhex(rec["hex"])
    head, payload = data[:16], data[16:]
    msg_id = struct.unpack(">I", head[8:12])[0]
    arrow = ">" if rec["dir"] == "in" else "<"
    title = "cloud %s %d %s" % (arrow, msg_id, MESSAGE_NAMES.get(msg_id, "(unknown id)"))
    if note:
        title += ", " + note
    lines = [title]
    if msg_id in RAW_RECORDS and head[:8] == b"<@#>B001":
        lines.append("  " + hex_bytes(head))
        lines += hexdump(payload, indent="  ")
        return lines
    text = printable(payload)
    replaced = 0
    for pattern, name in subs:
        text, n = placehold(text, pattern, name)
        replaced += n
    if replaced:
        length = struct.unpack(">I", head[12:16])[0]
        if length != len(payload):
            raise AssertionError("length field %d, payload %d bytes" % (length, len(payload)))
        lines.append("  " + hex_bytes(head[:12]) + " {{length}}")
    else:
        lines.append("  " + hex_bytes(head))
    if payload:
        lines.append("  " + text)
    return lines


def datagram_lines(data, outbound, title=None):
    """A switch datagram: "switch > N bytes" (sent by the box) or "switch < N bytes" (received)."""
    head = "switch %s %d bytes" % (">" if outbound else "<", len(data))
    if title:
        head += ", " + title
    return [head] + hexdump(data)


def text_block(lines):
    return "\n".join(lines) + "\n"


def crlf_lines(raw):
    """CR LF separated text into lines; any other CR or LF raises."""
    text = raw.decode("latin-1")
    lines = text.split("\r\n")
    for line in lines:
        if "\r" in line or "\n" in line:
            raise AssertionError("a line break other than CR LF in %r" % line)
    return lines


class Result:
    def __init__(self):
        self.examples = {}
        self.problems = []

    def add(self, name, lines):
        if name in self.examples:
            raise AssertionError("example %s made twice" % name)
        self.examples[name] = text_block(lines) if isinstance(lines, list) else lines

    def check(self, ok, what):
        if not ok:
            self.problems.append(what)


# ==== helpers of the scenarios

def boxctl(box, *args):
    """boxctl ARGS in the box (secrets shown); its output."""
    return WebUI(box).run(*args).stdout


AREA_READ = ("import sys, sysv_ipc\n"
             "m = sysv_ipc.SharedMemory(111)\n"
             "sys.stdout.write(m.read(int(sys.argv[2]), int(sys.argv[1])).hex())\n")


def area_bytes(box, offset, length):
    return bytes.fromhex(box.exec([PY, "-c", AREA_READ, str(offset), str(length)]).stdout)


def area_served(box):
    wait_for("request served", lambda: parse_fields(boxctl(box, "peek", "request")).get("request") == "0", 10, 0.05)


def history_lines(box):
    try:
        return box.read_file("/usr/history/history").decode("latin-1").splitlines()
    except FileNotFoundError:
        return []


def stamped(lines):
    return [placehold(line, r"^(.{19}) ---- ", "time", expect=1)[0] for line in lines]


def pack_field(kind, width, value):
    """One field of a datagram or record table: text, u8, u16, i32, u32, or none (zero bytes)."""
    if kind == "text":
        raw = value.encode()
        if len(raw) >= width:
            raise ValueError("text %r does not fit %d bytes" % (value, width))
        return raw.ljust(width, b"\0")
    if kind == "none":
        return bytes(width)
    fmt = {"u8": "<B", "u16": "<H", "i32": "<i", "u32": "<I"}[kind]
    if struct.calcsize(fmt) != width:
        raise ValueError("%s is not %d bytes wide" % (kind, width))
    return struct.pack(fmt, number(value))


def build_from_table(rows, length):
    """Bytes laid out by a table with columns Offset, Width, Type, Example; rows must tile
    0..length without gaps or overlaps."""
    out = bytearray()
    for row in sorted(rows, key=lambda r: int(r["Offset"])):
        if int(row["Offset"]) != len(out):
            raise ValueError("row at %s, expected offset %d" % (row["Offset"], len(out)))
        out += pack_field(row["Type"], int(row["Width"]), row.get("Example", "0"))
    if len(out) != length:
        raise ValueError("table covers %d bytes, not %d" % (len(out), length))
    return bytes(out)


def forwarded_text(rows, position_column):
    """The "/"-joined text the box forwards for a table built with its Example values."""
    by_pos = sorted((int(r[position_column]), r) for r in rows if r[position_column].isdigit())
    parts = []
    for _, r in by_pos:
        v = r["Example"]
        parts.append(v if r["Type"] == "text" else str(number(v)))
    return "/".join(parts) + "|"


# ==== scenario: the cloud link and the switch link

SITE_PASS = "3f9c2a7d4b1e8c60"
CLOUD_5S = "exec %s sim/peers/cloud/cloudpeer --keepalive 5" % PY
CONFIG_BODY = ('{"data":{"SERVICE":{"EXTDC12":0,"EXTAC24":0,"EXTAC220":0,"GPS":1,"4G":0},'
               '"DC12V":{"Dc1":1,"Dc2":0,"Dc3":0},"AC24V":{"Ac1":0},"HTemp":50,"LTemp":-10}}')
GNSS_RMC = "GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A"
CAMERAS = ('camlist:{"camlist":[{"devicesn":"SN-A1","pdip":"192.168.0.64","port":3,"startDetection":1,'
           '"resetPoe":1,"delaySec":30},{"devicesn":"SN-B2","pdip":"192.168.0.65","port":4,'
           '"startDetection":1,"resetPoe":0,"delaySec":0}')


def scenario_cloud(make_box, tmp):
    r = Result()
    cfg = site_cfg(os.path.join(tmp, "cfg-cloud"), server_en="0")
    box = make_box(cfg=cfg, hosts={"cloud": CLOUD_5S, "switch": SWITCH_SITE_CMD})
    cloud, switch, serial = CloudPeer(box.state), SwitchPeer(box.state), serialctl.SerialPeer(box.state)
    for peer in (cloud, switch, serial):
        peer.wait_ready(20)
    box.wait_console(r"ipc Memory attached", timeout=20)
    # The box has read its sensors and the breaker before the link comes up, so that the
    # first report shows readings.
    def settled():
        got = parse_fields(boxctl(box, "query", "breaker,climate"))
        return got["breaker_valid"] == "1" and "0" not in (got["temperature"], got["humidity"], got["light"])

    wait_for("the first readings", settled, timeout=20, interval=0.3)
    cloud.set_config_body(CONFIG_BODY)
    boxctl(box, "apply", "cloud", "server_en=1", "server_ip=%s" % CLOUD_IP, "server_user=rivozedo",
           "server_pass=%s" % SITE_PASS)

    # ---- login, configuration fetch, first report
    login = cloud.wait_frame(100, timeout=30)
    accepted = cloud.wait_frame(600, dir="out", since=login["seq"] - 1, conn=login["conn"])
    r.add("login", frame_lines(login) + frame_lines(accepted))
    req = cloud.wait_http(path="/v1/configdv/getconfig/", timeout=15)
    r.add("config-request", crlf_lines(req["raw_head"].encode("latin-1"))[:-1])
    r.add("config-answer", [CONFIG_BODY])
    first = cloud.wait_frame(106, since=login["seq"], conn=login["conn"], timeout=20)
    r.add("first-report", frame_lines(first, [(r",ST:(\d+)\]", "uptime")]))
    box.wait_console(r"parse success", timeout=10)

    # ---- door alarm
    mark = cloud.mark()
    box.ctl("gpio", GPIO_DOOR, 1)
    raised = cloud.wait_frame(110, since=mark, timeout=10)
    box.ctl("gpio", GPIO_DOOR, 0)
    cleared = cloud.wait_frame(116, since=raised["seq"], timeout=15)
    r.add("door-alarm", frame_lines(raised) + frame_lines(cleared))
    cloud.wait_frame(106, since=raised["seq"], match=r"S6:0", timeout=10)  # the lamp is off again

    # ---- position: the GNSS receiver gets its first fix, reported on its own
    time.sleep(0.2)
    mark = cloud.mark()
    serial.gnss_text(nmea(GNSS_RMC))
    report = cloud.wait_frame(106, since=mark, match=r"S8:", timeout=15)
    r.add("gps-report", frame_lines(report, [(r",ST:(\d+)\]", "uptime")]))

    # ---- commands and their replies
    box.wait_console(r"switch_socket_heart_thread creat", timeout=20)

    def command(msg_id, rid, body, extra=()):
        m, sm = cloud.mark(), switch.mark()
        sent = cloud.send_command(msg_id, "{[%s][%s][%s]}" % (DEVICE, rid, body))
        rep = cloud.wait_frame(200, since=m, match=re.escape("][%s][" % rid), timeout=15)
        between = [f for f in cloud.frames(since=m) if f["id"] in extra and f["seq"] < rep["seq"]]
        return [sent] + between + [rep], sm

    def with_switch(name, msg_id, rid, body, kind):
        frames, sm = command(msg_id, rid, body)
        switch.wait_datagram(kind=kind, since=sm, timeout=5)
        time.sleep(0.2)
        dgrams = [d for d in switch.datagrams(since=sm) if d["decoded"]["kind"] != "heartbeat"]
        r.check(len(dgrams) == 1, "%s: %d datagrams to the switch" % (name, len(dgrams)))
        lines = ["command " + printable(bytes.fromhex(frames[0]["payload_hex"]))]
        lines += datagram_lines(bytes.fromhex(dgrams[0]["hex"]), True)
        r.add(name, lines)
        return frames

    frames, _ = command(121, "t1", "high:45,low:5")
    r.add("command-121", [line for f in frames for line in frame_lines(f)])
    frames, _ = command(123, "o1", "type:1,index:1,value:1", extra=(106,))
    r.add("command-123", [line for f in frames for line in frame_lines(f, [(r",ST:(\d+)\]", "uptime")])])
    frames = with_switch("switch-210", 210, "c1", CAMERAS, "cameras")
    r.add("command-210", [line for f in frames for line in frame_lines(f)])
    with_switch("switch-122", 122, "w1", "port:3,value:1", "port")
    with_switch("switch-124", 124, "w2", "port:4,value:0", "port")
    frames = with_switch("switch-401", 401, "w3", "value:0", "reset")
    r.add("command-401", [line for f in frames for line in frame_lines(f)])
    r.add("command-602", frame_lines(cloud.send_command(602, "{[%s][n1]}|ALARM42#" % DEVICE)))

    # ---- mains lost: three frames sent at once (before 400, which turns the reaction off)
    mark = cloud.mark()
    box.ctl("gpio", GPIO_MAINS, 1)
    lost = cloud.wait_frames(3, id=110, since=mark, match=r"SF:1", timeout=10)
    r.add("mains-lost", [line for f in lost for line in frame_lines(f)])
    frames, _ = command(400, "b1", "restart:1")
    r.add("command-400", [line for f in frames for line in frame_lines(f)])

    # ---- the switch speaks
    beat = switch.wait_datagram(kind="heartbeat", timeout=20)
    r.add("switch-heartbeat", datagram_lines(bytes.fromhex(beat["hex"]), True, "heartbeat"))

    def from_switch(name, data, ids, count=1):
        m = cloud.mark()
        switch.send(data)
        got = cloud.wait_frames(count, id=ids, since=m, timeout=10)
        lines = datagram_lines(data, False)
        for f in got:
            lines += frame_lines(f)
        r.add(name, lines)
        return got

    info_rows = doc_table("switch-protocol.md", "switch-info")
    info = build_from_table(info_rows, 225)
    got = from_switch("switch-info", info, [130])
    r.check(got[0]["payload"] == forwarded_text(info_rows, "Position in 130"),
            "130 text %r is not the switch-info table's example values in order" % got[0]["payload"])
    port_rows = doc_table("switch-protocol.md", "switch-port")
    record = build_from_table(port_rows, 108)
    got = from_switch("switch-ports", b"\x03" + record, [131])
    r.check(got[0]["payload"] == forwarded_text(port_rows, "Position in 131"),
            "131 text %r is not the switch-port table's example values in order" % got[0]["payload"])
    lines = []
    for data in (b"\x23\x05", b"\x26\x05"):
        m = cloud.mark()
        switch.send(data)
        lines += datagram_lines(data, False) + frame_lines(cloud.wait_frame([110, 116], since=m, timeout=10))
    r.add("switch-alarms", lines)
    lines = []
    for rid, result in (("w1", 1), ("w2", 0)):
        m = cloud.mark()
        data = bytes([0xE0, 0, result]) + rid.encode().ljust(32, b"\0")
        switch.send(data)
        lines += datagram_lines(data, False) + frame_lines(cloud.wait_frame(200, since=m, timeout=10))
    r.add("switch-ack", lines)
    con = box.mark()
    forged = ("import socket\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('', 7778))\n"
              "s.sendto(bytes([0x23, 5]), ('192.168.1.10', 7778))\n")
    m = cloud.mark()
    box.exec([PY, "-c", forged], host="gateway")
    line = box.wait_console(r"switch datagram from 192\.168\.1\.1:7778 refused[^\r\n]*", since=con).group(0)
    r.add("switch-refused", ["switch < 2 bytes from 192.168.1.1:7778"] + hexdump(b"\x23\x05")
          + ["console", "  " + line])
    time.sleep(0.5)
    r.check(cloud.frames(110, since=m) == [], "a datagram from another sender was forwarded")

    # ---- keep-alive and power channel records
    ka = cloud.wait_frame(666, since=login["seq"], timeout=30)
    r.add("keepalive", frame_lines(ka))
    dc = cloud.wait_frame(145, since=login["seq"], timeout=30)
    time.sleep(0.5)
    triple = [f for f in cloud.frames(since=dc["seq"] - 1) if f["id"] in RAW_RECORDS][:3]
    r.check([f["id"] for f in triple] == [145, 146, 147], "power records out of order")
    r.add("power-records", [line for f in triple for line in frame_lines(f)])

    # ---- bad input: a frame with another magic is read and dropped; a length the box cannot
    # take ends the connection
    m = cloud.mark()
    bad = cloud.send_command(121, "{[%s][x1][high:99,low:98]}" % DEVICE, magic="<@#?")
    good, _ = command(121, "x2", "high:45,low:5")
    r.check(cloud.frames(200, since=m, match=r"\]\[x1\]\[") == [], "a frame with a bad magic was answered")
    r.add("bad-magic", frame_lines(bad, note="magic <@#?") + [line for f in good for line in frame_lines(f)])
    marks = cloud.marks()
    long_frame = cloud.send_command(121, b"", length=5000)
    closed = cloud.wait_event("close", since=marks["events"], timeout=10)
    r.check(closed["reason"] == "closed by box", "the connection ended otherwise: %s" % closed["reason"])
    r.add("too-long", frame_lines(long_frame, note="announces 5000 bytes") + ["the box closes the connection"])
    wait_for("the disconnect line", lambda: "Disconnect with cloud server !!" in "\n".join(history_lines(box)),
             timeout=10)
    return r


# ==== scenario: the exchange area and the files

SEED_LINES = 1000
SEED = ('umask 077 && mkdir -p /usr/history && '
        'seq -f "2026-01-01 00:00:00 ---- earlier event %%g" %d > /usr/history/history' % SEED_LINES)
PASS_REQUEST = "0103000A0001A408"
PASS_REPLY = bytes.fromhex("01030200e7") + crc16(bytes.fromhex("01030200e7")).to_bytes(2, "little")


def area_dump(box, offset, length):
    return hexdump(area_bytes(box, offset, length), start=offset)


def scenario_area(make_box, tmp):
    r = Result()
    cfg = os.path.join(tmp, "cfg-area")
    os.makedirs(cfg)
    with open(PROVISION) as src, open(os.path.join(cfg, "provision"), "w") as dst:
        dst.write(src.read())
    camera_rows = doc_table("files.md", "camera-record")
    record = build_from_table(camera_rows, 220)
    with open(os.path.join(cfg, "ipc_config"), "wb") as f:
        f.write(record)
    command = ["/bin/sh", "-c", SEED + ' && exec "$0"', boxd_path()]
    box = make_box(cfg=cfg, command=command)
    serial = serialctl.SerialPeer(box.state)
    serial.wait_ready(20)
    serial.ext_mode("silent")  # no board replies among the pass-through bytes
    box.wait_console(r"ipc Memory attached", timeout=20)
    con = box.mark()
    serial.gnss_text(nmea(GNSS_RMC))
    r.problems += area_layout_problems(box.exec([boxctl_path(), "fields"]).stdout)

    # ---- files of a first start
    wait_for("the start-up lines", lambda: len(history_lines(box)) >= 2, timeout=10)
    text = box.read_file("/cfg/config").decode()
    r.add("settings-file", text)
    keys = [line.split("=", 1)[0] for line in text.splitlines()]
    table = doc_table("files.md", "settings-keys")
    r.check([row["Key"] for row in table] == keys, "settings-keys table: keys %s" % keys)
    saved = dict(line.split("=", 1) for line in text.splitlines())
    for row in table:
        value = row["Factory value"]
        if not value.startswith("("):
            r.check(saved.get(row["Key"]) == (value if value != '""' else ""),
                    "settings-keys: %s is %r in the file" % (row["Key"], saved.get(row["Key"])))
    old = box.read_file("/usr/history/history1").decode().splitlines()
    new = history_lines(box)
    r.add("history-rotation", ["/usr/history/history1, %d lines:" % len(old), "  " + old[0], "  ...",
                               "  " + old[-1], "/usr/history/history, %d lines:" % len(new)]
          + ["  " + line for line in stamped(new)])

    # ---- the area
    stat = box.exec([PY, "-c", "import sysv_ipc\nm = sysv_ipc.SharedMemory(111)\n"
                     "print(m.key, m.size, '%o' % m.mode, m.uid, m.gid, m.cuid, m.cgid)"]).stdout.split()
    r.add("area-permissions", ["key %s, %s bytes, mode %s, owner %s, group %s, created by %s (group %s)" %
                               tuple(stat)])
    box.wait_console(r"GPS globle location", since=con, timeout=15)
    out = boxctl(box, "query", "identity,thresholds")
    r.add("area-query-boxctl", out.splitlines())
    r.add("area-query", area_dump(box, 0, 136))
    camera = parse_fields(boxctl(box, "query", "cameras"))
    r.add("camera-table-file", hexdump(record))
    r.add("camera-table-area", ["%s=%s" % (k, v) for k, v in camera.items() if k.startswith("ipc[0]")])
    by_field = {row["Field"]: row["Example"] for row in camera_rows}
    r.check((camera["ipc[0].pdip"], camera["ipc[0].port"], camera["ipc[0].start_detection"]) ==
            (by_field["pdip"], str(number(by_field["port"]) & 0xFF), str(number(by_field["startDetection"]) & 0xFF)),
            "camera-record table: the box reads %s" % camera)

    # a settings request, step by step: fields and flags, then the request word
    boxctl(box, "poke", "set_temperature_h=45", "set_temperature_l=5", "set_flags=0x1004")
    before = area_dump(box, 3560, 44) + ["  ..."] + area_dump(box, 4548, 4)
    boxctl(box, "poke", "request=1")
    area_served(box)
    after = area_dump(box, 3560, 44) + ["  ..."] + area_dump(box, 4548, 4)
    r.add("area-request", ["posted, before the request word is set:"] + before +
          ["served (request back to 0):"] + after)
    saved = box.read_file("/cfg/config").decode()
    r.check("temperature_h=45\ntemperature_l=5\n" in saved, "thresholds not saved")

    # the serial pass-through page: send, then read what the device answered
    mark = serial.mark()["rs485"]
    serial.serial_reply("rs485", PASS_REPLY)
    boxctl(box, "poke", "set_uart_tx=%s" % PASS_REQUEST, "set_flags=0x8000")
    sent = area_dump(box, 4420, 32)
    boxctl(box, "poke", "request=1")
    area_served(box)
    got = serial.serial_wait("rs485", since=mark, timeout=5)
    r.add("serial-send", ["posted:"] + sent
          + ["the RS485 device received:", "  " + hex_bytes(bytes.fromhex(got[0]["hex"]))])
    box.wait_console(r"RECV\[  7\]", since=con, timeout=5)
    boxctl(box, "poke", "get_flags=0x8000")
    boxctl(box, "poke", "request=1")
    area_served(box)
    r.add("serial-receive", ["the RS485 device answered:", "  " + hex_bytes(PASS_REPLY),
                             "slot 0 after a query of 0x8000:"] + area_dump(box, 1009, 48))

    boxctl(box, "query", "login")
    boxctl(box, "apply", "breaker_reset")
    r.add("reclosing-file", box.read_file("/cfg/reclosing_info").decode())
    boxctl(box, "apply", "device_num", "set_device_num=00-11-22-33-44-55")
    r.add("identity-file", box.read_file("/cfg/mac_addr_info").decode())
    r.add("history-excerpt", stamped(history_lines(box)))
    modes = box.exec("stat -c '%A %U %G %n' /cfg/* /usr/history/*").stdout.splitlines()
    r.add("file-modes", modes)
    return r


# ==== scenario: clip upload and update package

CLOUD_8089 = "exec %s sim/peers/cloud/cloudpeer --keepalive 5 --http-port 8089" % PY
RECORDER_CMD = "exec %s tests/system/docs_examples.py http-recorder" % PY
UPDATE_PAYLOAD = b"new application\n"


def recorded_http(box, method):
    """The raw requests of the recorder whose request line starts with method."""
    out = []
    for path in sorted(glob.glob(os.path.join(box.state, RECORDER_DIR, "*.raw"))):
        with open(path, "rb") as f:
            data = f.read()
        if data.startswith(method.encode() + b" "):
            out.append(data)
    return out


def upload_lines(raw, r):
    head, _, body = raw.partition(b"\r\n\r\n")
    head_lines = crlf_lines(head)
    ctype = [h for h in head_lines if h.lower().startswith("content-type:")][0]
    boundary = re.search(r"boundary=(\S+)", ctype).group(1)
    clen = [h for h in head_lines if h.lower().startswith("content-length:")][0]
    r.check(int(clen.split(":")[1]) == len(body), "Content-Length %s, body %d bytes" % (clen, len(body)))
    delim = b"--" + boundary.encode()
    parts = body.split(delim)
    r.check(parts[0] == b"" and parts[-1] == b"--\r\n", "multipart framing %r %r" % (parts[0], parts[-1][:8]))
    out_parts = []
    sizes = {}
    for part in parts[1:-1]:
        r.check(part.startswith(b"\r\n") and part.endswith(b"\r\n"), "part framing")
        hdrs, _, content = part[2:-2].partition(b"\r\n\r\n")
        hlines = crlf_lines(hdrs)
        name = re.search(r'name="([^"]*)"', hlines[0]).group(1)
        if name == "gcfile":
            sizes["clip"] = len(content)
            r.check(content[4:8] == b"ftyp", "the clip part is no MP4 file")
            shown = "{{clip}}"
        else:
            shown = content.decode("latin-1")
        if name == "filesize":
            sizes["field"] = int(shown)
            shown, _ = placehold(shown, r"^(\d+)$", "size", expect=1)
        out_parts.append(hlines + [""] + [shown])
    r.check(sizes.get("clip") == sizes.get("field"),
            "filesize %s, clip %s bytes" % (sizes.get("field"), sizes.get("clip")))
    lines = []
    for h in head_lines:
        if h.lower().startswith("content-length:"):
            h = "Content-Length: {{length}}"
        h = h.replace(boundary, "{{boundary}}")
        lines.append(h)
    lines.append("")
    for p in out_parts:
        lines.append("--{{boundary}}")
        lines += p
    lines.append("--{{boundary}}--")
    text = "\n".join(lines)
    text, _ = placehold(text, r"_ALARM42_(\d{14})_1\.mp4", "stamp", expect=1)
    r.check(re.fullmatch(PLACEHOLDER_FORMS["boundary"], boundary) is not None, "boundary %r" % boundary)
    return text + "\n"


def scenario_clip(make_box, tmp):
    r = Result()
    clipcap = os.path.join(build_dir(), "bin", "clipcap")
    cfg = site_cfg(os.path.join(tmp, "cfg-clip"), provision=True)
    box = make_box(cfg=cfg, args=["--bind", "%s=/tmp/clipcap" % clipcap],
                   hosts={"cloud": [CLOUD_8089, RECORDER_CMD], "camera": CAMERA_CMD})
    cloud, camera = CloudPeer(box.state), CameraPeer(box.state)
    cloud.wait_ready(20)
    camera.wait_ready(20)
    login = cloud.wait_frame(100, timeout=30)
    cloud.wait_frame(106, match=r"Z1:", since=login["seq"], timeout=20)

    # ---- the door opens; the server names the clip
    con = box.mark()
    box.ctl("gpio", GPIO_DOOR, 1)
    cloud.send_command(602, "{[%s][n1]}|ALARM42#" % DEVICE)
    box.wait_console(r"^cmd: /tmp/clipcap ", since=con, timeout=15)
    wait_for("the door line", lambda: "Door is open :WARNING" in "\n".join(history_lines(box)), timeout=10)

    # ---- meanwhile an update package, laid out by the files document's table
    rows = doc_table("files.md", "update-header")
    fields_of = {row["Field"]: row for row in rows}
    head = bytearray()
    for row in sorted(rows, key=lambda x: int(x["Offset"])):
        r.check(int(row["Offset"]) == len(head), "update-header row %s" % row)
        width = int(row["Width"]) if row["Width"].isdigit() else 0
        if row["Field"] == "magic":
            head += b"derezodazor" + b"\xff" * 5
        elif row["Field"] == "version":
            head += b"1.2.0".ljust(width, b"\0")
        elif row["Field"] == "checksum":
            head += hashlib.md5(UPDATE_PAYLOAD).hexdigest().encode() + bytes(width - 32)
    r.check(set(fields_of) == {"magic", "version", "checksum", "payload"}, "update-header fields %s" % list(fields_of))
    package = bytes(head) + UPDATE_PAYLOAD
    www = os.path.join(box.state, "www")  # the box's /run/sim/www
    os.makedirs(www)
    with open(os.path.join(www, "app-1.2.0.pkg"), "wb") as f:
        f.write(package)
    cloud.set_static("/run/sim/www")
    r.add("update-package", hexdump(package))
    before = len(history_lines(box))
    sent = cloud.send_command(601, "http://%s:8089/app-1.2.0.pkg" % CLOUD_IP)
    wait_for("the update", lambda: "system upgrade from cloud success!" in "\n".join(history_lines(box)), timeout=40)
    reboot = os.path.join(box.state, "reboot.log")
    wait_for("the reboot call", lambda: os.path.exists(reboot), timeout=10)
    app = box.read_file("/usr/local/app.zip")
    r.check(app == UPDATE_PAYLOAD, "app.zip holds %r" % app[:40])
    with open(reboot) as f:
        calls = f.read().splitlines()
    r.add("command-601", frame_lines(sent))
    r.add("update-result", ["history:"] + ["  " + line for line in stamped(history_lines(box)[before:])]
          + ["/usr/local/app.zip, %d bytes:" % len(app)] + hexdump(app) + ["then the box runs: %s" % calls[0]])

    # ---- the clip arrives
    raw = wait_for("the clip upload", lambda: recorded_http(box, "POST"), timeout=100, interval=0.5)[0]
    r.add("upload", upload_lines(raw, r))
    return r


# ==== the scenarios and the examples each makes

SCENARIOS = {
    "cloud": (scenario_cloud, [
        "login", "config-request", "config-answer", "first-report", "door-alarm", "command-121", "command-123",
        "command-210", "command-401", "command-602", "gps-report", "mains-lost", "command-400", "keepalive",
        "power-records", "bad-magic", "too-long", "switch-210", "switch-122", "switch-124", "switch-401",
        "switch-heartbeat", "switch-info", "switch-ports", "switch-alarms", "switch-ack", "switch-refused"]),
    "area": (scenario_area, [
        "settings-file", "history-rotation", "area-permissions", "area-query-boxctl", "area-query",
        "camera-table-file", "camera-table-area", "area-request", "serial-send", "serial-receive",
        "reclosing-file", "identity-file", "history-excerpt", "file-modes"]),
    "clip": (scenario_clip, ["update-package", "command-601", "update-result", "upload"]),
}


def run_scenario(name, make_box, tmp):
    func, names = SCENARIOS[name]
    result = func(make_box, tmp)
    made = set(result.examples)
    if made != set(names):
        result.problems.append("scenario %s made %s, declared %s" % (name, sorted(made), sorted(names)))
    return result


class BoxMaker:
    """make_box for the command line: boxes in a work directory, stopped by close()."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.boxes = []

    def __call__(self, command=None, **kw):
        d = os.path.join(self.workdir, "box%d" % len(self.boxes))
        os.makedirs(d)
        box = Box(d, command=command, **kw)
        self.boxes.append(box)
        box.start()
        return box

    def close(self):
        for box in self.boxes:
            box.stop()


# ==== the tables against the code

def code_text(*names):
    def path(n):
        return next(p for p in (os.path.join(d, n) for d in CODE_DIRS) if os.path.exists(p))

    return "".join(open(path(n)).read() for n in names)


def constants(text):
    """constexpr NAME = VALUE (integers) of a source text."""
    out = {}
    for m in re.finditer(r"constexpr\s+[\w:]+\s+(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;", text):
        out[m.group(1)] = int(m.group(2), 0)
    return out


def layout_asserts(text, struct_name):
    """{field: offset} and the size from the static_asserts on struct_name."""
    offs = {m.group(1): int(m.group(2)) for m in
            re.finditer(r"offsetof\(%s, (\w+)\) == (\d+)" % struct_name, text)}
    size = re.search(r"sizeof\(%s\) == (\d+)" % struct_name, text)
    return offs, int(size.group(1)) if size else None


def tiles(rows, length, what):
    """Problems when the rows (Offset, Width) do not cover 0..length exactly."""
    pos, out = 0, []
    for row in sorted(rows, key=lambda x: int(x["Offset"])):
        if int(row["Offset"]) != pos:
            out.append("%s: row at %s, expected %d" % (what, row["Offset"], pos))
        pos = int(row["Offset"]) + int(row["Width"])
    if pos != length:
        out.append("%s: rows end at %d, not %d" % (what, pos, length))
    return out


AREA_TYPES = {"text": "text", "i32": "i32", "u32": "u32", "i16": "i16", "u8": "u8", "char": "chr", "f32": "f32",
              "u8[4]": "u8s", "i32[5]": "i32s", "8 × camera": "ipc", "10 × slot": "uart_rx"}


def area_layout_problems(boxctl_fields):
    """The area-layout table against `boxctl fields` (name offset width kind bit lines)."""
    out = []
    code = {}
    for line in boxctl_fields.splitlines():
        name, off, width, kind, bit = line.split()
        code[name] = (int(off), int(width), kind, int(bit, 16))
    rows = doc_table("exchange-area.md", "area-layout")
    out += tiles(rows, 4680, "area-layout")
    doc = {}
    for row in rows:
        if row["Field"] in ("", "–", "-"):
            continue
        bit = row["Bit"]
        doc[row["Field"]] = (int(row["Offset"]), int(row["Width"]), AREA_TYPES.get(row["Type"], row["Type"]),
                             int(bit, 16) if bit.startswith("0x") else 0)
    for name in sorted(set(code) | set(doc)):
        if code.get(name) != doc.get(name):
            out.append("area-layout %s: document %s, code %s" % (name, doc.get(name), code.get(name)))
    return out


# The rows of the documents' limit and timing tables, and what each must say by the code
# (the first number of the row's second cell).
NUMBERS = [
    ("cloud-protocol.md", "frame-limits", "a frame from the server", lambda c: c["CLOUD_RECV_BUF"] - 1),
    ("cloud-protocol.md", "frame-limits", "the server's answer to the login", lambda c: c["CLOUD_LOGIN_BUF"] - 1),
    ("cloud-protocol.md", "frame-limits", "a text frame from the box", lambda c: c["CLOUD_TEXT_PAYLOAD"] - 1),
    ("cloud-protocol.md", "frame-limits", "the switch records", lambda c: c["CLOUD_PAYLOAD_MAX"]),
    ("cloud-protocol.md", "timing", "next attempt after", lambda c: c["RETRY_AFTER_SEC"] + 1),
    ("cloud-protocol.md", "timing", "the login reply", lambda c: c["CLOUD_LOGIN_WAIT_SEC"]),
    ("cloud-protocol.md", "timing", "nothing received", lambda c: c["CLOUD_FRAME_WAIT_SEC"]),
    ("cloud-protocol.md", "timing", "the rest of a frame", lambda c: c["CLOUD_FRAME_WAIT_SEC"]),
    ("cloud-protocol.md", "timing", "configuration fetch", lambda c: c["CLOUD_HTTP_WAIT_SEC"]),
    ("cloud-protocol.md", "timing", "a change in a status report", lambda c: c["STATUS_PERIOD_MS"]),
    ("cloud-protocol.md", "timing", "keep-alive",
     lambda c: round((c["STATUS_EVERY_PASSES"] + 1) * c["STATUS_PERIOD_MS"] / 1000)),
    ("cloud-protocol.md", "timing", "power records",
     lambda c: round((c["STATUS_EVERY_PASSES"] + 1) * c["STATUS_PERIOD_MS"] / 1000)),
    ("cloud-protocol.md", "timing", "clip upload: the connection", lambda c: c["UPLOAD_CONNECT_TIMEOUT_SEC"]),
    ("cloud-protocol.md", "timing", "clip upload: a dead path", lambda c: c["UPLOAD_DEAD_PATH_SEC"]),
    ("cloud-protocol.md", "timing", "clip upload: the server's answer", lambda c: c["UPLOAD_ANSWER_WAIT_SEC"]),
    ("switch-protocol.md", "switch-timing", "heartbeat", lambda c: c["SWITCH_HEART_SEC"]),
    ("switch-protocol.md", "switch-timing", "a new socket", lambda c: c["SWITCH_RETRY_SEC"] + 1),
    ("switch-protocol.md", "switch-timing", "a change of", lambda c: c["SWITCH_POLL_MS"] // 1000),
    ("switch-protocol.md", "switch-timing", "a note on the console", lambda c: c["SWITCH_REFUSED_PRINT_SEC"]),
]
NUMBER_SOURCES = ["cloud_frame_layout.h", "socket_opt_line.cpp", "socket_opt_config.h", "socket_opt_status.h",
                  "socket_opt_switch.h", "upload_video.cpp"]


def number_problems():
    out = []
    c = constants(code_text(*NUMBER_SOURCES))
    for doc, table, start, want in NUMBERS:
        rows = [r for r in doc_table(doc, table) if list(r.values())[0].startswith(start)]
        if len(rows) != 1:
            out.append("%s: %d rows starting %r" % (table, len(rows), start))
            continue
        got = re.search(r"\d+", list(rows[0].values())[1])
        if not got or int(got.group(0)) != want(c):
            out.append("%s: %r says %s, the code %d" % (table, start, list(rows[0].values())[1], want(c)))
    return out


def code_problems():
    """The documents' tables against the constants of code/main and code/common; a list of problems."""
    out = number_problems()
    # cloud: message ids, the power record
    ids = {v for k, v in constants(code_text("cloud_frame_layout.h")).items() if k.startswith("MSG_")}
    doc_ids = {int(row["Id"]) for row in doc_table("cloud-protocol.md", "message-ids")}
    if ids != doc_ids:
        out.append("message-ids: document %s, code %s" % (sorted(doc_ids), sorted(ids)))
    offs, size = layout_asserts(code_text("dev_opt_ext.h"), "power_info_t")
    rows = doc_table("cloud-protocol.md", "power-record")
    out += tiles(rows, size, "power-record")
    for row in rows:
        name = row["Field"].split("[")[0]
        if name in offs and offs[name] != int(row["Offset"]):
            out.append("power-record %s at %s, code %d" % (name, row["Offset"], offs[name]))

    # switch: the types both ways and their lengths, the record tables
    sw = constants(code_text("socket_opt_switch.h", "socket_opt_cmd.h", "socket_opt_camlist.cpp"))
    from_switch = {sw[k] for k in sw if k.startswith("SWITCH_DG_")}
    doc_from = {number(row["Type"]) for row in doc_table("switch-protocol.md", "switch-from")}
    if from_switch != doc_from:
        out.append("switch-from: document %s, code %s" % (sorted(doc_from), sorted(from_switch)))
    to_switch = {(0xF0, 2), (sw["SWITCH_CMD_PORT_20"], sw["SWITCH_PORT_CMD_LEN"]),
                 (sw["SWITCH_CMD_PORT_10"], sw["SWITCH_PORT_CMD_LEN"]),
                 (sw["SWITCH_CMD_PORT_10"], sw["SWITCH_RESET_LEN"]),
                 (sw["SWITCH_CMD_CAMERAS"], sw["CAM_DATAGRAM_LEN"])}
    doc_to = {(number(row["Type"]), int(row["Length"])) for row in doc_table("switch-protocol.md", "switch-to")}
    if to_switch != doc_to:
        out.append("switch-to: document %s, code %s" % (sorted(doc_to), sorted(to_switch)))
    rows = doc_table("switch-protocol.md", "switch-info")
    out += tiles(rows, sw["SWITCH_INFO_LEN"], "switch-info")
    rows = doc_table("switch-protocol.md", "switch-port")
    out += tiles(rows, sw["SWITCH_PORT_RECORD_LEN"], "switch-port")
    traffic = [row for row in rows if row["Position in 131"] == "8"]
    if not traffic or int(traffic[0]["Offset"]) != sw["SWITCH_PORT_TRAFFIC_OFF"]:
        out.append("switch-port: the traffic figure is not at %d" % sw["SWITCH_PORT_TRAFFIC_OFF"])

    # exchange area: the group bits and the order the handlers take them in
    area = code_text("shm_opt_area.h")
    web = code_text("main_web.cpp")
    for table, prefix, steps in (("query-groups", "WEB_GET_", "get_steps"),
                                 ("settings-groups", "WEB_SET_", "set_steps")):
        bits = {m.group(1): int(m.group(2), 16) for m in
                re.finditer(r"constexpr uint32_t %s(\w+) = (0x[0-9A-Fa-f]+);" % prefix, area)}
        # The handlers take the groups in the order of their steps' table.
        body = web[web.index("%s[] = {" % steps):]
        body = body[:body.index("\n};\n")]
        order = []
        for m in re.finditer(r"\{%s(\w+)," % prefix, body):
            if bits[m.group(1)] not in order:
                order.append(bits[m.group(1)])
        doc_order = [number(row["Bit"]) for row in doc_table("exchange-area.md", table)]
        if doc_order != order:
            out.append("%s: document %s, handler %s" % (table, [hex(b) for b in doc_order], [hex(b) for b in order]))

    # files: the camera record, the update package header
    offs, size = layout_asserts(code_text("socket_opt_ipc.h"), "server_set_ipc_info_t")
    rows = doc_table("files.md", "camera-record")
    out += tiles(rows, size, "camera-record")
    for row in rows:
        if row["Field"] in offs and offs[row["Field"]] != int(row["Offset"]):
            out.append("camera-record %s at %s, code %d" % (row["Field"], row["Offset"], offs[row["Field"]]))
    up = constants(code_text("socket_opt_update.h"))
    want = [("magic", 0, up["UPDATE_MAGIC_LEN"]), ("version", up["UPDATE_MAGIC_LEN"], up["UPDATE_VERSION_LEN"]),
            ("checksum", up["UPDATE_MAGIC_LEN"] + up["UPDATE_VERSION_LEN"], up["UPDATE_CHECKSUM_LEN"])]
    rows = {row["Field"]: row for row in doc_table("files.md", "update-header")}
    for name, off, width in want:
        row = rows.get(name)
        if not row or (int(row["Offset"]), int(row["Width"])) != (off, width):
            out.append("update-header %s: document %s, code offset %d width %d" % (name, row, off, width))
    return out
