#include "board.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace boxsim {

namespace {

// Static part of the tree, indexed by inode number.
const Node STATIC_NODES[] = {
    {Kind::Dir, 0, "", 0, 0},
    {Kind::Dir, 0, "", 0755, 0},                             // 1 /
    {Kind::Dir, 1, "class", 0755, 0},                        // 2
    {Kind::Dir, 2, "gpio", 0755, 0},                         // 3
    {Kind::GpioExport, 3, "export", 0200, 0},                // 4
    {Kind::GpioUnexport, 3, "unexport", 0200, 0},            // 5
    {Kind::Dir, 2, "leds", 0755, 0},                         // 6
    {Kind::Dir, 6, "system_status", 0755, 0},                // 7
    {Kind::LedBrightness, 7, "brightness", 0644, 0},         // 8
    {Kind::LedMaxBrightness, 7, "max_brightness", 0444, 0},  // 9
    {Kind::Dir, 1, "bus", 0755, 0},                          // 10
    {Kind::Dir, 10, "iio", 0755, 0},                         // 11
    {Kind::Dir, 11, "devices", 0755, 0},                     // 12
    {Kind::Dir, 12, "iio:device0", 0755, 0},                 // 13
    {Kind::AdcRaw, 13, "in_voltage0_raw", 0444, 0},          // 14
    {Kind::AdcRaw, 13, "in_voltage1_raw", 0444, 1},          // 15
    {Kind::AdcRaw, 13, "in_voltage2_raw", 0444, 2},          // 16
    {Kind::AdcRaw, 13, "in_voltage3_raw", 0444, 3},          // 17
    {Kind::AdcRaw, 13, "in_voltage4_raw", 0444, 4},          // 18
    {Kind::AdcRaw, 13, "in_voltage5_raw", 0444, 5},          // 19
    {Kind::AdcRaw, 13, "in_voltage6_raw", 0444, 6},          // 20
    {Kind::AdcRaw, 13, "in_voltage7_raw", 0444, 7},          // 21
    {Kind::AdcRaw, 13, "in_voltage8_raw", 0444, 8},          // 22
    {Kind::AdcRaw, 13, "in_voltage9_raw", 0444, 9},          // 23
    {Kind::AdcScale, 13, "in_voltage_scale", 0444, 0},       // 24
    {Kind::Dir, 1, "dev", 0755, 0},                          // 25
    {Kind::Dht11, 25, "dht11", 0644, 0},                     // 26
    {Kind::Watchdog, 25, "watchdog0", 0600, 0},              // 27
    {Kind::I2c, 25, "i2c-0", 0600, 0},                       // 28
    {Kind::Dir, 25, "input", 0755, 0},                       // 29
    {Kind::Event, 29, "event1", 0640, 0},                    // 30
};
constexpr fuse_ino_t STATIC_COUNT = sizeof(STATIC_NODES) / sizeof(STATIC_NODES[0]);
static_assert(STATIC_COUNT == INO_EVENT + 1 && STATIC_COUNT <= GPIO_BASE);

// Number text as the kernel's string-to-integer helpers take it: optional sign,
// base prefix when `base` is 0, one trailing newline, nothing else.
bool parse_kernel_long(std::string_view s, int base, long &out) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (base == 0) {
        base = 10;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        } else if (s.size() > 1 && s[0] == '0') {
            base = 8;
            s.remove_prefix(1);
        }
    }
    if (s.empty()) return false;
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    out = neg ? -v : v;
    return true;
}

// Word comparison of sysfs attributes: one trailing newline is ignored.
bool sysfs_streq(std::string_view s, std::string_view word) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s == word;
}

}  // namespace

// Door closed, no water, mains present, keys released.
int default_input(int pin) {
    switch (pin) {
        case 118:
        case KEY1_GPIO:
        case KEY2_GPIO:
            return 1;
        default:
            return 0;
    }
}

Stamp stamp_now() {
    timespec m{}, w{};
    clock_gettime(CLOCK_MONOTONIC, &m);
    clock_gettime(CLOCK_REALTIME, &w);
    return {static_cast<double>(m.tv_sec) + m.tv_nsec / 1e9, static_cast<double>(w.tv_sec) + w.tv_nsec / 1e9};
}

double mono_now() {
    timespec m{};
    clock_gettime(CLOCK_MONOTONIC, &m);
    return static_cast<double>(m.tv_sec) + m.tv_nsec / 1e9;
}

Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::~Scheduler() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Scheduler::at(double mono, std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        jobs_.emplace(mono, std::move(fn));
    }
    cv_.notify_all();
}

void Scheduler::run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
        if (jobs_.empty()) {
            cv_.wait(lk);
            continue;
        }
        double wait = jobs_.begin()->first - mono_now();
        if (wait > 0) {
            cv_.wait_for(lk, std::chrono::duration<double>(wait));
            continue;
        }
        auto fn = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        lk.unlock();
        fn();
        lk.lock();
    }
}

Board::Board(bool key_input_) : key_input(key_input_), stats(INO_COUNT), faults(INO_COUNT) {
    for (int pin = 0; pin < GPIO_LINES; pin++) gpio[pin].input = default_input(pin);
    adc_raw[ADC_LIGHT_CHANNEL] = 1000;
    adc_scale = "0.800000000";
    dht11_set(50, 250);
}

const Node *Board::node(fuse_ino_t ino, Node &scratch) {
    if (ino >= INO_ROOT && ino < STATIC_COUNT) return &STATIC_NODES[ino];
    if (ino < GPIO_BASE || ino >= INO_COUNT) return nullptr;
    int pin = static_cast<int>((ino - GPIO_BASE) / 3);
    switch ((ino - GPIO_BASE) % 3) {
        case GPIO_NODE_DIR:
            scratch = {Kind::GpioDir, INO_GPIO, nullptr, 0755, pin};
            break;
        case GPIO_NODE_DIRECTION:
            scratch = {Kind::GpioDirection, gpio_ino(pin, GPIO_NODE_DIR), "direction", 0644, pin};
            break;
        default:
            scratch = {Kind::GpioValue, gpio_ino(pin, GPIO_NODE_DIR), "value", 0644, pin};
            break;
    }
    return &scratch;
}

fuse_ino_t Board::child(fuse_ino_t parent, std::string_view name) {
    if (parent == INO_GPIO && name.size() > 4 && name.substr(0, 4) == "gpio") {
        std::string_view num = name.substr(4);
        int pin = -1;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), pin);
        bool canonical =
            ec == std::errc() && p == num.data() + num.size() && (num[0] != '0' || num.size() == 1);
        if (canonical && pin >= 0 && pin < GPIO_LINES) return gpio_ino(pin, GPIO_NODE_DIR);
    }
    if (parent >= GPIO_BASE && parent < INO_COUNT && (parent - GPIO_BASE) % 3 == GPIO_NODE_DIR) {
        if (name == "direction") return parent + GPIO_NODE_DIRECTION;
        if (name == "value") return parent + GPIO_NODE_VALUE;
        return 0;
    }
    for (fuse_ino_t ino = 2; ino < STATIC_COUNT; ino++)
        if (STATIC_NODES[ino].parent == parent && name == STATIC_NODES[ino].name) return ino;
    return 0;
}

bool Board::node_exists(fuse_ino_t ino) const {
    if (ino == INO_EVENT) return key_input;
    if (ino >= GPIO_BASE && ino < INO_COUNT) return gpio[(ino - GPIO_BASE) / 3].exported;
    return ino >= INO_ROOT && ino < STATIC_COUNT;
}

std::string Board::path_of(fuse_ino_t ino) {
    std::string out;
    Node scratch;
    while (ino != INO_ROOT) {
        const Node *n = node(ino, scratch);
        if (n == nullptr) return "";
        std::string name = n->kind == Kind::GpioDir ? "gpio" + std::to_string(n->arg) : n->name;
        out = "/" + name + out;
        ino = n->parent;
    }
    return out.empty() ? "/" : out;
}

fuse_ino_t Board::resolve(std::string_view path) {
    while (!path.empty() && path[0] == '/') path.remove_prefix(1);
    if (path.substr(0, 4) == "sys/") path.remove_prefix(4);
    fuse_ino_t ino = INO_ROOT;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty()) continue;
        ino = child(ino, part);
        if (ino == 0) return 0;
    }
    return ino;
}

int Board::take_fault(fuse_ino_t ino, unsigned op) {
    Fault &f = faults[ino];
    if (f.count == 0 || !(f.ops & op)) return 0;
    if (f.count > 0) f.count--;
    stats[ino].errors++;
    return f.err;
}

size_t Board::attr_text(const Node &n, char *buf, size_t cap, bool sample) {
    int len = 0;
    switch (n.kind) {
        case Kind::GpioDirection:
            len = snprintf(buf, cap, "%s\n", gpio[n.arg].out ? "out" : "in");
            break;
        case Kind::GpioValue: {
            GpioLine &line = gpio[n.arg];
            len = snprintf(buf, cap, "%d\n", gpio_level(n.arg));
            if (!sample) break;
            line.value_reads++;
            if (line.restore_after_reads > 0 && --line.restore_after_reads == 0) {
                line.input = line.restore_level;
                changed.notify_all();
            }
            break;
        }
        case Kind::LedBrightness:
            len = snprintf(buf, cap, "%d\n", led_brightness);
            break;
        case Kind::LedMaxBrightness:
            len = snprintf(buf, cap, "%d\n", led_max);
            break;
        case Kind::AdcRaw:
            len = snprintf(buf, cap, "%d\n", adc_raw[n.arg]);
            break;
        case Kind::AdcScale:
            len = snprintf(buf, cap, "%s\n", adc_scale.c_str());
            break;
        default:
            break;
    }
    return len < 0 ? 0 : std::min(static_cast<size_t>(len), cap - 1);
}

int Board::attr_write(const Node &n, std::string_view text) {
    long v = 0;
    switch (n.kind) {
        case Kind::GpioExport:
        case Kind::GpioUnexport: {
            if (!parse_kernel_long(text, 0, v) || v < 0 || v >= GPIO_LINES) return EINVAL;
            GpioLine &line = gpio[v];
            if (n.kind == Kind::GpioExport) {
                if (line.exported) return EBUSY;
                line.exported = true;
                return 0;
            }
            return gpio_unexport(static_cast<int>(v)) ? 0 : EINVAL;
        }
        case Kind::GpioDirection: {
            GpioLine &line = gpio[n.arg];
            int level = -1;
            if (sysfs_streq(text, "high"))
                level = 1;
            else if (sysfs_streq(text, "out") || sysfs_streq(text, "low"))
                level = 0;
            else if (!sysfs_streq(text, "in"))
                return EINVAL;
            if (level < 0) {
                line.out = false;
                return 0;
            }
            line.out = true;
            line.driven = level;
            line.history.push({++seq, stamp_now(), level, true});
            return 0;
        }
        case Kind::GpioValue: {
            GpioLine &line = gpio[n.arg];
            if (!line.out) return EPERM;
            if (!parse_kernel_long(text, 0, v)) return EINVAL;
            line.driven = v != 0;
            line.history.push({++seq, stamp_now(), line.driven, false});
            return 0;
        }
        case Kind::LedBrightness:
            if (!parse_kernel_long(text, 10, v) || v < 0) return EINVAL;
            led_brightness = v > led_max ? led_max : static_cast<int>(v);
            led_history.push({++seq, stamp_now(), led_brightness, false});
            return 0;
        default:
            return EIO;
    }
}

std::string Board::gpio_set(int pin, int level, double seconds, Scheduler &sched, int restore) {
    GpioLine &line = gpio[pin];
    if (line.exported && line.out) return "line " + std::to_string(pin) + " is an output";
    int old = restore < 0 ? line.input : restore;
    uint64_t gen = ++line.gen;
    line.input = level != 0;
    line.restore_after_reads = 0;
    if (seconds > 0) {
        sched.at(mono_now() + seconds, [this, pin, gen, old] {
            std::lock_guard<std::mutex> lk(mu);
            if (gpio[pin].gen != gen) return;
            gpio[pin].input = old;
            changed.notify_all();
        });
    }
    return "";
}

bool Board::gpio_unexport(int pin) {
    GpioLine &line = gpio[pin];
    if (!line.exported) return false;
    line.exported = false;
    if (on_unexport) on_unexport(pin);
    return true;
}

void Board::dht11_set(int humidity, int temp_tenths) {
    int t = temp_tenths < 0 ? -temp_tenths : temp_tenths;
    dht11[0] = static_cast<uint8_t>(humidity);
    dht11[1] = 0;
    dht11[2] = static_cast<uint8_t>(t / 10);
    dht11[3] = static_cast<uint8_t>((t % 10) | (temp_tenths < 0 ? 0x80 : 0));
    dht11[4] = static_cast<uint8_t>(dht11[0] + dht11[1] + dht11[2] + dht11[3]);  // sensor checksum
    dht11[5] = 0;
}

void Board::wd_ping(const Stamp &now) {
    if (wd.armed) {
        double gap = now.mono - wd.last_feed;
        if (gap > wd.max_gap) wd.max_gap = gap;
        if (gap > wd.timeout) wd.expiries++;
    }
    wd.last_feed = now.mono;
    wd.last_feed_wall = now.wall;
}

void Board::queue_events(const std::vector<InputEvent> &events) {
    constexpr size_t QUEUE_CAP = 256;
    events_queued += events.size();
    for (EventClient *c : event_clients) {
        for (const InputEvent &ev : events) {
            if (c->queue.size() >= QUEUE_CAP) {
                // Like the kernel: a full buffer is dropped and replaced by SYN_DROPPED.
                InputEvent dropped = ev;
                dropped.type = 0;
                dropped.code = 3;
                dropped.value = 0;
                c->queue.clear();
                c->queue.push_back(dropped);
            }
            c->queue.push_back(ev);
        }
        while (!c->pending.empty() && !c->queue.empty()) {
            auto [req, size] = c->pending.front();
            c->pending.pop_front();
            std::string data = take_events(*c, size);
            fuse_reply_buf(req, data.data(), data.size());
        }
        if (c->ph != nullptr && !c->queue.empty()) {
            fuse_lowlevel_notify_poll(c->ph);
            fuse_pollhandle_destroy(c->ph);
            c->ph = nullptr;
        }
    }
}

std::string Board::take_events(EventClient &client, size_t size) {
    size_t n = std::min(size / sizeof(InputEvent), client.queue.size());
    std::string out(n * sizeof(InputEvent), '\0');
    for (size_t i = 0; i < n; i++) {
        memcpy(out.data() + i * sizeof(InputEvent), &client.queue.front(), sizeof(InputEvent));
        client.queue.pop_front();
    }
    events_delivered += n;
    return out;
}

void Board::end_pending_read(fuse_req_t req) {
    for (EventClient *c : event_clients) {
        for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
            if (it->first == req) {
                c->pending.erase(it);
                fuse_reply_err(req, EINTR);
                return;
            }
        }
    }
}

namespace {
const struct {
    const char *name;
    int err;
} ERRNO_NAMES[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},       {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EAGAIN", EAGAIN},       {"EACCES", EACCES},
    {"EBUSY", EBUSY},   {"ENODEV", ENODEV},       {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC}, {"ETIMEDOUT", ETIMEDOUT}, {"EREMOTEIO", EREMOTEIO},
    {"EINTR", EINTR},   {"ENOTTY", ENOTTY},       {"EFAULT", EFAULT},
    {"EPROTO", EPROTO},
};
}  // namespace

int errno_from_name(std::string_view name) {
    for (const auto &e : ERRNO_NAMES)
        if (name == e.name) return e.err;
    int v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    return ec == std::errc() && p == name.data() + name.size() && v > 0 ? v : 0;
}

const char *errno_name(int err) {
    for (const auto &e : ERRNO_NAMES)
        if (e.err == err) return e.name;
    return "?";
}

}  // namespace boxsim
