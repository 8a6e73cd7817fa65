// The bridge's poll loop: box connections, their broker links, the HTTP side's hand-overs; the
// broker side, the timers and the reload.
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
#include "bridge_loop.h"
#include "bridge_ops.h"
#include "bridge_proto.h"
#include "bridge_state.h"
#include "bridge_verify.h"
#include "bridge_view.h"
#include "fd_guard.h"

namespace bridge_loop {

namespace {

// Returns -1 when the limit can't be read or is unlimited. run() just logs the number, so -1 does
// not stop the start.
long descriptor_limit() {
    rlimit r{};
    return getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? static_cast<long>(r.rlim_cur)
                                                                            : -1;
}

// mkdir -p, private to the service.
bool make_dirs(const std::string &dir) {
    // Makes one directory for each prefix that ends before a slash or at the end of the text:
    // "/srv/clips" gives "/srv", then "/srv/clips". Starting at 1 skips the empty prefix before a
    // leading slash. EEXIST is passed over because the upper directories are usually there
    // already.
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return false;
    }
    // EEXIST also comes back when the name belongs to a plain file, so the last path is checked to
    // be a directory. An empty dir skips the loop and fails here.
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The reply to a command the bridge does not hand to the box.
std::string refusal(const std::string &request, const std::string &error) {
    // Same request id as the command, so the sender can match the refusal to what it asked for.
    // Where parse_command refused the text, request is whatever it left in the struct.
    return json_object({{"request", request}, {"result", "refused"}, {"error", error}});
}

// inet_pton takes a dotted IPv4 address and nothing else: a host name or an IPv6 address returns
// false, and open_sockets turns that into its error text.
bool parse_listen(const std::string &addr, int port, sockaddr_in &sa) {
    sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1;
}

}  // namespace

// Must run before the verifier and the HTTP side start: the verifier is given wake_fd_, and
// threads created afterwards inherit the signal mask set here.
bool bridge::open_sockets(std::string &why) {
    sockaddr_in sa{};
    if (!parse_listen(s_.box_address, s_.box_port, sa)) {
        why = "not an IPv4 address: " + s_.box_address;
        return false;
    }
    // Non-blocking, so that an accept cannot hang the loop when a waiting connection has gone
    // between poll and accept.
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
    // The signals have to be blocked for signalfd to deliver them. Unblocked, their default action
    // would end the process before any will is sent or a reload is done.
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
    // The handler captures device by value because it outlives this call, and it holds the
    // bridge's pointer, so a link must not outlive the bridge; run() clears them all before it
    // returns.
    link->subscribe(topic(device, "command"));
    link->on_message = [this, device](const std::string &, const std::string &payload) {
        on_command(device, payload);
    };
    return link;
}

// Called by the box's own link. That link can still be draining after the box has gone, so the
// device is looked up again here, and a missing one is refused. A parse error takes precedence
// over "box not connected".
void bridge::on_command(const std::string &device, const std::string &payload) {
    const command_t c = parse_command(device, payload);
    auto it = by_device_.find(device);
    std::string error = c.error;
    if (error.empty() && it == by_device_.end()) error = "box not connected";
    if (!error.empty()) {
        log_event("warn", "command_refused", {{"device", device}, {"reason", error}});
        publish_reply(device, refusal(c.request, error));
        return;
    }
    log_event("info", "command", {{"device", device}, {"id", std::to_string(c.id)}, {"request", c.request}});
    // by_device_ gives the key into boxes_. A false from send_box is answered as a full queue, so
    // the sender gets a refusal rather than silence.
    if (!send_box(*boxes_[it->second], c.id, c.payload))
        publish_reply(device, refusal(c.request, "the box's queue is full"));
}

// Picks the link in order: the connected box's own, then the one still draining for that device,
// then the instance's. The last also serves a box that has no link yet, so a reply has a way out
// in each case.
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

// Reached through the group subscription, where the broker gives each command to one instance of
// the group. A box linked here or elsewhere gets the same command on its own link, so answering
// for it here would send a false refusal next to the real reply.
void bridge::on_unlinked_command(const std::string &device, const std::string &payload) {
    if (by_device_.count(device) != 0) return;  // its own link has it
    if (view_.linked_anywhere(device)) return;  // at another instance
    // Parsed just for the request id; the reason given is "box not connected" even when the
    // command itself would not parse.
    const command_t c = parse_command(device, payload);
    log_event("warn", "command_refused", {{"device", device}, {"reason", "box not connected"}});
    instance_->publish(topic(device, "reply"), refusal(c.request, "box not connected"), 1, false);
}

void bridge::reload_devices() {
    // The labels are copied before the load, since afterwards creds_ answers with the new ones and
    // a rename could not be seen.
    std::map<std::string, device_label_t> labels;
    for (auto &[fd, b] : boxes_)
        if (b->logged_in) labels[b->login.device] = creds_.label(b->login.device);
    std::string why;
    if (!creds_.load(s_.devices_file, why)) {
        log_event("error", "devices", {{"why", why}});
        // A failed load ends the reload before any box is compared or cut off, so a broken file
        // does not disconnect anyone.
        return;
    }
    log_event("info", "devices_reloaded", {{"devices", std::to_string(creds_.size())}});
    for (auto &[fd, b] : boxes_) {
        if (!b->logged_in) continue;
        // A device taken out of the file is cut off at once; a renamed one shows its new name.
        if (!creds_.has(b->login.device)) {
            // The entry stays in boxes_ while this loop walks it; drop_dead_boxes erases it at the
            // end of the turn.
            end_box(*b, "device removed");
            continue;
        }
        const device_label_t now = creds_.label(b->login.device), &before = labels[b->login.device];
        if (now.name != before.name || now.area != before.area) publish_discovery(*b);
    }
    // Their draining broker links go at the next timers (the loop still holds them this turn).
    for (auto &[device, d] : draining_)
        if (!creds_.has(device)) d.until = clock_t_::time_point::min();
}

// A configuration received over MQTT wins over the file. With no config_dir, or with no readable
// DEVICE.json in it, the result is an empty string rather than an error.
std::string bridge::config_for(const std::string &device) {
    if (auto body = view_.config(device)) return *body;
    if (s_.config_dir.empty()) return "";
    std::ifstream in(s_.config_dir + "/" + device + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sorts the instance link's messages by topic. With the prefix "boxes", "boxes/D1/command" splits
// into device "D1" and leaf "command". Shared subscriptions arrive under the plain topic, without
// their "$share/..." part, so commands take the same path. Other shapes and leaves are dropped.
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
    // An empty or unreadable payload parses to null, and the cJSON lookups and type checks below
    // accept null. Such a message therefore clears the device's source and then stops at the
    // instance checks.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> link(
        cJSON_ParseWithLength(payload.data(), payload.size()), cJSON_Delete);
    const cJSON *source = cJSON_GetObjectItemCaseSensitive(link.get(), "source");
    const cJSON *instance = cJSON_GetObjectItemCaseSensitive(link.get(), "instance");
    const cJSON *login = cJSON_GetObjectItemCaseSensitive(link.get(), "login");
    view_.set_source(device,
                     cJSON_IsString(source) ? std::optional<std::string>(source->valuestring) : std::nullopt);
    // Before 5 the broker does not say that it ended a session for another client of the same id:
    // another instance's link message for the box, after our own has come back, says so.
    if (cJSON_IsString(instance) && instance->valuestring != instance_name_ &&
        s_.mqtt.protocol != MQTT_PROTOCOL_V5) {
        const auto held = by_device_.find(device);
        // Only noted here, because this runs while the loop is servicing its links: erasing a
        // draining link now could free one the loop still points to. timers() acts on the note
        // later in the same turn. A connected box counts only once link_back is set; before that,
        // the other instance's message may be older than our own login.
        if (draining_.count(device) != 0 || (held != by_device_.end() && boxes_[held->second]->link_back))
            taken_over_.insert(device);
        return;
    }
    // Our own box's link, round through the broker: every instance has it now.
    if (!cJSON_IsString(instance) || instance->valuestring != instance_name_ || !cJSON_IsNumber(login))
        return;
    auto it = by_device_.find(device);
    if (it == by_device_.end()) return;
    box_t &b = *boxes_[it->second];
    // The serial tells this login from an earlier one of the same device, whose link message may
    // come round late. JSON numbers are doubles in cJSON, hence the cast.
    if (static_cast<double>(b.serial) != login->valuedouble) return;
    b.link_back = true;
    // The login answer waits for this round trip; timers() gives it at answer_by if the message
    // has not come by then.
    answer_login(b, clock_t_::now());
}

// Reading the eventfd sets its counter back to zero, so it must come before the notes are taken: a
// note added after the read raises the counter again and wakes the next poll. Read last, it could
// wipe out the wake for a note not yet taken.
void bridge::take_clip_notes() {
    uint64_t n;
    if (read(wake_fd_.get(), &n, sizeof n) < 0 && errno != EAGAIN) return;
    for (const link_view::clip_note_t &c : view_.take_clip_notes()) {
        auto it = by_device_.find(c.device);
        // A clip can arrive over HTTP while its box is not connected; the instance's link then
        // carries the event.
        mqtt_link *link = it != by_device_.end() ? boxes_[it->second]->link.get() : instance_.get();
        link->publish(topic(c.device, "event"), c.json, 1, false);
    }
}

// Runs at the end of each turn, after the links were serviced, so takeovers noted by on_shared are
// applied at once. Each box goes through one else-if chain and at most one branch acts: login
// timeout, pending login answer, lost broker, silence, keepalive. A box waiting for its login
// answer is thus not yet judged by the later rules.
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
            // Marked dead without end_box; drop_dead_boxes, which runs next, makes that call.
            b.dead = true;
        } else if (b.answer_due) {
            // With no broker connection the login stays unanswered, and after BROKER_CONNECT_WAIT
            // the box is cut off. With one, the answer goes out at answer_by even if the link
            // message never came back.
            if (!b.link->connected()) {
                if (now - b.login_at >= BROKER_CONNECT_WAIT)
                    end_box(b, "broker unreachable, login not answered");
            } else if (now >= b.answer_by) {
                answer_login(b, now);
            }
        } else if (b.logged_in && !b.link->connected() &&
                   now - b.link->down_since() >= std::chrono::seconds(s_.broker_lost_sec)) {
            end_box(b, "broker unreachable");
        } else if (b.logged_in && now - b.last_in > BOX_IDLE) {
            end_box(b, "silent");
        } else if (b.logged_in && now >= b.next_keepalive) {
            // Queued output already shows the box that the connection lives, so the keepalive is
            // skipped then. The next one is due an interval later either way.
            if (b.out.empty()) send_box(b, MSG_LOGIN_OK, LINK_OK_PAYLOAD);
            b.next_keepalive = now + KEEPALIVE_EVERY;
        }
        // Outside the chain, so a takeover ends the box whichever branch ran before.
        if (b.taken_over) end_box(b, "taken over at another instance");
    }
    for (auto it = draining_.begin(); it != draining_.end();) {
        // A link goes once its queue is delivered or its time is up. reload_devices sets until to
        // the earliest time point to make the second test true at once. What is still queued then
        // is lost, and the warning gives the count.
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

// Only starts the closing: the loop has to keep servicing the links for the wills to go out, which
// is why take_signal allows another second. Boxes that have no link are passed over.
void bridge::shutdown_links() {
    // Every box's will: its online topic goes to 0.
    for (auto &[fd, b] : boxes_)
        if (b->link) b->link->close_with_will();
    for (auto &[dev, d] : draining_) d.link->close_with_will();
}

// Called from the HTTP side, beside the loop. It does not touch boxes_ or the links, which belong
// to the loop, but leaves a note in view_ that take_clip_notes publishes.
void bridge::clip_stored(const std::string &device, const std::string &name, const std::string &path,
                         size_t size) {
    char t[32];
    snprintf(t, sizeof t, "%.3f", wall_time());
    // The time goes in raw, as a number with three decimals such as 1700000000.125, not as a
    // quoted string.
    view_.note_clip(
        {device,
         json_object(
             {{"event", "clip"}, {"clip", name}, {"size", size}, {"path", path}, {"time", json_raw(t)}})});
    const uint64_t one = 1;
    // The wake comes after the note, so that the loop finds it. The write can fail when the
    // counter is full, and then the descriptor is readable anyway.
    if (write(wake_fd_.get(), &one, sizeof one) < 0) return;
}

// The hooks keep the bridge's pointer, so http_stop() has to come before the bridge is taken
// apart, as run() does.
http_hooks_t bridge::http_hooks() {
    http_hooks_t hooks;
    hooks.devices_at = [this](const std::string &addr) { return view_.devices_at(addr); };
    hooks.config_for = [this](const std::string &device) { return config_for(device); };
    hooks.clip_stored = [this](const std::string &device, const std::string &name, const std::string &path,
                               size_t size) { clip_stored(device, name, path, size); };
    return hooks;
}

void bridge::start_instance_link() {
    // Zero-filled and one byte held back, so the name stays terminated if it is cut short or
    // gethostname fails. The process id keeps instances on one host apart; on_shared compares this
    // name to tell its own link messages from others'.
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
}

void bridge::take_signal(clock_t_::time_point now, clock_t_::time_point &stop_at) {
    signalfd_siginfo si{};
    // Anything but a whole record is ignored. SIGHUP reloads, even while stopping; SIGTERM and
    // SIGINT start the stop once, and repeats neither extend stop_at nor close the links again.
    if (read(signal_fd_.get(), &si, sizeof si) != sizeof si) return;
    if (si.ssi_signo == SIGHUP) {
        reload_devices();
    } else if (!stopping_) {
        log_event("info", "stopping", {});
        stopping_ = true;
        shutdown_links();
        stop_at = now + 1s;
    }
}

void bridge::drop_dead_boxes() {
    for (auto it = boxes_.begin(); it != boxes_.end();) {
        if (it->second->dead || it->second->taken_over) {
            // For boxes that were only marked dead, this is where their ending is done. It comes
            // before the erase because it needs the box.
            end_box(*it->second, "connection closed");
            // What the box still had queued will not be sent, so it is taken off the shared gauge,
            // which would otherwise stay too high for good.
            g_metrics.box_queue_depth -=
                static_cast<int64_t>(it->second->out.size() + it->second->held.size());
            it = boxes_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns 1 when a step of the start fails and 0 after the loop has ended. The steps build on each
// other: sockets before the verifier, which needs wake_fd_, and HTTP before the instance link.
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
    // Half the cores, between 1 and 8: 6 cores give 3 threads, 32 give 8. hardware_concurrency may
    // report 0 for unknown, which becomes 1.
    verifier_ =
        std::make_unique<verify_pool>(static_cast<int>(std::clamp(cores / 2, 1u, 8u)), wake_fd_.get());
    if (!http_start(s_.http, http_hooks(), why)) {
        log_event("error", "http", {{"why", why}});
        return 1;
    }
    start_instance_link();
    log_event("info", "started",
              {{"box_listen", s_.box_address + ":" + std::to_string(s_.box_port)},
               {"http_listen", s_.http.address + ":" + std::to_string(s_.http.port)},
               {"broker", s_.mqtt.host + ":" + std::to_string(s_.mqtt.port)},
               {"mqtt_protocol", s_.mqtt.protocol == MQTT_PROTOCOL_V5 ? "5" : "3.1.1"},
               {"devices", std::to_string(creds_.size())},
               {"descriptors", std::to_string(descriptor_limit())}});
    std::vector<pollfd> fds;
    std::vector<mqtt_link *> links;
    std::vector<box_t *> order;
    auto stop_at = clock_t_::time_point::max();
    // The poll list is rebuilt each turn in a fixed order: listen, wake, signal, boxes, links.
    // With two linked boxes and one draining link, box_base is 3, link_base is 5, and the links
    // (instance, two boxes, draining) take 5 to 8.
    while (true) {
        auto now = clock_t_::now();
        if (stopping_ && now > stop_at) break;
        fds.clear();
        links.clear();
        order.clear();
        // While stopping or resting, the listener stays in the list with no events asked for, so
        // the fixed indices 0, 1 and 2 still hold.
        const bool listening = !stopping_ && now >= accept_rest_until_;
        fds.push_back({listen_fd_.get(), static_cast<short>(listening ? POLLIN : 0), 0});
        fds.push_back({wake_fd_.get(), POLLIN, 0});
        fds.push_back({signal_fd_.get(), POLLIN, 0});
        const size_t box_base = fds.size();
        for (auto &[fd, b] : boxes_) {
            fds.push_back({fd, static_cast<short>(POLLIN | (b->out.empty() ? 0 : POLLOUT)), 0});
            // Plain pointers, in step with fds. Boxes accepted further down are not in this list
            // and get polled from the next turn; erasing waits until drop_dead_boxes.
            order.push_back(b.get());
        }
        const size_t link_base = fds.size();
        links.push_back(instance_.get());
        for (box_t *b : order)
            if (b->link) links.push_back(b->link.get());
        for (auto &[dev, d] : draining_) links.push_back(d.link.get());
        for (mqtt_link *l : links) fds.push_back(l->poll_entry());
        // The timeout bounds how late timers() can run on a quiet bridge. An interrupted poll goes
        // on with the turn; any other failure leaves the loop for the normal teardown.
        if (poll(fds.data(), fds.size(), POLL_MS) < 0 && errno != EINTR) break;
        // Taken again because poll may have slept, and the timeouts below need the present time.
        now = clock_t_::now();
        if (fds[2].revents & POLLIN) take_signal(now, stop_at);
        if (fds[0].revents & POLLIN) accept_boxes(now);
        // One eventfd serves both the clip notes and the login verdicts, so a wake checks both.
        // take_clip_notes goes first since it resets the counter.
        if (fds[1].revents & POLLIN) {
            take_clip_notes();
            take_verdicts(now);
        }
        for (size_t i = 0; i < order.size(); i++) {
            box_t &b = *order[i];
            const short re = fds[box_base + i].revents;
            if (re & POLLOUT) write_box(b);
            // poll reports errors and hang-ups without being asked, and they go to read_box along
            // with ordinary input.
            if (re & (POLLIN | POLLERR | POLLHUP)) read_box(b, now);
        }
        // Serviced every turn, with or without events. Erasing boxes and draining links comes
        // after this, in the next two calls, so that the pointers in links still hold here.
        for (size_t i = 0; i < links.size(); i++) links[i]->service(fds[link_base + i].revents, now);
        timers(now);
        drop_dead_boxes();
    }
    // HTTP and the verifier stop first because both use the bridge from outside the loop, through
    // the hooks and wake_fd_. The boxes and links go after them.
    http_stop();
    verifier_.reset();
    boxes_.clear();
    draining_.clear();
    instance_.reset();
    return 0;
}

}  // namespace bridge_loop

int bridge_run(const bridge_settings_t &s) {
    // Without this, writing to a socket whose peer has closed would kill the process; now the
    // write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int rc;
    {
        // The inner block destroys the bridge, and with it any mosquitto client it holds, before
        // the library is cleaned up.
        bridge_loop::bridge b(s);
        rc = b.run();
    }
    mosquitto_lib_cleanup();
    return rc;
}
