// The cloud link's I/O between the socket and the queue: receive, reply framing and send.
// Every queueing and sending step holds the server lock, so nothing from before a login is
// queued or sent on the connection after it.
#include "socket_opt_link_io.h"

#include <cstdio>
#include <cstring>

#include "conf_opt.h"
#include "socket_opt_link.h"
#include "socket_opt_queue.h"

namespace {

// How one side takes the server lock and queues an entry.
struct queue_side_t {
    void (*lock)(void);
    void (*add)(const void *data, int len, int msg_id, int direction);
};
constexpr queue_side_t PRODUCER{socket_opt_server_lock, add_queue_msg};
constexpr queue_side_t DISPATCHER{socket_opt_dispatcher_lock, socket_opt_dispatcher_add};

int queue_frame_locked(const queue_side_t &side, int msg_id, const void *payload, int len, int queue_id) {
    if (server_link_status != 1) return 0;
    char frame[CLOUD_HEAD_LEN + CLOUD_PAYLOAD_MAX];
    if (build_pakedge(msg_id, frame, static_cast<const char *>(payload), len) != 0) return 0;
    side.add(frame, CLOUD_HEAD_LEN + len, queue_id, QUEUE_DIR_OUT);
    return 1;
}

int queue_frame(const queue_side_t &side, int msg_id, const void *payload, int len, int queue_id) {
    side.lock();
    int queued = queue_frame_locked(side, msg_id, payload, len, queue_id);
    socket_opt_server_unlock();
    return queued;
}

int send_now(const queue_side_t &side, const char *frame, int len) {
    int sent = 1;
    side.lock();
    if (server_link_status == 1) {
        sent = socket_send(socket_link_sock(&socket_server), frame, len);
        if (sent != 0) server_link_status = 0;
    }
    socket_opt_server_unlock();
    return sent;
}

void queue_reply(const queue_side_t &side, const char *request_id, const char *result) {
    char payload[CLOUD_TEXT_PAYLOAD];
    snprintf(payload, sizeof(payload), "{[%s][%s][%s]}", conf_setting.device_num,
             request_id ? request_id : "", result ? result : "");
    queue_frame(side, MSG_REPLY, payload, static_cast<int>(strlen(payload)), MSG_REPLY);
}

}  // namespace

int server_sock_recv(int sock) {
    char payload[CLOUD_RECV_BUF];
    char head[CLOUD_HEAD_LEN];
    int r = cloud_frame_recv(sock, head, payload);
    if (r != 0) return r;
    socket_opt_server_lock();
    if (server_link_status == 1)
        add_queue_msg(payload, static_cast<int>(cloud_head_len(head)), static_cast<int>(cloud_head_id(head)),
                      QUEUE_DIR_IN);
    socket_opt_server_unlock();
    return 0;
}

int socket_opt_queue_frame_locked(int msg_id, const void *payload, int len, int queue_id) {
    return queue_frame_locked(PRODUCER, msg_id, payload, len, queue_id);
}

int socket_opt_queue_frame(int msg_id, const void *payload, int len, int queue_id) {
    return queue_frame(PRODUCER, msg_id, payload, len, queue_id);
}

int socket_opt_send_now(const char *frame, int len) {
    return send_now(PRODUCER, frame, len);
}

int socket_opt_dispatcher_send(const char *frame, int len) {
    return send_now(DISPATCHER, frame, len);
}

int socket_send_kc(int sock, char *request_id, char *result) {
    (void)sock;
    queue_reply(DISPATCHER, request_id, result);
    return 0;
}

void socket_opt_queue_reply(const char *request_id, const char *result) {
    queue_reply(PRODUCER, request_id, result);
}
