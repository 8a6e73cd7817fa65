// The shared mapping of boxload's workers and parent.
#include "boxload_shared.h"

#include <sys/mman.h>
#include <time.h>

#include <new>

shared_area_t *shared_area_make(int procs, int n) {
    const size_t size = sizeof(shared_area_t) + sizeof(worker_stats_t) * static_cast<size_t>(procs) +
                        sizeof(box_slot_t) * static_cast<size_t>(n);
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto *area = new (p) shared_area_t;
    auto *w = reinterpret_cast<worker_stats_t *>(area + 1);
    for (int i = 0; i < procs; i++) new (w + i) worker_stats_t;
    auto *b = reinterpret_cast<box_slot_t *>(w + procs);
    for (int i = 0; i < n; i++) new (b + i) box_slot_t;
    area->workers = w;
    area->boxes = b;
    return area;
}

// One clock for every process: the parent matches the workers' send times with it.
int64_t now_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
