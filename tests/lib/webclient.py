"""A client of boxweb as a browser without the page's script: HTTPS with the box's own
certificate alone and a cookie jar, the sign-in with its CSRF token.

    web = WebBox(box, webui_site.Forwarder(box.state))
    c = web.client(); c.sign_in()
    status, body = c.json("GET", "/api/status")
"""

import http.cookiejar
import json
import os
import urllib.error
import urllib.request

import webui_site
from simbox_harness import REPO, WAIT_SCALE

# The box that runs boxweb beside boxd (sim/webui).
BOXWEB_BOX = os.path.join(REPO, "sim", "webui", "boxweb-box")
USER, PASSWORD = "admin", "sample-admin"  # the sample provisioning's digest is of this password


class WebBox:
    """A box running boxd and boxweb, and the way to boxweb from this machine."""

    def __init__(self, box, forwarder):
        self.box = box
        self.fw = forwarder
        self.url = forwarder.url.rstrip("/")

    def client(self):
        return Client(self.url, self.box.state)


class Client:
    """HTTPS requests with a cookie jar, as a browser without the page's script (taking the
    box's certificate alone)."""

    def __init__(self, url, state):
        self.url = url
        self.jar = http.cookiejar.CookieJar()
        self.opener = webui_site.pinned_opener(state, urllib.request.HTTPCookieProcessor(self.jar))
        self.csrf = ""

    def request(self, method, path, body=None, headers=None, token=True):
        h = dict(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
            if token:
                h["X-CSRF-Token"] = self.csrf
        req = urllib.request.Request(self.url + path, data=data, headers=h, method=method)
        try:
            with self.opener.open(req, timeout=10 * WAIT_SCALE) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, method, path, body=None, **kw):
        status, _, data = self.request(method, path, body, **kw)
        return status, json.loads(data or b"{}")

    def sign_in(self, password=PASSWORD, user=USER):
        status, session = self.json("GET", "/api/session")
        assert status == 200
        self.csrf = session["csrf"]
        status, got = self.json("POST", "/api/signin", {"user": user, "password": password})
        if status == 200:
            self.csrf = got["csrf"]
        return status, got


def answers(state, url):
    """Whether boxweb answers url with 200 (its own certificate alone)."""
    try:
        with webui_site.pinned_opener(state).open(url, timeout=2) as r:
            return r.status == 200
    except (OSError, urllib.error.URLError):
        return False
