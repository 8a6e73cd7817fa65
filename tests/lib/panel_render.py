"""The front panel's pictures built from the glyph tables, as the display driver draws them."""

import os
import re

from boxsite import BOX_IP
from simbox_harness import REPO


def _font_table():
    with open(os.path.join(REPO, "code", "main", "fonts.cpp")) as f:
        text = f.read()
    body = text[text.index("ucFont[FONT_TABLE_SIZE] = {"):]
    table = bytes(int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", body))
    assert len(table) == 26300
    return table


FONT = _font_table()
LARGE_BASE = 9728


class Render:
    """Panel RAM built from text at character positions, as the driver draws it."""

    def __init__(self):
        self.ram = bytearray(128 * 8)

    def normal(self, x, page, text):
        for i, ch in enumerate(text.encode("latin-1")[: max(0, 16 - x)]):
            col = x * 8 + i * 8
            self.ram[page * 128 + col: page * 128 + col + 8] = FONT[ch * 8: ch * 8 + 8]
        return self

    def large(self, x, page, text):
        for i, ch in enumerate(text.encode("latin-1")[: max(0, 8 - x)]):
            col = x * 16 + i * 16
            for row in range(3):
                glyph = FONT[LARGE_BASE + ch * 64 + row * 16: LARGE_BASE + ch * 64 + row * 16 + 16]
                self.ram[(page + row) * 128 + col: (page + row) * 128 + col + 16] = glyph
        return self

    def picture(self):
        """64 lines of 128 characters as the inverted panel shows them: '#' lit."""
        lines = []
        for y in range(64):
            page, bit = divmod(y, 8)
            lines.append("".join("." if self.ram[page * 128 + x] >> bit & 1 else "#" for x in range(128)))
        return lines


def home_page(ip=BOX_IP):
    return Render().large(2, 1, "QAR").normal(0, 6, ip[:15]).picture()


def lines_page(rows):
    r = Render()
    for page, text in rows:
        r.normal(0, page, text)
    return r.picture()


def code_page(digits, cursor):
    return (Render().normal(3, 1, "PASS WORD").large(1, 3, "%d %d %d" % tuple(digits))
            .normal((2, 6, 10)[cursor], 6, "^").picture())
