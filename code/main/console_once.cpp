#include "console_once.h"

#include <cstdio>
#include <cstring>

#include "mono_clock.h"

void console_once_t::say_count(int64_t now_s) {
    if (repeats_ > 0) printf("%s (%s; %u more since)\n", head_, strerror(err_), repeats_);
    repeats_ = 0;
    said_s_ = now_s;
}

bool console_once_t::failed_at(int err, const char *head, int64_t now_s) {
    std::lock_guard lock(mutex_);
    char cut[CONSOLE_ONCE_HEAD_SIZE];
    snprintf(cut, sizeof cut, "%s", head ? head : "");
    if (!failing_.load(std::memory_order_relaxed)) {
        memcpy(head_, cut, sizeof head_);
        err_ = err;
        repeats_ = 0;
        said_s_ = now_s;
        failing_.store(true, std::memory_order_relaxed);
        return true;
    }
    if (err_ != err || strcmp(head_, cut) != 0) {
        say_count(now_s);
        err_ = err;
        memcpy(head_, cut, sizeof head_);
        return true;
    }
    repeats_++;
    if (now_s - said_s_ >= CONSOLE_ONCE_REPEAT_S) say_count(now_s);
    return false;
}

bool console_once_t::failed_now(int err, const char *head) {
    return failed_at(err, head, mono_ms() / 1000);
}

void console_once_t::works_slow() {
    std::lock_guard lock(mutex_);
    if (!failing_.load(std::memory_order_relaxed)) return;
    printf("%s works again (%u more failures since)\n", source_, repeats_);
    failing_.store(false, std::memory_order_relaxed);
}
