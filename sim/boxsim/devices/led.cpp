/*
 * Models a status LED as two text attributes. A write to brightness goes through store(), which
 * clamps it and adds it to the history, and show() prints the current value back. state() builds
 * the same summary for the control request and the report. fs.cpp calls show() and store() with
 * the board lock held.
 */
#include <cstdio>

#include "board.h"

namespace boxsim {

namespace {

constexpr const char *LED_DIR = "class/leds/system_status/";

// The status LED of the LED class: brightness (capped at max_brightness) and its maximum.
class Led : public Device {
   public:
    explicit Led(Board &b) : Device(b) {
        brightness_file_ = b.add(std::string(LED_DIR) + "brightness", FileKind::Attr, 0644, this, BRIGHTNESS);
        b.add(std::string(LED_DIR) + "max_brightness", FileKind::Attr, 0444, this, MAX_BRIGHTNESS);
    }

    size_t show(const File &f, char *buf, size_t cap, bool) override {
        int len = snprintf(buf, cap, "%d\n", f.arg == BRIGHTNESS ? brightness_ : max_);
        // snprintf returns the length it wanted, so a cut text is limited to the bytes really in
        // the buffer.
        return len < 0 ? 0 : std::min(static_cast<size_t>(len), cap - 1);
    }

    int store(const File &f, std::string_view text) override {
        long v = 0;
        if (f.arg != BRIGHTNESS) return EIO;
        if (!parse_kernel_long(text, 10, v) || v < 0) return EINVAL;
        // Compared as long before narrowing: with a maximum of 1, writing 255 stores 1.
        brightness_ = v > max_ ? max_ : static_cast<int>(v);
        // Repeated values are recorded too, while a rejected text leaves no record.
        history_.push({++board_.seq, stamp_now(), brightness_, false});
        return 0;
    }

    std::vector<CtlOp> ops() override {
        return {{"led", [this](CtlCall &c) { state(c.out, static_cast<uint64_t>(c.integer("since", 0))); },
                 "[since] -> brightness, max_brightness, writes, history, file"}};
    }

    void report(cJSON *out) override { state(add_obj(out, "led"), 0); }

   private:
    enum { BRIGHTNESS, MAX_BRIGHTNESS };

    void state(cJSON *out, uint64_t since) {
        add_num(out, "brightness", brightness_);
        add_num(out, "max_brightness", max_);
        add_num(out, "writes", static_cast<double>(history_.total()));
        cJSON_AddItemToObject(out, "history", levels_json(history_, since));
        cJSON_AddItemToObject(out, "file", stats_json(board_.file(brightness_file_)->stats));
    }

    int brightness_ = 0;
    int max_ = 1;
    Ring<LevelRecord> history_{4096};
    fuse_ino_t brightness_file_ = 0;
};

}  // namespace

std::unique_ptr<Device> make_led(Board &b) {
    return std::make_unique<Led>(b);
}

}  // namespace boxsim
