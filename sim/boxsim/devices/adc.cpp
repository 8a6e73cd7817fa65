/*
 * Simulates an analog converter as text files: one per channel with its raw count, and one with
 * the scale they share. The constructor registers the files, and each carries in its arg what
 * show() has to print. Control operations change the same raw_ and scale_ that show() formats, so
 * a new value is seen at the next read without any notification. The files take no writes here;
 * values change through light_set.
 */
#include <array>
#include <cstdio>

#include "board.h"

namespace boxsim {

namespace {

constexpr const char *ADC_DIR = "bus/iio/devices/iio:device0/";
constexpr int ADC_CHANNELS = 10;
constexpr int ADC_LIGHT_CHANNEL = 9;
constexpr int SCALE_FILE = -1;  // arg of the scale file; the raw files carry their channel
constexpr size_t SCALE_TEXT_MAX = 30;

// The IIO ADC: raw counts of ten channels and their common scale; the light sensor is channel 9.
class Adc : public Device {
   public:
    explicit Adc(Board &b) : Device(b) {
        for (int ch = 0; ch < ADC_CHANNELS; ch++)
            b.add(std::string(ADC_DIR) + "in_voltage" + std::to_string(ch) + "_raw", FileKind::Attr, 0444,
                  this, ch);
        b.add(std::string(ADC_DIR) + "in_voltage_scale", FileKind::Attr, 0444, this, SCALE_FILE);
        raw_[ADC_LIGHT_CHANNEL] = 1000;
    }

    size_t show(const File &f, char *buf, size_t cap, bool) override {
        // The scale is kept as text, so the file shows exactly the digits that were set.
        int len = f.arg == SCALE_FILE ? snprintf(buf, cap, "%s\n", scale_.c_str())
                                      : snprintf(buf, cap, "%d\n", raw_[static_cast<size_t>(f.arg)]);
        // snprintf returns the length it wanted, not what fitted: "0.800000000\n" wants 12, and
        // with a cap of 8 only 7 bytes are there to return.
        return len < 0 ? 0 : std::min(static_cast<size_t>(len), cap - 1);
    }

    std::vector<CtlOp> ops() override {
        return {
            {"light_set", [this](CtlCall &c) { set(c); },
             "[raw], [scale], [channel] (9): a number scale is served as %.9f, a text one as given"},
            {"light_get", [this](CtlCall &c) { state(c.out); }, "-> raw, scale, channel, channels"},
        };
    }

    void report(cJSON *out) override { state(add_obj(out, "light")); }

   private:
    void set(CtlCall &c) {
        long ch = c.integer("channel", ADC_LIGHT_CHANNEL);
        // Checked before raw_ is indexed, which has no bounds check of its own.
        if (ch < 0 || ch >= ADC_CHANNELS) fail("no ADC channel " + std::to_string(ch));
        if (c.has("raw")) raw_[static_cast<size_t>(ch)] = static_cast<int>(c.integer("raw", 0));
        if (c.has("scale")) {
            const cJSON *s = c.field("scale");
            if (cJSON_IsNumber(s)) {
                char buf[32];
                // A JSON number 0.8 becomes "0.800000000", the same form as the starting value.
                snprintf(buf, sizeof(buf), "%.9f", s->valuedouble);
                scale_ = buf;
            } else {
                std::string text = c.text("scale", "");
                if (text.size() > SCALE_TEXT_MAX) fail("\"scale\" too long");
                scale_ = text;
            }
        }
        state(c.out);
    }

    void state(cJSON *out) {
        // This is the light channel's count even after another channel was set; the others appear
        // in "channels", indexed by channel number.
        add_num(out, "raw", raw_[ADC_LIGHT_CHANNEL]);
        add_str(out, "scale", scale_);
        add_num(out, "channel", ADC_LIGHT_CHANNEL);
        cJSON *ch = add_arr(out, "channels");
        for (int v : raw_) cJSON_AddItemToArray(ch, cJSON_CreateNumber(v));
    }

    std::array<int, ADC_CHANNELS> raw_{};
    std::string scale_ = "0.800000000";
};

}  // namespace

std::unique_ptr<Device> make_adc(Board &b) {
    return std::make_unique<Adc>(b);
}

}  // namespace boxsim
