// The bridge's poll loop: box connections, their broker links, the HTTP side's hand-overs.
#include "bridge_server.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge_creds.h"
#include "bridge_discovery.h"
#include "bridge_ops.h"
#include "bridge_proto.h"
#include "bridge_state.h"
#include "bridge_verify.h"
#include "bridge_view.h"
#include "fd_guard.h"

namespace {

using clock_t_ = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto LOGIN_WAIT = 10s;       // the box sends its login at once
constexpr auto KEEPALIVE_EVERY = 10s;  // the box drops a link silent for 21 s
constexpr auto BOX_IDLE = 21s;         // as the box does; it sends a keep-alive within about 10 s
// The payload of 600 (login answer, keep-alive). The box does not interpret it, but a box reads
// a frame of length 0 as a failed read and drops its link: it must not be empty.
constexpr std::string_view LINK_OK_PAYLOAD = "ok";
// The login is answered once the box's link message has come back from the broker, so that every
// instance's HTTP side knows the box when its configuration fetch comes; without a broker, after
// this long.
constexpr auto LINK_ANSWER_WAIT = 2s;
constexpr auto ATTEMPT_WINDOW = 60s;
constexpr int POLL_MS = 100;
constexpr int LISTEN_BACKLOG = 4096;
// Out of descriptors, the waiting connection stays readable: the listener rests this long
// instead of being polled in a busy loop.
constexpr auto ACCEPT_REST = 1s;
constexpr size_t READ_CHUNK = 16384;

long descriptor_limit() {
    rlimit r{};
    return getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? static_cast<long>(r.rlim_cur)
                                                                            : -1;
}

double wall_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) / 1000.0;
}

std::string hex(const std::string &bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += DIGITS[ch >> 4];
        out += DIGITS[ch & 15];
    }
    return out;
}

// State members of the frames that are not reports: the switch texts, the power records.
struct record_item_t {
    uint32_t id;
    const char *name;
    bool binary;
};
constexpr record_item_t RECORD_ITEMS[] = {
    {MSG_SWITCH_INFO, "switch_info", false}, {MSG_SWITCH_PORTS, "switch_ports", false},
    {MSG_DC_INFO, "dc12_record", true},      {MSG_AC24_INFO, "ac24_record", true},
    {MSG_AC220_INFO, "ac220_record", true},
};

struct box_t {
    fd_guard fd;
    uint64_t serial = 0;
    bool verifying = false;  // its login waits for the password hash; its frames wait too
    login_t pending;
    std::string peer;
    clock_t_::time_point accepted, last_in, next_keepalive;
    frame_reader reader;
    std::string out;
    std::string held;  // frames for the box until its login is answered
    bool logged_in = false;
    bool answer_due = false;  // logged in, the 600 not yet sent
    clock_t_::time_point answer_by;
    bool dead = false;
    bool taken_over = false;  // the broker says the box lives at another instance now
    login_t login;
    box_state state;
    std::string published;      // the state as last handed to the broker link
    bool told_refused = false;  // unknown report items left out: logged once per link
    std::unique_ptr<mqtt_link> link;
};

// A broker link whose box has gone, kept until its queue is delivered.
struct draining_t {
    std::unique_ptr<mqtt_link> link;
    clock_t_::time_point until;
};

class bridge {
   public:
    explicit bridge(const bridge_settings_t &s) : s_(s), attempts_(s.login_failures_max, ATTEMPT_WINDOW) {}
    int run();

   private:
    bridge_settings_t s_;
    credentials creds_;
    attempt_bound attempts_;
    fd_guard listen_fd_, wake_fd_, signal_fd_;
    std::map<int, std::unique_ptr<box_t>> boxes_;  // by descriptor
    std::map<std::string, int> by_device_;         // logged-in device -> descriptor
    std::map<std::string, draining_t> draining_;
    std::unique_ptr<mqtt_link> instance_;  // configurations, clips of gone boxes
    bool stopping_ = false;
    clock_t_::time_point accept_rest_until_{};
    bool out_of_descriptors_ = false;  // said once per spell
    uint64_t next_serial_ = 0;
    std::unique_ptr<verify_pool> verifier_;
    // Devices whose broker session another instance took over (acted on outside the callback).
    std::set<std::string> taken_over_;

    link_view view_;  // shared with the HTTP thread

    std::string topic(const std::string &device, const char *leaf) const {
        return s_.topic_prefix + "/" + device + "/" + leaf;
    }
    bool open_sockets(std::string &why);
    void accept_boxes(clock_t_::time_point now);
    void read_box(box_t &b, clock_t_::time_point now);
    void handle_frame(box_t &b, const frame_t &f, clock_t_::time_point now);
    void handle_login(box_t &b, const frame_t &f, clock_t_::time_point now);
    void refuse_login(box_t &b, const login_t &l, const char *reason, clock_t_::time_point now);
    void finish_login(box_t &b, const login_t &l, clock_t_::time_point now);
    void take_verdicts(clock_t_::time_point now);
    void process_frames(box_t &b, clock_t_::time_point now);
    // false when it does not fit in the box's queue.
    bool send_box(box_t &b, uint32_t id, std::string_view payload);
    void write_box(box_t &b);
    void end_box(box_t &b, const char *why);
    void on_command(const std::string &device, const std::string &payload);
    void publish_event(box_t &b, const std::string &json);
    void publish_state(box_t &b);
    void publish_reply(const std::string &device, const std::string &json);
    void timers(clock_t_::time_point now);
    void take_clip_notes();
    // Retained messages every instance follows: configurations and where each box is linked.
    void on_shared(const std::string &topic, const std::string &payload);
    void on_unlinked_command(const std::string &device, const std::string &payload);
    void reload_devices();
    std::unique_ptr<mqtt_link> make_link(const std::string &device);
    std::string config_for(const std::string &device);
    std::string link_json(const box_t &b) const;
    void answer_login(box_t &b, clock_t_::time_point now);
    std::string instance_name_;
    void shutdown_links();
};

// mkdir -p, private to the service.
bool make_dirs(const std::string &dir) {
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool parse_listen(const std::string &addr, int port, sockaddr_in &sa) {
    sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1;
}

bool bridge::open_sockets(std::string &why) {
    sockaddr_in sa{};
    if (!parse_listen(s_.box_address, s_.box_port, sa)) {
        why = "not an IPv4 address: " + s_.box_address;
        return false;
    }
    listen_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    // SO_REUSEPORT: instances on one host share the port, the kernel spreading the boxes.
    if (!listen_fd_.ok() || setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        bind(listen_fd_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_.get(), LISTEN_BACKLOG) != 0) {
        why = "listen on " + s_.box_address + ":" + std::to_string(s_.box_port) + ": " + strerror(errno);
        return false;
    }
    wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!wake_fd_.ok() || !signal_fd_.ok()) {
        why = std::string("eventfd/signalfd: ") + strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<mqtt_link> bridge::make_link(const std::string &device) {
    // One client id per box: a box that reconnects at another instance takes its session over.
    auto link = std::make_unique<mqtt_link>(s_.mqtt, "boxbridge-" + device, topic(device, "online"));
    link->subscribe(topic(device, "command"));
    link->on_message = [this, device](const std::string &, const std::string &payload) {
        on_command(device, payload);
    };
    return link;
}

void bridge::accept_boxes(clock_t_::time_point now) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_fd_.get(), reinterpret_cast<sockaddr *>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                accept_rest_until_ = now + ACCEPT_REST;
                if (!out_of_descriptors_)
                    log_event("warn", "accept_paused",
                              {{"why", strerror(errno)}, {"boxes", std::to_string(boxes_.size())}});
                out_of_descriptors_ = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (out_of_descriptors_)
                    log_event("info", "accept_resumed", {{"boxes", std::to_string(boxes_.size())}});
                out_of_descriptors_ = false;
            }
            return;
        }
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto b = std::make_unique<box_t>();
        b->fd.reset(fd);
        b->peer = ip;
        b->serial = ++next_serial_;
        b->accepted = b->last_in = now;
        boxes_[fd] = std::move(b);
    }
}

bool bridge::send_box(box_t &b, uint32_t id, std::string_view payload) {
    if (b.out.size() + b.held.size() + CLOUD_HEAD_LEN + payload.size() > s_.box_queue_max) {
        log_event("warn", "box_queue_full", {{"device", b.login.device}, {"id", std::to_string(id)}});
        return false;
    }
    const std::string frame = build_frame(id, payload);
    g_metrics.box_queue_depth += static_cast<int64_t>(frame.size());
    g_metrics.frames_out++;
    // The box reads the first frame after its login as the answer to it.
    if (b.answer_due && id != MSG_LOGIN_OK) {
        b.held += frame;
        return true;
    }
    b.out += frame;
    write_box(b);
    return true;
}

void bridge::write_box(box_t &b) {
    while (!b.out.empty()) {
        const ssize_t n = send(b.fd.get(), b.out.data(), b.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) b.dead = true;
            return;
        }
        b.out.erase(0, static_cast<size_t>(n));
        g_metrics.box_queue_depth -= n;
    }
}

void bridge::handle_login(box_t &b, const frame_t &f, clock_t_::time_point now) {
    const std::optional<login_t> l = f.id == MSG_LOGIN ? parse_login(f.payload) : std::nullopt;
    if (!l) {
        refuse_login(b, login_t{}, "not a login", now);
        return;
    }
    const std::string key = b.peer + " " + l->device;
    if (attempts_.blocked(key, now)) {
        g_metrics.logins_refused++;
        log_event("warn", "login_refused",
                  {{"source", b.peer}, {"device", l->device}, {"reason", "too many failed logins"}});
        b.dead = true;
        return;
    }
    std::string hash;
    const credentials::verdict v = creds_.quick(l->device, l->password, hash);
    if (v == credentials::verdict::ok) {
        finish_login(b, *l, now);
        return;
    }
    // A wrong password and an unknown device take the same path and the same time.
    attempts_.begin(key, now);
    if (!verifier_->submit({b.fd.get(), b.serial, b.peer, l->device, hash, l->password})) {
        attempts_.end(key, true, now);
        g_metrics.logins_refused++;
        log_event(
            "warn", "login_refused",
            {{"source", b.peer}, {"device", l->device}, {"reason", "busy, logins from this source queued"}});
        b.dead = true;
        return;
    }
    b.verifying = true;
    b.pending = *l;
}

void bridge::refuse_login(box_t &b, const login_t &l, const char *reason, clock_t_::time_point now) {
    g_metrics.logins_refused++;
    if (!l.device.empty()) attempts_.failed(b.peer + " " + l.device, now);
    log_event("warn", "login_refused", {{"source", b.peer}, {"device", l.device}, {"reason", reason}});
    b.dead = true;
}

void bridge::take_verdicts(clock_t_::time_point now) {
    for (verify_job_t &j : verifier_->take()) {
        const bool known = creds_.has(j.device);
        const bool ok = j.ok && known;
        attempts_.end(j.source + " " + j.device, ok, now);
        auto it = boxes_.find(j.fd);
        if (it == boxes_.end() || it->second->serial != j.serial || !it->second->verifying) continue;
        box_t &b = *it->second;
        b.verifying = false;
        const login_t l = std::move(b.pending);
        if (!ok) {
            g_metrics.logins_refused++;
            log_event("warn", "login_refused",
                      {{"source", b.peer},
                       {"device", l.device},
                       {"reason", known ? "wrong password" : "unknown device"}});
            b.dead = true;
            continue;
        }
        creds_.remember(l.device, l.password);
        finish_login(b, l, now);
        process_frames(b, now);  // what came while the hash was checked
    }
}

void bridge::finish_login(box_t &b, const login_t &login, clock_t_::time_point now) {
    // A new login of a device replaces its older connection here; its broker link goes on.
    std::unique_ptr<mqtt_link> link;
    if (auto old = by_device_.find(login.device); old != by_device_.end()) {
        box_t &ob = *boxes_[old->second];
        link = std::move(ob.link);
        end_box(ob, "replaced by a new login");
    } else if (auto d = draining_.find(login.device); d != draining_.end()) {
        link = std::move(d->second.link);
        draining_.erase(d);
    }
    if (!link) link = make_link(login.device);
    link->subscribe(topic(login.device, "command"));
    b.logged_in = true;
    b.login = login;
    b.link = std::move(link);
    const int fd = b.fd.get();
    const std::string device = login.device, version = login.version;
    b.link->on_connected = [this, device, version]() {
        auto it = by_device_.find(device);
        if (it == by_device_.end()) return;
        box_t &bx = *boxes_[it->second];
        // Also after a broker restart that lost the retained messages.
        bx.link->publish(topic(device, "online"), "1", 1, true);
        bx.link->publish(topic(device, "link"), link_json(bx), 1, true);
        bx.published.clear();
        if (!bx.state.empty()) publish_state(bx);
        if (!s_.discovery_prefix.empty())
            for (const discovery_msg_t &m :
                 discovery_messages(s_.discovery_prefix, s_.topic_prefix, device, version))
                bx.link->publish(m.topic, m.payload, 1, true);
    };
    b.link->on_taken_over = [this, device]() { taken_over_.insert(device); };
    by_device_[device] = fd;
    g_metrics.logins_ok++;
    g_metrics.boxes_online++;
    log_event("info", "login", {{"device", device}, {"source", b.peer}, {"version", version}});
    if (!version.empty()) b.state.set_text("version", version);
    if (b.link->connected()) b.link->on_connected();
    view_.add(b.peer, device);
    b.answer_due = true;
    b.answer_by = now + LINK_ANSWER_WAIT;
}

void bridge::answer_login(box_t &b, clock_t_::time_point now) {
    if (!b.answer_due) return;
    b.answer_due = false;
    send_box(b, MSG_LOGIN_OK, LINK_OK_PAYLOAD);
    b.out += b.held;
    b.held.clear();
    write_box(b);
    b.next_keepalive = now + KEEPALIVE_EVERY;
}

std::string bridge::link_json(const box_t &b) const {
    return "{\"source\":" + json_quote(b.peer) + ",\"instance\":" + json_quote(instance_name_) +
           ",\"version\":" + json_quote(b.login.version) + ",\"login\":" + std::to_string(b.serial) + "}";
}

void bridge::publish_state(box_t &b) {
    std::string text = b.state.text();
    if (text == b.published) return;
    b.published = std::move(text);
    b.link->publish(topic(b.login.device, "state"), b.published, 1, true);
}

void bridge::publish_event(box_t &b, const std::string &json) {
    b.link->publish(topic(b.login.device, "event"), json, 1, false);
}

void bridge::handle_frame(box_t &b, const frame_t &f, clock_t_::time_point now) {
    g_metrics.frames_in++;
    if (!b.logged_in) {
        handle_login(b, f, now);
        return;
    }
    const std::string &device = b.login.device;
    switch (f.id) {
        case MSG_STATUS: {
            auto g = payload_groups(f.payload);
            if (!g || g->size() != 2) break;
            // The power records and repeated reports change nothing: only a change goes out.
            if (b.state.merge((*g)[1])) publish_state(b);
            if (const size_t n = b.state.take_refused(); n > 0 && !b.told_refused) {
                b.told_refused = true;
                log_event("warn", "state_items_refused",
                          {{"device", device},
                           {"items", std::to_string(n)},
                           {"limit", std::to_string(STATE_UNKNOWN_MAX)}});
            }
            return;
        }
        case MSG_ALARM_RAISED:
        case MSG_ALARM_CLEARED: {
            auto g = payload_groups(f.payload);
            if (!g || g->size() != 2) break;
            char t[32];
            snprintf(t, sizeof t, "%.3f", wall_time());
            publish_event(b, "{\"id\":" + std::to_string(f.id) + ",\"items\":" + alarm_items_json((*g)[1]) +
                                 ",\"raw\":" + json_quote((*g)[1]) + ",\"time\":" + t + "}");
            return;
        }
        case MSG_REPLY: {
            auto r = parse_reply(f.payload);
            if (!r) break;
            b.link->publish(
                topic(device, "reply"),
                "{\"request\":" + json_quote(r->first) + ",\"result\":" + json_quote(r->second) + "}", 1,
                false);
            return;
        }
        case MSG_KEEPALIVE:
            return;
        default:
            for (const record_item_t &r : RECORD_ITEMS) {
                if (r.id != f.id) continue;
                if (b.state.set_text(r.name, r.binary ? hex(f.payload) : f.payload)) publish_state(b);
                return;
            }
            break;
    }
    log_event("debug", "frame_ignored", {{"device", device}, {"id", std::to_string(f.id)}});
}

void bridge::read_box(box_t &b, clock_t_::time_point now) {
    char buf[READ_CHUNK];
    for (;;) {
        const ssize_t n = recv(b.fd.get(), buf, sizeof buf, 0);
        if (n == 0) {
            b.dead = true;
            break;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) b.dead = true;
            break;
        }
        b.last_in = now;
        b.reader.feed(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    process_frames(b, now);
}

void bridge::process_frames(box_t &b, clock_t_::time_point now) {
    frame_t f;
    while (!b.dead && !b.verifying) {
        const frame_reader::result r = b.reader.next(f);
        if (r == frame_reader::result::need_more) break;
        if (r == frame_reader::result::too_long) {
            log_event("warn", "frame_too_long", {{"source", b.peer}, {"device", b.login.device}});
            b.dead = true;
            break;
        }
        if (r == frame_reader::result::bad_header) {
            log_event("warn", "frame_bad_header", {{"source", b.peer}, {"device", b.login.device}});
            continue;
        }
        handle_frame(b, f, now);
    }
}

void bridge::end_box(box_t &b, const char *why) {
    b.dead = true;
    if (!b.logged_in) return;
    b.logged_in = false;
    g_metrics.boxes_online--;
    log_event("info", "box_gone", {{"device", b.login.device}, {"source", b.peer}, {"reason", why}});
    auto it = by_device_.find(b.login.device);
    if (it != by_device_.end() && it->second == b.fd.get()) by_device_.erase(it);
    view_.drop(b.peer, b.login.device);
    if (!b.link) return;
    if (b.taken_over) {
        if (!b.link->drained())
            log_event("warn", "mqtt_dropped",
                      {{"device", b.login.device},
                       {"reason", "box moved to another instance"},
                       {"queued", std::to_string(b.link->queued())}});
        b.link.reset();
        return;
    }
    b.link->on_connected = nullptr;
    // Its commands are answered by the instances' shared subscription from now on.
    b.link->unsubscribe(topic(b.login.device, "command"));
    b.link->publish(topic(b.login.device, "online"), "0", 1, true);
    // Its link source is forgotten: another box may use the address now.
    b.link->publish(topic(b.login.device, "link"), "", 1, true);
    draining_[b.login.device] = {std::move(b.link), clock_t_::now() + std::chrono::seconds(s_.drain_sec)};
}

void bridge::on_command(const std::string &device, const std::string &payload) {
    const command_t c = parse_command(device, payload);
    auto it = by_device_.find(device);
    std::string error = c.error;
    if (error.empty() && it == by_device_.end()) error = "box not connected";
    if (!error.empty()) {
        log_event("warn", "command_refused", {{"device", device}, {"reason", error}});
        publish_reply(device, "{\"request\":" + json_quote(c.request) +
                                  ",\"result\":\"refused\",\"error\":" + json_quote(error) + "}");
        return;
    }
    log_event("info", "command", {{"device", device}, {"id", std::to_string(c.id)}, {"request", c.request}});
    if (!send_box(*boxes_[it->second], c.id, c.payload))
        publish_reply(device, "{\"request\":" + json_quote(c.request) +
                                  ",\"result\":\"refused\",\"error\":\"the box's queue is full\"}");
}

void bridge::publish_reply(const std::string &device, const std::string &json) {
    auto it = by_device_.find(device);
    mqtt_link *link = nullptr;
    if (it != by_device_.end())
        link = boxes_[it->second]->link.get();
    else if (auto d = draining_.find(device); d != draining_.end())
        link = d->second.link.get();
    if (link == nullptr) link = instance_.get();
    link->publish(topic(device, "reply"), json, 1, false);
}

void bridge::on_unlinked_command(const std::string &device, const std::string &payload) {
    if (by_device_.count(device) != 0) return;  // its own link has it
    if (view_.linked_anywhere(device)) return;  // at another instance
    const command_t c = parse_command(device, payload);
    log_event("warn", "command_refused", {{"device", device}, {"reason", "box not connected"}});
    instance_->publish(
        topic(device, "reply"),
        "{\"request\":" + json_quote(c.request) + ",\"result\":\"refused\",\"error\":\"box not connected\"}",
        1, false);
}

void bridge::reload_devices() {
    std::string why;
    if (!creds_.load(s_.devices_file, why)) {
        log_event("error", "devices", {{"why", why}});
        return;
    }
    log_event("info", "devices_reloaded", {{"devices", std::to_string(creds_.size())}});
    // A device taken out of the file is cut off at once.
    for (auto &[fd, b] : boxes_)
        if (b->logged_in && !creds_.has(b->login.device)) end_box(*b, "device removed");
    // Their draining broker links go at the next timers (the loop still holds them this turn).
    for (auto &[device, d] : draining_)
        if (!creds_.has(device)) d.until = clock_t_::time_point::min();
}

std::string bridge::config_for(const std::string &device) {
    if (auto body = view_.config(device)) return *body;
    if (s_.config_dir.empty()) return "";
    std::ifstream in(s_.config_dir + "/" + device + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void bridge::on_shared(const std::string &t, const std::string &payload) {
    const std::string pre = s_.topic_prefix + "/";
    if (t.compare(0, pre.size(), pre) != 0) return;
    const size_t slash = t.find('/', pre.size());
    if (slash == std::string::npos) return;
    const std::string device = t.substr(pre.size(), slash - pre.size());
    const std::string leaf = t.substr(slash + 1);
    if (leaf == "command") {
        on_unlinked_command(device, payload);
        return;
    }
    if (leaf == "config") {
        view_.set_config(device, payload);
        return;
    }
    if (leaf != "link") return;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> link(
        cJSON_ParseWithLength(payload.data(), payload.size()), cJSON_Delete);
    const cJSON *source = cJSON_GetObjectItemCaseSensitive(link.get(), "source");
    const cJSON *instance = cJSON_GetObjectItemCaseSensitive(link.get(), "instance");
    const cJSON *login = cJSON_GetObjectItemCaseSensitive(link.get(), "login");
    view_.set_source(device,
                     cJSON_IsString(source) ? std::optional<std::string>(source->valuestring) : std::nullopt);
    // Our own box's link, round through the broker: every instance has it now.
    if (!cJSON_IsString(instance) || instance->valuestring != instance_name_ || !cJSON_IsNumber(login))
        return;
    auto it = by_device_.find(device);
    if (it == by_device_.end()) return;
    box_t &b = *boxes_[it->second];
    if (static_cast<double>(b.serial) == login->valuedouble) answer_login(b, clock_t_::now());
}

void bridge::take_clip_notes() {
    uint64_t n;
    if (read(wake_fd_.get(), &n, sizeof n) < 0 && errno != EAGAIN) return;
    for (const link_view::clip_note_t &c : view_.take_clip_notes()) {
        auto it = by_device_.find(c.device);
        mqtt_link *link = it != by_device_.end() ? boxes_[it->second]->link.get() : instance_.get();
        link->publish(topic(c.device, "event"), c.json, 1, false);
    }
}

void bridge::timers(clock_t_::time_point now) {
    for (const std::string &device : taken_over_) {
        if (auto it = by_device_.find(device); it != by_device_.end()) boxes_[it->second]->taken_over = true;
        if (auto d = draining_.find(device); d != draining_.end()) {
            log_event("info", "box_moved", {{"device", device}});
            draining_.erase(d);
        }
    }
    taken_over_.clear();
    for (auto &[fd, bp] : boxes_) {
        box_t &b = *bp;
        if (b.dead) continue;
        if (!b.logged_in && now - b.accepted > LOGIN_WAIT) {
            log_event("warn", "login_timeout", {{"source", b.peer}});
            b.dead = true;
        } else if (b.answer_due) {
            if (now >= b.answer_by) answer_login(b, now);
        } else if (b.logged_in && now - b.last_in > BOX_IDLE) {
            end_box(b, "silent");
        } else if (b.logged_in && now >= b.next_keepalive) {
            if (b.out.empty()) send_box(b, MSG_LOGIN_OK, LINK_OK_PAYLOAD);
            b.next_keepalive = now + KEEPALIVE_EVERY;
        }
        if (b.taken_over) end_box(b, "taken over at another instance");
    }
    for (auto it = draining_.begin(); it != draining_.end();) {
        if (it->second.link->drained() || now > it->second.until) {
            if (!it->second.link->drained())
                log_event("warn", "mqtt_dropped",
                          {{"client", it->first},
                           {"reason", "broker queue not delivered in time"},
                           {"queued", std::to_string(it->second.link->queued())}});
            it = draining_.erase(it);
        } else {
            ++it;
        }
    }
}

void bridge::shutdown_links() {
    // Every box's will: its online topic goes to 0.
    for (auto &[fd, b] : boxes_)
        if (b->link) b->link->close_with_will();
    for (auto &[dev, d] : draining_) d.link->close_with_will();
}

int bridge::run() {
    std::string why;
    if (!creds_.load(s_.devices_file, why)) {
        log_event("error", "devices", {{"why", why}});
        return 1;
    }
    // Devices get their folders below it as their first clips come.
    if (!make_dirs(s_.http.clips_dir)) {
        log_event("error", "clips_dir",
                  {{"dir", s_.http.clips_dir},
                   {"why", strerror(errno)},
                   {"hint", "give --clips-dir a folder this user may create or write"}});
        return 1;
    }
    if (!open_sockets(why)) {
        log_event("error", "listen", {{"why", why}});
        return 1;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    verifier_ =
        std::make_unique<verify_pool>(static_cast<int>(std::clamp(cores / 2, 1u, 8u)), wake_fd_.get());
    http_hooks_t hooks;
    hooks.devices_at = [this](const std::string &addr) { return view_.devices_at(addr); };
    hooks.config_for = [this](const std::string &device) { return config_for(device); };
    hooks.clip_stored = [this](const std::string &device, const std::string &name, const std::string &path,
                               size_t size) {
        char t[32];
        snprintf(t, sizeof t, "%.3f", wall_time());
        const std::string json = "{\"event\":\"clip\",\"clip\":" + json_quote(name) +
                                 ",\"size\":" + std::to_string(size) + ",\"path\":" + json_quote(path) +
                                 ",\"time\":" + t + "}";
        view_.note_clip({device, json});
        const uint64_t one = 1;
        if (write(wake_fd_.get(), &one, sizeof one) < 0) return;
    };
    if (!http_start(s_.http, hooks, why)) {
        log_event("error", "http", {{"why", why}});
        return 1;
    }
    char host[64] = "";
    gethostname(host, sizeof host - 1);
    instance_name_ = std::string(host) + "-" + std::to_string(getpid());
    instance_ = std::make_unique<mqtt_link>(s_.mqtt, "boxbridge-instance-" + instance_name_, "");
    instance_->subscribe(s_.topic_prefix + "/+/config");
    instance_->subscribe(s_.topic_prefix + "/+/link");
    // Commands of boxes linked nowhere: one instance of the group answers them.
    instance_->subscribe("$share/boxbridge/" + s_.topic_prefix + "/+/command");
    instance_->on_message = [this](const std::string &t, const std::string &payload) {
        on_shared(t, payload);
    };
    log_event("info", "started",
              {{"box_listen", s_.box_address + ":" + std::to_string(s_.box_port)},
               {"http_listen", s_.http.address + ":" + std::to_string(s_.http.port)},
               {"broker", s_.mqtt.host + ":" + std::to_string(s_.mqtt.port)},
               {"devices", std::to_string(creds_.size())},
               {"descriptors", std::to_string(descriptor_limit())}});
    std::vector<pollfd> fds;
    std::vector<mqtt_link *> links;
    auto stop_at = clock_t_::time_point::max();
    while (true) {
        auto now = clock_t_::now();
        if (stopping_ && now > stop_at) break;
        fds.clear();
        links.clear();
        const bool listening = !stopping_ && now >= accept_rest_until_;
        fds.push_back({listen_fd_.get(), static_cast<short>(listening ? POLLIN : 0), 0});
        fds.push_back({wake_fd_.get(), POLLIN, 0});
        fds.push_back({signal_fd_.get(), POLLIN, 0});
        const size_t box_base = fds.size();
        std::vector<box_t *> order;
        for (auto &[fd, b] : boxes_) {
            fds.push_back({fd, static_cast<short>(POLLIN | (b->out.empty() ? 0 : POLLOUT)), 0});
            order.push_back(b.get());
        }
        const size_t link_base = fds.size();
        auto add_link = [&](mqtt_link *l) {
            links.push_back(l);
            fds.push_back(l->poll_entry());
        };
        add_link(instance_.get());
        for (box_t *b : order)
            if (b->link) add_link(b->link.get());
        for (auto &[dev, d] : draining_) add_link(d.link.get());
        if (poll(fds.data(), fds.size(), POLL_MS) < 0 && errno != EINTR) break;
        now = clock_t_::now();
        if (fds[2].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(signal_fd_.get(), &si, sizeof si) == sizeof si) {
                if (si.ssi_signo == SIGHUP) {
                    reload_devices();
                } else if (!stopping_) {
                    log_event("info", "stopping", {});
                    stopping_ = true;
                    shutdown_links();
                    stop_at = now + 1s;
                }
            }
        }
        if (fds[0].revents & POLLIN) accept_boxes(now);
        if (fds[1].revents & POLLIN) {
            take_clip_notes();
            take_verdicts(now);
        }
        for (size_t i = 0; i < order.size(); i++) {
            box_t &b = *order[i];
            const short re = fds[box_base + i].revents;
            if (re & POLLOUT) write_box(b);
            if (re & (POLLIN | POLLERR | POLLHUP)) read_box(b, now);
        }
        for (size_t i = 0; i < links.size(); i++) links[i]->service(fds[link_base + i].revents, now);
        timers(now);
        for (auto it = boxes_.begin(); it != boxes_.end();) {
            if (it->second->dead || it->second->taken_over) {
                end_box(*it->second, "connection closed");
                g_metrics.box_queue_depth -=
                    static_cast<int64_t>(it->second->out.size() + it->second->held.size());
                it = boxes_.erase(it);
            } else {
                ++it;
            }
        }
    }
    http_stop();
    verifier_.reset();
    boxes_.clear();
    draining_.clear();
    instance_.reset();
    return 0;
}

}  // namespace

int bridge_run(const bridge_settings_t &s) {
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int rc;
    {
        bridge b(s);
        rc = b.run();
    }
    mosquitto_lib_cleanup();
    return rc;
}
