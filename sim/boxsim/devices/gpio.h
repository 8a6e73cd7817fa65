#pragma once

#include <array>

#include "board.h"

namespace boxsim {

constexpr int GPIO_LINES = 160;
// The keys' lines on the board without a key input device (active low).
constexpr int KEY1_GPIO = 3;
constexpr int KEY2_GPIO = 4;

struct GpioLine {
    bool exported = false;
    bool out = false;
    int input = 0;     // level the outside drives (what an input reads)
    int driven = 0;    // level the box drives while the line is an output
    uint64_t gen = 0;  // bumped by every outside change; cancels pending restores
    int restore_after_reads = 0;
    int restore_level = 0;
    uint64_t value_reads = 0;
    Ring<LevelRecord> history{4096};
    fuse_ino_t dir = 0, direction = 0, value = 0;  // its files
};

// The sysfs GPIO class: export, unexport and the lines' direction and value files.
class Gpio : public Device {
   public:
    explicit Gpio(Board &board);

    GpioLine &line(int pin) { return lines_[static_cast<size_t>(pin)]; }
    int level(int pin) const {
        const GpioLine &l = lines_[static_cast<size_t>(pin)];
        return l.out ? l.driven : l.input;
    }
    // Sets what an input line reads; with `seconds` > 0 the old level returns after that time.
    // `restore` is the level to return to (-1: the level before). An error text, or "".
    std::string set_input(int pin, int level, double seconds, int restore = -1);

    bool present(const File &f) const override;
    size_t show(const File &f, char *buf, size_t cap, bool sample) override;
    int store(const File &f, std::string_view text) override;
    std::vector<CtlOp> ops() override;
    void report(cJSON *out) override;

   private:
    bool unexport(int pin);
    cJSON *line_json(int pin);
    void list(cJSON *out);

    std::array<GpioLine, GPIO_LINES> lines_;
    fuse_ino_t export_ = 0, unexport_ = 0;
    bool export_present_ = true;  // false: a kernel without the sysfs export interface
};

// Input level of a line at start: door closed, no water, mains present, keys released.
int gpio_default_input(int pin);
// The line named by the request's "pin".
int pin_arg(const CtlCall &c);

}  // namespace boxsim
