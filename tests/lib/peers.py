"""Clients of the network peers' control sockets, for the system tests.

The peers run inside the box's site (started by sim/simbox with --host) and put
their unix control sockets in the box's /run/sim, which is the test's state_dir:

    cloud = CloudPeer(state_dir)
    login = cloud.wait_frame(100, timeout=15)
    cloud.send_command(123, "{[dev][r1][t:1,i:3,v:1]}")
    reply = cloud.wait_frame(200, match=r"\\[r1\\]", since=login["seq"])

Every query takes `since` (a sequence number; records after it are returned) so
a test can look only at what followed an action: `m = cloud.mark()`, act, then
`cloud.wait_frame(..., since=m)`. Waits raise TimeoutError.
"""

import os

import cloudproto  # noqa: F401  (frame helpers for the tests: build_frame, parse_header)
import ctlsock
import switchproto  # noqa: F401  (datagram builders and the 130/131 texts the box makes)
from ctlsock import PeerError  # noqa: F401
from simbox_harness import WAIT_SCALE

__all__ = ["CloudPeer", "SwitchPeer", "LogCollector", "PeerError", "cloudproto", "switchproto"]


class _Peer(ctlsock.Client):

    def _wait(self, cmd, key, what, **args):
        if args.get("timeout") is not None:
            args["timeout"] = args["timeout"] * WAIT_SCALE
        res = self.call(cmd, **args)
        if res["timeout"]:
            raise TimeoutError("%s: no %s within %ss" % (self.SOCK, what, args.get("timeout")))
        return res[key]


class CloudPeer(_Peer):
    """The cloud server: frames on TCP, configuration/upload/static files over HTTP."""

    SOCK = "cloud.sock"

    # frames: records with dir ("in" from the box, "out" to it), conn, index (n-th
    # frame of its connection), id, length, magic_ok, version_ok, complete,
    # payload (text), payload_hex, hex (the whole frame), decoded, t, mono, seq.
    def frames(self, id=None, since=0, match=None, dir="in", conn=None):
        return self.call("frames", id=id, since=since, match=match, dir=dir, conn=conn)["frames"]

    def wait_frame(self, id=None, timeout=10.0, since=0, match=None, dir="in", conn=None):
        return self._wait("wait_frame", "frames", "frame %s %s" % (id, match or ""), id=id,
                          timeout=timeout, since=since, match=match, dir=dir, conn=conn)[0]

    def wait_frames(self, count, id=None, timeout=10.0, since=0, match=None, dir="in"):
        return self._wait("wait_frame", "frames", "%d frames %s" % (count, id), id=id, count=count,
                          timeout=timeout, since=since, match=match, dir=dir)

    def mark(self):
        """Current sequence number of the frame record (use as `since`)."""
        return self.call("mark")["frames"]

    def marks(self):
        """Sequence numbers of all records: frames, events, http, uploads."""
        res = self.call("mark")
        res.pop("ok")
        return res

    def send_command(self, id, payload="", **opts):
        """Sends a frame on the current connection. Options: payload_hex, length (announced
        length), magic, version, cut (send only that many bytes, then close), pieces (byte
        offsets at which the frame is split over several writes), gap (seconds between the
        pieces), then_drop, rst, conn. Returns the recorded outbound frame."""
        if isinstance(payload, bytes):
            opts["payload_hex"], payload = payload.hex(), None
        return self.call("send", id=id, payload=payload, **opts)["frame"]

    def send_raw(self, data, **opts):
        return self.call("send", raw_hex=bytes(data).hex(), **opts)["frame"]

    def set_login(self, mode="accept", times=None, **opts):
        """How the next logins are answered. mode: accept (600, payload optional),
        redirect (700, address and port, or payload), reply (id, payload), raw (hex),
        silent, close, reset; delay seconds before answering. With times, only the next
        `times` logins; without, from now on."""
        return self.call("set_login", mode=mode, times=times, **opts)["login"]

    def set_keepalive(self, seconds):
        """Period of the 600 frames sent on a logged-in link; 0 stops them."""
        return self.call("set_keepalive", seconds=seconds)

    def drop(self, rst=False, conn=None):
        return self.call("drop", rst=rst, conn=conn)

    # events: connect (peer), login (mode), no-login (id), close (reason).
    def events(self, event=None, since=0):
        return self.call("events", event=event, since=since)["events"]

    def wait_event(self, event=None, timeout=10.0, since=0, count=1):
        return self._wait("wait_event", "events", "event %s" % event, event=event, timeout=timeout,
                          since=since, count=count)[-1]

    def set_config_body(self, body, status=200, mode="whole", times=None, **opts):
        """Answer to the configuration GET. mode: whole, split (split_at byte offset of the
        whole response, default the end of the header; gap seconds), slow (chunk bytes every
        delay seconds), none (nothing sent; hold seconds), close, reset."""
        if isinstance(body, bytes):
            opts["payload_hex"], body = body.hex(), None
        return self.call("set_config", body=body, status=status, mode=mode, times=times,
                         **opts)["config"]

    def set_upload_reply(self, status=200, body='{"code":0}', times=None, delay=0):
        """How the next uploads are answered, delay seconds after the whole body was read."""
        return self.call("set_upload_reply", status=status, body=body, times=times, delay=delay)

    def set_static(self, dir, rate=0, delay=0):
        """Directory served to other GETs (firmware packages); rate in bytes per second."""
        return self.call("set_static", dir=str(dir), rate=rate, delay=delay)["static"]

    # http requests: method, target, path, version, headers, raw_head, body_len, client.
    def http_requests(self, path=None, since=0, method=None):
        return self.call("http", path=path, since=since, method=method)["requests"]

    def wait_http(self, path=None, timeout=10.0, since=0, method=None):
        return self._wait("wait_http", "requests", "HTTP request %s" % path, path=path,
                          timeout=timeout, since=since, method=method)[0]

    # uploads: parts (ordered: name, filename, content_type, headers, size), fields
    # (name -> text), files (field, filename, content_type, size, sha256, stored), error.
    def uploads(self, since=0):
        return self.call("uploads", since=since)["uploads"]

    def wait_upload(self, timeout=10.0, since=0):
        return self._wait("wait_upload", "uploads", "upload", timeout=timeout, since=since)[0]

    def upload_data(self, file_rec):
        """Bytes of an uploaded file as stored by the peer."""
        rel = file_rec.get("state_relpath")
        with open(os.path.join(self.state_dir, rel) if rel else file_rec["stored"], "rb") as f:
            return f.read()

    def clear(self, what=None):
        return self.call("clear", what=what)


class SwitchPeer(_Peer):
    """The PoE switch on UDP."""

    SOCK = "switch.sock"

    # datagrams from the box: src, len, hex, decoded (kind: heartbeat, port, reset,
    # cameras, unknown; with port, value, request_id, detect, reset, delay ...).
    def datagrams(self, kind=None, since=0, type=None):
        return self.call("datagrams", kind=kind, since=since, type=type)["datagrams"]

    def wait_datagram(self, kind=None, timeout=10.0, since=0, type=None, len=None, count=1):
        res = self._wait("wait_datagram", "datagrams", "datagram %s" % (kind or type), kind=kind,
                         timeout=timeout, since=since, type=type, len=len, count=count)
        return res[-1] if count == 1 else res

    def mark(self):
        return self.call("mark")["rx"]

    def send(self, data, to=None):
        """Sends raw bytes; to is "ADDRESS:PORT" (default: where the box last sent from)."""
        return self.call("send", hex=bytes(data).hex(), to=to)["sent"]

    def send_info(self, fields=None, length=None, to=None):
        """Type 0x01; fields: the 11 values in message-130 order (or {position: value})."""
        return self.call("send_info", fields=fields, length=length, to=to)["sent"]

    def send_ports(self, records, extra=b"", to=None):
        """Type 0x03; each record a list of 26 values in message-131 order or a dict with
        "port", "traffic" and positions "1".."26"; extra: trailing bytes."""
        return self.call("send_ports", records=records, extra_hex=bytes(extra).hex(), to=to)["sent"]

    def send_alarm(self, kind, port, raised=True, to=None):
        """0x23/0x24 (W1/W2 raised) or 0x25/0x26 (cleared) for a port."""
        return self.call("send_alarm", kind=kind, port=port, raised=raised, to=to)["sent"]

    def send_ack(self, request_id, result=1, to=None):
        return self.call("send_ack", request_id=request_id, result=result, to=to)["sent"]

    def sent(self, since=0):
        return self.call("sent", since=since)["sent"]

    def set_auto_ack(self, result=1):
        """Acknowledge each command datagram with this result byte; None stops it."""
        if result is None:
            return self.call("set_auto_ack")
        return self.call("set_auto_ack", result=result)

    def set_pings(self, answer):
        """Answer ICMP echo requests to the switch address or not (needs --ping-addr)."""
        return self.call("set_pings", answer=bool(answer))

    def set_box(self, to):
        return self.call("set_box", to=to)

    def clear(self):
        return self.call("clear")


class LogCollector(_Peer):
    """The UDP log collector."""

    SOCK = "logs.sock"

    # datagrams: src, len, hex, text (up to the first NUL), t, mono, seq.
    def datagrams(self, since=0, match=None):
        return self.call("datagrams", since=since, match=match)["datagrams"]

    def wait(self, count=1, match=None, timeout=10.0, since=0):
        return self._wait("wait", "datagrams", "%d log datagrams" % count, count=count, match=match,
                          timeout=timeout, since=since)

    def mark(self):
        return self.call("mark")["seq"]

    def clear(self):
        return self.call("clear")
