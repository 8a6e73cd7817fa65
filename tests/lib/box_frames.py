"""Frames of the box's cloud link as tests compare them: the site's login frame, written out,
and the form of the full report that follows it."""

import re

from boxsite import DEVICE

# "<@#>", "B001", the message id and the payload length (big-endian), the payload.
LOGIN_FRAME = (b"<@#>B001\x00\x00\x00\x64\x00\x00\x00\x3e"
               b"{[00-00-00-00-00-01][u:rivozedo,p:3f9c2a7d4b1e8c60,v:1.1.1.1]}")
# The first report after a login: every item, in the box's order.
FULL_REPORT = re.compile(
    r"^\{\[%s\]\[S1:-?\d+\.\d,S2:\d+,S3:\d+\.\d\d,S4:[01],S5:[01],S6:[01],S9:\d{8},SA:\d{8},SC:[01],"
    r"Z1:\d+(#\d+){4}#-?\d+\.\d\d(#-?\d+){8},ST:\d+\]\}$" % DEVICE)
