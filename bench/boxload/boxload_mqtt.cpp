// The subscription: libmosquitto's own thread receives. An event's match is a compare-exchange on
// the box's pending id, so that it counts once even when the broker sends it twice; a box's
// online topic sets its flag.
#include "boxload_mqtt.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

struct sub_t {
    const boxload_opts_t *o = nullptr;
    shared_area_t *area = nullptr;
    latency_log_t *log = nullptr;
    std::string events, online;
    std::atomic<int> subscribed{0};
};

sub_t sub;
mosquitto *client = nullptr;

void on_connect(mosquitto *m, void *, int rc) {
    // QoS 1: the broker drops nothing of ours, so an event not seen is not the subscriber's.
    if (rc != 0) return;
    mosquitto_subscribe(m, nullptr, sub.events.c_str(), 1);
    mosquitto_subscribe(m, nullptr, sub.online.c_str(), 1);
}

void on_subscribe(mosquitto *, void *, int, int, const int *) {
    sub.subscribed++;
}

// The event's id, or 0 when the payload is no alarm event.
int event_id(const void *payload, int len) {
    cJSON *j = cJSON_ParseWithLength(static_cast<const char *>(payload), static_cast<size_t>(len));
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(j, "id");
    int v = cJSON_IsNumber(id) ? id->valueint : 0;
    cJSON_Delete(j);
    return v;
}

void on_message(mosquitto *, void *, const mosquitto_message *msg) {
    const int64_t now = now_ns();
    // PREFIX/DEVICE/event
    std::string topic = msg->topic;
    const size_t a = sub.o->prefix.size() + 1, b = topic.rfind('/');
    if (b == std::string::npos || b <= a) return;
    int k = box_index(*sub.o, topic.substr(a, b - a));
    if (k < 0) return;
    if (topic.compare(b, std::string::npos, "/online") == 0) {
        std::lock_guard<std::mutex> lock(sub.log->mu);
        sub.log->online[static_cast<size_t>(k)] =
            msg->payloadlen == 1 && *static_cast<char *>(msg->payload) == '1';
        return;
    }
    int id = event_id(msg->payload, msg->payloadlen);
    if (id == 0) return;
    box_slot_t &slot = sub.area->boxes[k];
    std::lock_guard<std::mutex> lock(sub.log->mu);
    int32_t want = id;
    // The id is stored after the send time: read in the other order.
    const bool pending = slot.pending_id.load(std::memory_order_acquire) == want;
    const int64_t sent = slot.sent_ns.load(std::memory_order_relaxed);
    if (!pending || !slot.pending_id.compare_exchange_strong(want, 0, std::memory_order_acq_rel)) {
        sub.log->unmatched++;
        return;
    }
    sub.log->all.push_back(now - sent);
    sub.log->interval.push_back(now - sent);
}

}  // namespace

bool latency_start(const boxload_opts_t &o, shared_area_t *area, latency_log_t *log, int timeout_sec) {
    sub.o = &o;
    sub.area = area;
    sub.log = log;
    sub.events = o.prefix + "/+/event";
    sub.online = o.prefix + "/+/online";
    log->online.assign(static_cast<size_t>(o.boxes), 0);
    mosquitto_lib_init();
    std::string id = "boxload-" + std::to_string(getpid());
    client = mosquitto_new(id.c_str(), true, nullptr);
    if (!client) return false;
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_message_callback_set(client, on_message);
    if (mosquitto_connect(client, o.mqtt_host.c_str(), o.mqtt_port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "boxload: no broker at %s:%d\n", o.mqtt_host.c_str(), o.mqtt_port);
        return false;
    }
    for (int t = 0; t < timeout_sec * 100 && sub.subscribed < 2; t++) usleep(10000);
    if (sub.subscribed < 2) fprintf(stderr, "boxload: not subscribed within %d s\n", timeout_sec);
    return sub.subscribed == 2;
}

void latency_stop(void) {
    if (!client) return;
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    client = nullptr;
    mosquitto_lib_cleanup();
}
