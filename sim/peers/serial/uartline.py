"""A device's UART line as the box's end of the wire sees it.

`Line` holds what the device's UART is set to (speed and frame), how its bytes
reach the box, and what the wire does:

  pace        bytes leave at the line speed (start bit, data bits, parity, stop
              bits), not at once
  pieces N    a transmission goes out in pieces of 1, 2, ... N bytes (then again
              from 1), with `piece_gap` seconds between them, as a converter or a
              slow device delivers them (N = 0: in one run)
  echo        an RS485 transceiver that hears its own line: every byte the box
              sends comes straight back to the box

`mismatch(path)` compares the device's settings with the terminal settings of
the box's end (`path`, the box's /dev/ttymxcN): a UART at another speed or
frame receives garbage, so the caller refuses (logs and ignores) the exchange.
A pseudo-terminal forces 8 data bits and no parity whatever was set, so there
only the speed and the stop bits can be compared; the box's own record of the
other two is checked by its unit tests.
"""

import os
import termios
import threading

PARITIES = ("N", "E", "O")
DATA_BITS = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}
# The speeds a terminal takes: termios.B9600 -> 9600.
SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
          if name[:1] == "B" and name[1:].isdigit()}
# Unix98 pseudo-terminal slaves (devices.txt: majors 136 to 143).
PTY_MAJORS = range(136, 144)
DEFAULT_PIECE_GAP = 0.005


def parse_frame(text):
    """'8N1' -> (8, 'N', 1)."""
    t = str(text).upper()
    if len(t) != 3 or t[0] not in "5678" or t[1] not in PARITIES or t[2] not in "12":
        raise ValueError("frame must look like 8N1 (data bits 5-8, parity N/E/O, stop bits 1-2): %r" % text)
    return int(t[0]), t[1], int(t[2])


def on_off(value):
    if isinstance(value, bool):
        return value
    if str(value).lower() in ("1", "on", "true", "yes"):
        return True
    if str(value).lower() in ("0", "off", "false", "no"):
        return False
    raise ValueError("expected on or off: %r" % value)


def box_end(path):
    """(baud, data bits, parity, stop bits, visible) of the terminal at path; visible is
    False on a pseudo-terminal, whose data bits and parity are forced. None when there is
    no terminal to look at."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        attrs = termios.tcgetattr(fd)
        visible = os.major(os.fstat(fd).st_rdev) not in PTY_MAJORS
    except termios.error:
        return None
    finally:
        os.close(fd)
    cflag = attrs[2]
    parity = "N" if not cflag & termios.PARENB else "O" if cflag & termios.PARODD else "E"
    return (SPEEDS.get(attrs[5], 0), DATA_BITS[cflag & termios.CSIZE], parity,
            2 if cflag & termios.CSTOPB else 1, visible)


class Line:
    def __init__(self, baud, frame="8N1"):
        self.lock = threading.Lock()
        self.baud = int(baud)
        self.databits, self.parity, self.stopbits = parse_frame(frame)
        self.pace = True
        self.pieces = 0
        self.piece_gap = DEFAULT_PIECE_GAP
        self.echo = False

    def frame(self):
        return "%d%s%d" % (self.databits, self.parity, self.stopbits)

    def set(self, baud=None, frame=None, pace=None, pieces=None, piece_gap=None, echo=None):
        with self.lock:
            if baud is not None:
                if int(baud) not in SPEEDS.values() or int(baud) <= 0:
                    raise ValueError("baud must be a terminal speed: %r" % baud)
                self.baud = int(baud)
            if frame is not None:
                self.databits, self.parity, self.stopbits = parse_frame(frame)
            if pace is not None:
                self.pace = on_off(pace)
            if pieces is not None:
                if int(pieces) < 0:
                    raise ValueError("pieces must be 0 or more")
                self.pieces = int(pieces)
            if piece_gap is not None:
                if float(piece_gap) < 0:
                    raise ValueError("piece_gap must be 0 or more")
                self.piece_gap = float(piece_gap)
            if echo is not None:
                self.echo = on_off(echo)
        return self.get()

    def get(self):
        return {"baud": self.baud, "frame": self.frame(), "pace": self.pace, "pieces": self.pieces,
                "piece_gap": self.piece_gap, "echo": self.echo}

    def char_time(self):
        """Seconds one character takes on the wire (0 when not paced)."""
        if not self.pace:
            return 0.0
        bits = 1 + self.databits + (self.parity != "N") + self.stopbits
        return bits / self.baud

    def split(self, data):
        """The pieces one transmission goes out in."""
        if self.pieces <= 0:
            return [data]
        out, at, size = [], 0, 1
        while at < len(data):
            out.append(data[at:at + size])
            at += size
            size = size % self.pieces + 1
        return out

    def mismatch(self, path):
        """Why the box's end at path could not talk with this device, or None."""
        end = box_end(path)
        if end is None:
            return "no terminal at %s" % path
        baud, databits, parity, stopbits, visible = end
        mine = (self.baud, self.databits, self.parity, self.stopbits)
        if visible and (baud, databits, parity, stopbits) != mine:
            return "the box's end is at %d %d%s%d, the device at %d %s" % (
                baud, databits, parity, stopbits, self.baud, self.frame())
        if (baud, stopbits) != (self.baud, self.stopbits):
            return "the box's end is at %d bit/s, %d stop bit(s), the device at %d bit/s, %d stop bit(s)" % (
                baud, stopbits, self.baud, self.stopbits)
        return None
