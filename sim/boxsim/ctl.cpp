#include "ctl.h"

#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

namespace boxsim {

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

struct CtlError {
    std::string text;
};

[[noreturn]] void fail(std::string text) {
    throw CtlError{std::move(text)};
}

const cJSON *field(const cJSON *req, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(req, name);
}

bool has(const cJSON *req, const char *name) {
    const cJSON *f = field(req, name);
    return f != nullptr && !cJSON_IsNull(f);
}

double get_num(const cJSON *req, const char *name, double def, bool required = false) {
    const cJSON *f = field(req, name);
    if (f == nullptr || cJSON_IsNull(f)) {
        if (required) fail(std::string("missing \"") + name + "\"");
        return def;
    }
    if (cJSON_IsBool(f)) return cJSON_IsTrue(f) ? 1 : 0;
    if (cJSON_IsString(f)) {
        char *end = nullptr;
        double v = strtod(f->valuestring, &end);
        if (end == f->valuestring || *end != '\0') fail(std::string("\"") + name + "\" is not a number");
        return v;
    }
    if (!cJSON_IsNumber(f)) fail(std::string("\"") + name + "\" is not a number");
    return f->valuedouble;
}

long get_int(const cJSON *req, const char *name, long def, bool required = false) {
    double v = get_num(req, name, static_cast<double>(def), required);
    if (v != std::floor(v) || std::fabs(v) > 1e15) fail(std::string("\"") + name + "\" is not an integer");
    return static_cast<long>(v);
}

bool get_bool(const cJSON *req, const char *name, bool def) {
    const cJSON *f = field(req, name);
    if (f == nullptr || cJSON_IsNull(f)) return def;
    if (cJSON_IsBool(f)) return cJSON_IsTrue(f);
    if (cJSON_IsNumber(f)) return f->valuedouble != 0;
    fail(std::string("\"") + name + "\" is not a boolean");
}

std::string get_str(const cJSON *req, const char *name, const char *def, bool required = false) {
    const cJSON *f = field(req, name);
    if (f == nullptr || cJSON_IsNull(f)) {
        if (required) fail(std::string("missing \"") + name + "\"");
        return def;
    }
    if (cJSON_IsString(f)) return f->valuestring;
    if (cJSON_IsNumber(f)) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%.15g", f->valuedouble);
        return buf;
    }
    fail(std::string("\"") + name + "\" is not a text");
}

int get_pin(const cJSON *req) {
    long pin = get_int(req, "pin", 0, true);
    if (pin < 0 || pin >= GPIO_LINES) fail("no GPIO line " + std::to_string(pin));
    return static_cast<int>(pin);
}

void add_num(cJSON *o, const char *name, double v) {
    cJSON_AddItemToObject(o, name, cJSON_CreateNumber(v));
}
void add_bool(cJSON *o, const char *name, bool v) {
    cJSON_AddItemToObject(o, name, cJSON_CreateBool(v));
}
void add_str(cJSON *o, const char *name, const std::string &v) {
    cJSON_AddItemToObject(o, name, cJSON_CreateString(v.c_str()));
}
cJSON *add_obj(cJSON *o, const char *name) {
    cJSON *c = cJSON_CreateObject();
    cJSON_AddItemToObject(o, name, c);
    return c;
}
cJSON *add_arr(cJSON *o, const char *name) {
    cJSON *c = cJSON_CreateArray();
    cJSON_AddItemToObject(o, name, c);
    return c;
}

// Moves the members of `from` into `to` and frees `from`.
void merge(cJSON *to, cJSON *from) {
    while (from->child != nullptr) {
        cJSON *item = cJSON_DetachItemViaPointer(from, from->child);
        cJSON_AddItemToObject(to, item->string, item);
    }
    cJSON_Delete(from);
}

cJSON *stats_json(const FileStats &s) {
    cJSON *o = cJSON_CreateObject();
    add_num(o, "opens", static_cast<double>(s.opens));
    add_num(o, "open_now", s.open_now);
    add_num(o, "reads", static_cast<double>(s.reads));
    add_num(o, "writes", static_cast<double>(s.writes));
    add_num(o, "ioctls", static_cast<double>(s.ioctls));
    add_num(o, "errors", static_cast<double>(s.errors));
    return o;
}

cJSON *levels_json(const Ring<LevelRecord> &ring, uint64_t since) {
    cJSON *arr = cJSON_CreateArray();
    for (const LevelRecord &r : ring.items()) {
        if (r.seq <= since) continue;
        cJSON *e = cJSON_CreateObject();
        add_num(e, "seq", static_cast<double>(r.seq));
        add_num(e, "mono", r.at.mono);
        add_num(e, "t", r.at.wall);
        add_num(e, "value", r.value);
        if (r.by_direction) add_str(e, "by", "direction");
        cJSON_AddItemToArray(arr, e);
    }
    return arr;
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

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

// A file named by its path below the mount or by its place in the box ("/dev/dht11").
fuse_ino_t file_arg(const cJSON *req) {
    std::string path = get_str(req, "file", "", true);
    fuse_ino_t ino = Board::resolve(path);
    if (ino == 0) fail("no such file: " + path);
    return ino;
}

unsigned fault_ops(const std::string &on) {
    if (on == "open") return FAULT_OPEN;
    if (on == "read") return FAULT_READ;
    if (on == "write") return FAULT_WRITE;
    if (on == "ioctl") return FAULT_IOCTL;
    if (on == "any") return FAULT_OPEN | FAULT_READ | FAULT_WRITE | FAULT_IOCTL;
    fail("\"on\" must be open, read, write, ioctl or any");
}

const char *fault_ops_name(unsigned ops) {
    switch (ops) {
        case FAULT_OPEN:
            return "open";
        case FAULT_READ:
            return "read";
        case FAULT_WRITE:
            return "write";
        case FAULT_IOCTL:
            return "ioctl";
        default:
            return "any";
    }
}

// The keys named by a request: 1, 2, 3 or "both", or a list of 1 and 2. Bit 0 key 1, bit 1 key 2.
unsigned keys_arg(const cJSON *req) {
    const cJSON *f = field(req, "keys");
    if (f == nullptr) f = field(req, "key");
    unsigned keys = 0;
    if (cJSON_IsArray(f)) {
        const cJSON *k;
        cJSON_ArrayForEach(k, f) {
            if (!cJSON_IsNumber(k) || (k->valueint != 1 && k->valueint != 2)) fail("keys are 1 and 2");
            keys |= 1u << (k->valueint - 1);
        }
    } else if (cJSON_IsString(f) && strcmp(f->valuestring, "both") == 0) {
        keys = 3;
    } else if (cJSON_IsNumber(f) || cJSON_IsString(f)) {
        long v = get_int(req, f->string, 0);
        if (v < 1 || v > 3) fail("keys are 1, 2 or 3 (both)");
        keys = static_cast<unsigned>(v);
    }
    if (keys == 0) fail("missing \"keys\"");
    return keys;
}

InputEvent make_event(const Stamp &at, uint16_t type, uint16_t code, int32_t value) {
    double sec = std::floor(at.wall);
    return {static_cast<uint32_t>(sec), static_cast<uint32_t>((at.wall - sec) * 1e6), type, code, value};
}

}  // namespace

// Every request handler runs with the board lock held unless it says otherwise.
struct Ops {
    Board &b;
    Scheduler &sched;
    std::unique_lock<std::mutex> &lk;

    cJSON *line_json(int pin) {
        const GpioLine &l = b.gpio[pin];
        cJSON *o = cJSON_CreateObject();
        add_num(o, "pin", pin);
        add_bool(o, "exported", l.exported);
        add_str(o, "direction", l.out ? "out" : "in");
        add_num(o, "level", b.gpio_level(pin));
        add_num(o, "input", l.input);
        add_num(o, "driven", l.driven);
        add_num(o, "value_reads", static_cast<double>(l.value_reads));
        add_num(o, "writes", static_cast<double>(l.history.items().size() + l.history.dropped()));
        cJSON_AddItemToObject(o, "value_file", stats_json(b.stats[gpio_ino(pin, GPIO_NODE_VALUE)]));
        cJSON_AddItemToObject(o, "direction_file", stats_json(b.stats[gpio_ino(pin, GPIO_NODE_DIRECTION)]));
        return o;
    }

    void gpio_list(cJSON *out) {
        cJSON *arr = add_arr(out, "lines");
        for (int pin = 0; pin < GPIO_LINES; pin++) {
            const GpioLine &l = b.gpio[pin];
            if (l.exported || l.out || l.input != default_input(pin) || !l.history.items().empty())
                cJSON_AddItemToArray(arr, line_json(pin));
        }
    }

    void led(cJSON *out, uint64_t since) {
        add_num(out, "brightness", b.led_brightness);
        add_num(out, "max_brightness", b.led_max);
        add_num(out, "writes", static_cast<double>(b.led_history.items().size() + b.led_history.dropped()));
        cJSON_AddItemToObject(out, "history", levels_json(b.led_history, since));
        cJSON_AddItemToObject(out, "file", stats_json(b.stats[8]));
    }

    void light(cJSON *out) {
        add_num(out, "raw", b.adc_raw[ADC_LIGHT_CHANNEL]);
        add_str(out, "scale", b.adc_scale);
        add_num(out, "channel", ADC_LIGHT_CHANNEL);
        cJSON *ch = add_arr(out, "channels");
        for (int v : b.adc_raw) cJSON_AddItemToArray(ch, cJSON_CreateNumber(v));
    }

    void dht11(cJSON *out) {
        int t = b.dht11[2] * 10 + (b.dht11[3] & 0x7F);
        if (b.dht11[3] & 0x80) t = -t;
        add_num(out, "humidity", b.dht11[0]);
        add_num(out, "temp_tenths", t);
        cJSON *bytes = add_arr(out, "bytes");
        for (uint8_t v : b.dht11) cJSON_AddItemToArray(bytes, cJSON_CreateNumber(v));
        add_num(out, "reads", static_cast<double>(b.dht11_reads));
        add_num(out, "failures", static_cast<double>(b.dht11_failures));
        const Fault &f = b.faults[Board::resolve("dev/dht11")];
        add_num(out, "failing", static_cast<double>(f.count));  // failures still armed, -1 until cleared
        cJSON_AddItemToObject(out, "file", stats_json(b.stats[Board::resolve("dev/dht11")]));
    }

    void watchdog(cJSON *out) {
        const WatchdogState &w = b.wd;
        double now = mono_now();
        add_bool(out, "open", w.open != 0);
        add_bool(out, "armed", w.armed);
        add_num(out, "count", static_cast<double>(w.keepalives + w.writes));
        add_num(out, "keepalives", static_cast<double>(w.keepalives));
        add_num(out, "writes", static_cast<double>(w.writes));
        add_num(out, "timeout", w.timeout);
        add_bool(out, "timeout_set", !w.timeout_sets.items().empty());
        cJSON *sets = add_arr(out, "timeout_sets");
        for (auto &[mono, v] : w.timeout_sets.items()) {
            cJSON *e = cJSON_CreateObject();
            add_num(e, "mono", mono);
            add_num(e, "value", v);
            cJSON_AddItemToArray(sets, e);
        }
        add_num(out, "support_queries", static_cast<double>(w.support_queries));
        if (w.armed || w.last_feed > 0) {
            add_num(out, "last_feed_mono", w.last_feed);
            add_num(out, "last_feed_t", w.last_feed_wall);
            add_num(out, "last_feed_age", now - w.last_feed);
        } else {
            cJSON_AddItemToObject(out, "last_feed_age", cJSON_CreateNull());
        }
        add_bool(out, "expired", b.wd_expired(now));
        add_num(out, "expiries", static_cast<double>(w.expiries + (b.wd_expired(now) ? 1 : 0)));
        add_num(out, "max_gap", std::max(w.max_gap, w.armed ? now - w.last_feed : 0.0));
        cJSON *feeds = add_arr(out, "feeds");
        for (double f : w.feeds.items()) cJSON_AddItemToArray(feeds, cJSON_CreateNumber(f));
    }

    void oled(cJSON *out, bool text, bool ram) {
        const Ssd1306 &o = b.oled;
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
        add_num(out, "multiplex", o.multiplex + 1);
        add_num(out, "column", o.column);
        add_num(out, "page", o.page);
        add_num(out, "commands", static_cast<double>(o.commands));
        add_num(out, "data_bytes", static_cast<double>(o.data_bytes));
        add_num(out, "unknown_commands", static_cast<double>(o.unknown));
        if (o.last_unknown >= 0) add_num(out, "last_unknown", o.last_unknown);
        add_num(out, "transfers", static_cast<double>(b.i2c_log.items().size() + b.i2c_log.dropped()));
        add_num(out, "slave_address", b.i2c_last_addr);
        add_num(out, "slave_requests", static_cast<double>(b.i2c_slave_calls));
        if (!b.i2c_log.items().empty()) add_num(out, "last_transfer_mono", b.i2c_log.items().back().at.mono);
        cJSON_AddItemToObject(out, "file", stats_json(b.stats[Board::resolve("dev/i2c-0")]));
        if (text) cJSON_AddItemToObject(out, "rows", rows_json(o, false));
        if (ram) cJSON_AddItemToObject(out, "ram", rows_json(o, true));
    }

    void oled_log(cJSON *out, uint64_t since, long limit) {
        cJSON *arr = add_arr(out, "transfers");
        const auto &items = b.i2c_log.items();
        size_t first = 0;
        while (first < items.size() && items[first].seq <= since) first++;
        if (limit > 0 && items.size() - first > static_cast<size_t>(limit)) first = items.size() - limit;
        for (size_t i = first; i < items.size(); i++) {
            const I2cRecord &r = items[i];
            cJSON *e = cJSON_CreateObject();
            add_num(e, "seq", static_cast<double>(r.seq));
            add_num(e, "mono", r.at.mono);
            add_num(e, "t", r.at.wall);
            add_num(e, "addr", r.addr);
            add_str(e, "hex", hex(r.bytes));
            if (r.err) add_str(e, "error", errno_name(r.err));
            cJSON_AddItemToArray(arr, e);
        }
        add_num(out, "dropped", static_cast<double>(b.i2c_log.dropped()));
    }

    void faults(cJSON *out) {
        cJSON *arr = add_arr(out, "faults");
        for (fuse_ino_t ino = 0; ino < INO_COUNT; ino++) {
            const Fault &f = b.faults[ino];
            if (f.count == 0) continue;
            cJSON *e = cJSON_CreateObject();
            add_str(e, "file", Board::path_of(ino));
            add_str(e, "on", fault_ops_name(f.ops));
            add_str(e, "errno", errno_name(f.err));
            add_num(e, "count", static_cast<double>(f.count));
            cJSON_AddItemToArray(arr, e);
        }
    }

    void set_fault(fuse_ino_t ino, unsigned ops, int err, long count) {
        b.faults[ino] = Fault{err, ops, count};
    }

    void key(const cJSON *req, cJSON *out) {
        unsigned keys = keys_arg(req);
        long reads = 2 * get_int(req, "scans", 0);
        if (has(req, "reads")) reads = get_int(req, "reads", 0);
        double hold = get_num(req, "hold_ms", reads > 0 ? 10000 : 100) / 1000.0;
        bool repeat = get_bool(req, "repeat", false);
        bool wait = get_bool(req, "wait", false);
        if (hold <= 0 || hold > 600) fail("\"hold_ms\" out of range");
        if (reads < 0) fail("\"scans\" and \"reads\" must not be negative");
        double now = mono_now();
        double release = now + hold;
        if (b.key_input) {
            add_str(out, "variant", "event");
            add_num(out, "readers", static_cast<double>(b.event_clients.size()));
            auto edge = [keys](const Stamp &at, int32_t value) {
                std::vector<InputEvent> evs;
                for (unsigned k = 0; k < 2; k++) {
                    if (!(keys & (1u << k))) continue;
                    evs.push_back(make_event(at, 1, k == 0 ? KEY1_CODE : KEY2_CODE, value));
                    evs.push_back(make_event(at, 0, 0, 0));  // SYN_REPORT
                }
                return evs;
            };
            b.queue_events(edge(stamp_now(), 1));
            Board *bp = &b;
            if (repeat)
                for (double t = now + 0.25; t < release; t += 0.033)
                    sched.at(t, [bp, edge] {
                        std::lock_guard<std::mutex> g(bp->mu);
                        bp->queue_events(edge(stamp_now(), 2));
                    });
            sched.at(release, [bp, edge] {
                std::lock_guard<std::mutex> g(bp->mu);
                bp->queue_events(edge(stamp_now(), 0));
                bp->changed.notify_all();
            });
            if (wait) {
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::duration<double>(release - mono_now() + 0.005));
                lk.lock();
            }
            return;
        }
        add_str(out, "variant", "gpio");
        std::vector<std::pair<int, uint64_t>> pressed;
        for (unsigned k = 0; k < 2; k++) {
            if (!(keys & (1u << k))) continue;
            int pin = k == 0 ? KEY1_GPIO : KEY2_GPIO;
            std::string err = b.gpio_set(pin, 0, hold, sched, 1);
            if (!err.empty()) fail(err);
            GpioLine &line = b.gpio[pin];
            if (reads > 0) {
                line.restore_after_reads = static_cast<int>(reads);
                line.restore_level = 1;
            }
            pressed.emplace_back(pin, line.gen);
        }
        if (wait) {
            auto released = [&] {
                for (auto [pin, gen] : pressed)
                    if (b.gpio[pin].gen == gen && b.gpio[pin].input == 0) return false;
                return true;
            };
            b.changed.wait_for(lk, std::chrono::duration<double>(hold + 1.0), released);
            add_bool(out, "released", released());
        }
    }

    void input_event(const cJSON *req, cJSON *out) {
        if (!b.key_input) fail("this board has no key input device");
        const cJSON *list = field(req, "events");
        if (!cJSON_IsArray(list)) fail("\"events\" must be a list");
        Stamp now = stamp_now();
        std::vector<InputEvent> evs;
        const cJSON *e;
        cJSON_ArrayForEach(e, list) {
            evs.push_back(make_event(now, static_cast<uint16_t>(get_int(e, "type", 0, true)),
                                     static_cast<uint16_t>(get_int(e, "code", 0, true)),
                                     static_cast<int32_t>(get_int(e, "value", 0, true))));
        }
        b.queue_events(evs);
        add_num(out, "readers", static_cast<double>(b.event_clients.size()));
        add_num(out, "queued", static_cast<double>(evs.size()));
    }

    void dispatch(const std::string &op, const cJSON *req, cJSON *out) {
        if (op == "ping") {
            add_num(out, "pid", getpid());
            add_bool(out, "key_input", b.key_input);
        } else if (op == "gpio_get") {
            merge(out, line_json(get_pin(req)));
        } else if (op == "gpio_set") {
            int pin = get_pin(req);
            long v = get_int(req, "value", 0, true);
            if (v != 0 && v != 1) fail("\"value\" must be 0 or 1");
            std::string err = b.gpio_set(pin, static_cast<int>(v), get_num(req, "for_ms", 0) / 1000.0, sched);
            if (!err.empty()) fail(err);
        } else if (op == "gpio_history") {
            int pin = get_pin(req);
            add_num(out, "pin", pin);
            cJSON_AddItemToObject(
                out, "history",
                levels_json(b.gpio[pin].history, static_cast<uint64_t>(get_int(req, "since", 0))));
            add_num(out, "dropped", static_cast<double>(b.gpio[pin].history.dropped()));
        } else if (op == "gpio_unexport") {
            int pin = get_pin(req);
            if (!b.gpio_unexport(pin)) fail("line " + std::to_string(pin) + " is not exported");
        } else if (op == "gpio_list") {
            gpio_list(out);
        } else if (op == "led") {
            led(out, static_cast<uint64_t>(get_int(req, "since", 0)));
        } else if (op == "light_set") {
            long ch = get_int(req, "channel", ADC_LIGHT_CHANNEL);
            if (ch < 0 || ch >= ADC_CHANNELS) fail("no ADC channel " + std::to_string(ch));
            if (has(req, "raw")) b.adc_raw[ch] = static_cast<int>(get_int(req, "raw", 0));
            if (has(req, "scale")) {
                const cJSON *s = field(req, "scale");
                if (cJSON_IsNumber(s)) {
                    char buf[32];
                    snprintf(buf, sizeof(buf), "%.9f", s->valuedouble);
                    b.adc_scale = buf;
                } else {
                    b.adc_scale = get_str(req, "scale", "");
                    if (b.adc_scale.size() > 30) fail("\"scale\" too long");
                }
            }
            light(out);
        } else if (op == "light_get") {
            light(out);
        } else if (op == "dht11_set") {
            const cJSON *bytes = field(req, "bytes");
            if (bytes != nullptr) {
                if (!cJSON_IsArray(bytes) || cJSON_GetArraySize(bytes) != 6)
                    fail("\"bytes\" must be 6 numbers");
                for (int i = 0; i < 6; i++) {
                    const cJSON *v = cJSON_GetArrayItem(bytes, i);
                    if (!cJSON_IsNumber(v) || v->valueint < 0 || v->valueint > 255)
                        fail("bytes are 0 to 255");
                    b.dht11[i] = static_cast<uint8_t>(v->valueint);
                }
            } else {
                long h = get_int(req, "humidity", 0, true), t = get_int(req, "temp_tenths", 0, true);
                if (h < 0 || h > 255) fail("\"humidity\" must be 0 to 255");
                if (t < -2559 || t > 2559) fail("\"temp_tenths\" must be -2559 to 2559");
                b.dht11_set(static_cast<int>(h), static_cast<int>(t));
            }
            dht11(out);
        } else if (op == "dht11_fail") {
            set_fault(Board::resolve("dev/dht11"), FAULT_READ, errno_from_name(get_str(req, "errno", "EIO")),
                      get_bool(req, "once", false) ? 1 : get_int(req, "count", -1));
            if (b.faults[Board::resolve("dev/dht11")].err == 0) fail("unknown \"errno\"");
            dht11(out);
        } else if (op == "dht11_ok") {
            set_fault(Board::resolve("dev/dht11"), 0, 0, 0);
            dht11(out);
        } else if (op == "dht11_get") {
            dht11(out);
        } else if (op == "key") {
            key(req, out);
        } else if (op == "input_event") {
            input_event(req, out);
        } else if (op == "watchdog") {
            watchdog(out);
        } else if (op == "oled") {
            oled(out, get_bool(req, "text", false), get_bool(req, "ram", false));
        } else if (op == "oled_frame") {
            add_bool(out, "lit", b.oled.lit());
            add_num(out, "width", Ssd1306::WIDTH);
            add_num(out, "height", Ssd1306::HEIGHT);
            cJSON_AddItemToObject(out, "rows", rows_json(b.oled, get_bool(req, "ram", false)));
        } else if (op == "oled_log") {
            oled_log(out, static_cast<uint64_t>(get_int(req, "since", 0)), get_int(req, "limit", 0));
        } else if (op == "fault") {
            fuse_ino_t ino = file_arg(req);
            int err = errno_from_name(get_str(req, "errno", "EIO"));
            if (err == 0) fail("unknown \"errno\"");
            long count = get_int(req, "count", -1);
            set_fault(ino, fault_ops(get_str(req, "on", "read")), err, count < 0 ? -1 : count);
            faults(out);
        } else if (op == "fault_clear") {
            if (has(req, "file"))
                set_fault(file_arg(req), 0, 0, 0);
            else
                for (Fault &f : b.faults) f = Fault{};
            faults(out);
        } else if (op == "faults") {
            faults(out);
        } else if (op == "stats") {
            fuse_ino_t ino = file_arg(req);
            add_str(out, "file", Board::path_of(ino));
            add_bool(out, "exists", b.node_exists(ino));
            merge(out, stats_json(b.stats[ino]));
        } else if (op == "board") {
            add_bool(out, "key_input", b.key_input);
            gpio_list(out);
            led(add_obj(out, "led"), 0);
            light(add_obj(out, "light"));
            dht11(add_obj(out, "dht11"));
            watchdog(add_obj(out, "watchdog"));
            oled(add_obj(out, "oled"), true, false);
            cJSON *in = add_obj(out, "input");
            add_num(in, "readers", static_cast<double>(b.event_clients.size()));
            add_num(in, "queued", static_cast<double>(b.events_queued));
            add_num(in, "delivered", static_cast<double>(b.events_delivered));
            faults(out);
        } else if (op == "help") {
            cJSON *ops = add_arr(out, "ops");
            for (const char *name : {"ping",          "board",       "gpio_get", "gpio_set",   "gpio_history",
                                     "gpio_unexport", "gpio_list",   "led",      "light_set",  "light_get",
                                     "dht11_set",     "dht11_fail",  "dht11_ok", "dht11_get",  "key",
                                     "input_event",   "watchdog",    "oled",     "oled_frame", "oled_log",
                                     "fault",         "fault_clear", "faults",   "stats",      "help"})
                cJSON_AddItemToArray(ops, cJSON_CreateString(name));
        } else {
            fail("unknown op \"" + op + "\"");
        }
    }
};

std::string Control::handle(const std::string &line) {
    Json req(cJSON_ParseWithLength(line.data(), line.size()), cJSON_Delete);
    Json out(cJSON_CreateObject(), cJSON_Delete);
    add_bool(out.get(), "ok", true);
    try {
        if (!cJSON_IsObject(req.get())) fail("request must be a JSON object");
        std::string op = get_str(req.get(), "op", "");
        if (op.empty()) op = get_str(req.get(), "cmd", "");
        if (op.empty()) fail("missing \"op\"");
        std::unique_lock<std::mutex> lk(board_.mu);
        Ops{board_, sched_, lk}.dispatch(op, req.get(), out.get());
    } catch (const CtlError &e) {
        out.reset(cJSON_CreateObject());
        add_bool(out.get(), "ok", false);
        add_str(out.get(), "error", e.text);
    }
    char *text = cJSON_PrintUnformatted(out.get());
    std::string s = text != nullptr ? text : "{\"ok\":false,\"error\":\"out of memory\"}";
    cJSON_free(text);
    return s;
}

int Control::listen_on(const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void Control::serve(int fd) {
    std::thread([this, fd] {
        while (true) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::thread([this, c] { serve_conn(c); }).detach();
        }
    }).detach();
}

void Control::serve_conn(int fd) {
    constexpr size_t MAX_LINE = 1 << 20;
    std::string buf;
    char chunk[4096];
    while (true) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            std::string reply = handle(line) + "\n";
            for (size_t sent = 0; sent < reply.size();) {
                ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    close(fd);
                    return;
                }
                sent += static_cast<size_t>(n);
            }
        }
        if (buf.size() > MAX_LINE) break;
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
}

}  // namespace boxsim
