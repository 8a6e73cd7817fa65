#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Operations: the counters /metrics shows and the structured log lines.

struct bridge_metrics_t {
    std::atomic<int64_t> boxes_online{0};
    std::atomic<int64_t> frames_in{0};
    std::atomic<int64_t> frames_out{0};
    std::atomic<int64_t> logins_ok{0};
    std::atomic<int64_t> logins_refused{0};
    std::atomic<int64_t> mqtt_published{0};
    std::atomic<int64_t> mqtt_dropped{0};
    std::atomic<int64_t> mqtt_queue_depth{0};
    std::atomic<int64_t> box_queue_depth{0};
    std::atomic<int64_t> clips_stored{0};
    std::atomic<int64_t> clips_refused{0};
    std::atomic<int64_t> broker_links_up{0};
    std::atomic<int64_t> http_refused{0};
};
extern bridge_metrics_t g_metrics;

// The Prometheus text of the counters.
std::string metrics_text();

// One log line on standard error, in one write: "ts=2027-01-04T19:54:09.123Z level=info
// event=NAME key=value ...", the time in UTC, values quoted when they hold blanks, quotes or
// control characters.
void log_event(std::string_view level, std::string_view event,
               std::initializer_list<std::pair<std::string_view, std::string>> fields);
