"""The box's web UI (boxweb) end to end: the real boxd and boxweb in a box, boxweb as the web UI
user boxweb, reached over HTTPS from the LAN's gateway; the pages in headless Chromium, the
server's defences through HTTPS requests that take the box's certificate by its fingerprint, the
neighbours' attacks from site hosts (site_web.py, slowhttptest).
"""

import json
import os
import re
import time
import concurrent.futures
import urllib.error

import pytest

import browser
import serialctl
import webui_site
from boxsite import CLOUD_CMD, GPIO_DOOR, history, wait_for
from peers import CloudPeer
from simbox_harness import REPO, WAIT_SCALE, build_dir, site_cfg
from webclient import BOXWEB_BOX, PASSWORD, USER, WebBox, answers

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    pass

SITE_WEB = os.path.join(REPO, "tests", "system", "site_web.py")
BOX_URL = "https://" + webui_site.BOX_IP
# What the sample provisioning holds that no page or answer may show.
SECRETS = ("3f9c2a7d4b1e8c60", "k20481937", "15e861021df9a5aebe41d5dfe003c38a", PASSWORD)
PAGES = ("status", "settings", "serial", "history", "system")


@pytest.fixture
def webui(make_box, tmp_path):
    """boxd logged in at the cloud peer, boxweb beside it, and the forwarder to boxweb."""
    binds = webui_site.account_binds(tmp_path / "accounts")
    box = make_box(cfg=site_cfg(tmp_path / "cfg", provision=True),
                   hosts={"cloud": CLOUD_CMD, "gateway": webui_site.GATEWAY_CMD}, args=binds,
                   command=[BOXWEB_BOX, os.path.join(build_dir(), "bin", "boxweb"), "--",
                            os.path.join(build_dir(), "bin", "boxd")])
    fw = webui_site.Forwarder(box.state)
    web = WebBox(box, fw)
    # Up once boxd has given eth0 its address and boxweb answers on it.
    wait_for("boxweb answers on the wired address",
             lambda: answers(box.state, web.url + "/signin"), timeout=30)
    # boxd may not serve the exchange area yet on a loaded machine: boxweb then says 503.
    wait_for("boxd serves boxweb's requests",
             lambda: web.client().sign_in()[0] != 503, timeout=30)
    try:
        yield web
    finally:
        fw.close()


@pytest.fixture
def page(webui):
    """The same with a desktop-sized Chromium."""
    driver, profile = browser.chromium(spki=webui_site.spki_hash(webui_site.certificate(webui.box.state)))
    webui.driver = driver
    try:
        yield webui
    finally:
        browser.close(driver, profile)


def site_addresses(box, host, first, count):
    """count further LAN addresses for site host `host`, from 192.168.1.<first> on."""
    addrs = ["192.168.1.%d" % (first + i) for i in range(count)]
    box.exec("; ".join("ip addr add %s/24 dev eth0" % a for a in addrs), host=host)
    return addrs


def site_web(box, host, *args, timeout=60):
    """site_web.py ARGS on site host `host`: {address: {status: count}}."""
    res = box.exec(["python3", SITE_WEB, BOX_URL] + [str(a) for a in args], host=host, timeout=timeout)
    return json.loads(res.stdout)


def text(driver, element_id):
    found = driver.find_elements(By.ID, element_id)
    return found[0].text if found else None


def wait_page(driver, what, fn, timeout=15.0):
    try:
        return WebDriverWait(driver, timeout * WAIT_SCALE, poll_frequency=0.1).until(lambda d: fn())
    except Exception:
        raise AssertionError("page: not within %ss: %s" % (timeout, what))


def sign_in(web, password=PASSWORD):
    d = web.driver
    if not d.current_url.endswith("/signin"):
        d.get(web.url + "/signin")
    wait_page(d, "the sign-in form", lambda: d.find_elements(By.ID, "signin-submit"))
    d.find_element(By.ID, "user").clear()
    d.find_element(By.ID, "user").send_keys(USER)
    d.find_element(By.ID, "password").clear()
    d.find_element(By.ID, "password").send_keys(password)
    d.find_element(By.ID, "signin-submit").click()


def open_page(web, name):
    web.driver.get("%s/%s" % (web.url, name))


def test_sign_in_refuses_a_wrong_password_and_throttles(page):
    d = page.driver
    logins = history(page.box).count("user login success")  # the fixture's own sign-in
    open_page(page, "status")
    wait_page(d, "sent to the sign-in page", lambda: d.current_url.endswith("/signin"))
    sign_in(page, password="wrong-password")
    wait_page(d, "the refusal", lambda: text(d, "signin-message") == "wrong user name or password")
    # A first failure from the LAN's gateway costs nothing; each further one doubles the wait.
    c = page.client()
    assert c.sign_in(password="wrong-password")[0] == 401
    time.sleep(1.05)
    assert c.sign_in(password="wrong-password")[0] == 401
    status, headers, _ = c.request("POST", "/api/signin", {"user": USER, "password": PASSWORD})
    assert status == 429 and 1 <= int(headers["Retry-After"]) <= 2
    # One more after the wait doubles it to 4 s: time enough for the browser's try below on a
    # busy machine.
    time.sleep(int(headers["Retry-After"]) + 0.05)
    assert c.sign_in(password="wrong-password")[0] == 401
    status, headers, _ = c.request("POST", "/api/signin", {"user": USER, "password": PASSWORD})
    assert status == 429 and 3 <= int(headers["Retry-After"]) <= 4
    # The right password is held back too, without asking the box.
    sign_in(page)
    wait_page(d, "the throttle", lambda: re.fullmatch(r"too many failed sign-ins: try again in [1-4] s",
                                                      text(d, "signin-message") or ""))
    assert d.current_url.endswith("/signin")
    time.sleep(int(headers["Retry-After"]) + 0.05)
    sign_in(page)
    wait_page(d, "the status page", lambda: d.current_url.endswith("/status"))
    wait_page(d, "signed in", lambda: text(d, "who") == "signed in as admin")
    # The box records a sign-in only for the right password; boxweb's own log has the failures.
    assert history(page.box).count("user login success") == logins + 1
    log = page.box.log("boxweb")
    assert log.count("boxweb: failed sign-in from 192.168.1.1\n") == 4


def test_status_page_follows_the_door_and_the_climate_without_reload(page):
    d = page.driver
    sign_in(page)
    wait_page(d, "the status page", lambda: text(d, "f-cabinet-door") == "closed")
    d.execute_script("window.kept = 1;")
    page.box.ctl("gpio", GPIO_DOOR, 1)
    wait_page(d, "the door open", lambda: text(d, "f-cabinet-door") == "open")
    assert "alarm" in d.find_element(By.ID, "f-cabinet-door").get_attribute("class")
    wait_page(d, "the lamp on", lambda: text(d, "f-cabinet-lamp") == "on")
    page.box.ctl("dht11", 55, 295)  # within the 5-degree step boxd takes from 25.0
    wait_page(d, "the new climate", lambda: (text(d, "f-climate-temperature"), text(d, "f-climate-humidity"))
              == ("29.5 °C", "55 %"))
    # Every query group has its card.
    for group in ("identity", "thresholds", "outputs", "climate", "cabinet", "network", "log", "alarms",
                  "cloud", "switch", "breaker", "cameras", "video", "uplink", "uart"):
        assert d.find_elements(By.ID, "g-" + group), group
    assert d.execute_script("return window.kept;") == 1


def test_status_page_tells_link_states_alarms_and_trips_in_words(page):
    """The cloud link (up here) and the switch link (no switch answers here) beside their enable
    switches; the active alarms and the breaker's tripped protections as words, not bits."""
    d = page.driver
    sign_in(page)
    wait_page(d, "the cloud link up", lambda: text(d, "f-cloud-server_link") == "connected")
    assert [text(d, i) for i in ("f-cloud-server_en", "f-switch-switch_en", "f-switch-switch_link",
                                 "f-alarms-alarm_bits_words", "f-breaker-breaker_status_words")] == \
        ["on", "on", "not connected", "none", "none"]
    assert d.find_elements(By.ID, "f-alarms-alarm_bits") == [] and d.find_elements(By.ID, "f-uplink-net_choice")
    labels = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#g-cloud dt")]
    assert labels[:2] == ["Link enabled", "Link"], labels
    page.box.ctl("gpio", GPIO_DOOR, 1)
    page.box.ctl("breaker", "set", "status=9")
    wait_page(d, "the door alarm", lambda: text(d, "f-alarms-alarm_bits_words") == "door open")
    wait_page(d, "the trips", lambda: text(d, "f-breaker-breaker_status_words")
              == "over-current (OCP), over-voltage (OVP)")
    assert "alarm" in d.find_element(By.ID, "f-breaker-breaker_status_words").get_attribute("class")
    # The cloud ends the connection: the page says so while the switch stays enabled.
    page.box.ctl("cloud", "drop")
    wait_page(d, "the cloud link down", lambda: text(d, "f-cloud-server_link") == "not connected")
    assert text(d, "f-cloud-server_en") == "on"


def test_a_threshold_from_the_settings_page_reaches_the_file_and_the_next_report(page):
    d = page.driver
    cloud = CloudPeer(page.box.state)
    cloud.wait_event("login", timeout=30)
    sign_in(page)
    wait_page(d, "signed in", lambda: d.current_url.endswith("/status"))
    open_page(page, "settings")
    wait_page(d, "the thresholds row", lambda: d.find_elements(By.ID, "in-thresholds-temperature_h"))
    high = d.find_element(By.ID, "in-thresholds-temperature_h")
    assert high.get_attribute("value") == "60"
    # Checked in the page first: nothing reaches the box.
    high.clear()
    high.send_keys("200")
    d.find_element(By.ID, "apply-thresholds").click()
    wait_page(d, "the page's refusal", lambda: text(d, "err-thresholds-temperature_h") == "from -40 to 125")
    assert "set temph" not in "\n".join(history(page.box))
    # Below the box's 25.0 °C: the box raises its temperature alarm with its next report.
    mark = cloud.mark()
    high.clear()
    high.send_keys("20")
    d.find_element(By.ID, "apply-thresholds").click()
    wait_page(d, "the box's result", lambda: text(d, "msg-thresholds") == "The box: applied and saved")
    assert "temperature_h=20\n" in page.box.read_file("/cfg/config").decode()
    assert "set temph : 20 templ : 0" in history(page.box)
    assert cloud.wait_frame(110, since=mark, match=r"S1:1", timeout=20)["payload"] == \
        "{[00-00-00-00-00-01][S1:1]}"
    assert d.find_element(By.ID, "in-thresholds-temperature_h").get_attribute("value") == "20"


def test_serial_page_exchanges_bytes_with_the_serial_peer(page):
    d = page.driver
    serial = serialctl.SerialPeer(page.box.state)
    serial.call("ext.mode", mode="silent")
    sign_in(page)
    wait_page(d, "signed in", lambda: d.current_url.endswith("/status"))
    open_page(page, "serial")
    wait_page(d, "the port shown", lambda: text(d, "port-now") == "RS485 115200 8N1")
    assert "ten receive slots" in d.find_element(By.ID, "main").text
    mark = serial.mark()["rs485"]
    d.find_element(By.ID, "hex").send_keys("01 03 00 0a 00 01 A4 08")
    d.find_element(By.ID, "send").click()
    wait_page(d, "sent", lambda: text(d, "send-msg") == "The box: sent (8 bytes)")
    rec = serial.serial_wait("rs485", since=mark, timeout=5)
    assert [r["hex"] for r in rec] == ["0103000a0001a408"]
    # The device's answer comes back through a receive slot while the page is open.
    before = max([int(li.get_attribute("data-seq")) for li in d.find_elements(By.CSS_SELECTOR, "#chunks li")],
                 default=0)
    serial.serial_send("rs485", bytes.fromhex("0103020001790C"))

    def answer():
        # The chunks after the send, oldest first (the port may deliver the answer in pieces).
        items = [li for li in d.find_elements(By.CSS_SELECTOR, "#chunks li")
                 if int(li.get_attribute("data-seq")) > before]
        return "".join(re.sub(r"^slot \d: ", "", li.text) + " " for li in reversed(items)).strip()
    wait_page(d, "the answer listed", lambda: answer() == "0x01 0x03 0x02 0x00 0x01 0x79 0x0c")
    assert "write rs485 device data success!" in history(page.box)
    # One number per chunk, the slot's; the extension board's replies marked as boxctl marks them.
    assert d.find_element(By.ID, "chunks").tag_name == "ul"
    serial.call("ext.mode", mode="normal")
    wait_page(d, "the board's reply marked", lambda: any(
        re.fullmatch(r"slot \d, the extension board's reply: 0x01 0x01 0x22 0xab 0xab .*", li.text)
        for li in d.find_elements(By.CSS_SELECTOR, "#chunks li")), timeout=30)


def test_pages_fit_a_phone_and_show_no_secret(webui):
    driver, profile = browser.chromium(width=390, height=844, phone=True,
                                       spki=webui_site.spki_hash(webui_site.certificate(webui.box.state)))
    webui.driver = driver
    seen = []
    try:
        sign_in(webui)
        wait_page(driver, "signed in", lambda: driver.current_url.endswith("/status"))
        ready = {"status": "f-cabinet-door", "settings": "apply-password", "serial": "port-now",
                 "history": "history-count", "system": "reboot"}
        for name in PAGES:
            open_page(webui, name)
            wait_page(driver, name + " filled", lambda: text(driver, ready[name]))
            time.sleep(0.3)
            width = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth];")
            assert width == [390, 390], (name, width)
            seen.append(driver.page_source)
        # A password field never comes filled in.
        open_page(webui, "settings")
        wait_page(driver, "the settings", lambda: text(driver, "apply-cloud"))
        for field in ("in-cloud-server_pass", "in-video-video_ipc_pass", "in-password-current_password"):
            assert driver.find_element(By.ID, field).get_attribute("value") == "", field
    finally:
        browser.close(driver, profile)
    # Every answer of the server, as the pages ask for them.
    c = webui.client()
    assert c.sign_in()[0] == 200
    for path in ["/", "/signin", "/app.js", "/style.css", "/api/session", "/api/status", "/api/settings",
                 "/api/serial", "/api/history", "/api/history/file?file=history"] + ["/" + p for p in PAGES]:
        status, headers, body = c.request("GET", path)
        assert status in (200, 303), path
        seen.append(str(headers) + body.decode(errors="replace"))
    for text_seen in seen:
        for secret in SECRETS:
            assert secret not in text_seen


def test_the_server_refuses_what_the_page_would_not_send(webui):
    c = webui.client()
    _, headers, body = c.request("GET", "/signin")
    csp = headers["Content-Security-Policy"]
    assert "default-src 'none'" in csp and "script-src 'self'" in csp and "frame-ancestors 'none'" in csp
    assert re.findall(rb"<script[^>]*>", body) == [b'<script src="/app.js" defer>']
    assert b"style=" not in body and re.search(rb"\son[a-z]+=", body) is None  # no inline handlers
    assert c.request("GET", "/api/status")[0] == 401
    # The sign-in itself carries the visitor session's token.
    c.json("GET", "/api/session")
    assert c.request("POST", "/api/signin", {"user": USER, "password": PASSWORD}, token=False)[0] == 403
    assert c.sign_in()[0] == 200
    status, headers, body = c.request("POST", "/api/signin", {"user": USER, "password": PASSWORD})
    c.csrf = json.loads(body)["csrf"]
    cookie = headers["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "Max-Age=" in cookie and "; Secure" in cookie
    assert headers["Strict-Transport-Security"] == "max-age=31536000"

    apply = {"row": "thresholds", "values": {"temperature_h": "45", "temperature_l": "0"}}
    cases = [
        ("no token", dict(token=False), 403),
        ("another site's form", dict(headers={"Content-Type": "text/plain"}), 415),
        ("another origin", dict(headers={"Origin": "http://rebound.test"}), 403),
        ("another site by the browser's word", dict(headers={"Sec-Fetch-Site": "cross-site"}), 403),
        ("a name the box does not go by", dict(headers={"Host": "rebound.test"}), 421),
    ]
    for what, kw, want in cases:
        assert c.request("POST", "/api/settings", apply, **kw)[0] == want, what
    assert "temperature_h=60\n" in webui.box.read_file("/cfg/config").decode()
    assert c.request("POST", "/api/settings", {"x": "y" * 10000})[0] == 413
    # Checked on the server as in the page, whatever a client sends.
    status, got = c.json("POST", "/api/settings", {"row": "address", "values": {
        "ip_addr": "192.168.1.10", "mask": "255.255.255.0", "gateway": "192.168.2.1"}})
    assert (status, got.get("field"), got["error"]) == (400, "gateway", "Gateway: not in the box's subnet")
    # A message names a field as the form labels it; the uplink is the box's own choice, set nowhere.
    for values, row, want in [
        ({"current_password": PASSWORD, "new_password": "abcdefgh1", "confirm_password": "abcdefgh2"}, "password",
         (400, "confirm_password", "New password again: not the same as the new password")),
        ({"net_choice": "1"}, "uplink", (400, None, "no such settings row")),
    ]:
        status, got = c.json("POST", "/api/settings", {"row": row, "values": values})
        assert (status, got.get("field"), got["error"]) == want, row
    status, got = c.json("POST", "/api/settings", apply)
    assert (status, got["ok"], got["set_result"]) == (200, True, 1)
    assert "temperature_h=45\n" in webui.box.read_file("/cfg/config").decode()


def test_restart_from_the_web_ui(webui):
    c = webui.client()
    assert c.sign_in()[0] == 200
    status, got = c.json("POST", "/api/reboot", {})
    assert (status, got["ok"], got["message"]) == (200, True, "the box restarts now")
    assert "system reboot" in history(webui.box)
    reboots = os.path.join(webui.box.state, "reboot.log")
    wait_for("the restart", lambda: os.path.exists(reboots) and open(reboots).read() == "reboot\n", timeout=10)


def test_visitors_and_failing_neighbours_do_not_keep_the_technician_out(webui):
    box = webui.box
    tech = webui.client()
    assert tech.sign_in()[0] == 200
    late = webui.client()
    late.csrf = late.json("GET", "/api/session")[1]["csrf"]  # a sign-in form open during the flood
    assert site_web(box, "switch", "visitors", 2000, "192.168.1.100") == {"192.168.1.100": {"200": 2000}}
    assert tech.request("GET", "/api/status")[0] == 200
    assert late.json("POST", "/api/signin", {"user": USER, "password": PASSWORD})[0] == 200
    # Four neighbours failing sign-ins as fast as their throttle lets them hold back only themselves.
    neighbours = site_addresses(box, "switch", 101, 4)
    counts = site_web(box, "switch", "fail", 17, *neighbours)
    assert all(counts[a].get("401", 0) >= 5 for a in neighbours), counts
    assert webui.client().sign_in()[0] == 200


def test_eighty_guessing_addresses_leave_a_fresh_address_in_and_are_bounded_together(webui):
    box = webui.box
    guessers = site_addresses(box, "switch", 101, 80)
    seconds = 24
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        began = time.monotonic()
        guesses = pool.submit(site_web, box, "switch", "fail", seconds, *guessers, timeout=90)
        time.sleep(12)  # well past 200 failures of them all together
        took = []
        for _ in range(4):
            start = time.monotonic()
            status = webui.client().sign_in()[0]
            took.append((status, round(time.monotonic() - start, 1)))
            time.sleep(1)
        counts = guesses.result()
        # However long the guessing really took on a busy machine (its start and end included).
        lasted = time.monotonic() - began
    # The LAN's gateway, which has not failed, signs in at once each time.
    assert all(status == 200 and t < 5 for status, t in took), took
    # One free first failure for each address, then 100 at once and 100 a minute for them all.
    failures = sum(c.get("401", 0) for c in counts.values())
    assert 80 + 100 <= failures <= 80 + 100 + 100 * lasted / 60 + 1, (failures, lasted)


def test_a_password_change_ends_every_other_session(webui):
    a, b = webui.client(), webui.client()
    assert a.sign_in()[0] == 200 and b.sign_in()[0] == 200
    new = "changed-admin-pw"
    status, got = a.json("POST", "/api/settings", {"row": "password", "values": {
        "current_password": PASSWORD, "new_password": new, "confirm_password": new}})
    assert (status, got["ok"]) == (200, True)
    assert b.request("GET", "/api/status")[0] == 401
    assert a.request("GET", "/api/status")[0] == 200
    assert webui.client().sign_in()[0] == 401
    assert webui.client().sign_in(password=new)[0] == 200


def test_slow_clients_from_three_addresses_do_not_take_the_slots(webui):
    box = webui.box
    (dribbler,) = site_addresses(box, "switch", 101, 1)
    # The gateway's own connections to the box from a second address of its, beside the forwarder's.
    box.exec("ip addr add 192.168.1.2/24 dev lan0 && ip route replace %s/32 dev lan0 src 192.168.1.2"
             % webui_site.BOX_IP, host="gateway")
    seconds = 20
    slowloris = ["slowhttptest", "-H", "-c", "40", "-r", "40", "-i", "2", "-l", seconds, "-u", BOX_URL + "/signin"]
    slow_body = ["slowhttptest", "-B", "-c", "40", "-r", "40", "-i", "2", "-l", seconds, "-t", "POST",
                 "-f", "application/json", "-u", BOX_URL + "/api/signin"]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        attacks = [pool.submit(box.exec, [str(a) for a in slowloris], host="switch", check=False, timeout=60),
                   pool.submit(box.exec, [str(a) for a in slow_body], host="gateway", check=False, timeout=60)]
        dribble = pool.submit(site_web, box, "switch", "slow", seconds, dribbler)
        time.sleep(4)
        # A technician meanwhile signs in and follows the status page.
        for _ in range(5):
            c = webui.client()
            assert c.sign_in()[0] == 200
            for _ in range(3):
                assert c.request("GET", "/api/status")[0] == 200
            time.sleep(1)
        got = dribble.result()[dribbler]
        for a in attacks:
            a.result()
    # A request dribbled a line a second is cut within a few seconds of its start, unanswered.
    assert got["answered"] is False and got["closed_after"] is not None and got["closed_after"] < 12, got


def page_loads(web, times):
    """The seconds each of `times` loads of the sign-in page with its script and style took
    (None for one that failed), each request on a connection of its own, half a second apart."""
    took = []
    for _ in range(times):
        c = web.client()
        start = time.monotonic()
        try:
            ok = all(c.request("GET", p)[0] == 200 for p in ("/signin", "/app.js", "/style.css"))
        except OSError:
            ok = False
        took.append(round(time.monotonic() - start, 2) if ok else None)
        time.sleep(0.5)
    return took


@pytest.mark.parametrize("addresses", [4, 8])
def test_idle_connections_of_other_addresses_give_way_to_the_technician(webui, addresses):
    box = webui.box
    holders = site_addresses(box, "switch", 101, addresses)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        held = pool.submit(site_web, box, "switch", "hold", 20, *holders, timeout=60)
        time.sleep(3)
        took = page_loads(webui, 10)
        opened = held.result()
    # Each at once, not after a wait for a slot that a cut frees.
    assert all(t is not None and t < 2 * WAIT_SCALE for t in took), took
    # They held on throughout: every address came back after the box cut its connections.
    assert all(opened[a]["opened"] > 4 for a in holders), opened


def test_https_with_the_boxs_own_certificate_and_port_80_only_redirects(webui):
    box = webui.box
    pem = webui_site.certificate(box.state)
    tls = os.path.join(box.state, webui_site.TLS_DIR)
    shown = box.exec([os.path.join(build_dir(), "bin", "boxweb"), "--fingerprint", "--state-dir",
                      "/run/sim/" + webui_site.TLS_DIR]).stdout
    assert shown == webui_site.fingerprint(pem) + "\n"
    assert "certificate SHA-256 %s\n" % webui_site.fingerprint(pem) in box.log("boxweb")
    key, where = os.stat(os.path.join(tls, "key.pem")), os.stat(tls)
    assert (key.st_mode & 0o777, where.st_mode & 0o777) == (0o600, 0o700)
    assert key.st_uid == where.st_uid != 0  # the web UI user's alone
    # From a LAN host, plain HTTP answers every request with the way to HTTPS and nothing else.
    cases = [("/status", "https://192.168.1.10/status"), ("/api/status", "https://192.168.1.10/api/status"),
             ("/a%0d%0aSet-Cookie:%20x=1", "https://192.168.1.10/")]
    for path, location in cases:
        res = box.exec(["curl", "-sS", "-D", "-", "-o", "/dev/null", "http://192.168.1.10" + path], host="switch")
        head = res.stdout.replace("\r\n", "\n")
        assert head.startswith("HTTP/1.1 301 ") and "\nLocation: %s\n" % location in head, head
        assert "Set-Cookie" not in head and "X-Frame-Options: DENY" in head
    res = box.exec(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: rebound.test",
                    "http://192.168.1.10/"], host="switch")
    assert res.stdout == "421"


def handshake(box, priority):
    """What a client offering only `priority` (GnuTLS's terms) settles with the box from a LAN
    host: its "(TLS1.2-X.509)-(...)-(AES-128-GCM)" description, or None when refused."""
    res = box.exec(["gnutls-cli", "--insecure", "--priority", priority, "-p", "443", webui_site.BOX_IP],
                   host="switch", check=False, input="")
    found = re.search(r"^- Description: (.*)$", res.stdout, re.M)
    return found.group(1) if found else None


def test_tls_offers_versions_1_2_and_1_3_with_aead_ciphers_only(webui):
    refused = ["NORMAL:-VERS-ALL:+VERS-TLS1.0", "NORMAL:-VERS-ALL:+VERS-TLS1.1",
               "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC:-MAC-ALL:+SHA1:+SHA256:+SHA384"]
    for priority in refused:
        assert handshake(webui.box, priority) is None, priority
    for version in ("TLS1.2", "TLS1.3"):
        got = handshake(webui.box, "NORMAL:-VERS-ALL:+VERS-" + version)
        assert got and got.startswith("(%s-X.509)-(ECDHE-" % version) and got.endswith("-(AES-128-GCM)"), got


def test_the_certificate_names_the_boxs_addresses_and_follows_them_with_the_same_key(webui):
    from cryptography import x509
    box = webui.box

    def names(pem):
        try:
            ext = x509.load_pem_x509_certificate(pem.encode()).extensions.get_extension_for_class(
                x509.SubjectAlternativeName).value
        except x509.ExtensionNotFound:
            return []
        return sorted(str(n) for n in ext.get_values_for_type(x509.IPAddress)) + ext.get_values_for_type(x509.DNSName)
    # boxd gives eth0 its address after boxweb has started: a certificate for it follows.
    wait_for("a certificate for the box's address",
             lambda: names(webui_site.certificate(box.state)) == [webui_site.BOX_IP], timeout=10)
    first = webui_site.certificate(box.state)
    box.exec("ip addr add 192.168.1.11/24 dev eth0")
    wait_for("a certificate for both addresses",
             lambda: names(webui_site.certificate(box.state)) == [webui_site.BOX_IP, "192.168.1.11"], timeout=10)
    renewed = webui_site.certificate(box.state)
    assert webui_site.spki_hash(renewed) == webui_site.spki_hash(first)
    assert webui_site.fingerprint(renewed) != webui_site.fingerprint(first)
    # Served from then on (the opener takes only the certificate now in the state directory),
    # printed by --fingerprint and in the log.
    wait_for("the new certificate served", lambda: answers(box.state, webui.url + "/signin"), timeout=10)
    shown = box.exec([os.path.join(build_dir(), "bin", "boxweb"), "--fingerprint", "--state-dir",
                      "/run/sim/" + webui_site.TLS_DIR]).stdout
    assert shown == webui_site.fingerprint(renewed) + "\n"
    assert ("boxweb: the certificate names %s, 192.168.1.11; certificate SHA-256 %s\n"
            % (webui_site.BOX_IP, webui_site.fingerprint(renewed))) in box.log("boxweb")


def test_the_librarys_own_refusals_carry_the_security_headers(webui):
    host = "Host: %s\r\n" % webui_site.BOX_IP
    requests = {
        "a header past the connection's memory": "GET /signin HTTP/1.1\r\n%sX-Big: %s\r\n\r\n" % (host, "a" * 40000),
        "a request line past it": "GET /%s HTTP/1.1\r\n%s\r\n" % ("a" * 40000, host),
        "a version it does not speak": "GET /signin HTTP/7.1\r\n%s\r\n" % host,
        "no Host": "GET /signin HTTP/1.1\r\n\r\n",
        "a header line without a colon": "GET /signin HTTP/1.1\r\n%sNo colon here\r\n\r\n" % host,
    }
    heads = site_web(webui.box, "switch", "raw", json.dumps(list(requests.values())), "192.168.1.100")
    for what, head in zip(requests, heads["192.168.1.100"]["heads"]):
        assert re.match(r"HTTP/1\.[01] (4\d\d|505) ", head), (what, head)
        for name in ("Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options",
                     "Strict-Transport-Security", "Content-Type"):
            assert "\r\n%s: " % name in head, (what, name, head)
