// boxload's worker: the boxes' state machines on one epoll loop and a heap of their next times.
#include "boxload_box.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>
#include <random>

#include "boxload_net.h"
#include "cloud_frame.h"
#include "cloud_frame_layout.h"

namespace {

constexpr int64_t SEC = 1000000000;
constexpr int64_t MS = 1000000;
// The box tries again once more than 10 whole seconds have passed since the failure, testing
// every second: 11 s after it.
constexpr double RETRY_PAUSE_SEC = 11;
// The status thread's pass is 50 ms; keep-alive and power records come after 201 passes.
constexpr int64_t STATUS_CYCLE = 201 * 50 * MS;
// The box's connect has no bound of its own: the kernel's SYN retries end it after about 127 s.
constexpr int64_t CONNECT_BOUND = 130 * SEC;
constexpr int64_t LOGIN_BOUND = CLOUD_LOGIN_WAIT_SEC * SEC;
constexpr int64_t FRAME_BOUND = CLOUD_FRAME_WAIT_SEC * SEC;
constexpr uint32_t LOGIN_REPLY_MAX = CLOUD_LOGIN_BUF - 1;
constexpr uint32_t FRAME_MAX = CLOUD_RECV_BUF - 1;
constexpr int POWER_RECORD_LEN = 60;
constexpr int STATS_FLUSH_MS = 200;
constexpr int DOOR_PICKS = 8;
constexpr int READS_PER_TURN = 4;
// The configuration fetch: its connect, and then its answer, each within 5 s; one read of it.
constexpr int64_t FETCH_BOUND = 5 * SEC;
constexpr size_t FETCH_READ = 4096;
constexpr uint32_t FETCH_TAG = 0x80000000u;  // epoll data of a fetch's descriptor  // tries to find a box
                                             // that is online with no event pending

// The full report a box sends after each login (the items of 0x967E, then ST).
constexpr const char *FULL_REPORT =
    "S1:25.0,S2:50,S3:56.00,S4:%d,S5:0,S6:%d,S9:00000001,SA:00000000,SC:0,"
    "Z1:1#0#0#0#0#0.01#231#0#0#0#0#0#0#0,ST:%lld";

enum state_t : uint8_t { IDLE, CONNECTING, LOGIN, ONLINE };

// The kind of a failed connect, by its error.
err_kind_t connect_error(int err) {
    static constexpr std::pair<int, err_kind_t> kinds[] = {
        {ECONNREFUSED, ERR_CONNECT_REFUSED}, {ETIMEDOUT, ERR_CONNECT_TIMEOUT}, {EADDRNOTAVAIL, ERR_NO_PORT}};
    for (const auto &[e, kind] : kinds)
        if (e == err) return kind;
    return ERR_CONNECT_FAILED;
}

struct box_t {
    int k = 0;  // global index
    int fd = -1;
    state_t st = IDLE;
    uint8_t door = 0;
    int64_t wake = 0;        // the time of its live heap entry
    int64_t attempt_at = 0;  // IDLE: the next attempt
    int64_t deadline = 0;    // CONNECTING, LOGIN: its bound
    int64_t last_frame = 0;  // ONLINE: the last whole frame (or the login)
    int64_t frame_start = -1;
    int64_t next_keepalive = 0, next_power = 0, next_report = 0;
    int fetch_fd = -1;  // ONLINE: the configuration fetch after the login, until its end
    bool fetch_sent = false;
    int64_t fetch_deadline = 0;
    std::string in;
};

struct worker_t {
    const boxload_opts_t &o;
    shared_area_t *area;
    worker_stats_t &stats;
    int ep = -1;
    std::vector<box_t> boxes;
    std::priority_queue<std::pair<int64_t, int>, std::vector<std::pair<int64_t, int>>, std::greater<>> heap;
    std::mt19937_64 rng;
    int64_t boot = 0;            // the boxes' boot time, for their ST items
    std::vector<int> online;     // positions in boxes of the boxes online (for door picks)
    std::vector<int> online_at;  // each box's place in online, or -1

    worker_t(const boxload_opts_t &opts, int w, shared_area_t *a)
        : o(opts), area(a), stats(a->workers[w]), rng(0x5eed0000u + static_cast<unsigned>(w)) {}

    int64_t jitter(double mean_sec) {
        std::exponential_distribution<double> d(1.0 / mean_sec);
        return static_cast<int64_t>(d(rng) * SEC);
    }

    void schedule(int i) {
        box_t &b = boxes[i];
        int64_t t = 0;
        switch (b.st) {
            case IDLE:
                t = b.attempt_at;
                break;
            case CONNECTING:
            case LOGIN:
                t = b.deadline;
                break;
            case ONLINE: {
                t = (b.frame_start >= 0 ? b.frame_start : b.last_frame) + FRAME_BOUND;
                t = std::min(t, b.next_keepalive);
                if (o.power_records) t = std::min(t, b.next_power);
                if (o.report_every > 0) t = std::min(t, b.next_report);
                if (b.fetch_fd >= 0) t = std::min(t, b.fetch_deadline);
                break;
            }
        }
        b.wake = t;
        heap.emplace(t, i);
    }

    void set_online(int i, bool up) {
        if (up) {
            online_at[i] = static_cast<int>(online.size());
            online.push_back(i);
            stats.online.fetch_add(1, std::memory_order_relaxed);
        } else if (online_at[i] >= 0) {
            int at = online_at[i], last = online.back();
            online[at] = last;
            online_at[last] = at;
            online.pop_back();
            online_at[i] = -1;
            stats.online.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // The attempt failed or the link ended: closed, and the next attempt after the box's pause.
    void drop(int i, err_kind_t why, int64_t now) {
        box_t &b = boxes[i];
        stats.errors[why].fetch_add(1, std::memory_order_relaxed);
        if (b.fd >= 0) close(b.fd);
        b.fd = -1;
        end_fetch(i);
        if (b.st == ONLINE) set_online(i, false);
        b.st = IDLE;
        b.in.clear();
        b.frame_start = -1;
        b.attempt_at = now + static_cast<int64_t>(RETRY_PAUSE_SEC * o.pause_scale * SEC);
        schedule(i);
    }

    // One frame in one send, as the box sends it; a short send counts as a failed one.
    bool send_frame(int i, uint32_t id, const std::string &payload, int64_t now) {
        box_t &b = boxes[i];
        std::vector<char> f = cloud_frame(id, payload);
        ssize_t r = send(b.fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r != static_cast<ssize_t>(f.size())) {
            drop(i, ERR_SEND_FAILED, now);
            return false;
        }
        stats.frames_out.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    std::string braced(int i, const std::string &body) {
        return "{[" + box_device(o, boxes[i].k) + "][" + body + "]}";
    }

    long long uptime(int64_t now) const { return static_cast<long long>((now - boot) / SEC); }

    // A status report (106): the keep-alive counter starts again.
    bool report(int i, const std::string &items, int64_t now) {
        boxes[i].next_keepalive = now + STATUS_CYCLE;
        return send_frame(i, MSG_STATUS, braced(i, items), now);
    }

    bool watch(int i, int fd, int op, uint32_t events, uint32_t tag = 0) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = static_cast<uint32_t>(i) | tag;
        return epoll_ctl(ep, op, fd, &ev) == 0;
    }

    void start_connect(int i, int64_t now) {
        box_t &b = boxes[i];
        stats.attempts.fetch_add(1, std::memory_order_relaxed);
        bool bind_failed = false;
        b.fd = box_connect(o, b.k, ntohs(o.target.sin_port), &bind_failed);
        if (b.fd < 0) return drop(i, bind_failed ? ERR_SOCKET : connect_error(errno), now);
        if (!watch(i, b.fd, EPOLL_CTL_ADD, EPOLLOUT)) return drop(i, ERR_SOCKET, now);
        b.st = CONNECTING;
        b.deadline = now + CONNECT_BOUND;
        schedule(i);
    }

    void connected(int i, int64_t now) {
        box_t &b = boxes[i];
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(b.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return drop(i, connect_error(err), now);
        if (!watch(i, b.fd, EPOLL_CTL_MOD, EPOLLIN)) return drop(i, ERR_SOCKET, now);
        const std::string &pw =
            o.passwords.empty() ? o.common_password : o.passwords[static_cast<size_t>(b.k)];
        b.st = LOGIN;
        b.deadline = now + LOGIN_BOUND;
        // The login is the first frame; nothing else goes out before its answer.
        if (!send_frame(i, MSG_LOGIN, braced(i, "u:" + o.user + ",p:" + pw + ",v:" + o.version), now)) return;
        schedule(i);
    }

    void logged_in(int i, int64_t now) {
        box_t &b = boxes[i];
        b.st = ONLINE;
        b.last_frame = now;
        b.frame_start = -1;
        set_online(i, true);
        stats.logins.fetch_add(1, std::memory_order_relaxed);
        // The status thread's counters run from boot: the power records' phase is any.
        b.next_power =
            now + static_cast<int64_t>(std::uniform_real_distribution<double>(0, 1)(rng) * STATUS_CYCLE);
        b.next_report = now + jitter(o.report_every > 0 ? o.report_every : 1);
        b.next_keepalive = now + STATUS_CYCLE;
        if (o.http_port == 0) return full_report(i, now);
        // The configuration first; the full report once it has ended, however it ended.
        bool bind_failed = false;
        b.fetch_fd = box_connect(o, b.k, static_cast<uint16_t>(o.http_port), &bind_failed);
        b.fetch_sent = false;
        b.fetch_deadline = now + FETCH_BOUND;
        if (b.fetch_fd < 0 || !watch(i, b.fetch_fd, EPOLL_CTL_ADD, EPOLLOUT, FETCH_TAG))
            return fetched(i, false, now);
        schedule(i);
    }

    void full_report(int i, int64_t now) {
        box_t &b = boxes[i];
        // The receive loop starts after the login's work.
        b.last_frame = now;
        char items[256];
        snprintf(items, sizeof items, FULL_REPORT, b.door, b.door, uptime(now));
        if (!report(i, items, now)) return;
        schedule(i);
    }

    void end_fetch(int i) {
        box_t &b = boxes[i];
        if (b.fetch_fd >= 0) close(b.fetch_fd);
        b.fetch_fd = -1;
    }

    void fetched(int i, bool answered, int64_t now) {
        end_fetch(i);
        if (answered)
            stats.configs.fetch_add(1, std::memory_order_relaxed);
        else
            stats.errors[ERR_CONFIG].fetch_add(1, std::memory_order_relaxed);
        full_report(i, now);
    }

    // The fetch's connect ended (the request goes out) or its answer came (one read, as the box).
    void fetch_event(int i, int64_t now) {
        box_t &b = boxes[i];
        if (!b.fetch_sent) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(b.fetch_fd, SOL_SOCKET, SO_ERROR, &err, &len);
            const std::string req = box_config_request(o, box_device(o, b.k));
            if (err != 0 ||
                send(b.fetch_fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
                !watch(i, b.fetch_fd, EPOLL_CTL_MOD, EPOLLIN, FETCH_TAG))
                return fetched(i, false, now);
            b.fetch_sent = true;
            b.fetch_deadline = now + FETCH_BOUND;
            return schedule(i);
        }
        char buf[FETCH_READ];
        fetched(i, recv(b.fetch_fd, buf, sizeof buf, 0) > 0, now);
    }

    // The answer to a command: 200 with its request id, and the report that follows a 123.
    void command(int i, uint32_t id, const std::string &payload, int64_t now) {
        static constexpr uint32_t answered[] = {MSG_SET_TEMP,       MSG_SWITCH_PORT_20, MSG_POWER_OUTPUT,
                                                MSG_SWITCH_PORT_10, MSG_CAMERA_LIST,    MSG_BREAKER_RESTART,
                                                MSG_RESET,          MSG_BREAKER_CLOSE};
        if (std::find(std::begin(answered), std::end(answered), id) == std::end(answered)) return;
        char req[32] = {0};
        if (sscanf(payload.c_str(), "%*[^[][%*[^]]%*[^[][%31[^]]", req) != 1) return;
        std::string reply = "{[" + box_device(o, boxes[i].k) + "][" + req + "][ok]}";
        if (!send_frame(i, MSG_REPLY, reply, now)) return;
        stats.commands.fetch_add(1, std::memory_order_relaxed);
        if (id == MSG_POWER_OUTPUT) {
            char items[64];
            snprintf(items, sizeof items, "S9:00000001,SA:00000000,ST:%lld", uptime(now));
            report(i, items, now);
        }
    }

    // Whole frames out of the box's buffer, read as the box reads them; false when it dropped.
    bool frames(int i, int64_t now) {
        box_t &b = boxes[i];
        size_t at = 0;
        bool alive = true;
        while (alive && b.in.size() - at >= CLOUD_HEADER) {
            const char *h = b.in.data() + at;
            const uint32_t len = cloud_head_len(h), id = cloud_head_id(h);
            const bool head_ok = cloud_head_fault_of(h) == cloud_head_fault::none;
            if (b.st == LOGIN) {
                // The answer is read whole before its header is looked at; a 0-byte one is taken.
                if (len > LOGIN_REPLY_MAX) return drop(i, ERR_LOGIN_BAD, now), false;
                if (b.in.size() - at < CLOUD_HEADER + len) break;
                at += CLOUD_HEADER + len;
                stats.frames_in.fetch_add(1, std::memory_order_relaxed);
                if (!head_ok) return drop(i, ERR_LOGIN_BAD, now), false;
                if (id == MSG_REDIRECT) return drop(i, ERR_LOGIN_REDIRECT, now), false;
                if (id != MSG_LOGIN_OK) return drop(i, ERR_LOGIN_REFUSED, now), false;
                logged_in(i, now);
                alive = b.st == ONLINE;
                continue;
            }
            // Outside the login a 0-byte payload read fails as a closed link does.
            if (len == 0 && !o.accept_empty) return drop(i, ERR_ZERO_LENGTH, now), false;
            if (len > FRAME_MAX) return drop(i, ERR_TOO_LONG, now), false;
            if (b.in.size() - at < CLOUD_HEADER + len) break;
            std::string payload(h + CLOUD_HEADER, len);
            at += CLOUD_HEADER + len;
            b.last_frame = now;
            stats.frames_in.fetch_add(1, std::memory_order_relaxed);
            if (!head_ok) {
                stats.errors[ERR_BAD_HEADER].fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            command(i, id, payload, now);
            alive = b.st == ONLINE;
        }
        if (!alive) return false;
        b.in.erase(0, at);
        b.frame_start = b.in.empty() ? -1 : (b.frame_start >= 0 && at == 0 ? b.frame_start : now);
        return true;
    }

    void readable(int i, int64_t now) {
        box_t &b = boxes[i];
        char buf[16384];
        // A few reads a turn: a server that never stops sending does not hold the loop (the
        // descriptor stays readable and comes back).
        for (int reads = 0; reads < READS_PER_TURN; reads++) {
            ssize_t r = recv(b.fd, buf, sizeof buf, 0);
            if (r > 0) {
                b.in.append(buf, static_cast<size_t>(r));
                if (static_cast<size_t>(r) < sizeof buf) break;
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
            // Whatever whole frames came before the end still count.
            frames(i, now);
            if (b.fd >= 0) drop(i, b.st == LOGIN ? ERR_LOGIN_CLOSED : ERR_CLOSED, now);
            return;
        }
        state_t before = b.st;
        if (frames(i, now) && b.st != before) schedule(i);
    }

    void timer(int i, int64_t now) {
        box_t &b = boxes[i];
        switch (b.st) {
            case IDLE:
                return start_connect(i, now);
            case CONNECTING:
                return drop(i, ERR_CONNECT_TIMEOUT, now);
            case LOGIN:
                return drop(i, ERR_LOGIN_TIMEOUT, now);
            case ONLINE:
                break;
        }
        if (b.fetch_fd >= 0 && now >= b.fetch_deadline) return fetched(i, false, now);
        if (now >= (b.frame_start >= 0 ? b.frame_start : b.last_frame) + FRAME_BOUND)
            return drop(i, ERR_SILENCE, now);
        if (o.report_every > 0 && now >= b.next_report) {
            b.next_report = now + jitter(o.report_every);
            char items[64];
            std::uniform_int_distribution<int> tenth(0, 9);
            snprintf(items, sizeof items, "S1:25.%d,S2:5%d,ST:%lld", tenth(rng), tenth(rng), uptime(now));
            if (!report(i, items, now)) return;
        }
        if (o.power_records && now >= b.next_power) {
            b.next_power += STATUS_CYCLE;
            const std::string zeros(POWER_RECORD_LEN, '\0');  // a box without the extension board
            for (uint32_t id : {MSG_DC_INFO, MSG_AC24_INFO, MSG_AC220_INFO})
                if (!send_frame(i, id, zeros, now)) return;
        }
        if (now >= b.next_keepalive) {
            b.next_keepalive = now + STATUS_CYCLE;
            if (!send_frame(i, MSG_KEEPALIVE, braced(i, ""), now)) return;
        }
        schedule(i);
    }

    // The door of a box online with no event pending opens or closes: its report, then the alarm.
    void door_event(int64_t now) {
        if (online.empty()) return;
        std::uniform_int_distribution<size_t> pick(0, online.size() - 1);
        for (int t = 0; t < DOOR_PICKS; t++) {
            int i = online[pick(rng)];
            box_slot_t &slot = area->boxes[boxes[i].k];
            if (slot.pending_id.load(std::memory_order_acquire) != 0) continue;
            box_t &b = boxes[i];
            b.door ^= 1;
            char items[64];
            snprintf(items, sizeof items, "S4:%d,S6:%d,ST:%lld", b.door, b.door, uptime(now));
            if (!report(i, items, now)) return;
            const uint32_t id = b.door ? MSG_ALARM_RAISED : MSG_ALARM_CLEARED;
            // The keep-alive waits after a cleared alarm, not after a raised one.
            if (id == MSG_ALARM_CLEARED) b.next_keepalive = now + STATUS_CYCLE;
            slot.sent_ns.store(now_ns(), std::memory_order_relaxed);
            slot.pending_id.store(static_cast<int32_t>(id), std::memory_order_release);
            if (!send_frame(i, id, braced(i, b.door ? "S4:1" : "S4:0"), now)) {
                slot.pending_id.store(0);  // never sent: nothing to wait for
                return;
            }
            stats.events.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }

    int run(int w, int procs) {
        ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) {
            perror("boxload: epoll_create1");
            return 1;
        }
        while (!area->go.load() && !area->stop.load()) usleep(10000);
        const int64_t t0 = now_ns();
        boot = t0 - 3600 * SEC;
        for (int k = w; k < o.boxes; k += procs) {
            box_t b;
            b.k = k;
            b.attempt_at = t0 + static_cast<int64_t>(k / o.rate * SEC);
            boxes.push_back(std::move(b));
        }
        online_at.assign(boxes.size(), -1);
        for (size_t i = 0; i < boxes.size(); i++) schedule(static_cast<int>(i));
        const double door_rate = o.door_rate / procs;
        int64_t next_door = door_rate > 0 ? t0 + jitter(1.0 / door_rate) : INT64_MAX;
        std::vector<epoll_event> evs(1024);
        while (!area->stop.load(std::memory_order_relaxed)) {
            int64_t now = now_ns();
            int64_t until = std::min(next_door, heap.empty() ? INT64_MAX : heap.top().first);
            int64_t wait_ms = std::clamp<int64_t>((until - now + MS - 1) / MS, 0, STATS_FLUSH_MS);
            int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), static_cast<int>(wait_ms));
            if (n < 0 && errno != EINTR) {
                perror("boxload: epoll_wait");
                return 1;
            }
            now = now_ns();
            for (int e = 0; e < n; e++) {
                const uint32_t data = evs[e].data.u32;
                const int i = static_cast<int>(data & ~FETCH_TAG);
                box_t &b = boxes[i];
                if (data & FETCH_TAG) {
                    if (b.fetch_fd >= 0) fetch_event(i, now);
                    continue;
                }
                if (b.fd < 0) continue;
                if (b.st == CONNECTING)
                    connected(i, now);
                else
                    readable(i, now);
            }
            while (!heap.empty() && heap.top().first <= now) {
                auto [t, i] = heap.top();
                heap.pop();
                if (t == boxes[i].wake) timer(i, now);
            }
            while (next_door <= now) {
                door_event(now);
                next_door += jitter(1.0 / door_rate);
            }
        }
        for (box_t &b : boxes)
            if (b.fd >= 0) close(b.fd);
        close(ep);
        return 0;
    }
};

int groups_of(const std::string &base) {
    return base.empty() ? 0 : static_cast<int>(std::count(base.begin(), base.end(), '-')) + 1;
}

}  // namespace

std::string box_device(const boxload_opts_t &o, int k) {
    const int n = 6 - groups_of(o.base);
    unsigned num = static_cast<unsigned>(o.first + k);
    std::string s = o.base;
    for (int g = n - 1; g >= 0; g--) {
        char part[4];
        snprintf(part, sizeof part, "%02x", (num >> (8 * g)) & 0xFF);
        if (!s.empty()) s += '-';
        s += part;
    }
    return s;
}

int box_index(const boxload_opts_t &o, const std::string &device) {
    const size_t head = o.base.empty() ? 0 : o.base.size() + 1;
    if (device.size() <= head || device.compare(0, o.base.size(), o.base) != 0) return -1;
    unsigned num = 0;
    for (size_t p = head; p < device.size(); p++) {
        char c = device[p];
        if (c == '-') continue;
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return -1;
        num = num * 16 + static_cast<unsigned>(v);
    }
    long k = static_cast<long>(num) - o.first;
    return k >= 0 && k < o.boxes ? static_cast<int>(k) : -1;
}

int box_worker_run(const boxload_opts_t &o, int w, int procs, shared_area_t *area) {
    worker_t wk(o, w, area);
    return wk.run(w, procs);
}
