"""The reclosing breaker: a Modbus RTU server on its own RS485 line.

The protocol work (request decoding, CRC, register and coil access, reply
encoding) is pymodbus's. Register map (wire addresses):

  unit 1, holding registers
    1 voltage (V)         2 current (0.01 A)    3 leakage (mA)
    4 curerr              5 leakerr             6 vinlerr
    7 status bits         8 vinherr             9 vinoff
    10 thunder            11 0
  unit 1, coils: 0x32 close, 0x33 restart (state kept, every write logged)
  unit 20, holding registers
    0x0F command: writing 8 resets the alarm (status bits cleared)
    0x10 status  0x11 voltage  0x12 current  0x13 leakage  0x14 curerr
    0x15 leakerr 0x16 vinlerr  0x17 vinherr  0x18 vinoff   0x19-0x1E 0
    0x1F thunder
    A read of 16 registers from 0x10 gives the reply 14 03 20 + 32 data bytes.

Reply shaping for tests: `form` unit20 answers the unit-1 poll with that
unit-20 block; mode silent answers nothing, noisy answers random bytes that
are neither header, short answers only the first `length` bytes.
"""

import random

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.register_read_message import ReadHoldingRegistersRequest

from device import ReplyModes, to_u16

FIELDS = ("voltage", "current", "leakage", "status", "curerr", "leakerr", "vinlerr", "vinherr", "vinoff",
          "thunder")
UNIT1_REGS = {"voltage": 1, "current": 2, "leakage": 3, "curerr": 4, "leakerr": 5, "vinlerr": 6, "status": 7,
              "vinherr": 8, "vinoff": 9, "thunder": 10}
UNIT20_BASE = 0x10
UNIT20_REGS = {"status": 0x10, "voltage": 0x11, "current": 0x12, "leakage": 0x13, "curerr": 0x14,
               "leakerr": 0x15, "vinlerr": 0x16, "vinherr": 0x17, "vinoff": 0x18, "thunder": 0x1F}
RESET_REG = 0x0F
RESET_VALUE = 8
COIL_CLOSE = 0x32
COIL_RESTART = 0x33
FORMS = ("unit1", "unit20")
DEFAULTS = {"voltage": 230, "current": 100, "leakage": 0, "status": 0, "curerr": 0, "leakerr": 0, "vinlerr": 0,
            "vinherr": 0, "vinoff": 0, "thunder": 0}
FC = {3: "read_holding", 5: "write_coil", 6: "write_register", 1: "read_coils", 16: "write_registers",
      15: "write_coils"}

HOLDING = 3
COILS = 1


def split_frames(data, decoder):
    """Cuts received bytes into Modbus RTU frames by their function's length;
    returns (frames, rest) where rest is bytes that form no frame with a good CRC."""
    from pymodbus.utilities import checkCRC

    frames = []
    while len(data) >= 4:
        try:
            size = decoder.lookupPduClass(data[1]).calculateRtuFrameSize(data)
        except Exception:  # noqa: BLE001 (any decoding fault means: not a frame)
            break
        if size < 4 or len(data) < size or not checkCRC(data[: size - 2], (data[size - 2] << 8) | data[size - 1]):
            break
        frames.append(bytes(data[:size]))
        data = data[size:]
    return frames, bytes(data)


class Breaker(ReplyModes):
    MODES = ("normal", "silent", "noisy", "short")

    def __init__(self):
        super().__init__(short_length=10, delay=0.01)
        self.decoder = ServerDecoder()
        self.units = {
            1: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0] * 64),
                                  co=ModbusSequentialDataBlock(0, [False] * 64), zero_mode=True),
            20: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0] * 64), zero_mode=True),
        }
        self.values = {}
        self.form = "unit1"
        self.alarm_resets = 0
        self.coil_writes = []
        self.set(DEFAULTS)

    # ---- state -------------------------------------------------------------
    def set(self, fields):
        bad = [k for k in fields if k not in FIELDS]
        if bad:
            raise ValueError("unknown field(s) %s; known: %s" % (", ".join(bad), ", ".join(FIELDS)))
        vals = {k: to_u16(v) for k, v in fields.items()}
        with self.lock:
            self.values.update(vals)
            self._store()
        return self.get()

    def _store(self):
        for name, v in self.values.items():
            self.units[1].setValues(HOLDING, UNIT1_REGS[name], [v])
            self.units[20].setValues(HOLDING, UNIT20_REGS[name], [v])

    def get(self):
        with self.lock:
            return {"values": dict(self.values), "mode": self.mode, "form": self.form,
                    "short_length": self.short_length, "delay": self.delay, "alarm_resets": self.alarm_resets}

    def set_form(self, form):
        if form not in FORMS:
            raise ValueError("form must be one of %s" % ", ".join(FORMS))
        with self.lock:
            self.form = form

    def coils(self):
        with self.lock:
            co = self.units[1]
            return {"close": int(bool(co.getValues(COILS, COIL_CLOSE, 1)[0])),
                    "restart": int(bool(co.getValues(COILS, COIL_RESTART, 1)[0])),
                    "writes": list(self.coil_writes)}

    # ---- protocol ----------------------------------------------------------
    def _frame(self, response):
        return ModbusRtuFramer(self.decoder).buildPacket(response)

    def unit20_block(self):
        """The unit-20 reply form: 14 03 20, the 16 registers from 0x10, CRC."""
        req = ReadHoldingRegistersRequest(UNIT20_BASE, 16, unit=20)
        resp = req.execute(self.units[20])
        resp.unit_id = 20
        return self._frame(resp)

    def _execute(self, frame, t):
        """Runs one request through the stack; returns (reply bytes or b"", note)."""
        got = []
        ModbusRtuFramer(self.decoder).processIncomingPacket(frame, got.append, unit=list(self.units), single=False)
        if not got:
            return b"", "not for this device"
        req = got[0]
        unit = req.unit_id
        fc = req.function_code
        if unit == 1 and fc == 3 and self.form == "unit20":
            return self.unit20_block(), "read_holding answered as unit 20"
        resp = req.execute(self.units[unit])
        resp.unit_id = unit
        note = FC.get(fc, "function %d" % fc)
        if fc == 5 and unit == 1:
            self.coil_writes.append({"t": t, "address": req.address, "value": int(bool(req.value))})
        if fc == 6 and unit == 20 and req.address == RESET_REG and req.value == RESET_VALUE:
            self.alarm_resets += 1
            self.values["status"] = 0
            self._store()
            note = "alarm reset"
        return self._frame(resp), note

    def handle(self, data, t):
        """Answers the bytes of one line frame. Returns a list of
        (request bytes, valid, reply bytes, note) in order."""
        out = []
        with self.lock:
            frames, rest = split_frames(data, self.decoder)
            for frame in frames:
                if self.mode == "silent":
                    out.append((frame, True, b"", "silent"))
                    continue
                reply, note = self._execute(frame, t)
                if reply and self.mode == "noisy":
                    reply = noise(random.randint(1, 40))
                    note += ", answered with noise"
                elif reply and self.mode == "short":
                    reply = reply[: self.short_length]
                    note += ", cut to %d bytes" % len(reply)
                out.append((frame, True, reply, note))
            if rest:
                out.append((rest, False, b"", "no valid frame"))
        return out


def noise(n):
    """Random bytes whose start is neither reply header the box looks for."""
    data = bytearray(random.getrandbits(8) for _ in range(n))
    if data and data[0] in (0x01, 0x14):
        data[0] ^= 0x80
    return bytes(data)
