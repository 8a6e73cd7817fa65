"""The front panel (sim/panel) end to end: the real boxd in a box with the site's peers, the
panel server on the host, and the page in headless Chromium driven through chromedriver.

Set BOXD_PANEL_SHOTS=DIR to keep the screenshots the tests take.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

import browser
from boxsite import BOX_IP, CLOUD_CMD, CLOUD_IP, SWITCH_CMD
from peers import CloudPeer
from simbox_harness import REPO, WAIT_SCALE, site_cfg
from panel_render import home_page

try:  # a missing driver fails the browser tests, not the collection of every test
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass

PANEL = os.path.join(REPO, "sim", "panel", "panel")
HOSTS = {"cloud": CLOUD_CMD, "switch": "%s --box %s:7778" % (SWITCH_CMD, BOX_IP)}
PHONE = {"width": 390, "height": 844, "pixelRatio": 3.0}
# The box drops a connection over which nothing came from the cloud for this long (s).
LINK_SILENCE = 21

# Every picture and video of the page against the card it sits in: [tag, fits, width, card width].
FITS_JS = """
return [...document.querySelectorAll('img, video')].map(e => {
  const r = e.getBoundingClientRect(), c = e.closest('.card').getBoundingClientRect();
  return [e.tagName, r.left >= c.left - 0.5 && r.right <= c.right + 0.5, r.width, c.width];
});
"""

# The panel picture as 64 rows of '#' (lit) and '.', read from the page's <img> itself.
OLED_ROWS_JS = """
const img = document.getElementById('oled');
if (!img.complete || !img.naturalWidth) return null;
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
const s = c.width / 128, rows = [];
for (let y = 0; y < 64; y++) {
  let row = '';
  for (let x = 0; x < 128; x++) {
    const i = (Math.floor(y * s + s / 2) * c.width + Math.floor(x * s + s / 2)) * 4;
    row += d[i] > 127 ? '#' : '.';
  }
  rows.push(row);
}
return rows;
"""


class Panel:
    """The panel server for one box, and a headless Chromium on its page."""

    def __init__(self, box, shots_dir):
        self.box = box
        self.shots_dir = str(shots_dir)
        self.proc = subprocess.Popen([PANEL, "--state", box.state, "--port", "0", "--console", box.console_path],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("front panel: http://127.0.0.1:"), line
        self.url = line.split(": ", 1)[1].strip()
        self.driver = None

    def open(self, device=None):
        """The page in Chromium; device: the metrics of an emulated phone."""
        if device:
            self.driver, self.profile = browser.chromium(device["width"], device["height"], phone=True)
        else:
            self.driver, self.profile = browser.chromium()
        self.driver.get(self.url)
        return self

    def close(self):
        if self.driver is not None:
            browser.close(self.driver, self.profile)
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    # ---- the page

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def wait(self, fn, what, timeout=15.0):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.2).until(lambda d: fn())
        except Exception:
            self.shot("failed")
            raise AssertionError("page: not within %ss: %s" % (timeout, what))

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def classes(self, element_id):
        return self.driver.find_element(By.ID, element_id).get_attribute("class").split()

    def js(self, script):
        return self.driver.execute_script(script)

    def oled_rows(self):
        return self.driver.execute_script(OLED_ROWS_JS)

    def frame_rows(self, msg_id, dir="in"):
        """Texts of the frame table's rows for one message id, newest first."""
        rows = self.driver.find_elements(By.CSS_SELECTOR, '#frames tbody tr[data-id="%d"][data-dir="%s"]'
                                         % (msg_id, dir))
        return [r.text for r in rows]

    def shot(self, name):
        path = os.path.join(self.shots_dir, "panel-%s.png" % name)
        self.driver.save_screenshot(path)
        keep = os.environ.get("BOXD_PANEL_SHOTS")
        if keep:
            os.makedirs(keep, exist_ok=True)
            shutil.copy(path, keep)
        return path

    # ---- the server without the browser

    def request(self, path, body=None, headers=None):
        req = urllib.request.Request(self.url.rstrip("/") + path, data=body, headers=headers or {},
                                     method="POST" if body is not None else "GET")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()


@pytest.fixture
def panel_server(make_box, tmp_path):
    """A box logged in at the cloud peer, and the panel server for it."""
    box = make_box(cfg=site_cfg(tmp_path / "cfg", provision=True), hosts=HOSTS)
    cloud = CloudPeer(box.state)
    cloud.wait_ready(20)
    cloud.wait_frame(100, timeout=30)
    p = Panel(box, tmp_path)
    p.cloud = cloud
    try:
        yield p
    finally:
        p.close()


@pytest.fixture
def panel(panel_server):
    """The same with the page open in the browser."""
    return panel_server.open()


def level(box, pin):
    return int(box.ctl("gpio", pin).strip())


def upload_clip(panel):
    """A 2 s clip posted from inside the box as the box's upload does it; its path and size."""
    clip = os.path.join(panel.box.state, "clip.mp4")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=2:size=320x240:rate=10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-movflags", "+faststart", clip], check=True, timeout=60)
    size = os.path.getsize(clip)
    panel.box.exec(["curl", "-sS", "-H", "Expect:", "-F", "gcfile=@/run/sim/clip.mp4;type=audio/mp4",
                    "-F", "filesize=%d" % size, "-F", "upfile=commit", "http://%s:8088/v1/upload" % CLOUD_IP])
    return clip, size


def test_door_from_the_page(panel):
    panel.wait(lambda: "connected" in panel.text("cloud-link"), "cloud link shown")
    assert "closed" in panel.text("door") and "off" in panel.text("lamp")
    assert "on when the door opens" in panel.text("oled-note") and "keys do nothing" in panel.text("oled-note")
    panel.wait(lambda: any("login" in r for r in panel.frame_rows(100)), "the login frame listed")
    assert "p:****" in panel.frame_rows(100)[0], "the login password is blanked"
    # The 600 that answered the login, and once keep-alives are shown the later ones as such.
    assert [r.split()[3:5] for r in panel.frame_rows(600, "out")] == [["login", "accepted"]]
    panel.click("hide-keepalive")
    panel.wait(lambda: any(" 600 server keep-alive" in r for r in panel.frame_rows(600, "out")), "a keep-alive",
               timeout=15)
    panel.click("hide-keepalive")
    assert "3f9c2a7d4b1e8c60" not in panel.driver.page_source

    panel.click("door-open")
    panel.wait(lambda: "on" in panel.classes("lamp"), "lamp on")
    assert level(panel.box, 121) == 1
    assert "open" in panel.text("door")
    want = home_page()
    panel.wait(lambda: panel.oled_rows() == want, "the OLED home page in the page's picture")
    panel.wait(lambda: any("S4:1" in r for r in panel.frame_rows(110)), "the 110 frame with S4:1")
    panel.wait(lambda: "on" == panel.text("oled-state"), "panel state on")
    assert panel.text("oled-note").startswith("Key 1: previous page, Key 2: next page")
    panel.shot("door-open")

    # A key steps the pages: the picture moves off the home page.
    panel.driver.find_element(By.CSS_SELECTOR, 'button[data-key="2"][data-hold="150"]').click()
    panel.wait(lambda: panel.oled_rows() not in (None, want), "another page after key 2")

    panel.click("door-close")
    panel.wait(lambda: "on" not in panel.classes("lamp"), "lamp off")
    panel.wait(lambda: any("S4:0" in r for r in panel.frame_rows(116)), "the 116 frame with S4:0")
    panel.wait(lambda: panel.oled_rows() == ["." * 128] * 64, "a dark panel")
    assert level(panel.box, 121) == 0


# The WCAG contrast ratio of an element's text against its own background.
CONTRAST_JS = """
const st = getComputedStyle(document.getElementById(arguments[0]));
const lum = (c) => {
  const [r, g, b] = c.match(/[\\d.]+/g).slice(0, 3).map((v) => {
    v /= 255;
    return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const [a, b] = [lum(st.color), lum(st.backgroundColor)].sort((x, y) => y - x);
return (a + 0.05) / (b + 0.05);
"""


def test_header_link_is_readable_and_a_reboot_request_shows(panel):
    assert panel.driver.execute_script(CONTRAST_JS, "webui-link") >= 4.5
    panel.wait(lambda: "running" in panel.text("box-run"), "the box running")
    assert not panel.driver.find_element(By.ID, "reboot").is_displayed()
    panel.box.exec(["reboot"])  # what boxd runs when the web UI's Restart has switched the loads off
    panel.wait(lambda: panel.text("reboot") == "reboot requested", "the reboot request shown")
    assert panel.driver.execute_script(CONTRAST_JS, "reboot") >= 4.5


def test_output_from_the_cloud_side(panel):
    panel.wait(lambda: panel.driver.find_element(By.ID, "out-117").get_attribute("data-level") == "0",
               "output 117 shown low")
    payload = panel.driver.find_element(By.ID, "cmd-123").get_attribute("value")
    assert payload == "{[00-00-00-00-00-01][w123][type:1,index:0,value:1]}"
    assert panel.text("what-123") == "this payload switches DC 12 V output 1 on (GPIO 117)"
    panel.click("send-123")
    panel.wait(lambda: panel.driver.find_element(By.ID, "out-117").get_attribute("data-level") == "1",
               "output 117 shown high")
    assert "on" in panel.classes("out-117") and "high" in panel.text("out-117")
    assert level(panel.box, 117) == 1
    assert [level(panel.box, p) for p in (115, 116, 129, 123)] == [0, 0, 0, 0]
    panel.wait(lambda: panel.frame_rows(123, dir="out"), "the 123 frame listed as sent")
    panel.wait(lambda: any("[w123][ok]" in r for r in panel.frame_rows(200)), "the reply 200 ok")
    panel.wait(lambda: any("S9:00000001" in r for r in panel.frame_rows(106)), "the 106 report of the outputs")
    assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} 123 sent on conn 1 \(frame \d+\), acknowledged by the box",
                        panel.text("send-result")), panel.text("send-result")
    assert "bad" not in panel.classes("send-result")
    panel.shot("output-123")

    # With no logged-in connection a Send fails, in red.
    panel.cloud.set_login("close")
    panel.cloud.drop()
    panel.wait(lambda: panel.text("cloud-link") == "cloud: no connection", "no connection in the header")
    panel.click("send-121")
    panel.wait(lambda: "FAILED" in panel.text("send-result"), "the failed send")
    assert "no logged-in connection" in panel.text("send-result") and "bad" in panel.classes("send-result")
    panel.shot("send-failed")


def test_climate_breaker_and_uplink_from_the_page(panel):
    box = panel.box
    panel.wait(lambda: "eth0" in panel.text("uplink"), "uplink eth0")
    assert "dev eth0" in panel.text("net-routes")

    panel.driver.find_element(By.ID, "set-temp").clear()
    panel.driver.find_element(By.ID, "set-temp").send_keys("28.5")
    panel.driver.find_element(By.ID, "set-humi").clear()
    panel.driver.find_element(By.ID, "set-humi").send_keys("77")
    panel.click("climate-apply")
    panel.wait(lambda: panel.text("temp") == "28.5 °C" and panel.text("humi") == "77 %", "the new sensor readings")
    panel.wait(lambda: panel.text("rep-S1") == "28.5 °C", "the box's report of the temperature", timeout=20)
    assert panel.text("temp-note") == ""
    # 5.5 degrees from what the box holds: the box keeps 28.5, and the page says why.
    panel.driver.find_element(By.ID, "set-temp").clear()
    panel.driver.find_element(By.ID, "set-temp").send_keys("34.0")
    panel.click("climate-apply")
    panel.wait(lambda: panel.text("temp-note").startswith(
        "Rejected: 34.0 °C is 5.5 °C from the 28.5 °C the box holds, outside its plausibility window of ±5.0 °C."),
        "the rejected reading explained")
    m = panel.cloud.mark()
    panel.cloud.wait_frames(2, id=106, match=r"S1:", since=m, timeout=20)
    assert {f["payload"].split("S1:")[1][:4] for f in panel.cloud.frames(id=106, match="S1:", since=m)} == {"28.5"}
    assert panel.text("rep-S1") == "28.5 °C"

    panel.click("brk-trip")
    panel.wait(lambda: "OCP" in panel.text("brk-status"), "breaker over-current shown")
    panel.wait(lambda: "OCP 1" in panel.text("rep-Z1"), "the box's breaker report", timeout=20)

    # The box has just had a frame when the path goes: it notices LINK_SILENCE s later.
    panel.cloud.set_keepalive(0.5)
    time.sleep(1)
    cut = time.monotonic()
    panel.click("cut-wired")
    panel.wait(lambda: panel.text("net-wired") == "cut", "wired path shown cut")
    header = panel.wait(lambda: re.fullmatch(r"cloud: eth0 path cut \d+ s ago, last frame (\d+) s ago, not noticed "
                                             r"by the box yet", panel.text("cloud-link")),
                        "the cut in the header", timeout=LINK_SILENCE - 8)
    assert time.monotonic() - cut < LINK_SILENCE and int(header.group(1)) < LINK_SILENCE
    assert "warn" in panel.classes("cloud-link") and panel.text("net-eth0") == "up"
    assert "drops a connection over which nothing came from the cloud for 21 s" in panel.text("net-note")
    panel.shot("cut-unnoticed")
    # Sent into the cut: the box does not acknowledge it.
    panel.click("send-123")
    panel.wait(lambda: "FAILED" in panel.text("send-result"), "the send into the cut failed", timeout=10)
    assert "not acknowledged by the box within 3.0 s" in panel.text("send-result")
    assert "bad" in panel.classes("send-result")
    panel.wait(lambda: panel.text("cloud-link").startswith("cloud: the box gave up its eth0 link"),
               "the box's own giving up", timeout=(LINK_SILENCE + 5) * WAIT_SCALE)
    panel.wait(lambda: "wwan0" in panel.text("uplink"), "uplink over 4G", timeout=90)
    assert "10.64.0.2" in panel.text("net-uplink")
    panel.wait(lambda: panel.text("cloud-link").startswith("cloud: connected via wwan0, last frame"), "4G header")
    panel.shot("uplink-4g")
    panel.click("send-123")
    panel.wait(lambda: "acknowledged by the box" in panel.text("send-result"), "the send over 4G")
    panel.wait(lambda: level(box, 117) == 1, "output 117 switched over 4G")
    panel.click("restore-wired")
    panel.wait(lambda: panel.text("net-wired") == "open", "wired path shown open")


def test_clip_plays_in_the_page(panel, tmp_path):
    clip, size = upload_clip(panel)
    panel.wait(lambda: panel.driver.find_elements(By.CSS_SELECTOR, "#clips video"), "a clip listed")
    duration = panel.wait(lambda: panel.driver.execute_script(
        "const v = document.querySelector('#clips video');"
        "return v.readyState >= 1 && isFinite(v.duration) ? v.duration : null;"), "the clip's metadata loaded")
    assert 1.5 < duration < 2.5
    assert "clip.mp4" in panel.text("clips") and str(size) in panel.text("clips")
    # Playing it: the time moves on.
    panel.driver.execute_script("const v = document.querySelector('#clips video'); v.muted = true; v.play();")
    panel.wait(lambda: panel.driver.execute_script("return document.querySelector('#clips video').currentTime")
               > 0.3, "the clip plays")
    status, data = panel.request("/clips/%d/0" % panel.cloud.uploads()[-1]["seq"], headers={"Range": "bytes=4-11"})
    with open(clip, "rb") as f:
        assert (status, data) == (206, f.read()[4:12])
    panel.shot("clip")


def test_watchdog_card(panel):
    """The box holds /dev/watchdog0 open (one open file: its children hold none) and feeds it."""
    panel.wait(lambda: panel.text("wdt-open") == "open by the box (1 open file, opened 1 time)", "watchdog open")
    first = panel.wait(lambda: re.fullmatch(r"fed (\d+) times, the last \d+\.\d s ago", panel.text("wdt-feeds")),
                       "keep-alives")
    panel.wait(lambda: int(re.match(r"fed (\d+)", panel.text("wdt-feeds")).group(1)) >= int(first.group(1)) + 2,
               "more keep-alives")
    assert panel.text("wdt-armed") == "yes: without a keep-alive for 60 s the board resets (time-out set by the box)"
    assert 0.9 < float(panel.text("wdt-gap").split()[0]) < 3.0
    stats = json.loads(panel.box.ctl("board", "stats", "file=/dev/watchdog0"))
    assert (stats["opens"], stats["open_now"]) == (1, 1)


def test_phone_layout(panel_server):
    """At 390x844 on an emulated phone: no sideways scroll, pictures and the clip inside their
    cards, payload fields across theirs, the cloud side one tap away."""
    panel = panel_server.open(device=PHONE)
    upload_clip(panel)
    panel.box.ctl("gpio", 119, 1)
    assert panel.js("return [window.innerWidth, screen.width]") == [390, 390]
    panel.wait(lambda: "open" in panel.text("door"), "door open")
    panel.wait(lambda: panel.oled_rows() not in (None, ["." * 128] * 64), "the panel's picture")
    assert panel.js("return document.documentElement.scrollWidth") <= 390
    panel.shot("phone-box")

    panel.click("tab-cloud")
    panel.wait(lambda: panel.driver.find_elements(By.CSS_SELECTOR, "#clips video"), "the clip listed")
    panel.wait(lambda: panel.js("return document.querySelector('#clips video').readyState >= 1"), "clip metadata")
    assert panel.js("return document.documentElement.scrollWidth") <= 390
    assert not panel.driver.find_element(By.ID, "box-side").is_displayed()
    top = panel.js("return document.getElementById('commands').getBoundingClientRect().top + window.scrollY")
    assert top < PHONE["height"] / 2, top
    payload = panel.js("const t = document.getElementById('cmd-123'), c = t.closest('.card');"
                       "return [t.getBoundingClientRect().width, c.clientWidth];")
    assert payload[0] >= 0.7 * payload[1], payload
    panel.shot("phone-cloud")

    fits = panel.js(FITS_JS)
    panel.click("tab-box")
    fits += panel.js(FITS_JS)
    shown = [f for f in fits if f[2] > 0]
    assert sorted(f[0] for f in shown) == ["IMG", "VIDEO"] and all(f[1] for f in shown), fits


def test_server_answers_only_its_own_page(panel_server):
    panel = panel_server
    body = json.dumps({"do": "gpio", "pin": 119, "value": 1}).encode()
    js = {"Content-Type": "application/json"}
    port = panel.url.rstrip("/").rsplit(":", 1)[1]
    cases = [
        ("no JSON type", {"Content-Type": "text/plain"}, 415),
        ("another origin", dict(js, Origin="http://example.test"), 403),
        ("another host name", dict(js, Host="rebound.test:%s" % port), 403),
        ("a line it must not set", None, 400),
    ]
    for what, headers, status in cases:
        data = body if headers is not None else json.dumps({"do": "gpio", "pin": 117, "value": 1}).encode()
        assert panel.request("/api/action", data, headers or js)[0] == status, what
    assert level(panel.box, 119) == 0 and level(panel.box, 117) == 0
    assert panel.request("/api/action", body, dict(js, Origin=panel.url.rstrip("/")))[0] == 200
    assert level(panel.box, 119) == 1
    assert panel.request("/clips/1/0")[0] == 404


def test_web_ui_port_taken_costs_the_link_not_the_panel(tmp_path):
    """The panel says which web UI address it bound, or that it has none; the panel itself runs on."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        proc = subprocess.Popen([PANEL, "--state", str(tmp_path), "--port", "0", "--webui-port", str(port)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            first, second = proc.stdout.readline(), proc.stdout.readline()
            url = re.fullmatch(r"front panel: (http://127\.0\.0\.1:\d+/)\n", first).group(1)
            assert second == "web UI: none: cannot listen on 127.0.0.1:%d: Address already in use\n" % port
            with urllib.request.urlopen(url + "api/state", timeout=10) as r:
                assert json.load(r)["webui"] is None
        finally:
            proc.terminate()
            proc.wait(10)
