// The bridge's box links: accepting them, the login and its hash, the frames and the state they
// make, the end of a link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "bridge_discovery.h"
#include "bridge_loop.h"
#include "bridge_ops.h"

namespace bridge_loop {

namespace {

// Turns the raw bytes of a box's TCP connection into broker messages and carries frames back to
// it. accept_boxes makes a box_t per connection, read_box feeds its reader, and process_frames
// passes complete frames to handle_frame, which treats each one as a login until logged_in is set.
// A password that quick cannot confirm goes to verifier_, and frames wait in the reader until
// take_verdicts resumes them. by_device_ maps a device to the descriptor of its current
// connection. The broker link can outlive a connection: end_box parks it in draining_, and
// finish_login takes it up again. Most errors just set dead, which stops further frames.
std::string hex(const std::string &bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes; 0x4f gives 4 and
    // then f.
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
    // True for payloads that are raw bytes: handle_frame stores them as hex digits, since the
    // state is published as text.
    bool binary;
};
constexpr record_item_t RECORD_ITEMS[] = {
    {MSG_SWITCH_INFO, "switch_info", false}, {MSG_SWITCH_PORTS, "switch_ports", false},
    {MSG_DC_INFO, "dc12_record", true},      {MSG_AC24_INFO, "ac24_record", true},
    {MSG_AC220_INFO, "ac220_record", true},
};

}  // namespace

// Seconds since the epoch, cut (not rounded) to whole milliseconds by the integer division: 5 s
// and 123999999 ns give 5.123.
double wall_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) / 1000.0;
}

// Takes every waiting connection until accept4 fails; EAGAIN is the normal end of the loop.
void bridge::accept_boxes(clock_t_::time_point now) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_fd_.get(), reinterpret_cast<sockaddr *>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // The waiting connection stays in the kernel's queue and keeps the listening
                // socket readable, so without a rest the loop would wake for it again at once.
                accept_rest_until_ = now + ACCEPT_REST;
                if (!out_of_descriptors_)
                    log_event("warn", "accept_paused",
                              {{"why", strerror(errno)}, {"boxes", std::to_string(boxes_.size())}});
                // Remembered so that a shortage is logged once, and its end once, however many
                // accepts fail in between.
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
        // The kernel reuses descriptor numbers, so only the serial tells a late password verdict
        // whether it still belongs to this connection.
        b->serial = ++next_serial_;
        b->accepted = b->last_in = now;
        boxes_[fd] = std::move(b);
    }
}

// Queues one frame and tries to send it at once. The limit covers sent-but-waiting and held bytes
// together with the new header and payload; a frame that would pass it is dropped whole and false
// returned, while the connection stays up.
bool bridge::send_box(box_t &b, uint32_t id, std::string_view payload) {
    if (b.out.size() + b.held.size() + CLOUD_HEAD_LEN + payload.size() > s_.box_queue_max) {
        log_event("warn", "box_queue_full", {{"device", b.login.device}, {"id", std::to_string(id)}});
        return false;
    }
    const std::string frame = build_frame(id, payload);
    // Counted here for held frames too, so answer_login can move them to out without touching the
    // metric; write_box takes the bytes off as they leave.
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

// Sends what the socket accepts and keeps the rest in out for a later call. A partial send cuts
// only the sent bytes from the front, so a frame may be split across calls but its bytes stay in
// order.
void bridge::write_box(box_t &b) {
    while (!b.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = send(b.fd.get(), b.out.data(), b.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) b.dead = true;
            return;
        }
        b.out.erase(0, static_cast<size_t>(n));
        g_metrics.box_queue_depth -= n;
    }
}

// Handles the first frame of a connection. The steps go from cheap to dear: parse, look at the
// bound on failures, compare with a remembered password, and only then queue the slow hash for
// verifier_.
void bridge::handle_login(box_t &b, const frame_t &f, clock_t_::time_point now) {
    const std::optional<login_t> l = f.id == MSG_LOGIN ? parse_login(f.payload) : std::nullopt;
    if (!l) {
        refuse_login(b, login_t{}, "not a login", now);
        return;
    }
    // Failures count per address and device together, so one device's wrong password does not
    // block others behind the same address. take_verdicts builds the same key from the job, and
    // the two must stay alike.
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
        // Passing true gives back the place taken by begin without counting a failure, since the
        // password was never checked.
        attempts_.end(key, true, now);
        g_metrics.logins_refused++;
        log_event(
            "warn", "login_refused",
            {{"source", b.peer}, {"device", l->device}, {"reason", "busy, logins from this source queued"}});
        b.dead = true;
        return;
    }
    // Stops process_frames, so frames that follow the login stay in the reader and are not taken
    // for further logins.
    b.verifying = true;
    b.pending = *l;
}

void bridge::refuse_login(box_t &b, const login_t &l, const char *reason, clock_t_::time_point now) {
    g_metrics.logins_refused++;
    // A frame that is no login carries no device and so leaves no trace in the failure count.
    if (!l.device.empty()) attempts_.failed(b.peer + " " + l.device, now);
    log_event("warn", "login_refused", {{"source", b.peer}, {"device", l.device}, {"reason", reason}});
    b.dead = true;
}

// Finishes the logins whose hash has been checked. The device must still be known at this point,
// because the credentials may have been reloaded meanwhile.
void bridge::take_verdicts(clock_t_::time_point now) {
    for (verify_job_t &j : verifier_->take()) {
        const bool known = creds_.has(j.device);
        const bool ok = j.ok && known;
        // Comes before the lookup of the box, so the attempt is closed even when the connection
        // has gone in the meantime.
        attempts_.end(j.source + " " + j.device, ok, now);
        auto it = boxes_.find(j.fd);
        // The same descriptor with another serial is a newer connection, which must not receive
        // this verdict.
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
        // Lets the next login with the same password pass in quick without the slow hash.
        creds_.remember(l.device, l.password);
        finish_login(b, l, now);
        process_frames(b, now);  // what came while the hash was checked
    }
}

// Binds the connection to its device: finds or makes the broker link, installs its callbacks,
// registers the device and announces it. The answer to the box is only marked as due here;
// answer_login sends it.
void bridge::finish_login(box_t &b, const login_t &login, clock_t_::time_point now) {
    // A new login of a device replaces its older connection here; its broker link goes on.
    std::unique_ptr<mqtt_link> link;
    if (auto old = by_device_.find(login.device); old != by_device_.end()) {
        box_t &ob = *boxes_[old->second];
        // Moved out before end_box, which then finds no link and returns before it would
        // unsubscribe, publish the device as offline and park the link.
        link = std::move(ob.link);
        end_box(ob, "replaced by a new login");
    } else if (auto d = draining_.find(login.device); d != draining_.end()) {
        link = std::move(d->second.link);
        draining_.erase(d);
    }
    if (!link) link = make_link(login.device);
    link->retry_soon();
    // Needed again for a link from draining_, because end_box took this subscription away.
    link->subscribe(topic(login.device, "command"));
    b.logged_in = true;
    b.login = login;
    b.link = std::move(link);
    const int fd = b.fd.get();
    const std::string device = login.device, version = utf8_text(login.version);
    // Captures the device name rather than the box, and looks the box up on each call, so it never
    // holds a reference to a connection that has since ended.
    b.link->on_connected = [this, device]() {
        auto it = by_device_.find(device);
        if (it == by_device_.end()) return;
        box_t &bx = *boxes_[it->second];
        // Also after a broker restart that lost the retained messages.
        bx.link->publish(topic(device, "online"), "1", 1, true);
        bx.link->publish(topic(device, "link"), link_json(bx), 1, true);
        // publish_state skips text equal to the last published; clearing that copy forces the full
        // state out again.
        bx.published.clear();
        if (!bx.state.empty()) publish_state(bx);
        publish_discovery(bx);
    };
    b.link->on_taken_over = [this, device]() { taken_over_.insert(device); };
    // Must be set before on_connected is called below, which looks the device up here and does
    // nothing when it finds no entry.
    by_device_[device] = fd;
    g_metrics.logins_ok++;
    g_metrics.boxes_online++;
    log_event("info", "login", {{"device", device}, {"source", b.peer}, {"version", version}});
    // Stored before the announcement, so the first published state already holds the version.
    if (!version.empty()) b.state.set_text("version", version);
    // A link taken over while connected gives no new connect event, so the announcement is made by
    // hand.
    if (b.link->connected()) b.link->on_connected();
    view_.add(b.peer, device);
    // From here until answer_login, send_box puts all frames but the login answer into held.
    b.answer_due = true;
    b.login_at = now;
    b.answer_by = now + LINK_ANSWER_WAIT;
}

void bridge::publish_discovery(box_t &b) {
    if (s_.discovery_prefix.empty() || !b.link || !b.link->connected()) return;
    for (const discovery_msg_t &m :
         discovery_messages(s_.discovery_prefix, s_.topic_prefix, b.login.device, utf8_text(b.login.version),
                            creds_.label(b.login.device)))
        b.link->publish(m.topic, m.payload, 1, true);
}

// Sends the login answer and then the held frames in the order they were queued. answer_due is
// cleared first, so a second call does nothing.
void bridge::answer_login(box_t &b, clock_t_::time_point now) {
    if (!b.answer_due) return;
    b.answer_due = false;
    send_box(b, MSG_LOGIN_OK, LINK_OK_PAYLOAD);
    b.out += b.held;
    b.held.clear();
    write_box(b);
    b.next_keepalive = now + KEEPALIVE_EVERY;
}

// The login value is the connection's serial, so it differs after each reconnect even when source
// and version are the same.
std::string bridge::link_json(const box_t &b) const {
    return json_object({{"source", b.peer},
                        {"instance", instance_name_},
                        {"version", b.login.version},
                        {"login", b.serial}});
}

// Publishes the state only when its text differs from the last one sent. The link must exist,
// which holds for a logged-in box.
void bridge::publish_state(box_t &b) {
    std::string text = b.state.text();
    if (text == b.published) return;
    b.published = std::move(text);
    b.link->publish(topic(b.login.device, "state"), b.published, 1, true);
}

// Sent without the retain flag that the state uses, so a later subscriber does not get an old
// event as if it were new.
void bridge::publish_event(box_t &b, const std::string &json) {
    b.link->publish(topic(b.login.device, "event"), json, 1, false);
}

// Dispatches one frame. Cases that recognise their payload return; a break means that it did not
// have the expected form, and ends in the debug line at the bottom.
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
            // The count is taken on each report, but told_refused limits the warning to one per
            // connection.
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
            // Items and time go in as raw JSON, so they arrive as a structure and a number, while
            // raw keeps the group's text as a string.
            publish_event(b, json_object({{"id", f.id},
                                          {"items", json_raw(alarm_items_json((*g)[1]))},
                                          {"raw", (*g)[1]},
                                          {"time", json_raw(t)}}));
            return;
        }
        case MSG_REPLY: {
            auto r = parse_reply(f.payload);
            if (!r) break;
            b.link->publish(topic(device, "reply"),
                            json_object({{"request", r->first}, {"result", r->second}}), 1, false);
            return;
        }
        case MSG_KEEPALIVE:
            // Nothing to do: read_box has already renewed last_in when the bytes arrived.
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

// Reads what the socket holds into the reader, then handles the complete frames. An incomplete
// frame stays in the reader for the next call.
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
        // A short read means the socket was most likely empty, which saves a further recv just to
        // see EAGAIN.
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    process_frames(b, now);
}

void bridge::process_frames(box_t &b, clock_t_::time_point now) {
    frame_t f;
    // Checked again before each frame, because the frame just handled may have ended the
    // connection or started a password check.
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
            // A bad header costs only this step and the reader goes on, while a frame that is too
            // long ends the connection above.
            continue;
        }
        handle_frame(b, f, now);
    }
}

// Takes a box out of service. Clearing logged_in makes a second call harmless: the gauge falls
// once and the link is parked once.
void bridge::end_box(box_t &b, const char *why) {
    b.dead = true;
    if (!b.logged_in) return;
    b.logged_in = false;
    g_metrics.boxes_online--;
    log_event("info", "box_gone", {{"device", b.login.device}, {"source", b.peer}, {"reason", why}});
    auto it = by_device_.find(b.login.device);
    // The entry is erased only if it still points at this connection, so a newer one of the same
    // device keeps its own.
    if (it != by_device_.end() && it->second == b.fd.get()) by_device_.erase(it);
    view_.drop(b.peer, b.login.device);
    if (!b.link) return;
    // The device now belongs to another instance, so the offline messages below are skipped, as
    // they would overwrite what that instance announces.
    if (b.taken_over) {
        if (!b.link->drained())
            log_event("warn", "mqtt_dropped",
                      {{"device", b.login.device},
                       {"reason", "box moved to another instance"},
                       {"queued", std::to_string(b.link->queued())}});
        b.link.reset();
        return;
    }
    // A reconnect while the link drains must not run the online announcement.
    b.link->on_connected = nullptr;
    // Its commands are answered by the instances' shared subscription from now on.
    b.link->unsubscribe(topic(b.login.device, "command"));
    b.link->publish(topic(b.login.device, "online"), "0", 1, true);
    // Its link source is forgotten: another box may use the address now.
    b.link->publish(topic(b.login.device, "link"), "", 1, true);
    // Keeps the link for drain_sec so that queued messages can still leave; a login within that
    // time takes it back in finish_login.
    draining_[b.login.device] = {std::move(b.link), clock_t_::now() + std::chrono::seconds(s_.drain_sec)};
}

}  // namespace bridge_loop
