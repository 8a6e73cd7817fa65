"""Client of the camera peer's control socket (sim/peers/camera/camerapeer), for the system tests.

    camera = CameraPeer(box.state)
    camera.wait_ready(20)
    play = camera.wait_request(method="PLAY", timeout=40)   # client, method, uri, user, status
"""

from peers import _Peer


class CameraPeer(_Peer):
    """The RTSP camera: requests recorded with their answers (200, or 401 when refused)."""

    SOCK = "camera.sock"

    def requests(self, method=None, status=None, since=0):
        return self.call("requests", method=method, status=status, since=since)["requests"]

    def wait_request(self, method=None, status=None, timeout=10.0, since=0, count=1):
        return self._wait("wait_request", "requests", "RTSP request %s" % method, method=method, status=status,
                          timeout=timeout, since=since, count=count)[-1]

    def mark(self):
        return self.call("mark")["seq"]

    def set_users(self, users):
        """users: [(user, password), ...] replacing the current ones."""
        return self.call("set_users", users=[list(u) for u in users])

    def set_auth(self, on):
        return self.call("set_auth", on=bool(on))
