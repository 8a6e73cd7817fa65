#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One broker connection driven by the caller's poll loop, with a bounded queue of what it has
// not yet handed over: a message leaves the queue when the broker has it (QoS 1: its PUBACK),
// so a broker that is down for a while loses nothing that fits; a full queue drops its oldest
// message and says so.

struct mqtt_settings_t {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string user;
    std::string password;
    std::string cafile;  // TLS when set
    int keepalive_sec = 30;
    size_t queue_max = 1000;
    // 3.1.1 by default: the level every broker speaks; 5 where the broker should tell a session
    // taken over and the will on request.
    int protocol = MQTT_PROTOCOL_V311;
};

class mqtt_link {
   public:
    using clock = std::chrono::steady_clock;
    // will_topic, when not empty, gets "0" retained from the broker when the link ends uncleanly
    // or by close_with_will.
    mqtt_link(const mqtt_settings_t &s, const std::string &client_id, const std::string &will_topic);
    ~mqtt_link();
    mqtt_link(const mqtt_link &) = delete;
    mqtt_link &operator=(const mqtt_link &) = delete;

    bool ok() const { return m_ != nullptr; }
    // Queues a message; a retained one replaces a queued retained one of the same topic not yet sent.
    void publish(const std::string &topic, const std::string &payload, int qos, bool retain);
    // Topics (re)subscribed at every connect (and at once while connected).
    void subscribe(const std::string &topic);
    void unsubscribe(const std::string &topic);
    std::function<void(const std::string &topic, const std::string &payload)> on_message;
    std::function<void()> on_connected;
    // The broker ended the session because another client took the same id.
    std::function<void()> on_taken_over;

    // Poll entry for this link (fd -1 while not connected).
    pollfd poll_entry() const;
    // After poll: read/write as revents say, keep-alive, reconnect when due.
    void service(short revents, clock::time_point now);
    // Ends the link so that the broker publishes the will; the queue is dropped.
    void close_with_will();
    bool connected() const { return connected_; }
    // Since when the link has not been connected (its creation, or its last loss).
    clock::time_point down_since() const { return down_since_; }
    // A link waiting out its back-off tries again at the next service (a box is waiting for it).
    void retry_soon();
    size_t queued() const { return pending_.size() + inflight_.size(); }
    bool drained() const { return queued() == 0; }
    size_t dropped() const { return dropped_; }

   private:
    struct item_t {
        std::string topic, payload;
        int qos;
        bool retain;
    };
    mosquitto *m_ = nullptr;
    mqtt_settings_t s_;
    std::string id_;
    std::deque<item_t> pending_;      // not yet handed to the library, in order
    std::map<int, item_t> inflight_;  // handed over (QoS 1), by message id, until acknowledged
    std::vector<std::string> subs_;
    bool connected_ = false;
    bool connecting_ = false;
    bool closing_ = false;
    clock::time_point retry_at_{};
    clock::time_point down_since_;
    std::chrono::seconds backoff_{1};
    size_t dropped_ = 0;
    // What the library's callbacks saw, acted on once its calls have returned (no publish from
    // inside them, which would take its locks in another order).
    bool connect_seen_ = false;
    bool taken_over_seen_ = false;
    std::vector<std::pair<std::string, std::string>> inbox_;
    void deliver();

    void flush();
    void lost(clock::time_point now, int rc);
    void account(long delta);
    static void cb_connect(mosquitto *, void *obj, int rc, int flags, const mosquitto_property *);
    static void cb_disconnect(mosquitto *, void *obj, int rc, const mosquitto_property *);
    static void cb_publish(mosquitto *, void *obj, int mid, int rc, const mosquitto_property *);
    static void cb_message(mosquitto *, void *obj, const mosquitto_message *msg, const mosquitto_property *);
};
