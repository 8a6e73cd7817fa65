// One broker connection in the caller's poll loop, with its bounded queue.
#include "bridge_mqtt.h"

#include <sys/socket.h>

#include <algorithm>

#include "bridge_ops.h"

namespace {

// Drives one broker connection from the caller's poll loop and holds what the broker has not yet
// taken. publish() appends to pending_, flush() hands the messages to the library in order, and
// those above QoS 0 wait in inflight_ until cb_publish sees the acknowledgement. The library's
// callbacks run inside the calls service() makes. Except for a loss, which lost() records at once,
// they leave flags and received messages behind, and deliver() acts on them once those calls have
// returned. After a loss the wait before the next attempt runs 1, 2, 4, 8, 16 and then 30 seconds,
// until a connect succeeds.
constexpr std::chrono::seconds BACKOFF_MAX{30};

}  // namespace

mqtt_link::mqtt_link(const mqtt_settings_t &s, const std::string &client_id, const std::string &will_topic)
    : s_(s), id_(client_id), down_since_(clock::now()) {
    // The session is a clean one, so the broker keeps no subscriptions across connections and
    // deliver() has to send them again. The library gets this object's address for its callbacks,
    // so the link must stay where it was created.
    m_ = mosquitto_new(client_id.c_str(), true, this);
    if (m_ == nullptr) return;
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, s_.protocol);
    mosquitto_connect_v5_callback_set(m_, cb_connect);
    mosquitto_disconnect_v5_callback_set(m_, cb_disconnect);
    mosquitto_publish_v5_callback_set(m_, cb_publish);
    mosquitto_message_v5_callback_set(m_, cb_message);
    if (!will_topic.empty()) mosquitto_will_set(m_, will_topic.c_str(), 1, "0", 1, true);
    if (!s_.user.empty()) mosquitto_username_pw_set(m_, s_.user.c_str(), s_.password.c_str());
    if (!s_.cafile.empty()) mosquitto_tls_set(m_, s_.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
}

// The queue gauge is shared by all links, so what this one still holds is taken off before it
// goes.
mqtt_link::~mqtt_link() {
    account(-static_cast<long>(queued()));
    if (m_ == nullptr) return;
    // The library reports its own disconnect from inside this call (lost() counts the link down).
    if (connected_) mosquitto_disconnect(m_);
    // When lost() has already run inside the disconnect, connected_ is false here and the link is
    // not counted down twice.
    if (connected_) {
        connected_ = false;
        g_metrics.broker_links_up--;
    }
    mosquitto_destroy(m_);
}

// While down, the topic is only remembered, and deliver() sends it at the next connect. A topic
// already in the list is not sent again.
void mqtt_link::subscribe(const std::string &topic) {
    if (std::find(subs_.begin(), subs_.end(), topic) != subs_.end()) return;
    subs_.push_back(topic);
    if (connected_) mosquitto_subscribe_v5(m_, nullptr, topic.c_str(), 1, 0, nullptr);
}

void mqtt_link::unsubscribe(const std::string &topic) {
    const auto it = std::find(subs_.begin(), subs_.end(), topic);
    if (it == subs_.end()) return;
    subs_.erase(it);
    if (connected_) mosquitto_unsubscribe_v5(m_, nullptr, topic.c_str(), nullptr);
}

// Must follow each change of queued(). A move from pending_ to inflight_ leaves the sum as it was
// and needs no call.
void mqtt_link::account(long delta) {
    g_metrics.mqtt_queue_depth += delta;
}

void mqtt_link::publish(const std::string &topic, const std::string &payload, int qos, bool retain) {
    // The replaced message keeps its place in the queue and the higher QoS of the two, and the
    // count does not change. Messages already in flight are not searched, so a newer value follows
    // them as a message of its own.
    if (retain) {
        // The newest queued value of a retained topic is the only one worth sending.
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            if (it->retain && it->topic == topic) {
                it->payload = payload;
                it->qos = std::max(it->qos, qos);
                return;
            }
        }
    }
    // The oldest unsent message goes first; with all of them in flight, the one with the lowest
    // message id. An acknowledgement that comes for it later finds no entry, so cb_publish leaves
    // the gauge alone.
    if (queued() >= s_.queue_max) {
        item_t old;
        if (!pending_.empty()) {
            old = std::move(pending_.front());
            pending_.pop_front();
        } else {
            old = std::move(inflight_.begin()->second);
            inflight_.erase(inflight_.begin());
        }
        dropped_++;
        g_metrics.mqtt_dropped++;
        log_event("warn", "mqtt_dropped",
                  {{"client", id_},
                   {"topic", old.topic},
                   {"bytes", std::to_string(old.payload.size())},
                   {"queued", std::to_string(queued())}});
        account(-1);
    }
    pending_.push_back({topic, payload, qos, retain});
    account(1);
    if (connected_) flush();
}

void mqtt_link::flush() {
    while (!pending_.empty()) {
        item_t &it = pending_.front();
        int mid = 0;
        const int rc = mosquitto_publish_v5(m_, &mid, it.topic.c_str(), static_cast<int>(it.payload.size()),
                                            it.payload.data(), it.qos, it.retain, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return;  // kept for the next connect
        g_metrics.mqtt_published++;
        // QoS 0 gets no acknowledgement, so the message is finished once handed over. Otherwise
        // the text moves to inflight_ under the id the library gave, and the pop below removes
        // only the emptied item.
        if (it.qos == 0)
            account(-1);
        else
            inflight_[mid] = std::move(it);
        pending_.pop_front();
    }
}

pollfd mqtt_link::poll_entry() const {
    pollfd p{-1, 0, 0};
    if (m_ == nullptr) return p;
    p.fd = mosquitto_socket(m_);
    // Write readiness is asked for only while the library has something to send; otherwise poll()
    // would return at once on each turn.
    if (p.fd >= 0) p.events = static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0));
    return p;
}

void mqtt_link::retry_soon() {
    // A zero retry_at_ means no attempt has failed yet: service() then connects without waiting,
    // and needs the zero to choose the first connect over a reconnect.
    if (!connected_ && !connecting_ && retry_at_ != clock::time_point{}) retry_at_ = clock::now();
}

// Reached from cb_disconnect and from service(). The gauge and down_since_ change only when the
// link was up, so failed attempts in between do not move the start of the outage.
void mqtt_link::lost(clock::time_point now, int rc) {
    if (connected_) {
        down_since_ = now;
        g_metrics.broker_links_up--;
        if (rc != 0) log_event("warn", "broker_lost", {{"client", id_}, {"rc", std::to_string(rc)}});
    }
    connected_ = false;
    connecting_ = false;
    retry_at_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, BACKOFF_MAX);
}

void mqtt_link::service(short revents, clock::time_point now) {
    if (m_ == nullptr) return;
    if (mosquitto_socket(m_) < 0) {
        if (closing_) return;
        // The socket went away during an attempt without a callback having reported it. lost()
        // sets the next retry time, and the check below then returns.
        if (connecting_) lost(now, MOSQ_ERR_NO_CONN);
        if (now < retry_at_) return;
        // The first attempt gives the library host and port; later ones reuse them.
        const int rc = retry_at_ == clock::time_point{}
                           ? mosquitto_connect_async(m_, s_.host.c_str(), s_.port, s_.keepalive_sec)
                           : mosquitto_reconnect_async(m_);
        connecting_ = true;
        if (rc != MOSQ_ERR_SUCCESS) lost(now, rc);
        return;
    }
    int rc = MOSQ_ERR_SUCCESS;
    // Errors and hang-ups go through the read too, so that the library finds the failure and
    // closes its socket.
    if (revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m_, 1);
    if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT)) rc = mosquitto_loop_write(m_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_);
    // If cb_disconnect has already called lost(), both flags are clear and the back-off is not
    // doubled a second time.
    if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(m_) < 0 && (connected_ || connecting_)) lost(now, rc);
    deliver();
}

void mqtt_link::deliver() {
    if (connect_seen_) {
        connect_seen_ = false;
        // Subscriptions go out before anything is published, so an answer to a queued message
        // finds its topic subscribed.
        for (const std::string &t : subs_) mosquitto_subscribe_v5(m_, nullptr, t.c_str(), 1, 0, nullptr);
        if (on_connected) on_connected();
        flush();
    }
    std::vector<std::pair<std::string, std::string>> msgs;
    // The handlers work on a list of their own, so inbox_ can fill again without disturbing the
    // loop.
    msgs.swap(inbox_);
    if (on_message)
        for (const auto &[topic, payload] : msgs) on_message(topic, payload);
    if (taken_over_seen_) {
        taken_over_seen_ = false;
        if (on_taken_over) on_taken_over();
    }
}

void mqtt_link::close_with_will() {
    // Set even when the link is down, as it also keeps service() from connecting again.
    closing_ = true;
    if (m_ == nullptr || !connected_) return;
    if (s_.protocol == MQTT_PROTOCOL_V5) {
        mosquitto_disconnect_v5(m_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
        return;
    }
    // Before 5 a DISCONNECT discards the will: the connection ends without one, as a lost one does.
    shutdown(mosquitto_socket(m_), SHUT_RDWR);
}

void mqtt_link::cb_connect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
    auto *self = static_cast<mqtt_link *>(obj);
    self->connecting_ = false;
    if (rc != 0) {
        // A refusal's code is a CONNACK return code before 5, a reason code from 5 on.
        log_event("warn", "broker_refused",
                  {{"client", self->id_},
                   {"reason", self->s_.protocol == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc)
                                                                    : mosquitto_connack_string(rc)}});
        return;
    }
    self->connected_ = true;
    self->backoff_ = std::chrono::seconds{1};
    g_metrics.broker_links_up++;
    self->connect_seen_ = true;
}

void mqtt_link::cb_disconnect(mosquitto *, void *obj, int rc, const mosquitto_property *) {
    auto *self = static_cast<mqtt_link *>(obj);
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) self->taken_over_seen_ = true;
    // Messages the library had in flight are its own to send again after the reconnect.
    self->lost(mqtt_link::clock::now(), rc);
}

void mqtt_link::cb_publish(mosquitto *, void *obj, int mid, int, const mosquitto_property *) {
    auto *self = static_cast<mqtt_link *>(obj);
    // QoS 0 messages and those dropped from a full queue have no entry here and were taken off the
    // gauge earlier.
    if (self->inflight_.erase(mid) != 0) self->account(-1);
}

void mqtt_link::cb_message(mosquitto *, void *obj, const mosquitto_message *msg, const mosquitto_property *) {
    auto *self = static_cast<mqtt_link *>(obj);
    if (msg->topic == nullptr) return;
    // Topic and payload are copied because the library's message lasts only for the callback.
    self->inbox_.emplace_back(msg->topic,
                              std::string(static_cast<const char *>(msg->payload),
                                          static_cast<size_t>(msg->payloadlen > 0 ? msg->payloadlen : 0)));
}
