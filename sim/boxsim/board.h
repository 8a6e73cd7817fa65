#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ssd1306.h"

namespace boxsim {

// Monotonic and wall-clock time of one moment, in seconds.
struct Stamp {
    double mono;
    double wall;
};
Stamp stamp_now();
double mono_now();

// Bounded record list: the oldest entries go first once `cap` is reached.
template <class T>
class Ring {
   public:
    explicit Ring(size_t cap) : cap_(cap) {}
    void push(T v) {
        if (items_.size() >= cap_) {
            items_.pop_front();
            dropped_++;
        }
        items_.push_back(std::move(v));
    }
    const std::deque<T> &items() const { return items_; }
    uint64_t dropped() const { return dropped_; }

   private:
    size_t cap_;
    std::deque<T> items_;
    uint64_t dropped_ = 0;
};

// A level written by the box to an output line or to the LED.
struct LevelRecord {
    uint64_t seq;
    Stamp at;
    int value;
    bool by_direction;  // set by a direction write ("out", "high", "low"), not by a value write
};

struct I2cRecord {
    uint64_t seq;
    Stamp at;
    int addr;
    std::string bytes;  // control byte and payload as written
    int err;            // 0, or the errno the write failed with
};

// One input event in the layout of the 32-bit board: 32-bit seconds and microseconds.
struct InputEvent {
    uint32_t sec;
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(InputEvent) == 16);

// File tree. Static nodes have fixed inode numbers; GPIO line nodes are computed.
enum class Kind : uint8_t {
    Dir,
    GpioExport,
    GpioUnexport,
    GpioDir,
    GpioDirection,
    GpioValue,
    LedBrightness,
    LedMaxBrightness,
    AdcRaw,
    AdcScale,
    Dht11,
    Watchdog,
    I2c,
    Event,
};

struct Node {
    Kind kind;
    fuse_ino_t parent;
    const char *name;
    unsigned mode;  // permission bits
    int arg;        // GPIO line or ADC channel
};

constexpr int GPIO_LINES = 160;
constexpr int ADC_CHANNELS = 10;
constexpr int ADC_LIGHT_CHANNEL = 9;
constexpr fuse_ino_t INO_ROOT = 1;
constexpr fuse_ino_t INO_GPIO = 3;
constexpr fuse_ino_t INO_DEV_INPUT = 29;
constexpr fuse_ino_t INO_EVENT = 30;
constexpr fuse_ino_t GPIO_BASE = 64;
constexpr fuse_ino_t INO_COUNT = GPIO_BASE + 3 * GPIO_LINES;

constexpr fuse_ino_t gpio_ino(int pin, int which) {
    return GPIO_BASE + 3 * static_cast<fuse_ino_t>(pin) + which;
}
enum GpioNode { GPIO_NODE_DIR = 0, GPIO_NODE_DIRECTION = 1, GPIO_NODE_VALUE = 2 };

// Key codes of the input variant: key 1 and key 2.
constexpr uint16_t KEY1_CODE = 108;
constexpr uint16_t KEY2_CODE = 103;
constexpr int KEY1_GPIO = 3;
constexpr int KEY2_GPIO = 4;

struct FileStats {
    uint64_t opens = 0, reads = 0, writes = 0, ioctls = 0, errors = 0;
    int open_now = 0;
};

enum FaultOp : unsigned { FAULT_OPEN = 1, FAULT_READ = 2, FAULT_WRITE = 4, FAULT_IOCTL = 8 };
struct Fault {
    int err = 0;
    unsigned ops = 0;
    int64_t count = 0;  // failures left; negative: until cleared
};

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
};

struct EventClient {
    std::deque<InputEvent> queue;
    std::deque<std::pair<fuse_req_t, size_t>> pending;  // blocked reads and their sizes
    fuse_pollhandle *ph = nullptr;
};

// Per open file of the devices (sysfs files carry none).
struct Handle {
    Kind kind;
    int i2c_addr = -1;
    EventClient *client = nullptr;
    bool closed = false;  // close already handled at flush
};

struct WatchdogState {
    int open = 0;
    bool armed = false;
    bool allow_release = false;  // magic 'V' seen in the last write
    int timeout = 30;
    uint64_t keepalives = 0;  // WDIOC_KEEPALIVE requests
    uint64_t writes = 0;      // writes (each one a keep-alive)
    uint64_t support_queries = 0;
    double last_feed = 0;  // monotonic time of the last ping (open, keep-alive, write, time-out set)
    double last_feed_wall = 0;
    double armed_at = 0;
    double max_gap = 0;     // longest time between two pings while armed
    uint64_t expiries = 0;  // pings that came later than the time-out
    Ring<double> feeds{1024};
    Ring<std::pair<double, int>> timeout_sets{256};
};

// Delayed actions (restoring a pulsed line, releasing keys), run on one thread.
class Scheduler {
   public:
    Scheduler();
    ~Scheduler();
    void at(double mono, std::function<void()> fn);

   private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<double, std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

class Board {
   public:
    explicit Board(bool key_input);

    // Everything below is guarded by `mu`.
    std::mutex mu;
    std::condition_variable changed;  // a line was restored, a key released

    const bool key_input;
    uint64_t seq = 0;
    std::vector<FileStats> stats;
    std::vector<Fault> faults;

    std::array<GpioLine, GPIO_LINES> gpio;
    int led_brightness = 0;
    int led_max = 1;
    Ring<LevelRecord> led_history{4096};
    std::array<int, ADC_CHANNELS> adc_raw{};
    std::string adc_scale;
    std::array<uint8_t, 6> dht11{};
    uint64_t dht11_reads = 0, dht11_failures = 0;
    WatchdogState wd;
    Ssd1306 oled;
    Ring<I2cRecord> i2c_log{8192};
    uint64_t i2c_slave_calls = 0;
    int i2c_last_addr = -1;
    std::list<EventClient *> event_clients;
    uint64_t events_queued = 0, events_delivered = 0;

    // Called with `mu` held when a line is unexported (its directory entry goes away).
    std::function<void(int pin)> on_unexport;

    // Node table.
    static const Node *node(fuse_ino_t ino, Node &scratch);
    static fuse_ino_t child(fuse_ino_t parent, std::string_view name);
    bool node_exists(fuse_ino_t ino) const;  // the node is there now (key input, exported line)
    static std::string path_of(fuse_ino_t ino);
    static fuse_ino_t resolve(std::string_view path);  // path below the mount, or its place in the box

    // Returns the errno of an armed fault for `op` on `ino` (consuming it), or 0.
    int take_fault(fuse_ino_t ino, unsigned op);

    // Sysfs text attributes.
    // `sample`: a read from the start of the file, which counts as one look at the level.
    size_t attr_text(const Node &n, char *buf, size_t cap, bool sample);
    int attr_write(const Node &n, std::string_view text);

    // Outside (control) side of the lines.
    int gpio_level(int pin) const { return gpio[pin].out ? gpio[pin].driven : gpio[pin].input; }
    // Sets what an input line reads; with `seconds` > 0 the old level returns after that time.
    // `restore` is the level to return to (-1: the level before).
    std::string gpio_set(int pin, int level, double seconds, Scheduler &sched, int restore = -1);
    bool gpio_unexport(int pin);

    void dht11_set(int humidity, int temp_tenths);

    // Watchdog requests.
    void wd_ping(const Stamp &now);
    bool wd_expired(double now) const { return wd.armed && now - wd.last_feed > wd.timeout; }

    // Queues events for every open reader; answers blocked reads and wakes pollers.
    void queue_events(const std::vector<InputEvent> &events);
    // Hands whole events of `client` to a read of `size` bytes.
    std::string take_events(EventClient &client, size_t size);
    void end_pending_read(fuse_req_t req);  // interrupted read
};

int default_input(int pin);                  // input level of a line at start
int errno_from_name(std::string_view name);  // "EIO" or a number; 0 when unknown
const char *errno_name(int err);

}  // namespace boxsim
