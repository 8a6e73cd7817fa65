/*
 * Simulates presses of two front-panel keys on request. key() checks the request and takes one of
 * two paths: key_events() builds input events, which queue() copies to each open descriptor and
 * take() hands to reads, while key_lines() pulls GPIO lines low through the Gpio device. Client
 * list and queues are shared by file requests, control calls and scheduled callbacks, so they need
 * the board lock: fs.cpp holds it around open, read, poll and release, and the callbacks take it
 * themselves. A blocked read stays parked until queue(), interrupt() or release() answers it.
 */
#include <fcntl.h>
#include <linux/ioctl.h>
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
// Events held per open descriptor, not for the whole device, so a slow reader overflows alone.
constexpr size_t QUEUE_CAP = 256;
// Seconds, like the hold time once key() has divided hold_ms by 1000.
constexpr double REPEAT_DELAY = 0.25, REPEAT_PERIOD = 0.033;
constexpr double HOLD_MAX = 600;
// Also sizes the key bit map in ioctl(): 767 / 8 + 1 = 96 bytes.
constexpr unsigned KEY_CODE_MAX = 0x2ff;
constexpr size_t NAME_MAX_LEN = 80;
// What the board's key device reports through the evdev requests.
constexpr const char *KEYS_NAME = "gpio-keys";
constexpr int EVDEV_VERSION = 0x010001;
// evdev requests (type 'E'), by number.
constexpr unsigned EVIOC_VERSION = 0x01, EVIOC_ID = 0x02, EVIOC_NAME = 0x06, EVIOC_BITS = 0x20, EV_CNT = 0x20;
constexpr uint16_t BUS_HOST = 0x19;

// One input event in the layout of the 32-bit board: 32-bit seconds and microseconds.
struct InputEvent {
    uint32_t sec;
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
// take() copies these structs to the reader as raw bytes, so padding or a wider time field would
// shift what a 32-bit program decodes.
static_assert(sizeof(InputEvent) == 16);

// Splits the wall time into whole seconds and truncated microseconds: 12.25 gives sec 12 and usec
// 250000.
InputEvent make_event(const Stamp &at, uint16_t type, uint16_t code, int32_t value) {
    double sec = std::floor(at.wall);
    return {static_cast<uint32_t>(sec), static_cast<uint32_t>((at.wall - sec) * 1e6), type, code, value};
}

// One open file of the event device: its queue, blocked reads and poller.
struct EventClient : OpenState {
    std::deque<InputEvent> queue;
    // Holds entries only while `queue` is empty: read() parks a request when there is nothing to
    // hand out, and queue() serves parked requests before it returns.
    std::deque<std::pair<fuse_req_t, size_t>> pending;  // blocked reads and their sizes
    // Owned here: destroyed when a newer handle replaces it, after one notification, or at
    // release.
    fuse_pollhandle *ph = nullptr;
};

// The keys named by a request: 1, 2, 3 or "both", or a list of 1 and 2. Bit 0 key 1, bit 1 key 2.
unsigned keys_arg(const CtlCall &c) {
    const cJSON *f = c.field("keys");
    // "keys" wins when both fields are given.
    if (f == nullptr) f = c.field("key");
    unsigned keys = 0;
    if (cJSON_IsArray(f)) {
        const cJSON *k;
        cJSON_ArrayForEach(k, f) {
            if (!cJSON_IsNumber(k) || (k->valueint != 1 && k->valueint != 2)) fail("keys are 1 and 2");
            // Key 1 sets bit 0 and key 2 bit 1, so duplicates do no harm: [1, 2, 2] gives 3.
            keys |= 1u << (k->valueint - 1);
        }
    } else if (cJSON_IsString(f) && strcmp(f->valuestring, "both") == 0) {
        keys = 3;
    } else if (cJSON_IsNumber(f) || cJSON_IsString(f)) {
        // `f->string` is the name of the field that was found, so the conversion reads the same
        // one of "keys" and "key".
        long v = c.integer(f->string, 0);
        if (v < 1 || v > 3) fail("keys are 1, 2 or 3 (both)");
        // The number already is the bit mask: 1 is key 1, 2 is key 2, 3 is both.
        keys = static_cast<unsigned>(v);
    }
    // Reached with 0 when the field is absent, an empty list, or of another type such as an
    // object.
    if (keys == 0) fail("missing \"keys\"");
    return keys;
}

// The two front-panel keys: as the input event device /dev/input/event1 on the key-input board,
// else as GPIO lines 3 and 4 (active low).
class Keys : public Device {
   public:
    // The Gpio device must be on the board before this one is built, since the pointer is
    // dereferenced at once.
    explicit Keys(Board &b) : Device(b), gpio_(*b.device<Gpio>()) {
        b.add("dev/input/event1", FileKind::Node, 0640, this);
    }

    // The constructor adds the node on both variants; this answer tells whether the board really
    // has it.
    bool present(const File &) const override { return board_.key_input; }

    int open(File &, Handle &h, fuse_file_info *fi) override {
        auto c = std::make_unique<EventClient>();
        // The handle owns the client and the list only borrows it. Moving the unique_ptr leaves
        // the object where it is, so this pointer holds until release() removes it. A new client
        // starts with an empty queue and sees no earlier events.
        clients_.push_back(c.get());
        h.state = std::move(c);
        fi->nonseekable = 1;
        return 0;
    }

    void release(File &, Handle &h) override {
        EventClient &c = client(h);
        clients_.remove(&c);
        // A FUSE request must be answered exactly once, so reads still parked are ended here,
        // before the handle that holds them is destroyed.
        for (auto &[req, size] : c.pending) fuse_reply_err(req, EBADF);
        c.pending.clear();
        if (c.ph != nullptr) fuse_pollhandle_destroy(c.ph);
        c.ph = nullptr;
    }

    void read(fuse_req_t req, File &, Handle &h, size_t size, off_t, fuse_file_info *fi) override {
        EventClient &c = client(h);
        // Less than one event is refused. This also ensures that a parked read gets at least one
        // event later, never an empty reply, which a reader would take for end of file.
        if (size < sizeof(InputEvent)) {
            fuse_reply_err(req, EINVAL);
        } else if (!c.queue.empty()) {
            std::string data = take(c, size);
            fuse_reply_buf(req, data.data(), data.size());
        } else if (fi->flags & O_NONBLOCK) {
            fuse_reply_err(req, EAGAIN);
        } else if (fuse_req_interrupted(req)) {
            // The interrupt may have come before this call got the board lock, when interrupt()
            // found nothing parked. Parking the request now would leave it blocked until the next
            // event.
            fuse_reply_err(req, EINTR);
        } else {
            c.pending.emplace_back(req, size);  // answered when events arrive
        }
    }

    unsigned poll(File &, Handle &h, fuse_pollhandle *ph) override {
        EventClient &c = client(h);
        if (ph != nullptr) {
            // Only the newest handle is kept for the wake-up in queue(); the one it replaces must
            // be freed here.
            if (c.ph != nullptr) fuse_pollhandle_destroy(c.ph);
            c.ph = ph;
        }
        return c.queue.empty() ? 0 : POLLIN | POLLRDNORM;
    }

    bool takes_ioctls() const override { return true; }
    void ioctl(fuse_req_t req, File &, Handle &, unsigned cmd, void *, const void *, size_t) override;

    bool interrupt(fuse_req_t req) override {
        for (EventClient *c : clients_) {
            for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
                if (it->first == req) {
                    // Taken off the list so that queue() or release() cannot answer the same
                    // request a second time. The iterator is invalid afterwards, hence the
                    // immediate return.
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
            {"input_device", [this](CtlCall &c) { identity(c); },
             "[name], [keys] (key codes): what the event device reports through the evdev requests; "
             "gpio-keys with 103 and 108 unless set (another device at event1)"},
        };
    }

    void report(cJSON *out) override {
        cJSON *in = add_obj(out, "input");
        add_str(in, "name", name_);
        add_num(in, "readers", static_cast<double>(clients_.size()));
        add_num(in, "queued", static_cast<double>(queued_));
        add_num(in, "delivered", static_cast<double>(delivered_));
    }

   private:
    // The cast holds because open() puts an EventClient into the handle.
    static EventClient &client(Handle &h) { return static_cast<EventClient &>(*h.state); }

    // Queues events for every open reader; answers blocked reads and wakes pollers.
    void queue(const std::vector<InputEvent> &events) {
        // Counted once however many readers there are, even with none.
        queued_ += events.size();
        for (EventClient *c : clients_) {
            for (const InputEvent &ev : events) {
                // With 256 events waiting, the next one empties the queue and leaves two entries:
                // the SYN_DROPPED marker, stamped with the new event's time, and the event itself.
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
            // The oldest read is served first and takes as many events as fit. With 4 events and
            // parked reads of 32, 16 and 64 bytes they get 2, 1 and 1; a read that finds the queue
            // empty stays parked.
            while (!c->pending.empty() && !c->queue.empty()) {
                auto [req, size] = c->pending.front();
                c->pending.pop_front();
                std::string data = take(*c, size);
                fuse_reply_buf(req, data.data(), data.size());
            }
            // Pollers are woken only if the blocked reads left something. The handle serves for
            // one notification; the next poll brings a new one.
            if (c->ph != nullptr && !c->queue.empty()) {
                fuse_lowlevel_notify_poll(c->ph);
                fuse_pollhandle_destroy(c->ph);
                c->ph = nullptr;
            }
        }
    }

    // Hands whole events of `c` to a read of `size` bytes.
    std::string take(EventClient &c, size_t size) {
        // Rounds down to whole events: a read of 40 bytes gets at most 2 events, 32 bytes, and the
        // rest stays queued.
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
        // One stamp for the list, so its events carry the same time. No SYN_REPORT is added; the
        // caller must list it.
        Stamp now = stamp_now();
        std::vector<InputEvent> evs;
        const cJSON *e;
        cJSON_ArrayForEach(e, list) {
            evs.push_back(make_event(now, static_cast<uint16_t>(CtlCall::integer_of(e, "type")),
                                     static_cast<uint16_t>(CtlCall::integer_of(e, "code")),
                                     static_cast<int32_t>(CtlCall::integer_of(e, "value"))));
        }
        // Queued in one go after the whole list was converted, so readers never see part of it.
        queue(evs);
        add_num(c.out, "readers", static_cast<double>(clients_.size()));
        add_num(c.out, "queued", static_cast<double>(evs.size()));
    }

    void identity(CtlCall &c) {
        if (c.has("name")) {
            std::string name = c.text("name", "");
            if (name.size() > NAME_MAX_LEN) fail("\"name\" too long");
            name_ = name;
        }
        if (c.has("keys")) {
            const cJSON *list = c.field("keys");
            if (!cJSON_IsArray(list)) fail("\"keys\" must be a list of key codes");
            std::vector<unsigned> keys;
            const cJSON *k;
            cJSON_ArrayForEach(k, list) {
                // The upper bound keeps ioctl() inside its bit map: code 767 falls into byte 95,
                // the last one.
                if (!cJSON_IsNumber(k) || k->valueint < 0 || k->valueint > static_cast<int>(KEY_CODE_MAX))
                    fail("key codes are 0 to 767");
                keys.push_back(static_cast<unsigned>(k->valueint));
            }
            // Replaces the old list only after every code has passed; an empty list reports a
            // device without keys.
            keys_ = keys;
        }
        add_str(c.out, "name", name_);
        cJSON *arr = add_arr(c.out, "keys");
        for (unsigned k : keys_) cJSON_AddItemToArray(arr, cJSON_CreateNumber(k));
    }

    Gpio &gpio_;
    std::string name_ = KEYS_NAME;
    // Affects only what ioctl() reports; key_events() goes on sending codes 108 and 103.
    std::vector<unsigned> keys_{KEY2_CODE, KEY1_CODE};
    std::list<EventClient *> clients_;
    // queued_ counts an event once, delivered_ once per reader that took it: one event read by two
    // clients gives 1 and 2.
    uint64_t queued_ = 0, delivered_ = 0;
};

// The identity requests of evdev; the others are not served (EINVAL, as evdev answers them).
// Like evdev, a name or bit map request answers the bytes it copied.
void Keys::ioctl(fuse_req_t req, File &, Handle &, unsigned cmd, void *, const void *, size_t) {
    // Only pure read requests pass, so the input buffer is never needed.
    if (_IOC_TYPE(cmd) != 'E' || _IOC_DIR(cmd) != _IOC_READ) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    size_t size = _IOC_SIZE(cmd);
    unsigned nr = _IOC_NR(cmd);
    std::string out;
    bool counted = true;  // the result is the length copied, else 0
    // Fixed-size answers need the exact size, while names and bit maps are cut to the size asked
    // for.
    if (nr == EVIOC_VERSION && size == sizeof(int)) {
        out.assign(reinterpret_cast<const char *>(&EVDEV_VERSION), sizeof(int));
        counted = false;
    } else if (nr == EVIOC_ID && size == 4 * sizeof(uint16_t)) {
        const uint16_t id[4] = {BUS_HOST, 0, 0, 0};  // bus, vendor, product, version
        out.assign(reinterpret_cast<const char *>(id), sizeof(id));
        counted = false;
    } else if (nr == EVIOC_NAME) {
        // For "gpio-keys" a large buffer gets 10 bytes and the result 10; a 4-byte buffer gets
        // "gpio" without a NUL and the result 4.
        out.assign(name_.c_str(), std::min(size, name_.size() + 1));  // with its NUL where it fits
    } else if (nr >= EVIOC_BITS && nr < EVIOC_BITS + EV_CNT) {
        // The first map lists event types in 4 bytes, the others have 96. Types other than EV_KEY
        // answer an all-zero map, meaning no codes.
        std::string bits(nr == EVIOC_BITS ? EV_CNT / 8 : KEY_CODE_MAX / 8 + 1, '\0');
        if (nr == EVIOC_BITS) bits[0] = static_cast<char>((1u << EV_SYN) | (1u << EV_KEY));  // event types
        // Code 103 sets bit 7 of byte 12, code 108 bit 4 of byte 13.
        if (nr == EVIOC_BITS + EV_KEY)
            for (unsigned k : keys_) bits[k / 8] = static_cast<char>(bits[k / 8] | (1 << (k % 8)));
        out = bits.substr(0, size);
    } else {
        fuse_reply_err(req, EINVAL);
        return;
    }
    fuse_reply_ioctl(req, counted ? static_cast<int>(out.size()) : 0, out.data(), out.size());
}

void Keys::key(CtlCall &c) {
    unsigned keys = keys_arg(c);
    // A scan counts as two reads of a line, so 3 scans make 6 reads; an explicit "reads" replaces
    // the product.
    long reads = 2 * c.integer("scans", 0);
    if (c.has("reads")) reads = c.integer("reads", 0);
    // With a read count the default hold grows from 100 ms to 10 s, so that the reads and not the
    // time normally end the press.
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
    // Captures the keys by value because copies of it run in callbacks after this call has
    // returned. Each key gets its own SYN_REPORT: both keys make four events.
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
    // A hold of 300 ms gives repeats at 250 and 283 ms; one of 250 ms or less gives none.
    if (repeat)
        for (double t = now + REPEAT_DELAY; t < release; t += REPEAT_PERIOD)
            board_.sched.at(t, [this, b, edge] {
                std::lock_guard<std::mutex> g(b->mu);
                queue(edge(stamp_now(), 2));
            });
    // Runs after this call, so it takes the lock itself and stamps the event with the time it
    // really runs.
    board_.sched.at(release, [this, b, edge] {
        std::lock_guard<std::mutex> g(b->mu);
        queue(edge(stamp_now(), 0));
        b->changed.notify_all();
    });
    if (wait) {
        // The release callback needs the board lock; keeping it during the sleep would hold the
        // release back. The extra 5 ms give the callback time to run.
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
        // Active low: 0 is the pressed level, 1 the level to go back to after the hold.
        std::string err = gpio_.set_input(pin, 0, hold, 1);
        if (!err.empty()) fail(err);
        GpioLine &line = gpio_.line(pin);
        if (reads > 0) {
            line.restore_after_reads = static_cast<int>(reads);
            line.restore_level = 1;
        }
        // The generation is read after the press, so it identifies this press.
        pressed.emplace_back(pin, line.gen);
    }
    if (wait) {
        auto released = [&] {
            // A line counts as released when it reads 1 or when its generation has changed, since
            // a later setting then controls it.
            for (auto [pin, gen] : pressed)
                if (gpio_.line(pin).gen == gen && gpio_.line(pin).input == 0) return false;
            return true;
        };
        // Waiting gives up the lock, so reads and the timed release can go on. The limit is the
        // hold plus one second, and "released" is false if it runs out.
        board_.changed.wait_for(c.lock, std::chrono::duration<double>(hold + 1.0), released);
        add_bool(c.out, "released", released());
    }
}

}  // namespace

std::unique_ptr<Device> make_keys(Board &b) {
    return std::make_unique<Keys>(b);
}

}  // namespace boxsim
