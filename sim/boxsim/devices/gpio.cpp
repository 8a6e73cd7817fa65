/*
 * Models GPIO lines behind sysfs-style files, with the box on one side and control requests on the
 * other. The box exports a line, sets its direction and writes its value through store(), and
 * reads levels through show(); control requests set what an input reads through set_input(). Each
 * line keeps the outside level and the driven level apart, and its direction selects which one
 * counts. All files are registered at construction, and present() decides which of them can be
 * seen. Timed level changes come back through the board's scheduler, which is why their callback
 * takes the board lock itself.
 */
#include "gpio.h"

#include <cstdio>

namespace boxsim {

namespace {

constexpr const char *GPIO_DIR = "class/gpio/";
// Negative, so they can't collide with pins 0 to 159; show(), store() and present() tell the class
// files from line files by the sign alone.
enum GpioFile { EXPORT = -1, UNEXPORT = -2 };  // args of the class files; line files carry the pin

}  // namespace

// Lines not named here rest at 0. list() compares against this too, so a changed default also
// changes which lines it reports.
int gpio_default_input(int pin) {
    switch (pin) {
        case 118:
        case KEY1_GPIO:
        case KEY2_GPIO:
            return 1;
        default:
            return 0;
    }
}

int pin_arg(const CtlCall &c) {
    long pin = c.integer("pin", 0, true);
    // line() indexes without a check, so control operations get their pin through here first.
    if (pin < 0 || pin >= GPIO_LINES) fail("no GPIO line " + std::to_string(pin));
    return static_cast<int>(pin);
}

Gpio::Gpio(Board &b) : Device(b) {
    export_ = b.add(std::string(GPIO_DIR) + "export", FileKind::Attr, 0200, this, EXPORT);
    unexport_ = b.add(std::string(GPIO_DIR) + "unexport", FileKind::Attr, 0200, this, UNEXPORT);
    // Every line gets its directory now, hidden until exported; exporting then only has to set a
    // flag.
    for (int pin = 0; pin < GPIO_LINES; pin++) {
        GpioLine &l = line(pin);
        l.input = gpio_default_input(pin);
        std::string dir = std::string(GPIO_DIR) + "gpio" + std::to_string(pin);
        l.dir = b.add(dir, FileKind::Dir, 0755, this, pin);
        l.direction = b.add(dir + "/direction", FileKind::Attr, 0644, this, pin);
        l.value = b.add(dir + "/value", FileKind::Attr, 0644, this, pin);
    }
}

bool Gpio::present(const File &f) const {
    return f.arg < 0 ? export_present_ : lines_[static_cast<size_t>(f.arg)].exported;
}

size_t Gpio::show(const File &f, char *buf, size_t cap, bool sample) {
    // The class files have no line behind them, and a negative arg must not reach line().
    if (f.arg < 0) return 0;
    GpioLine &l = line(f.arg);
    int len = 0;
    if (f.name == "direction") {
        len = snprintf(buf, cap, "%s\n", l.out ? "out" : "in");
    } else {
        len = snprintf(buf, cap, "%d\n", level(f.arg));
        // Only a read from the start counts as a look at the value, so fetching the text in pieces
        // doesn't use up the countdown twice.
        if (sample) {
            l.value_reads++;
            // The text was formatted above, so the read that ends the countdown still returns the
            // old level: with 2 left, two reads see it and the third sees restore_level.
            if (l.restore_after_reads > 0 && --l.restore_after_reads == 0) {
                l.input = l.restore_level;
                board_.changed.notify_all();
            }
        }
    }
    return len < 0 ? 0 : std::min(static_cast<size_t>(len), cap - 1);
}

int Gpio::store(const File &f, std::string_view text) {
    long v = 0;
    if (f.arg < 0) {
        // The range check has to come before the cast and line(): 159 is the last valid number,
        // 160 is EINVAL.
        if (!parse_kernel_long(text, 0, v) || v < 0 || v >= GPIO_LINES) return EINVAL;
        if (f.arg == UNEXPORT) return unexport(static_cast<int>(v)) ? 0 : EINVAL;
        GpioLine &l = line(static_cast<int>(v));
        // Exporting a line twice is EBUSY, while unexporting one that isn't exported is EINVAL.
        if (l.exported) return EBUSY;
        l.exported = true;
        return 0;
    }
    GpioLine &l = line(f.arg);
    if (f.name == "direction") {
        // -1 stands for "in"; "out" and "low" both start the output at 0, "high" at 1.
        int level = -1;
        if (sysfs_streq(text, "high"))
            level = 1;
        else if (sysfs_streq(text, "out") || sysfs_streq(text, "low"))
            level = 0;
        else if (!sysfs_streq(text, "in"))
            return EINVAL;
        // Going back to input keeps the driven level and adds nothing to the history, which holds
        // only levels the box drove.
        if (level < 0) {
            l.out = false;
            return 0;
        }
        l.out = true;
        l.driven = level;
        // The sequence number comes from the board's counter, so records of different lines and
        // devices can be put in order. The last field is true for a level set through direction
        // and false for one written to value.
        l.history.push({++board_.seq, stamp_now(), level, true});
        return 0;
    }
    // An input refuses the write before its text is even parsed.
    if (!l.out) return EPERM;
    if (!parse_kernel_long(text, 0, v)) return EINVAL;
    // Any nonzero number drives 1.
    l.driven = v != 0;
    l.history.push({++board_.seq, stamp_now(), l.driven, false});
    return 0;
}

std::string Gpio::set_input(int pin, int level, double seconds, int restore) {
    GpioLine &l = line(pin);
    if (l.exported && l.out) return "line " + std::to_string(pin) + " is an output";
    // Taken before the input is overwritten below. A caller passes restore when the line should
    // return to something other than its present level.
    int old = restore < 0 ? l.input : restore;
    // If a line is set to 1 for 500 ms and to 0 after 200 ms, the first timer finds a newer gen at
    // 500 ms and leaves the line alone.
    uint64_t gen = ++l.gen;
    l.input = level != 0;
    // An outside change also cancels a restore that was counting reads.
    l.restore_after_reads = 0;
    if (seconds > 0) {
        Board *b = &board_;
        // The caller already holds the board lock, so the callback must run later and not inside
        // at(). It checks gen only once it has the lock, since the line may change until then.
        board_.sched.at(mono_now() + seconds, [this, b, pin, gen, old] {
            std::lock_guard<std::mutex> lk(b->mu);
            if (line(pin).gen != gen) return;
            line(pin).input = old;
            b->changed.notify_all();
        });
    }
    return "";
}

bool Gpio::unexport(int pin) {
    GpioLine &l = line(pin);
    if (!l.exported) return false;
    // Only visibility changes: direction, levels and history stay, and a later export finds them
    // again.
    l.exported = false;
    board_.removed(l.dir);
    return true;
}

cJSON *Gpio::line_json(int pin) {
    const GpioLine &l = line(pin);
    // The caller owns the object and must hand it on, as gpio_get does through merge() and list()
    // by adding it to its array.
    cJSON *o = cJSON_CreateObject();
    add_num(o, "pin", pin);
    add_bool(o, "exported", l.exported);
    add_str(o, "direction", l.out ? "out" : "in");
    add_num(o, "level", level(pin));
    add_num(o, "input", l.input);
    add_num(o, "driven", l.driven);
    add_num(o, "value_reads", static_cast<double>(l.value_reads));
    add_num(o, "writes", static_cast<double>(l.history.total()));
    cJSON_AddItemToObject(o, "value_file", stats_json(board_.file(l.value)->stats));
    cJSON_AddItemToObject(o, "direction_file", stats_json(board_.file(l.direction)->stats));
    return o;
}

void Gpio::list(cJSON *out) {
    cJSON *arr = add_arr(out, "lines");
    for (int pin = 0; pin < GPIO_LINES; pin++) {
        const GpioLine &l = line(pin);
        if (l.exported || l.out || l.input != gpio_default_input(pin) || !l.history.items().empty())
            cJSON_AddItemToArray(arr, line_json(pin));
    }
}

void Gpio::report(cJSON *out) {
    list(out);
}

std::vector<CtlOp> Gpio::ops() {
    return {
        {"gpio_get", [this](CtlCall &c) { merge(c.out, line_json(pin_arg(c))); },
         "pin -> exported, direction, level, input, driven, value_reads, writes, value_file, direction_file"},
        {"gpio_set",
         [this](CtlCall &c) {
             int pin = pin_arg(c);
             long v = c.integer("value", 0, true);
             if (v != 0 && v != 1) fail("\"value\" must be 0 or 1");
             // for_ms 250 becomes 0.25 seconds; without it the 0 means that the level stays.
             std::string err = set_input(pin, static_cast<int>(v), c.num("for_ms", 0) / 1000.0);
             if (!err.empty()) fail(err);
         },
         "pin, value, [for_ms]: what an input reads; with for_ms the old level returns after that time"},
        {"gpio_history",
         [this](CtlCall &c) {
             int pin = pin_arg(c);
             add_num(c.out, "pin", pin);
             cJSON_AddItemToObject(
                 c.out, "history",
                 levels_json(line(pin).history, static_cast<uint64_t>(c.integer("since", 0))));
             add_num(c.out, "dropped", static_cast<double>(line(pin).history.dropped()));
         },
         "pin, [since] -> history: [{seq, mono, t, value, [by]}] of the box's writes"},
        {"gpio_unexport",
         [this](CtlCall &c) {
             int pin = pin_arg(c);
             if (!unexport(pin)) fail("line " + std::to_string(pin) + " is not exported");
         },
         "pin: the line's directory goes away"},
        {"gpio_list", [this](CtlCall &c) { list(c.out); },
         "-> lines: every line exported, an output, off its default or written"},
        {"gpio_sysfs",
         [this](CtlCall &c) {
             bool present = c.flag("export", export_present_);
             // The files are reported removed only on a real change; a request without "export"
             // just reads the setting.
             if (present != export_present_) {
                 export_present_ = present;
                 board_.removed(export_);
                 board_.removed(unexport_);
             }
             add_bool(c.out, "export", export_present_);
         },
         "[export]: whether export and unexport are there (false: a kernel without sysfs GPIO's export)"},
    };
}

std::unique_ptr<Device> make_gpio(Board &b) {
    return std::make_unique<Gpio>(b);
}

}  // namespace boxsim
