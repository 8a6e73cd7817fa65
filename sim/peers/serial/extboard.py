"""The extension power board and how the user RS485 bus is shared with a
pass-through device.

The board answers only its own request, 01 01 00 00 00 11 06 FC, with
01 01 22 AB AB, 17 big-endian 16-bit readings (39 bytes), then two check bytes
(CRC-16/MODBUS of the 39, low byte first): 41 bytes on the line.

Readings, by value index:
  0-7   dc0a dc0b dc1a dc1b dc2a dc2b dc3a dc3b   DC 12 V outputs 0-3
  8-9   ac24a ac24b                               AC 24 V output
  10    ac220a                                    AC 220 V side
  11-16 ac220b0 .. ac220b5                        AC 220 V channels 0-5
They are raw 16-bit values; the box forwards them unchanged.
"""

import random

from pymodbus.utilities import computeCRC

from device import ReplyModes, to_u16

REQUEST = bytes.fromhex("01010000001106FC")
HEADER = bytes.fromhex("010122ABAB")
NAMES = ("dc0a", "dc0b", "dc1a", "dc1b", "dc2a", "dc2b", "dc3a", "dc3b", "ac24a", "ac24b", "ac220a",
         "ac220b0", "ac220b1", "ac220b2", "ac220b3", "ac220b4", "ac220b5")
DEFAULTS = (1210, 150, 1205, 80, 1198, 0, 1202, 45, 2410, 120, 2230, 30, 25, 0, 0, 10, 5)


def split_bus(data):
    """Separates board requests from other traffic in one line frame: returns
    (number of board requests, list of the other byte runs in order)."""
    parts = data.split(REQUEST)
    return len(parts) - 1, [p for p in parts if p]


class ExtBoard(ReplyModes):
    MODES = ("normal", "short", "garbled", "silent")

    def __init__(self):
        super().__init__(short_length=20, delay=0.02)
        self.values = list(DEFAULTS)

    def set(self, fields):
        new = list(self.values)
        for k, v in fields.items():
            if k in NAMES:
                i = NAMES.index(k)
            elif k.startswith("v") and k[1:].isdigit() and int(k[1:]) < len(NAMES):
                i = int(k[1:])
            else:
                raise ValueError("unknown reading %r; known: %s or v0..v16" % (k, " ".join(NAMES)))
            new[i] = to_u16(v)
        with self.lock:
            self.values = new
        return self.get()

    def get(self):
        with self.lock:
            return {"values": dict(zip(NAMES, self.values)), "mode": self.mode, "short_length": self.short_length,
                    "delay": self.delay}

    def full_reply(self):
        body = bytearray(HEADER)
        for v in self.values:
            body += v.to_bytes(2, "big")
        # computeCRC gives the register value byte-swapped: big-endian packing sends it low byte first
        return bytes(body) + computeCRC(bytes(body)).to_bytes(2, "big")

    def reply(self):
        """The answer to one request in the present mode (b"" for none)."""
        with self.lock:
            mode = self.mode
            full = self.full_reply()
            short = self.short_length
        if mode == "silent":
            return b""
        if mode == "short":
            return full[:short]
        if mode == "garbled":
            # Line noise over the whole reply; the header never survives.
            data = bytearray(b ^ random.randint(1, 255) for b in full)
            return bytes(data)
        return full
