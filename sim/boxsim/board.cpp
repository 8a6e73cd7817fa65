/*
 * Keeps the simulated board's file tree, the thread for delayed actions, and the number and errno
 * parsing shared with other code. An inode number indexes two parallel vectors, one of file
 * records and one of name maps, so a path is walked through one map per directory. The tree is
 * filled while the devices are constructed; later calls look files up, test their presence or
 * consume armed faults. Nothing here takes the board's lock, so callers hold it; the scheduler has
 * its own.
 */
#include "board.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace boxsim {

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

// `since` is exclusive: with since = 5, records 4, 5 and 7 give only 7, so a reader can pass the
// last seq it saw. The caller owns the array.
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

// Default for devices that never block: ready at once, so no wake-up follows and the poll handle
// is released here, or it would leak.
unsigned Device::poll(File &, Handle &, fuse_pollhandle *ph) {
    if (ph != nullptr) fuse_pollhandle_destroy(ph);
    return POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
}

Scheduler::~Scheduler() {
    {
        // Set under the lock, so run() cannot miss it between testing stop_ and starting to wait.
        // Jobs still queued are dropped.
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Scheduler::start() {
    thread_ = std::thread([this] { run(); });
}

// `mono` is a point on the mono_now() scale, not a delay. Jobs with equal times run in the order
// they were added.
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
        // Worked out again after each wake-up: if run() waits for a job at 105.0 and one at 101.0
        // is added, the next pass waits for 101.0.
        double wait = jobs_.begin()->first - mono_now();
        if (wait > 0) {
            cv_.wait_for(lk, std::chrono::duration<double>(wait));
            continue;
        }
        auto fn = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        // The job is already out of the map, and runs unlocked so that it may call at() itself
        // without deadlock.
        lk.unlock();
        fn();
        lk.lock();
    }
}

// Number 0 means "no such file", so both vectors start with an unused slot 0 and the root at 1.
Board::Board(bool key_input_) : key_input(key_input_), files_(ROOT + 1), names_(ROOT + 1) {
    files_[ROOT].name = "";
    for (size_t i = 0; i < DEVICE_COUNT; i++) devices_.push_back(DEVICES[i](*this));
}

// Missing directories on the way are created and existing ones reused; only the last part gets
// kind, mode, dev and arg. The path must not start with a slash, which would create an entry with
// an empty name.
fuse_ino_t Board::add(std::string_view path, FileKind kind, unsigned mode, Device *dev, int arg) {
    fuse_ino_t ino = ROOT;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        fuse_ino_t next = child(ino, part);
        if (next == 0) {
            next = files_.size();
            File f;
            f.name = std::string(part);
            f.parent = ino;
            files_.push_back(std::move(f));
            names_.emplace_back();
            files_[ino].children.push_back(next);
            names_[ino].emplace(std::string(part), next);
        }
        ino = next;
    }
    // Taken only after the loop, because push_back may move the records; pointers from file() do
    // not outlive an add() either.
    File &f = files_[ino];
    f.kind = kind;
    f.mode = mode;
    f.dev = dev;
    f.arg = arg;
    return ino;
}

fuse_ino_t Board::child(fuse_ino_t parent, std::string_view name) const {
    if (parent < ROOT || parent >= names_.size()) return 0;
    auto it = names_[parent].find(name);
    return it == names_[parent].end() ? 0 : it->second;
}

bool Board::present(fuse_ino_t ino) const {
    const File *f = file(ino);
    return f != nullptr && (f->dev == nullptr || f->dev->present(*f));
}

// Climbs the parents, putting each name in front. The root and an unknown number both give "/".
std::string Board::path_of(fuse_ino_t ino) const {
    std::string out;
    for (const File *f = file(ino); f != nullptr && ino != ROOT; f = file(ino)) {
        out = "/" + f->name + out;
        ino = f->parent;
    }
    return out.empty() ? "/" : out;
}

// "/sys/a/b", "a/b" and "a//b" all reach the same file, and an empty path gives the root.
fuse_ino_t Board::resolve(std::string_view path) const {
    while (!path.empty() && path[0] == '/') path.remove_prefix(1);
    if (path.substr(0, 4) == "sys/") path.remove_prefix(4);
    fuse_ino_t ino = ROOT;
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

// `ino` must be valid. A count of 2 fails two matching operations and then stops at 0; a negative
// count is never lowered and lasts until cleared.
int Board::take_fault(fuse_ino_t ino, unsigned op) {
    File &f = files_[ino];
    if (f.fault.count == 0 || !(f.fault.ops & op)) return 0;
    if (f.fault.count > 0) f.fault.count--;
    f.stats.errors++;
    if (f.dev != nullptr) f.dev->faulted(f, op);
    return f.fault.err;
}

void Board::removed(fuse_ino_t ino) {
    if (on_remove) on_remove(files_[ino].parent, files_[ino].name);
}

// `out` is written only on success. With base 0, "0x1F" gives 31, "017" gives 15 and a lone "0"
// stays decimal.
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

bool sysfs_streq(std::string_view s, std::string_view word) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s == word;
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

// Names match exactly; otherwise "5" gives 5, while "0", "-5" and "5x" give 0.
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
