#include <fcntl.h>
#include <poll.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <list>
#include <thread>

#include "board.h"
#include "gpio.h"

namespace boxsim {

namespace {

// Key codes of the input variant: key 1 and key 2.
constexpr uint16_t KEY1_CODE = 108;
constexpr uint16_t KEY2_CODE = 103;
constexpr uint16_t EV_SYN = 0, EV_KEY = 1, SYN_REPORT = 0, SYN_DROPPED = 3;
constexpr size_t QUEUE_CAP = 256;
constexpr double REPEAT_DELAY = 0.25, REPEAT_PERIOD = 0.033;
constexpr double HOLD_MAX = 600;

// One input event in the layout of the 32-bit board: 32-bit seconds and microseconds.
struct InputEvent {
    uint32_t sec;
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(InputEvent) == 16);

InputEvent make_event(const Stamp &at, uint16_t type, uint16_t code, int32_t value) {
    double sec = std::floor(at.wall);
    return {static_cast<uint32_t>(sec), static_cast<uint32_t>((at.wall - sec) * 1e6), type, code, value};
}

// One open file of the event device: its queue, blocked reads and poller.
struct EventClient : OpenState {
    std::deque<InputEvent> queue;
    std::deque<std::pair<fuse_req_t, size_t>> pending;  // blocked reads and their sizes
    fuse_pollhandle *ph = nullptr;
};

// The keys named by a request: 1, 2, 3 or "both", or a list of 1 and 2. Bit 0 key 1, bit 1 key 2.
unsigned keys_arg(const CtlCall &c) {
    const cJSON *f = c.field("keys");
    if (f == nullptr) f = c.field("key");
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
        long v = c.integer(f->string, 0);
        if (v < 1 || v > 3) fail("keys are 1, 2 or 3 (both)");
        keys = static_cast<unsigned>(v);
    }
    if (keys == 0) fail("missing \"keys\"");
    return keys;
}

// The two front-panel keys: as the input event device /dev/input/event1 on the key-input board,
// else as GPIO lines 3 and 4 (active low).
class Keys : public Device {
   public:
    explicit Keys(Board &b) : Device(b), gpio_(*b.device<Gpio>()) {
        b.add("dev/input/event1", FileKind::Node, 0640, this);
    }

    bool present(const File &) const override { return board_.key_input; }

    int open(File &, Handle &h, fuse_file_info *fi) override {
        auto c = std::make_unique<EventClient>();
        clients_.push_back(c.get());
        h.state = std::move(c);
        fi->nonseekable = 1;
        return 0;
    }

    void release(File &, Handle &h) override {
        EventClient &c = client(h);
        clients_.remove(&c);
        for (auto &[req, size] : c.pending) fuse_reply_err(req, EBADF);
        c.pending.clear();
        if (c.ph != nullptr) fuse_pollhandle_destroy(c.ph);
        c.ph = nullptr;
    }

    void read(fuse_req_t req, File &, Handle &h, size_t size, off_t, fuse_file_info *fi) override {
        EventClient &c = client(h);
        if (size < sizeof(InputEvent)) {
            fuse_reply_err(req, EINVAL);
        } else if (!c.queue.empty()) {
            std::string data = take(c, size);
            fuse_reply_buf(req, data.data(), data.size());
        } else if (fi->flags & O_NONBLOCK) {
            fuse_reply_err(req, EAGAIN);
        } else if (fuse_req_interrupted(req)) {
            fuse_reply_err(req, EINTR);
        } else {
            c.pending.emplace_back(req, size);  // answered when events arrive
        }
    }

    unsigned poll(File &, Handle &h, fuse_pollhandle *ph) override {
        EventClient &c = client(h);
        if (ph != nullptr) {
            if (c.ph != nullptr) fuse_pollhandle_destroy(c.ph);
            c.ph = ph;
        }
        return c.queue.empty() ? 0 : POLLIN | POLLRDNORM;
    }

    bool interrupt(fuse_req_t req) override {
        for (EventClient *c : clients_) {
            for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
                if (it->first == req) {
                    c->pending.erase(it);
                    fuse_reply_err(req, EINTR);
                    return true;
                }
            }
        }
        return false;
    }

    std::vector<CtlOp> ops() override {
        return {
            {"key", [this](CtlCall &c) { key(c); },
             "keys (1, 2, 3, \"both\" or [1, 2]), [hold_ms] (100), [scans], [repeat], [wait]: event variant: "
             "press now, release after the hold (repeat: value 2 every 33 ms after 250 ms), readers = open "
             "descriptors; GPIO variant: lines 3/4 read 0 for the hold, or with scans until each line was "
             "read "
             "2 x N times; wait answers after the release"},
            {"input_event", [this](CtlCall &c) { input_event(c); },
             "events: [{type, code, value}], queued as they are (event variant)"},
        };
    }

    void report(cJSON *out) override {
        cJSON *in = add_obj(out, "input");
        add_num(in, "readers", static_cast<double>(clients_.size()));
        add_num(in, "queued", static_cast<double>(queued_));
        add_num(in, "delivered", static_cast<double>(delivered_));
    }

   private:
    static EventClient &client(Handle &h) { return static_cast<EventClient &>(*h.state); }

    // Queues events for every open reader; answers blocked reads and wakes pollers.
    void queue(const std::vector<InputEvent> &events) {
        queued_ += events.size();
        for (EventClient *c : clients_) {
            for (const InputEvent &ev : events) {
                if (c->queue.size() >= QUEUE_CAP) {
                    // Like the kernel: a full buffer is dropped and replaced by SYN_DROPPED.
                    InputEvent dropped = ev;
                    dropped.type = EV_SYN;
                    dropped.code = SYN_DROPPED;
                    dropped.value = 0;
                    c->queue.clear();
                    c->queue.push_back(dropped);
                }
                c->queue.push_back(ev);
            }
            while (!c->pending.empty() && !c->queue.empty()) {
                auto [req, size] = c->pending.front();
                c->pending.pop_front();
                std::string data = take(*c, size);
                fuse_reply_buf(req, data.data(), data.size());
            }
            if (c->ph != nullptr && !c->queue.empty()) {
                fuse_lowlevel_notify_poll(c->ph);
                fuse_pollhandle_destroy(c->ph);
                c->ph = nullptr;
            }
        }
    }

    // Hands whole events of `c` to a read of `size` bytes.
    std::string take(EventClient &c, size_t size) {
        size_t n = std::min(size / sizeof(InputEvent), c.queue.size());
        std::string out(n * sizeof(InputEvent), '\0');
        for (size_t i = 0; i < n; i++) {
            memcpy(out.data() + i * sizeof(InputEvent), &c.queue.front(), sizeof(InputEvent));
            c.queue.pop_front();
        }
        delivered_ += n;
        return out;
    }

    void key(CtlCall &c);
    void key_events(CtlCall &c, unsigned keys, double now, double release, bool repeat, bool wait);
    void key_lines(CtlCall &c, unsigned keys, double hold, long reads, bool wait);

    void input_event(CtlCall &c) {
        if (!board_.key_input) fail("this board has no key input device");
        const cJSON *list = c.field("events");
        if (!cJSON_IsArray(list)) fail("\"events\" must be a list");
        Stamp now = stamp_now();
        std::vector<InputEvent> evs;
        const cJSON *e;
        cJSON_ArrayForEach(e, list) {
            evs.push_back(make_event(now, static_cast<uint16_t>(CtlCall::integer_of(e, "type")),
                                     static_cast<uint16_t>(CtlCall::integer_of(e, "code")),
                                     static_cast<int32_t>(CtlCall::integer_of(e, "value"))));
        }
        queue(evs);
        add_num(c.out, "readers", static_cast<double>(clients_.size()));
        add_num(c.out, "queued", static_cast<double>(evs.size()));
    }

    Gpio &gpio_;
    std::list<EventClient *> clients_;
    uint64_t queued_ = 0, delivered_ = 0;
};

void Keys::key(CtlCall &c) {
    unsigned keys = keys_arg(c);
    long reads = 2 * c.integer("scans", 0);
    if (c.has("reads")) reads = c.integer("reads", 0);
    double hold = c.num("hold_ms", reads > 0 ? 10000 : 100) / 1000.0;
    bool repeat = c.flag("repeat", false);
    bool wait = c.flag("wait", false);
    if (hold <= 0 || hold > HOLD_MAX) fail("\"hold_ms\" out of range");
    if (reads < 0) fail("\"scans\" and \"reads\" must not be negative");
    double now = mono_now();
    if (board_.key_input)
        key_events(c, keys, now, now + hold, repeat, wait);
    else
        key_lines(c, keys, hold, reads, wait);
}

void Keys::key_events(CtlCall &c, unsigned keys, double now, double release, bool repeat, bool wait) {
    add_str(c.out, "variant", "event");
    add_num(c.out, "readers", static_cast<double>(clients_.size()));
    auto edge = [keys](const Stamp &at, int32_t value) {
        std::vector<InputEvent> evs;
        for (unsigned k = 0; k < 2; k++) {
            if (!(keys & (1u << k))) continue;
            evs.push_back(make_event(at, EV_KEY, k == 0 ? KEY1_CODE : KEY2_CODE, value));
            evs.push_back(make_event(at, EV_SYN, SYN_REPORT, 0));
        }
        return evs;
    };
    queue(edge(stamp_now(), 1));
    Board *b = &board_;
    if (repeat)
        for (double t = now + REPEAT_DELAY; t < release; t += REPEAT_PERIOD)
            board_.sched.at(t, [this, b, edge] {
                std::lock_guard<std::mutex> g(b->mu);
                queue(edge(stamp_now(), 2));
            });
    board_.sched.at(release, [this, b, edge] {
        std::lock_guard<std::mutex> g(b->mu);
        queue(edge(stamp_now(), 0));
        b->changed.notify_all();
    });
    if (wait) {
        c.lock.unlock();
        std::this_thread::sleep_for(std::chrono::duration<double>(release - mono_now() + 0.005));
        c.lock.lock();
    }
}

void Keys::key_lines(CtlCall &c, unsigned keys, double hold, long reads, bool wait) {
    add_str(c.out, "variant", "gpio");
    std::vector<std::pair<int, uint64_t>> pressed;
    for (unsigned k = 0; k < 2; k++) {
        if (!(keys & (1u << k))) continue;
        int pin = k == 0 ? KEY1_GPIO : KEY2_GPIO;
        std::string err = gpio_.set_input(pin, 0, hold, 1);
        if (!err.empty()) fail(err);
        GpioLine &line = gpio_.line(pin);
        if (reads > 0) {
            line.restore_after_reads = static_cast<int>(reads);
            line.restore_level = 1;
        }
        pressed.emplace_back(pin, line.gen);
    }
    if (wait) {
        auto released = [&] {
            for (auto [pin, gen] : pressed)
                if (gpio_.line(pin).gen == gen && gpio_.line(pin).input == 0) return false;
            return true;
        };
        board_.changed.wait_for(c.lock, std::chrono::duration<double>(hold + 1.0), released);
        add_bool(c.out, "released", released());
    }
}

}  // namespace

std::unique_ptr<Device> make_keys(Board &b) {
    return std::make_unique<Keys>(b);
}

}  // namespace boxsim
