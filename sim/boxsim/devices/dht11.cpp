/*
 * Serves a six-byte sensor record through a device node and lets control requests change it or
 * make its reads fail. The record itself is the only stored reading: set() encodes into it, read()
 * copies from it and state() decodes it again for answers. Failures are armed as a Fault on the
 * node's File entry, and faulted() is the callback that counts them. Every control operation ends
 * by answering with the resulting state.
 */
#include <array>

#include "board.h"

namespace boxsim {

namespace {

// 2559 splits into 255, the most byte 2 holds, and 9; 2560 would need 256 there and wrap to 0.
constexpr int TEMP_TENTHS_MAX = 2559;  // what bytes 2 and 3 can carry

// The temperature and humidity sensor's character device: a 6-byte record of humidity, 0,
// |t| / 10, |t| % 10 with bit 7 for negative, checksum, 0, read from the file offset.
class Dht11 : public Device {
   public:
    // The first record is 50, 0, 25, 0, 75, 0: humidity 50, 25.0 degrees and their checksum.
    explicit Dht11(Board &b) : Device(b) {
        file_ = b.add("dev/dht11", FileKind::Node, 0644, this);
        set(50, 250);
    }

    // From the file offset, as a driver that keeps one: end of file past the record.
    void read(fuse_req_t req, File &, Handle &, size_t size, off_t off, fuse_file_info *) override {
        reads_++;
        // Offset 4 with size 10 yields the last 2 bytes; any offset from 6 on is clamped to 6 and
        // yields none, which the reader sees as end of file.
        size_t from = std::min(static_cast<size_t>(std::max<off_t>(off, 0)), rec_.size());
        fuse_reply_buf(req, reinterpret_cast<const char *>(rec_.data()) + from,
                       std::min(size, rec_.size() - from));
    }

    void faulted(File &, unsigned op) override {
        // Only read faults count; one injected into another operation leaves the number alone.
        if (op == FAULT_READ) failures_++;
    }

    std::vector<CtlOp> ops() override {
        return {
            {"dht11_set", [this](CtlCall &c) { set_from(c); },
             "humidity, temp_tenths - or bytes (6 numbers) -> the record as dht11_get"},
            {"dht11_fail",
             [this](CtlCall &c) {
                 int err = errno_from_name(c.text("errno", "EIO"));
                 // "once" wins over "count"; with neither, -1 keeps the fault armed until
                 // dht11_ok.
                 long count = c.flag("once", false) ? 1 : c.integer("count", -1);
                 // An unknown name is refused before the fault is touched, so one armed earlier
                 // stays as it was.
                 if (err == 0) fail("unknown \"errno\"");
                 // The whole fault is replaced, including any set for other operations on this
                 // file.
                 file().fault = Fault{err, FAULT_READ, count};
                 state(c.out);
             },
             "[once], [count], [errno] (EIO): reads fail once, N times, or until dht11_ok"},
            {"dht11_ok",
             [this](CtlCall &c) {
                 file().fault = Fault{};
                 state(c.out);
             },
             "reads succeed again"},
            {"dht11_get", [this](CtlCall &c) { state(c.out); },
             "-> humidity, temp_tenths, bytes, reads, failures, failing, file"},
        };
    }

    void report(cJSON *out) override { state(add_obj(out, "dht11")); }

   private:
    File &file() { return *board_.file(file_); }

    // For humidity 50 and -53 tenths, t is 53, byte 2 is 5, byte 3 is 3 with bit 7 set (131), and
    // the checksum is 50 + 0 + 5 + 131 = 186. Larger sums keep their low 8 bits. Callers must pass
    // values in range, as the casts cut off the rest.
    void set(int humidity, int temp_tenths) {
        int t = temp_tenths < 0 ? -temp_tenths : temp_tenths;
        rec_[0] = static_cast<uint8_t>(humidity);
        rec_[1] = 0;
        rec_[2] = static_cast<uint8_t>(t / 10);
        rec_[3] = static_cast<uint8_t>((t % 10) | (temp_tenths < 0 ? 0x80 : 0));
        rec_[4] = static_cast<uint8_t>(rec_[0] + rec_[1] + rec_[2] + rec_[3]);  // sensor checksum
        rec_[5] = 0;
    }

    void set_from(CtlCall &c) {
        const cJSON *bytes = c.field("bytes");
        // Given bytes take precedence over humidity and temp_tenths and are stored as they are.
        // The checksum is not recomputed, so a record with a wrong one can be served.
        if (bytes != nullptr) {
            if (!cJSON_IsArray(bytes) || cJSON_GetArraySize(bytes) != 6) fail("\"bytes\" must be 6 numbers");
            for (int i = 0; i < 6; i++) {
                const cJSON *v = cJSON_GetArrayItem(bytes, i);
                if (!cJSON_IsNumber(v) || v->valueint < 0 || v->valueint > 255) fail("bytes are 0 to 255");
                rec_[static_cast<size_t>(i)] = static_cast<uint8_t>(v->valueint);
            }
        } else {
            long h = c.integer("humidity", 0, true), t = c.integer("temp_tenths", 0, true);
            // Both ranges are checked before set() runs, so a refused request leaves the record
            // unchanged.
            if (h < 0 || h > 255) fail("\"humidity\" must be 0 to 255");
            if (t < -TEMP_TENTHS_MAX || t > TEMP_TENTHS_MAX) fail("\"temp_tenths\" must be -2559 to 2559");
            set(static_cast<int>(h), static_cast<int>(t));
        }
        state(c.out);
    }

    void state(cJSON *out) {
        // Decoding the record keeps the answer true after raw bytes were set: 5 and 131 give 5 *
        // 10 + 3 = 53, then -53 for bit 7.
        int t = rec_[2] * 10 + (rec_[3] & 0x7F);
        if (rec_[3] & 0x80) t = -t;
        add_num(out, "humidity", rec_[0]);
        add_num(out, "temp_tenths", t);
        cJSON *bytes = add_arr(out, "bytes");
        for (uint8_t v : rec_) cJSON_AddItemToArray(bytes, cJSON_CreateNumber(v));
        add_num(out, "reads", static_cast<double>(reads_));
        add_num(out, "failures", static_cast<double>(failures_));
        add_num(out, "failing",
                static_cast<double>(file().fault.count));  // failures still armed, -1 until cleared
        cJSON_AddItemToObject(out, "file", stats_json(file().stats));
    }

    std::array<uint8_t, 6> rec_{};
    uint64_t reads_ = 0, failures_ = 0;
    fuse_ino_t file_ = 0;
};

}  // namespace

std::unique_ptr<Device> make_dht11(Board &b) {
    return std::make_unique<Dht11>(b);
}

}  // namespace boxsim
