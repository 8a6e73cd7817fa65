"""What the simulated serial devices share: 16-bit readings and reply modes."""

import threading


def to_u16(value):
    """A reading as given (number, or text in any base Python reads) as its 16-bit pattern."""
    v = int(value, 0) if isinstance(value, str) else int(value)
    if not -0x8000 <= v <= 0xFFFF:
        raise ValueError("%d does not fit 16 bits" % v)
    return v & 0xFFFF


class ReplyModes:
    """A device that answers in one of MODES ("normal" first); "short" keeps
    only `short_length` bytes of a reply; each answer waits `delay` seconds."""

    MODES = ("normal",)

    def __init__(self, short_length, delay):
        self.lock = threading.Lock()
        self.mode = "normal"
        self.short_length = short_length
        self.delay = delay

    def set_mode(self, mode, length=None, delay=None):
        if mode not in self.MODES:
            raise ValueError("mode must be one of %s" % ", ".join(self.MODES))
        with self.lock:
            self.mode = mode
            if length is not None:
                self.short_length = max(0, int(length))
            if delay is not None:
                self.delay = max(0.0, float(delay))
