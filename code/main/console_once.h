#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

// A console line that a missing or failing device would repeat on every read (the mains line
// every millisecond, the sensors every second) is said once per failing source: again only when
// it changes (another errno or another text) and, when the source works again, one line saying so.
// The repeats in between are counted and said at most once a minute, as
// "HEAD (ERROR TEXT; N more since)".
//
// Each source's state is its caller's: one console_once_t per source, a static of the module
// that reads the device (or one per line and access, as the GPIO wrapper keeps). The idiom:
//
//     console_once_t dht11_once{"dht11 read"};
//     if (read fails) { dht11_once.failed(errno, head, [&] { puts(head); }); return 1; }
//     dht11_once.works();
//
// Thread-safe; a source that works costs one atomic load while it is not failing.

// Room for a failure's first line; longer ones are cut.
constexpr int CONSOLE_ONCE_HEAD_SIZE = 96;
// Seconds between two count lines of one source.
constexpr int64_t CONSOLE_ONCE_REPEAT_S = 60;

class console_once_t {
   public:
    // source names the source in its "works again" line; it must outlive the object (a literal
    // or a constant table's text).
    explicit constexpr console_once_t(const char *source) : source_(source) {}
    console_once_t(const console_once_t &) = delete;
    console_once_t &operator=(const console_once_t &) = delete;

    // The source failed with err; head is the first line of what say prints about it. say runs
    // (with errno set to err) when the failure is to be said now: the source's first failure, or
    // another err or head than the last one said. Returns whether it ran.
    template <typename Say>
    bool failed(int err, const char *head, Say say) {
        if (!failed_now(err, head)) return false;
        errno = err;
        say();
        return true;
    }
    // The source worked: when it was failing, says "SOURCE works again (N more failures since)".
    void works() {
        if (failing_.load(std::memory_order_relaxed)) works_slow();
    }
    bool failing() const { return failing_.load(std::memory_order_relaxed); }

    // failed's decision without saying, with the monotonic time in seconds (the unit tests' clock).
    bool failed_at(int err, const char *head, int64_t now_s);

   private:
    bool failed_now(int err, const char *head);
    void works_slow();
    void say_count(int64_t now_s);

    const char *source_;
    std::mutex mutex_;
    std::atomic<bool> failing_{false};
    char head_[CONSOLE_ONCE_HEAD_SIZE] = {};
    int err_ = 0;
    uint32_t repeats_ = 0;  // failures since the last line about this source
    int64_t said_s_ = 0;    // when the last line about it was said
};
