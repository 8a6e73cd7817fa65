/*
 * Emulates an i2c-dev bus node with one display controller attached. An open file first selects a
 * slave address by ioctl; its later reads and writes go to the display if the address matches and
 * fail otherwise. The address belongs to the open file, while the display, the transfer log and
 * the ioctl counters are shared by all opens. Written bytes go to the Ssd1306 model, and control
 * operations report its registers, its picture as rows of text and the logged transfers.
 */
#include <string>

#include "board.h"
#include "ssd1306.h"

namespace boxsim {

namespace {

constexpr unsigned long I2C_RETRIES_REQ = 0x0701;
constexpr unsigned long I2C_TIMEOUT_REQ = 0x0702;
constexpr unsigned long I2C_SLAVE_REQ = 0x0703;
constexpr unsigned long I2C_TENBIT_REQ = 0x0704;
constexpr unsigned long I2C_SLAVE_FORCE_REQ = 0x0706;
constexpr unsigned long I2C_PEC_REQ = 0x0708;
// The highest 7-bit address, 127.
constexpr uintptr_t I2C_ADDR_MAX = 0x7F;
constexpr int OLED_ADDR = 0x3C;

struct I2cRecord {
    uint64_t seq;
    Stamp at;
    int addr;
    std::string bytes;  // control byte and payload as written
    int err;            // 0, or the errno the write failed with
};

// The slave address an open file has selected.
struct I2cClient : OpenState {
    // -1 matches no device, so transfers fail with ENXIO until an address is selected.
    int addr = -1;
};

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a byte such as 0xAE held in a signed char would be negative, and
    // its shift would index outside the digits. Here it gives "ae".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Every row must end in a newline. If none were found, nl + 1 would wrap to 0 and the loop would
// start over without end. The caller owns the array.
cJSON *rows_json(const Ssd1306 &oled, bool ram) {
    cJSON *arr = cJSON_CreateArray();
    std::string text = oled.picture_text(ram);
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        cJSON_AddItemToArray(arr, cJSON_CreateString(text.substr(pos, nl - pos).c_str()));
        pos = nl + 1;
    }
    return arr;
}

// I2C bus 0 through the i2c-dev interface, with the OLED panel's controller at 0x3C. One write is
// one transfer; an address nobody acknowledges fails with ENXIO.
class I2cBus : public Device {
   public:
    explicit I2cBus(Board &b) : Device(b) { file_ = b.add("dev/i2c-0", FileKind::Node, 0600, this); }

    int open(File &, Handle &h, fuse_file_info *) override {
        // A fresh state for each open lets two programs select different addresses; client()
        // relies on it being there.
        h.state = std::make_unique<I2cClient>();
        return 0;
    }

    void read(fuse_req_t req, File &, Handle &h, size_t size, off_t, fuse_file_info *) override {
        if (client(h).addr != OLED_ADDR) {
            fuse_reply_err(req, ENXIO);
            return;
        }
        // Each byte of a read is the same status byte, however many are asked for.
        std::string data(size, static_cast<char>(oled_.status()));
        fuse_reply_buf(req, data.data(), data.size());
    }

    int write(File &, Handle &h, const char *buf, size_t size) override {
        int addr = client(h).addr;
        int err = addr == OLED_ADDR ? 0 : ENXIO;
        // The display sees only writes addressed to it, and each call is passed on whole, because
        // one write is one transfer.
        if (err == 0) oled_.transfer(reinterpret_cast<const uint8_t *>(buf), size);
        // Failed writes are logged too, with their errno and the address tried, which is -1 if
        // none was selected.
        log_.push({++board_.seq, stamp_now(), addr, std::string(buf, size), err});
        return err;
    }

    bool takes_ioctls() const override { return true; }
    void ioctl(fuse_req_t req, File &, Handle &h, unsigned cmd, void *arg, const void *, size_t) override {
        // For these requests the argument is the number itself and not a pointer to one, so it is
        // never dereferenced.
        auto value = reinterpret_cast<uintptr_t>(arg);
        switch (cmd) {
            case I2C_SLAVE_REQ:
            case I2C_SLAVE_FORCE_REQ:
                // Any address from 0 to 127 can be selected, even one with no device; that shows
                // only as ENXIO on the next read or write.
                if (value > I2C_ADDR_MAX) {
                    fuse_reply_err(req, EINVAL);
                    return;
                }
                client(h).addr = static_cast<int>(value);
                slave_calls_++;
                last_addr_ = client(h).addr;
                break;
            case I2C_TENBIT_REQ:
                // Turning ten-bit addressing off is accepted as it changes nothing; turning it on
                // is refused.
                if (value != 0) {
                    fuse_reply_err(req, EINVAL);
                    return;
                }
                break;
            // Accepted without effect, so a program that sets them carries on.
            case I2C_RETRIES_REQ:
            case I2C_TIMEOUT_REQ:
            case I2C_PEC_REQ:
                break;
            default:
                // Each refusal returns at once, because a request may be answered only once and
                // the success reply follows the switch.
                fuse_reply_err(req, ENOTTY);
                return;
        }
        fuse_reply_ioctl(req, 0, nullptr, 0);
    }

    std::vector<CtlOp> ops() override {
        return {
            {"oled", [this](CtlCall &c) { state(c.out, c.flag("text", false), c.flag("ram", false)); },
             "[text], [ram] -> on, lit, inverse, contrast, charge_pump, mode, ..., transfers; rows / ram"},
            {"oled_frame",
             [this](CtlCall &c) {
                 add_bool(c.out, "lit", oled_.lit());
                 add_num(c.out, "width", Ssd1306::WIDTH);
                 add_num(c.out, "height", Ssd1306::HEIGHT);
                 cJSON_AddItemToObject(c.out, "rows", rows_json(oled_, c.flag("ram", false)));
             },
             "[ram] -> rows: 64 texts of 128 #/. (picture, or RAM)"},
            {"oled_log",
             [this](CtlCall &c) {
                 transfers(c.out, static_cast<uint64_t>(c.integer("since", 0)), c.integer("limit", 0));
             },
             "[since], [limit] -> transfers: [{seq, mono, t, addr, hex, [error]}]"},
        };
    }

    // The board answer includes the visible picture but leaves out the RAM rows.
    void report(cJSON *out) override { state(add_obj(out, "oled"), true, false); }

   private:
    // The cast holds because open() puts an I2cClient in every handle of this device.
    static I2cClient &client(Handle &h) { return static_cast<I2cClient &>(*h.state); }
    void state(cJSON *out, bool text, bool ram);
    void transfers(cJSON *out, uint64_t since, long limit);

    Ssd1306 oled_;
    Ring<I2cRecord> log_{8192};
    uint64_t slave_calls_ = 0;
    // The address selected last by any open file, kept for reports only; transfers use the one in
    // their own handle.
    int last_addr_ = -1;
    fuse_ino_t file_ = 0;
};

void I2cBus::state(cJSON *out, bool text, bool ram) {
    const Ssd1306 &o = oled_;
    add_bool(out, "on", o.display_on);
    add_bool(out, "lit", o.lit());
    add_bool(out, "inverse", o.inverse);
    add_bool(out, "entire_on", o.entire_on);
    add_bool(out, "charge_pump", o.charge_pump);
    add_num(out, "contrast", o.contrast);
    add_str(out, "mode",
            o.mode == Ssd1306::PAGE         ? "page"
            : o.mode == Ssd1306::HORIZONTAL ? "horizontal"
                                            : "vertical");
    add_bool(out, "seg_remap", o.seg_remap);
    add_bool(out, "com_remap", o.com_remap);
    add_num(out, "start_line", o.start_line);
    add_num(out, "display_offset", o.display_offset);
    // The register holds the row count less one, so 63 is reported as 64.
    add_num(out, "multiplex", o.multiplex + 1);
    add_num(out, "column", o.column);
    add_num(out, "page", o.page);
    add_num(out, "commands", static_cast<double>(o.commands));
    add_num(out, "data_bytes", static_cast<double>(o.data_bytes));
    add_num(out, "unknown_commands", static_cast<double>(o.unknown));
    // Negative means that no unknown command has come yet, and the field is left out.
    if (o.last_unknown >= 0) add_num(out, "last_unknown", o.last_unknown);
    add_num(out, "transfers", static_cast<double>(log_.total()));
    add_num(out, "slave_address", last_addr_);
    add_num(out, "slave_requests", static_cast<double>(slave_calls_));
    // back() on an empty log would be undefined, so the field appears only after the first
    // transfer.
    if (!log_.items().empty()) add_num(out, "last_transfer_mono", log_.items().back().at.mono);
    cJSON_AddItemToObject(out, "file", stats_json(board_.file(file_)->stats));
    if (text) cJSON_AddItemToObject(out, "rows", rows_json(o, false));
    if (ram) cJSON_AddItemToObject(out, "ram", rows_json(o, true));
}

void I2cBus::transfers(cJSON *out, uint64_t since, long limit) {
    cJSON *arr = add_arr(out, "transfers");
    const auto &items = log_.items();
    // Skips what the caller has seen already: since is the last seq it knows. Sequence numbers can
    // have gaps, as other devices draw from the same counter, so the entry can't be computed from
    // since.
    size_t first = 0;
    while (first < items.size() && items[first].seq <= since) first++;
    // The limit keeps the newest entries. With seqs 3, 5, 8, 9, since 3 and limit 2, first is 1
    // and three remain, so it moves to 4 - 2 = 2 and 8 and 9 are sent. Zero or a negative limit
    // sends them all.
    if (limit > 0 && items.size() - first > static_cast<size_t>(limit)) first = items.size() - limit;
    for (size_t i = first; i < items.size(); i++) {
        const I2cRecord &r = items[i];
        cJSON *e = cJSON_CreateObject();
        add_num(e, "seq", static_cast<double>(r.seq));
        add_num(e, "mono", r.at.mono);
        add_num(e, "t", r.at.wall);
        add_num(e, "addr", r.addr);
        add_str(e, "hex", hex(r.bytes));
        // Present only for a failed write, so a missing field means the transfer was acknowledged.
        if (r.err) add_str(e, "error", errno_name(r.err));
        cJSON_AddItemToArray(arr, e);
    }
    add_num(out, "dropped", static_cast<double>(log_.dropped()));
}

}  // namespace

std::unique_ptr<Device> make_i2c(Board &b) {
    return std::make_unique<I2cBus>(b);
}

}  // namespace boxsim
