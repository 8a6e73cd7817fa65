#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device.h"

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
    uint64_t total() const { return items_.size() + dropped_; }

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
// The records after `since`: [{seq, mono, t, value, [by: "direction"]}].
cJSON *levels_json(const Ring<LevelRecord> &ring, uint64_t since);
cJSON *stats_json(const FileStats &s);

// Delayed actions (restoring a pulsed line, releasing keys), run on one thread from start().
class Scheduler {
   public:
    Scheduler() = default;
    ~Scheduler();
    void start();
    void at(double mono, std::function<void()> fn);

   private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<double, std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

// The board: its devices (made from the DEVICES table), the tree of their files, and the lock
// that guards all of it.
class Board {
   public:
    explicit Board(bool key_input);

    std::mutex mu;
    std::condition_variable changed;  // a line was restored, a key released
    const bool key_input;
    uint64_t seq = 0;  // one sequence for every recorded write
    Scheduler sched;

    // Tree. Built while the devices are made; its shape is fixed from then on.
    // Adds a file (with the directories on the way) and returns its inode number.
    fuse_ino_t add(std::string_view path, FileKind kind, unsigned mode, Device *dev, int arg = 0);
    File *file(fuse_ino_t ino) { return ino >= ROOT && ino < files_.size() ? &files_[ino] : nullptr; }
    const File *file(fuse_ino_t ino) const {
        return ino >= ROOT && ino < files_.size() ? &files_[ino] : nullptr;
    }
    size_t file_count() const { return files_.size(); }
    fuse_ino_t child(fuse_ino_t parent, std::string_view name) const;
    bool present(fuse_ino_t ino) const;  // the file is there now
    std::string path_of(fuse_ino_t ino) const;
    fuse_ino_t resolve(std::string_view path) const;  // path below the mount, or its place in the box
    // Returns the errno of an armed fault for `op` on `ino` (consuming it), or 0.
    int take_fault(fuse_ino_t ino, unsigned op);
    // A file went away: `on_remove` drops its entry from the kernel's cache.
    void removed(fuse_ino_t ino);
    std::function<void(fuse_ino_t parent, const std::string &name)> on_remove;

    const std::vector<std::unique_ptr<Device>> &devices() const { return devices_; }
    template <class T>
    T *device() const {
        for (const auto &d : devices_)
            if (auto *p = dynamic_cast<T *>(d.get())) return p;
        return nullptr;
    }

    static constexpr fuse_ino_t ROOT = FUSE_ROOT_ID;

   private:
    std::vector<File> files_;
    std::vector<std::map<std::string, fuse_ino_t, std::less<>>> names_;  // per directory
    std::vector<std::unique_ptr<Device>> devices_;
};

int errno_from_name(std::string_view name);  // "EIO" or a number; 0 when unknown
const char *errno_name(int err);

// Number text as the kernel's string-to-integer helpers take it: optional sign, base prefix
// when `base` is 0, one trailing newline, nothing else.
bool parse_kernel_long(std::string_view s, int base, long &out);
// Word comparison of sysfs attributes: one trailing newline is ignored.
bool sysfs_streq(std::string_view s, std::string_view word);

}  // namespace boxsim
