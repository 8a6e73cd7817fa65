#pragma once

// The bridge's loop, shared by its two halves: bridge_boxes.cpp (the box links: accept, login,
// frames, the state) and bridge_server.cpp (the loop itself, the broker side, timers, reload).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "bridge_creds.h"
#include "bridge_mqtt.h"
#include "bridge_proto.h"
#include "bridge_server.h"
#include "bridge_state.h"
#include "bridge_verify.h"
#include "bridge_view.h"
#include "fd_guard.h"

namespace bridge_loop {

using clock_t_ = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto LOGIN_WAIT = 10s;       // the box sends its login at once
constexpr auto KEEPALIVE_EVERY = 10s;  // the box drops a link silent for 21 s
constexpr auto BOX_IDLE = 21s;         // as the box does; it sends a keep-alive within about 10 s
// The payload of 600 (login answer, keep-alive). The box does not interpret it, but a box reads
// a frame of length 0 as a failed read and drops its link: it must not be empty.
constexpr std::string_view LINK_OK_PAYLOAD = "ok";
// The login is answered once the box's link message has come back from the broker, so that every
// instance's HTTP side knows the box when its configuration fetch comes; with the box's broker
// link up but no message back, after this long.
constexpr auto LINK_ANSWER_WAIT = 2s;
// A login is answered only while its broker link is up: without one by then, the box's connection
// ends unanswered (a failed attempt to the box, which tries again at its own pace). Well within
// the box's own wait for the answer (10 s).
constexpr auto BROKER_CONNECT_WAIT = 5s;
constexpr auto ATTEMPT_WINDOW = 60s;
constexpr int POLL_MS = 100;
constexpr int LISTEN_BACKLOG = 4096;
// Out of descriptors, the waiting connection stays readable: the listener rests this long
// instead of being polled in a busy loop.
constexpr auto ACCEPT_REST = 1s;
constexpr size_t READ_CHUNK = 16384;

// Seconds since the epoch, to the millisecond (the time members of events).
double wall_time();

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
    bool link_back = false;   // its link message has come back from the broker
    clock_t_::time_point login_at, answer_by;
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
    void publish_discovery(box_t &b);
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
    // The setup and the turns of run().
    http_hooks_t http_hooks();
    // On the HTTP thread: the clip's event goes to the loop through the shared view.
    void clip_stored(const std::string &device, const std::string &name, const std::string &path,
                     size_t size);
    void start_instance_link();
    void take_signal(clock_t_::time_point now, clock_t_::time_point &stop_at);
    void drop_dead_boxes();
};

}  // namespace bridge_loop
