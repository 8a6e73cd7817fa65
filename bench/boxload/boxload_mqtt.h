// boxload's broker side: a subscription to every box's event topic that matches each event with
// the door frame a worker sent for it, for the frame-to-MQTT latency, and to their online topics.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "boxload_box.h"
#include "boxload_shared.h"

struct latency_log_t {
    std::mutex mu;
    std::vector<int64_t> all;       // ns, every match of the run
    std::vector<int64_t> interval;  // ns, since the last summary line
    int64_t unmatched = 0;          // events of this run's boxes with nothing pending
    std::vector<uint8_t> online;    // by box: its online topic says 1

    int64_t online_count() {
        std::lock_guard<std::mutex> lock(mu);
        int64_t n = 0;
        for (uint8_t v : online) n += v;
        return n;
    }
};

// Connects and subscribes, waiting up to timeout_sec for the subscription; false on failure.
bool latency_start(const boxload_opts_t &o, shared_area_t *area, latency_log_t *log, int timeout_sec);
void latency_stop(void);
