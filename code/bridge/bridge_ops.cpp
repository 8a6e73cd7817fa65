// The counters of /metrics and the structured log lines.
#include "bridge_ops.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

// Keeps the process-wide counters and turns them into the metrics text, and writes the structured
// log lines. Other code changes the atomics in g_metrics directly, without a lock; metrics_text()
// walks the METRICS table and reads each through its member pointer. log_event() builds a whole
// line first and takes the mutex only to write it.
bridge_metrics_t g_metrics;

namespace {

struct metric_t {
    const char *name;
    const char *type;
    const char *help;
    std::atomic<int64_t> bridge_metrics_t::*value;
};

// A counter added to bridge_metrics_t shows up in the output only once it has a row here.
constexpr metric_t METRICS[] = {
    {"boxbridge_boxes_online", "gauge", "Boxes logged in at this instance", &bridge_metrics_t::boxes_online},
    {"boxbridge_frames_in_total", "counter", "Frames received from boxes", &bridge_metrics_t::frames_in},
    {"boxbridge_frames_out_total", "counter", "Frames sent to boxes", &bridge_metrics_t::frames_out},
    {"boxbridge_logins_total", "counter", "Logins accepted", &bridge_metrics_t::logins_ok},
    {"boxbridge_logins_refused_total", "counter", "Logins refused (unknown device, wrong password, bound)",
     &bridge_metrics_t::logins_refused},
    {"boxbridge_mqtt_published_total", "counter", "Messages handed to the broker",
     &bridge_metrics_t::mqtt_published},
    {"boxbridge_mqtt_dropped_total", "counter", "Messages dropped from a full broker queue",
     &bridge_metrics_t::mqtt_dropped},
    {"boxbridge_mqtt_queue_depth", "gauge", "Messages waiting for the broker, all links",
     &bridge_metrics_t::mqtt_queue_depth},
    {"boxbridge_box_queue_depth", "gauge", "Bytes waiting to be sent to boxes, all boxes",
     &bridge_metrics_t::box_queue_depth},
    {"boxbridge_clips_stored_total", "counter", "Clips stored", &bridge_metrics_t::clips_stored},
    {"boxbridge_clips_refused_total", "counter", "Clip uploads refused", &bridge_metrics_t::clips_refused},
    {"boxbridge_broker_links_up", "gauge", "Broker connections up", &bridge_metrics_t::broker_links_up},
    {"boxbridge_http_refused_total", "counter", "HTTP connections refused (the address's share, the reserve)",
     &bridge_metrics_t::http_refused},
};

// An empty value is quoted so that key="" stays visible, and '=' so that a value does not look
// like another pair. The unsigned type keeps UTF-8 bytes above 0x7f from comparing as negative and
// being quoted.
bool needs_quotes(const std::string &v) {
    if (v.empty()) return true;
    for (unsigned char ch : v)
        if (ch <= ' ' || ch == '"' || ch == '\\' || ch == '=' || ch == 0x7f) return true;
    return false;
}

// Quotes and backslashes get a backslash, control characters a hex form: a newline becomes \x0a,
// so a value cannot break the line in two.
std::string quoted(const std::string &v) {
    std::string out = "\"";
    for (unsigned char ch : v) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < ' ' || ch == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

std::mutex log_mutex;

// RFC 3339 in UTC with milliseconds: 2027-01-04T19:54:09.123Z.
std::string log_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[40];
    const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    // The nanoseconds are cut, not rounded, and padded to three digits: 5999999 gives .005.
    snprintf(buf + n, sizeof buf - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return buf;
}

}  // namespace

std::string metrics_text() {
    std::string out;
    for (const metric_t &m : METRICS) {
        out += std::string("# HELP ") + m.name + " " + m.help + "\n# TYPE " + m.name + " " + m.type + "\n";
        // Each counter is loaded on its own, so the values need not belong to one instant.
        out += std::string(m.name) + " " + std::to_string((g_metrics.*m.value).load()) + "\n";
    }
    return out;
}

void log_event(std::string_view level, std::string_view event,
               std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    // Only field values are checked for quoting; level, event and keys are written as they come
    // and must be plain words.
    std::string line = "ts=" + log_time() + " level=" + std::string(level) + " event=" + std::string(event);
    for (const auto &[k, v] : fields) line += " " + std::string(k) + "=" + (needs_quotes(v) ? quoted(v) : v);
    line += "\n";
    // One write() per line: other processes appending to the same file (instances, the broker)
    // cannot cut into it, whatever stdio would do with its buffer.
    std::lock_guard<std::mutex> lock(log_mutex);
    // A short write goes on from where it stopped and an interrupted one is repeated. On another
    // error the rest of the line is given up, as there is nowhere to report it.
    for (size_t off = 0; off < line.size();) {
        const ssize_t n = write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}
