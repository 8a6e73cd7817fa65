"""The package on the board's kernel: installed with apt, both services up under their
hardening, boxd's cloud login over the board's Ethernet, a GPIO output through the kernel's
sysfs, the breaker on the i.MX UART, the GNSS receiver, boxweb from the LAN and boxd-check.

One boot for the whole module (the session's board fixture).
"""

import json
import re
import subprocess
import time

from box_frames import FULL_REPORT, LOGIN_FRAME
from breaker_fields import BREAKER, z1_fields
from conftest import DEVICE, REPO, wait_for, wait_item, web_client

SERVICES = ("boxd", "boxweb")
# What a refused setting of a unit or a missing permission leaves in the journal.
DENIED = re.compile(r"permission denied|operation not permitted|read-only file system|denied|"
                    r"failed to set up|status=2[0-9]{2}/", re.I)


def package_version():
    return subprocess.run(["dpkg-parsechangelog", "-l", REPO + "/debian/changelog", "-S", "Version"],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def test_package_installed_and_both_services_stay_up(board):
    assert board.text("dpkg-query -W -f '${Status} ${Version}' boxd") == \
        "install ok installed " + package_version()
    # Up, and not by restarts: boxd has run a while by now (the login tests wait for it too).
    wait_for("boxd and boxweb active", lambda: board.run("systemctl is-active boxd boxweb", check=False)[0]
             == ["active", "active"], timeout=60)
    assert board.run("sleep 10; systemctl is-active boxd boxweb")[0] == ["active", "active"]
    assert [n for n in board.run("systemctl show -p NRestarts --value boxd boxweb")[0] if n] == ["0", "0"]
    journal = board.text("journalctl -b -o cat -u boxd -u boxweb --no-pager")
    assert not [ln for ln in journal.splitlines() if DENIED.search(ln)], journal[-3000:]


def test_login_over_the_wired_port_and_full_first_report(board, cloud):
    login = cloud.wait_frame(100, timeout=120)
    assert bytes.fromhex(login["hex"]) == LOGIN_FRAME
    connect = [e for e in cloud.events("connect") if e.get("conn") == login["conn"]]
    assert connect and connect[0]["peer"][0] == "192.168.1.10", connect
    report = cloud.wait_frame(106, match=r"S1:.*Z1:", since=login["seq"], timeout=60)
    assert FULL_REPORT.match(report["payload"]), report["payload"]
    assert report["conn"] == login["conn"]


def test_123_switches_a_gpio_output_of_the_kernel(board, cloud):
    cloud.wait_event("login", timeout=120)
    for value in (1, 0):
        mark = cloud.mark()
        cloud.send_command(123, "{[%s][r%d][type:1,index:0,value:%d]}" % (DEVICE, value, value))
        reply = cloud.wait_frame(200, since=mark, timeout=30, match=r"\[r%d\]" % value)
        assert "[ok]" in reply["payload"], reply["payload"]
        # DC 12 V output 1 is line 117 (GPIO4_IO21 of the i.MX6UL).
        wait_for("gpio117 at %d" % value,
                 lambda: board.text("cat /sys/class/gpio/gpio117/value") == str(value), timeout=10)
    assert board.text("cat /sys/class/gpio/gpio117/direction") == "out"


def test_breaker_on_the_uart_gives_z1(board, cloud, serial):
    serial.breaker_set(**BREAKER)
    unit1 = [1, 1, 1, 0, 0, "12.05", 231, 17, 0, 0, 0, 0, 0, 3]
    wait_item(cloud, "Z1", where=lambda v, keys: z1_fields(v, keys) == unit1, timeout=90)


def test_gnss_receiver_gives_s8(board, cloud, serial):
    from boxsite import nmea

    mark = cloud.mark()
    serial.gnss_text(nmea("GNRMC,083559.00,A,2232.1234,N,11404.5678,E,0.004,77.52,091202,,,A"), loop=True,
                     interval=0.5)
    assert wait_item(cloud, "S8", since=mark, timeout=90) == "114.046E,22.321N"


def test_boxweb_answers_a_sign_in_from_the_gateway(board, cloud):
    client = web_client(board)
    status, _ = client.json("GET", "/api/session")
    assert status == 200


def test_boxd_check_prints_its_table(board):
    out, status = board.run("boxd-check", check=False, timeout=120)
    rows = {}
    head = next(i for i, ln in enumerate(out) if ln.startswith("check "))
    for line in out[head + 1:-1]:
        m = re.match(r"^(.+?)\s{2,}(pass|FAIL|skip)\s+(.*)$", line)
        assert m, line
        rows[m.group(1)] = (m.group(2), m.group(3))
    # Beside the running boxd it only looks; the emulated board has no DHT11 node and no display.
    assert out[0].startswith("boxd is running (pid "), out
    # The fingerprint a technician compares with the browser's: that of the certificate boxweb serves.
    import webui_site
    pem = board.read("/var/lib/boxweb/" + webui_site.CERT_FILE) + "\n"
    assert out[1] == "web certificate SHA-256 " + webui_site.fingerprint(pem), out
    assert rows["sensor"][0] == "FAIL", rows
    assert rows["display answers"][0] != "pass", rows
    for port in ("ttymxc1", "ttymxc3", "ttymxc5", "ttymxc6"):
        assert rows["serial " + port][0] == "pass", rows
    assert rows["eth0"] == ("pass", "eth0 up with a link, address 192.168.1.10"), rows
    assert status == 1


def test_console_lines_reach_the_journal_as_text(board, cloud):
    cloud.wait_event("login", timeout=120)
    # As a technician reads it: a binary line would show as "[40B blob data]".
    text = board.run("journalctl -b -u boxd --no-pager")[0]
    # A line the console ends with a carriage return alone, and one it ends with "\r\n".
    for line in ("start connect server!", "gloable info init ok!"):
        assert [ln for ln in text if ln.endswith("]: " + line)], text[-40:]
    # Binary to the journal only where the line carries a frame's own bytes (the 60-byte records).
    binary = board.run("journalctl -b -u boxd -o json --output-fields=MESSAGE --no-pager | grep -F '\"MESSAGE\":['",
                       check=False)[0]
    for rec in binary:
        message = bytes(json.loads(rec)["MESSAGE"])
        assert re.match(rb"msgid : 14[567] send len : \d+ send data:", message), message


def test_clock_set_from_the_cloud_hosts_time_server(board):
    assert board.text("timedatectl show-timesync -p ServerAddress --value") == "10.20.0.5"
    wait_for("the clock synchronised", lambda: board.text("timedatectl show -p NTPSynchronized --value") == "yes",
             timeout=120)
    assert abs(int(board.text("date +%s")) - time.time()) < 5


def test_boxweb_bound_to_eth0_and_installed_without_a_warning(board, cloud):
    install = board.text("journalctl -b -u boxvm-payload -o cat --no-pager")
    assert "Setting up boxd" in install and "non-existent unit" not in install, install[-2000:]
    # The interface goes and comes back (its driver unloaded and loaded): boxweb follows it.
    board.run("rmmod fec")
    wait_for("boxweb stopped", lambda: board.run("systemctl is-active boxweb", check=False)[0] == ["inactive"],
             timeout=30)
    board.run("modprobe fec")
    wait_for("boxweb started", lambda: board.run("systemctl is-active boxweb", check=False)[0] == ["active"],
             timeout=30)
    # boxd sets eth0 up again at its start: the next tests find the board as it was.
    mark = cloud.mark()
    board.run("systemctl restart boxd")
    cloud.wait_frame(100, since=mark, timeout=120)
