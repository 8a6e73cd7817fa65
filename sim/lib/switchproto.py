"""PoE switch datagrams: the ones the switch sends and the ones the box sends it.

All multi-byte numbers are little-endian; byte 0 is the type.
"""

import struct

INFO, PORTS, ACK = 0x01, 0x03, 0xE0
ALARMS = {("W1", True): 0x23, ("W2", True): 0x24, ("W1", False): 0x25, ("W2", False): 0x26}
HEARTBEAT = b"\xf0\x01"
PORT_RECORD_LEN = 108

# Switch information record from byte 1: (offset, width, kind); message 130 order.
INFO_FIELDS = [(1, 32, "s"), (33, 32, "s"), (65, 32, "s"), (97, 1, "B"), (98, 32, "s"),
               (130, 32, "s"), (162, 16, "s"), (178, 35, "s"), (213, 4, "i"), (217, 4, "i"),
               (221, 4, "i")]
INFO_LEN = 225

# Port record fields: (offset in the record, width, kind); message 131 order.
PORT_FIELDS = ([(0, 1, "B"), (1, 1, "B"), (2, 32, "s"), (34, 1, "B"), (35, 1, "B")]
               + [(36 + 4 * i, 4, "I") for i in range(11)]
               + [(80, 1, "B"), (81, 1, "B")]
               + [(84 + 4 * i, 4, "i") for i in range(5)]
               + [(104, 1, "B"), (105, 1, "B"), (106, 1, "B")])
PORT_POS = 1   # position (1-based) of the port number
TRAFFIC_POS = 8  # position of the traffic figure


def _put(buf, off, width, kind, value):
    if kind == "s":
        raw = value.encode() if isinstance(value, str) else bytes(value)
        raw = raw[:width]
        buf[off:off + len(raw)] = raw
    else:
        fmt = {"B": "<B", "I": "<I", "i": "<i"}[kind]
        mask = (1 << (8 * width)) - 1
        v = int(value) & mask
        if kind == "i" and v >= 1 << (8 * width - 1):
            v -= 1 << (8 * width)
        buf[off:off + width] = struct.pack(fmt, v)


def _get(buf, off, width, kind):
    raw = bytes(buf[off:off + width]).ljust(width, b"\0")
    if kind == "s":
        return raw.split(b"\0", 1)[0].decode("utf-8", "backslashreplace")
    return struct.unpack({"B": "<B", "I": "<I", "i": "<i"}[kind], raw)[0]


def _values(fields, n, aliases):
    """Positional values from a list, or from a dict keyed by position ("1".."n") or alias."""
    vals = [None] * n
    if isinstance(fields, dict):
        for k, v in fields.items():
            pos = aliases.get(k) if k in aliases else int(k)
            if not 1 <= pos <= n:
                raise ValueError("field position %r out of 1..%d" % (k, n))
            vals[pos - 1] = v
    else:
        fields = list(fields or [])
        if len(fields) > n:
            raise ValueError("at most %d fields" % n)
        vals[:len(fields)] = fields
    return vals


def build_info(fields=None, length=None):
    """Type 0x01; `fields` are the 11 values in message-130 order (missing: "" or 0)."""
    buf = bytearray(INFO_LEN)
    buf[0] = INFO
    for (off, width, kind), v in zip(INFO_FIELDS, _values(fields, len(INFO_FIELDS), {})):
        if v is not None:
            _put(buf, off, width, kind, v)
    return bytes(buf[:length] if length is not None else buf)


def build_port_record(fields):
    buf = bytearray(PORT_RECORD_LEN)
    vals = _values(fields, len(PORT_FIELDS), {"port": PORT_POS, "traffic": TRAFFIC_POS})
    for (off, width, kind), v in zip(PORT_FIELDS, vals):
        if v is not None:
            _put(buf, off, width, kind, v)
    return bytes(buf)


def build_ports(records, extra=b""):
    """Type 0x03 with one 108-byte record per entry, then `extra` trailing bytes."""
    return bytes([PORTS]) + b"".join(build_port_record(r) for r in records) + bytes(extra)


def build_alarm(kind, port, raised=True):
    return bytes([ALARMS[(kind.upper(), bool(raised))], int(port) & 0xFF])


def build_ack(request_id, result=1, byte1=0):
    rid = request_id.encode() if isinstance(request_id, str) else bytes(request_id)
    return bytes([ACK, byte1 & 0xFF, int(result) & 0xFF]) + rid[:32].ljust(32, b"\0")


def _fmt(kind, v):
    return v if kind == "s" else "%d" % v


def info_text(data):
    """The message-130 text the box makes of a type 0x01 datagram."""
    return "/".join(_fmt(k, _get(data, o, w, k)) for o, w, k in INFO_FIELDS) + "|"


def ports_text(data):
    """The message-131 text the box makes of a type 0x03 datagram (complete records only)."""
    out = []
    for i in range((len(data) - 1) // PORT_RECORD_LEN):
        rec = data[1 + PORT_RECORD_LEN * i:1 + PORT_RECORD_LEN * (i + 1)]
        out.append("/".join(_fmt(k, _get(rec, o, w, k)) for o, w, k in PORT_FIELDS) + "|")
    return "".join(out)


def _rid(raw):
    return {"request_id": raw.split(b"\0", 1)[0].decode("utf-8", "backslashreplace"),
            "request_id_hex": raw.hex()}


def decode(data):
    """What a datagram received from the box means."""
    if not data:
        return {"kind": "empty"}
    t, n = data[0], len(data)
    if t == 0xF0:
        return {"kind": "heartbeat", "valid": data == HEARTBEAT}
    if t in (0x20, 0x10) and n == 35:
        d = {"kind": "port", "command": 122 if t == 0x20 else 124, "port": data[1], "value": data[2]}
        d.update(_rid(data[3:35]))
        return d
    if t == 0x10 and n == 33:
        d = {"kind": "reset"}
        d.update(_rid(data[1:33]))
        return d
    if t == 0x22 and n == 57:
        d = {"kind": "cameras", "detect": list(data[1:9]), "reset": list(data[9:17]),
             "delay": list(data[17:25])}
        d.update(_rid(data[25:57]))
        return d
    return {"kind": "unknown", "type": t, "length": n}


def describe_switch(data):
    """Type 0x01/0x03/0xE0/alarm datagrams, as the switch sends them (for console lines)."""
    t = data[0] if data else None
    if t == INFO:
        return "info " + info_text(data)
    if t == PORTS:
        return "ports " + ports_text(data)
    if t == ACK:
        return "ack result=%d id=%s" % (data[2] if len(data) > 2 else -1,
                                       _rid(data[3:35])["request_id"])
    for (kind, raised), code in ALARMS.items():
        if t == code:
            return "alarm %s port %d %s" % (kind, data[1] if len(data) > 1 else -1,
                                            "raised" if raised else "cleared")
    return "raw"
