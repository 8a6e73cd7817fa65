"""Cloud link frames: build, check and decode.

Frame: "<@#>" "B001", message id and payload length as big-endian u32, payload.
"""

import re
import struct

MAGIC = b"<@#>"
VERSION = b"B001"
HEADER_LEN = 16

# Ids whose payload is a raw 60-byte power channel record, not text.
POWER_RECORD_IDS = {145: "dc_info", 146: "ac24_info", 147: "ac220_info"}

NAMES = {
    100: "login", 600: "login accepted", 700: "redirect", 106: "status", 110: "alarm raised",
    116: "alarm cleared", 130: "switch info", 131: "switch ports", 145: "dc_info",
    146: "ac24_info", 147: "ac220_info", 200: "reply", 666: "keep-alive",
    121: "temperature limits", 122: "switch port 0x20", 123: "power output",
    124: "switch port 0x10", 210: "camera list", 400: "breaker restart", 401: "reset",
    403: "breaker off", 601: "firmware url", 602: "clip name",
}
# A 600 is the login's answer only as the first frame after the login; the box takes every later
# one as a sign of life of the link.
SERVER_KEEPALIVE = "server keep-alive"


def build_frame(msg_id, payload=b"", length=None, magic=MAGIC, version=VERSION):
    """A frame; `length` overrides the announced payload length (for fault tests)."""
    if isinstance(payload, str):
        payload = payload.encode()
    if length is None:
        length = len(payload)
    return bytes(magic) + bytes(version) + struct.pack(">II", msg_id & 0xFFFFFFFF,
                                                       length & 0xFFFFFFFF) + payload


def parse_header(head):
    msg_id, length = struct.unpack(">II", head[8:16])
    return {
        "magic": head[0:4].decode("latin-1"),
        "version": head[4:8].decode("latin-1"),
        "magic_ok": head[0:4] == MAGIC,
        "version_ok": head[4:8] == VERSION,
        "id": msg_id,
        "length": length,
    }


def groups(text):
    """The bracket groups of a "{[a][b]...}" payload, or None when it has no such shape."""
    if not (text.startswith("{[") and text.endswith("]}")):
        return None
    return re.findall(r"\[([^\]]*)\]", text)


def items(body):
    """Splits "K:V,K:V" into pairs; a piece without ":" belongs to the item before it
    (the GPS item's value holds a comma)."""
    out = []
    if not body:
        return out
    for piece in body.split(","):
        if ":" in piece or not out:
            key, _, val = piece.partition(":")
            out.append([key, val])
        else:
            out[-1][1] += "," + piece
    return out


# What the box sends: braced text frames (payload at most 1007 bytes), the switch
# texts (at most 4080), the raw power records (60 bytes).
BOX_TEXT_IDS = {100, 106, 110, 116, 200, 666}
BOX_SWITCH_IDS = {130, 131}


def check_from_box(h, payload):
    """Faults of a frame from the box, as a list of texts (empty when it is well formed)."""
    out = []
    if not h["magic_ok"]:
        out.append("magic %r" % h["magic"])
    if not h["version_ok"]:
        out.append("version %r" % h["version"])
    i, n = h["id"], len(payload)
    if i in POWER_RECORD_IDS:
        if n != 60:
            out.append("power record of %d bytes, not 60" % n)
        return out
    if i not in BOX_TEXT_IDS | BOX_SWITCH_IDS:
        out.append("id %d is not one the box sends" % i)
        return out
    if b"\0" in payload:
        out.append("NUL byte in a text payload")
    if i in BOX_TEXT_IDS:
        if n > 1007:
            out.append("text payload of %d bytes, over 1007" % n)
        if groups(payload_text(payload)) is None:
            out.append("payload is not {[...]...}")
    elif n > 4080:
        out.append("switch text of %d bytes, over 4080" % n)
    elif n and not payload.endswith(b"|"):
        out.append("switch text not ended by |")
    return out


def power_record(raw):
    if len(raw) != 60:
        return None
    return {
        "present": list(raw[0:12]),
        "reading_a": list(struct.unpack("<12h", raw[12:36])),
        "reading_b": list(struct.unpack("<12h", raw[36:60])),
    }


def payload_text(raw):
    return raw.decode("utf-8", "backslashreplace")


def decode_payload(msg_id, raw):
    """What the payload means, as far as the frame id tells."""
    out = {"name": NAMES.get(msg_id, "unknown")}
    if msg_id in POWER_RECORD_IDS:
        out["record"] = power_record(raw)
        return out
    text = payload_text(raw)
    if msg_id == 700:
        m = re.match(r"([^:]*):(-?\d+)", text)
        if m:
            out["address"], out["port"] = m.group(1), int(m.group(2))
        return out
    if msg_id in (130, 131):
        out["records"] = [r.split("/") for r in text.split("|")[:-1]]
        return out
    g = groups(text)
    if g is not None:
        out["groups"] = g
        if msg_id in (106, 110, 116) and len(g) >= 2:
            out["items"] = items(g[1])
        if msg_id == 100 and len(g) >= 2:
            out["login"] = dict(items(g[1]))
        if msg_id == 200 and len(g) >= 3:
            out["request_id"], out["result"] = g[1], g[2]
    return out


def mask_login(msg_id, raw):
    """The payload with the password of a login blanked, for console and log lines."""
    if msg_id != 100:
        return raw
    return re.sub(rb"(,p:)[^,\]]*", lambda m: m.group(1) + b"*" * (len(m.group(0)) - 3), raw)


def describe(rec):
    """One console line for a frame record."""
    head = "%s conn %s %-3s id=%d len=%d" % (
        "<-" if rec["dir"] == "in" else "->", rec.get("conn"), rec["dir"], rec["id"], rec["length"])
    if rec.get("problems"):
        head += " PROBLEM: " + "; ".join(rec["problems"])
    if not rec.get("complete", True):
        head += " INCOMPLETE (%d bytes)" % (len(rec.get("hex", "")) // 2)
    raw = bytes.fromhex(rec.get("payload_hex", ""))
    dec = rec.get("decoded") or {}
    if rec["id"] in POWER_RECORD_IDS and dec.get("record"):
        r = dec["record"]
        body = "present=%s a=%s b=%s" % (r["present"], r["reading_a"], r["reading_b"])
    else:
        body = payload_text(mask_login(rec["id"], raw))
    return "%s (%s) %s" % (head, dec.get("name", ""), body)
