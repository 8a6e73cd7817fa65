"""The device end of one linked pseudo-terminal pair.

TtyPort opens the path (a link made by socat), puts it in raw mode, and runs a
reader thread that cuts the input into frames at line silence, as an RTU device
does: bytes that follow each other within `gap` seconds belong to one frame.
Every frame goes to `on_frame(data, t)`, t being the wall-clock time of its
first byte. A vanished or hung-up terminal is reopened.

The port is as strict as a UART (`line`, uartline.Line): what it sends leaves
at the line speed, in pieces when asked; with echo on, the box's own bytes come
back to it first; and a frame that arrives while the box's end (`box_path`) is
set to another speed or frame than the device is refused: logged, counted and
not handed on. Writes never block for long: a device on a real line keeps
sending whether or not anybody reads, so bytes that find the pipe full are
dropped and counted.
"""

import errno
import os
import select
import termios
import threading
import time

from uartline import Line

REOPEN_PAUSE = 0.2
MAX_FRAME = 4096
MIN_SLEEP = 0.001  # pacing sleeps at least this long, sending what fell due meanwhile


def make_raw(fd):
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0  # iflag
    attrs[1] = 0  # oflag
    attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB)) | termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0  # lflag: no echo, no canonical mode, no signals
    attrs[6][termios.VMIN] = 0
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class TtyPort:
    def __init__(self, name, path, on_frame, gap=0.015, log=None, line=None, box_path=None):
        self.name = name
        self.path = path
        self.on_frame = on_frame
        self.gap = gap
        self.log = log or (lambda text: None)
        self.line = line or Line(115200)
        self.box_path = box_path  # None: nothing to compare with
        self.refused = 0
        self.last_refused = None
        self._fd = -1
        self._wlock = threading.Lock()
        self._opened = threading.Event()
        self._stop = False
        self.rx_bytes = 0
        self.tx_bytes = 0
        self.tx_dropped = 0
        self.opens = 0

    def start(self):
        threading.Thread(target=self._run, name="tty-" + self.name, daemon=True).start()

    def wait_open(self, timeout):
        return self._opened.wait(timeout)

    def is_open(self):
        return self._fd >= 0

    def info(self):
        return {"path": self.path, "open": self.is_open(), "opens": self.opens, "rx_bytes": self.rx_bytes,
                "tx_bytes": self.tx_bytes, "tx_dropped": self.tx_dropped, "line": self.line.get(),
                "refused": self.refused, "last_refused": self.last_refused}

    def mismatch(self):
        """Why the box's end cannot talk with this device now, or None."""
        return None if self.box_path is None else self.line.mismatch(self.box_path)

    def refuse(self, what, why):
        self.refused += 1
        self.last_refused = why
        self.log("%s: %s refused: %s" % (self.name, what, why))

    def _open(self):
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            make_raw(fd)
            termios.tcflush(fd, termios.TCIOFLUSH)
        except termios.error:
            pass  # not a terminal (a test may hand a pipe or a file): use it as it is
        return fd

    def _close(self):
        with self._wlock:
            fd, self._fd = self._fd, -1
            self._opened.clear()
        if fd >= 0:
            os.close(fd)

    def _run(self):
        while not self._stop:
            if self._fd < 0:
                try:
                    fd = self._open()
                except OSError:
                    time.sleep(REOPEN_PAUSE)
                    continue
                with self._wlock:
                    self._fd = fd
                self.opens += 1
                self._opened.set()
                self.log("%s: opened %s" % (self.name, self.path))
            try:
                self._read_frames()
            except OSError as e:
                self.log("%s: %s, reopening" % (self.name, e))
                self._close()
                time.sleep(REOPEN_PAUSE)

    def _read_chunk(self):
        try:
            data = os.read(self._fd, 4096)
        except BlockingIOError:
            return b""
        if not data:
            raise OSError(errno.EIO, "end of file")
        return data

    def _read_frames(self):
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        while not self._stop:
            ev = poller.poll(500)
            if not ev:
                continue
            if ev[0][1] & (select.POLLHUP | select.POLLERR | select.POLLNVAL) and not ev[0][1] & select.POLLIN:
                raise OSError(errno.EIO, "hang-up")
            t = time.time()
            frame = self._read_chunk()
            while len(frame) < MAX_FRAME and poller.poll(int(self.gap * 1000)):
                more = self._read_chunk()
                if not more:
                    break
                frame += more
            if frame:
                self.rx_bytes += len(frame)
                self._received(frame, t)

    def _received(self, frame, t):
        if self.line.echo:  # the transceiver hears the box's own bytes, whatever the device makes of them
            self.write(frame)
        why = self.mismatch()
        if why is not None:
            self.refuse("%d bytes received" % len(frame), why)
            return
        try:
            self.on_frame(frame, t)
        except Exception as e:  # a handler fault must not end the port
            self.log("%s: handler failed: %r" % (self.name, e))

    def write(self, data, timeout=0.5, stop=None):
        """Sends data as the line does (paced, in pieces), unless the pipe stays full for
        `timeout` or `stop` (an Event) is set; returns the number of bytes written (the
        rest is dropped). Returns once the last byte has left the line."""
        data = bytes(data)
        done = 0
        stop = stop or threading.Event()
        with self._wlock:
            fd = self._fd
            if fd < 0:
                self.tx_dropped += len(data)
                return 0
            char = self.line.char_time()
            for i, piece in enumerate(self.line.split(data)):
                if i and stop.wait(self.line.piece_gap):
                    break
                sent = self._send_paced(fd, piece, char, timeout, stop)
                done += sent
                if sent < len(piece):
                    break
        self.tx_bytes += done
        self.tx_dropped += len(data) - done
        return done

    def _send_paced(self, fd, data, char, timeout, stop):
        """One run of bytes at one character per `char` seconds (at once when 0)."""
        t0 = time.monotonic()
        sent = 0
        while sent < len(data):
            due = len(data) if char <= 0 else min(len(data), max(sent + 1, int((time.monotonic() - t0) / char) + 1))
            n = self._write_all(fd, data[sent:due], timeout)
            sent += n
            if sent < due:
                return sent
            if sent < len(data) and stop.wait(max(t0 + sent * char - time.monotonic(), MIN_SLEEP)):
                return sent
        left = t0 + len(data) * char - time.monotonic()
        if left > 0:
            stop.wait(left)
        return sent

    @staticmethod
    def _write_all(fd, data, timeout):
        done = 0
        deadline = time.monotonic() + timeout
        while done < len(data):
            try:
                done += os.write(fd, data[done:])
                continue
            except BlockingIOError:
                pass
            except OSError:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            select.select([], [fd], [], min(left, 0.05))
        return done

    def stop(self):
        self._stop = True
