"""The web UI process stood in for by boxctl, run inside a box (a second process on the real
exchange area).

    web = WebUI(box)
    web.query("thresholds")                    # {"temperature_h": "60", "temperature_l": "0"}
    web.apply("thresholds", temperature_h=50)  # {"set_result": "1"}
    web.request(get="thresholds", set="thresholds", temperature_h=70)
    web.poke(request=2); web.peek("request")
"""

import os

from simbox_harness import build_dir


def boxctl_path():
    return os.path.join(build_dir(), "bin", "boxctl")


def parse_fields(text):
    """name=value lines into a dict (values as text)."""
    out = {}
    for line in text.splitlines():
        name, sep, value = line.partition("=")
        if sep:
            out[name] = value
    return out


class WebUI:
    def __init__(self, box):
        self.box = box

    def run(self, *args, check=True, timeout=30.0):
        """boxctl ARGS inside the box (secrets shown); the CompletedProcess."""
        return self.box.exec([boxctl_path(), "--secrets"] + [str(a) for a in args], check=check, timeout=timeout)

    @staticmethod
    def _assignments(fields):
        return ["%s=%s" % kv for kv in fields.items()]

    def query(self, *groups):
        return parse_fields(self.run("query", *groups).stdout)

    def apply(self, *groups, **fields):
        return parse_fields(self.run("apply", *(self._assignments(fields) + list(groups))).stdout)

    def request(self, get=None, set=None, **fields):
        args = ["request"]
        if get:
            args += ["--get", get]
        if set:
            args += ["--set", set]
        return parse_fields(self.run(*(args + self._assignments(fields))).stdout)

    def peek(self, *names):
        return parse_fields(self.run("peek", *names).stdout)

    def poke(self, **fields):
        self.run("poke", *self._assignments(fields))
