"""The breaker's readings as the serial peer is set to them, and the fields of a Z1 report item
they come back as."""

# The serial peer's breaker: breaker_set(**BREAKER).
BREAKER = dict(voltage=231, current=1205, leakage=17, status=0b1001, curerr=5, leakerr=6, vinlerr=7, vinherr=8,
               vinoff=9, thunder=3)


def z1_fields(value, keys):
    """The fields of a Z1 value (the sixth, the current, stays text)."""
    f = [int(x) if i != 5 else x for i, x in enumerate(value.split("#"))]
    if keys[0] != "Z1":
        f[6] -= 1  # the voltage is sent one higher when Z1 is not the first item
    return f
