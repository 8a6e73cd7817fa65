"""boxbridge to a broker over TLS with a user and password: a box's online state arrives, and a
wrong password is refused by the broker and logged (loopback, a throwaway CA)."""

import os
import socket
import subprocess
import time

import bridge_site
from fakebox import FakeBox
from loopback import free_port

DEVICE, PASSWORD = "06-00-00-00-00-01", "box-pw"


def run(*argv, **kw):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True, **kw)


def make_ca(d):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt",
        "-subj", "/CN=test-ca", "-days", "1")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(d + "/san.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
        "-CAcreateserial", "-out", d + "/server.crt", "-days", "1", "-extfile", d + "/san.ext")


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert time.monotonic() < deadline, "no broker on %d" % port
            time.sleep(0.05)


def start_bridge(d, broker_port, password_file):
    box_port, http_port = free_port(), free_port()
    log = open(os.path.join(d, "bridge-%d.log" % box_port), "wb")
    p = subprocess.Popen([bridge_site.bridge_bin(), "--box-listen", "127.0.0.1:%d" % box_port,
                          "--http-listen", "127.0.0.1:%d" % http_port, "--mqtt", "127.0.0.1:%d" % broker_port,
                          "--mqtt-cafile", d + "/ca.crt", "--mqtt-user", "bridge", "--mqtt-password-file",
                          password_file, "--devices", d + "/devices", "--clips-dir", d],
                         stdout=log, stderr=subprocess.STDOUT)
    log.close()
    return p, box_port, log.name


def test_tls_with_user_and_password(tmp_path):
    d = str(tmp_path)
    make_ca(d)
    run("mosquitto_passwd", "-b", "-c", d + "/passwd", "bridge", "broker-secret")
    port = free_port()
    with open(d + "/mosquitto.conf", "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous false\npassword_file %s/passwd\ncafile %s/ca.crt\n"
                "certfile %s/server.crt\nkeyfile %s/server.key\npersistence false\nuser root\n" % (port, d, d, d, d))
    for name, secret in (("good", "broker-secret"), ("bad", "not-it")):
        with open(os.path.join(d, name), "w") as f:
            f.write(secret + "\n")
    bridge_site.add_devices(d + "/devices", [(DEVICE, PASSWORD)])
    broker = subprocess.Popen(["mosquitto", "-c", d + "/mosquitto.conf"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    procs = [broker]
    box = None
    try:
        wait_port(port)
        good, box_port, _ = start_bridge(d, port, d + "/good")
        bad, _, bad_log = start_bridge(d, port, d + "/bad")
        procs += [good, bad]
        time.sleep(0.5)
        box = FakeBox(DEVICE, PASSWORD, ("127.0.0.1", box_port)).start()
        assert box.logged_in.wait(10)
        got = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "--cafile", d + "/ca.crt",
                              "-u", "bridge", "-P", "broker-secret", "-t", "boxes/%s/online" % DEVICE, "-C", "1",
                              "-W", "10"], capture_output=True, text=True)
        assert got.stdout == "1\n", got.stderr
        deadline = time.monotonic() + 10
        while "event=broker_refused" not in open(bad_log).read():
            assert time.monotonic() < deadline, open(bad_log).read()
            time.sleep(0.1)
    finally:
        if box:
            box.stop()
        for p in procs:
            p.terminate()
            p.wait(10)
