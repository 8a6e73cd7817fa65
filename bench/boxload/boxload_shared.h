// What the workers and the parent of boxload share: one anonymous shared mapping, made before
// the fork, holding each worker's counters and each box's pending door event (for the latency
// match). Only lock-free atomics live in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Why a box's attempt failed or its link ended.
enum err_kind_t : int {
    ERR_SOCKET,           // socket() or bind() of the source address failed (descriptors)
    ERR_NO_PORT,          // no free ephemeral port from that source to the target
    ERR_CONNECT_REFUSED,  // nobody listening
    ERR_CONNECT_FAILED,   // any other connect error
    ERR_CONNECT_TIMEOUT,  // the kernel's SYN retries ran out
    ERR_LOGIN_CLOSED,     // the link closed before the whole login answer (the bridge's refusal)
    ERR_LOGIN_REFUSED,    // answered with another id than 600 or 700
    ERR_LOGIN_REDIRECT,   // answered 700
    ERR_LOGIN_TIMEOUT,    // no whole answer within the box's bound
    ERR_LOGIN_BAD,        // answer longer than the box takes, or a wrong magic or version
    ERR_SILENCE,          // nothing (or no whole frame) from the server for 21 s
    ERR_ZERO_LENGTH,      // a frame announcing a 0-byte payload: the box's read fails on it
    ERR_TOO_LONG,         // a frame longer than the box's receive buffer
    ERR_CLOSED,           // the server closed the link, or a receive error
    ERR_SEND_FAILED,      // a send failed or was short: the box gives the link up
    ERR_BAD_HEADER,       // a frame with a wrong magic or version (read whole and dropped)
    ERR_EVENT_LOST,       // a door event not seen on MQTT within EVENT_LOST_SEC
    ERR_CONFIG,           // the configuration fetch after a login got no answer (the link stays)
    ERR_KINDS
};

inline constexpr const char *ERR_NAMES[ERR_KINDS] = {
    "socket",       "no_port",       "connect_refused", "connect_failed", "connect_timeout",
    "login_closed", "login_refused", "login_redirect",  "login_timeout",  "login_bad",
    "silence",      "zero_length",   "too_long",        "closed",         "send_failed",
    "bad_header",   "event_lost",    "config_failed"};

inline constexpr int EVENT_LOST_SEC = 30;

struct worker_stats_t {
    std::atomic<int64_t> online{0};    // boxes logged in now
    std::atomic<int64_t> attempts{0};  // connection attempts begun
    std::atomic<int64_t> logins{0};    // logins accepted
    std::atomic<int64_t> events{0};    // door events sent (110 and 116)
    std::atomic<int64_t> commands{0};  // commands answered with 200
    std::atomic<int64_t> configs{0};   // configuration fetches answered
    std::atomic<int64_t> frames_in{0};
    std::atomic<int64_t> frames_out{0};
    std::atomic<int64_t> errors[ERR_KINDS]{};
};

// A box's door event on its way: the worker stores the send time, then the id; the parent takes
// the id back to 0 when the event shows on MQTT.
struct box_slot_t {
    std::atomic<int64_t> sent_ns{0};
    std::atomic<int32_t> pending_id{0};
};

struct shared_area_t {
    std::atomic<int> go{0};    // the parent is subscribed: the boxes may start
    std::atomic<int> stop{0};  // the run is over: close every link and end
    worker_stats_t *workers;   // [procs]
    box_slot_t *boxes;         // [boxes]
};

// The mapping for procs workers and n boxes, or nullptr.
shared_area_t *shared_area_make(int procs, int n);

int64_t now_ns(void);
