#pragma once

#include <time.h>

#include <cstdint>

// The one monotonic clock of boxd and its clients: deadlines, time-outs and intervals, which a
// change of the wall clock (the box sets it from GPS and the server) must not stretch or cut.

// Milliseconds since an arbitrary start.
inline int64_t mono_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Seconds since the same start, with a fraction.
inline double mono_sec(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
