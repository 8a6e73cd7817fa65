#include "console_once.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mono_clock.h"

namespace {

struct failing_t {
    bool used;
    char source[CONSOLE_ONCE_SOURCE_SIZE];
    char head[CONSOLE_ONCE_HEAD_SIZE];
    int err;
    uint32_t repeats;  // failures since the last line about this source
    int64_t said_s;    // when the last line about it was said
};

std::mutex once_mutex;
std::array<failing_t, CONSOLE_ONCE_SOURCES> failing{};
// Sources in the table: while 0, console_works returns at once (the readers' fast path).
std::atomic<int> failing_count{0};

// Copies text into a fixed field, cut to fit.
template <size_t N>
void put_text(char (&field)[N], const char *text) {
    snprintf(field, N, "%s", text ? text : "");
}

failing_t *find(const char *source) {
    for (failing_t &f : failing)
        if (f.used && strncmp(f.source, source, sizeof f.source - 1) == 0) return &f;
    return nullptr;
}

failing_t *free_entry(void) {
    for (failing_t &f : failing)
        if (!f.used) return &f;
    return nullptr;
}

void say_count(failing_t &f, int64_t now) {
    if (f.repeats > 0) printf("%s (%s; %u more since)\n", f.head, strerror(f.err), f.repeats);
    f.repeats = 0;
    f.said_s = now;
}

}  // namespace

bool console_failed_at(const char *source, int err, const char *head, int64_t now) {
    std::lock_guard lock(once_mutex);
    failing_t *f = find(source);
    if (f == nullptr) {
        f = free_entry();
        // A full table says everything, as if there were no table.
        if (f == nullptr) return true;
        *f = failing_t{true, {}, {}, err, 0, now};
        put_text(f->source, source);
        put_text(f->head, head);
        failing_count++;
        return true;
    }
    char cut[CONSOLE_ONCE_HEAD_SIZE];
    put_text(cut, head);
    if (f->err != err || strcmp(f->head, cut) != 0) {
        say_count(*f, now);
        f->err = err;
        put_text(f->head, head);
        return true;
    }
    f->repeats++;
    if (now - f->said_s >= CONSOLE_ONCE_REPEAT_S) say_count(*f, now);
    return false;
}

bool console_any_failing(void) {
    return failing_count.load(std::memory_order_relaxed) != 0;
}

void console_works(const char *source) {
    if (!console_any_failing()) return;
    std::lock_guard lock(once_mutex);
    failing_t *f = find(source);
    if (f == nullptr) return;
    printf("%s works again (%u more failures since)\n", f->source, f->repeats);
    *f = failing_t{};
    failing_count--;
}

bool console_failed(const char *source, int err, const char *head) {
    return console_failed_at(source, err, head, mono_ms() / 1000);
}

void console_once_reset(void) {
    std::lock_guard lock(once_mutex);
    failing.fill(failing_t{});
    failing_count = 0;
}
