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

// The steps below hold the server lock of their caller's role (socket_opt_queue.h): Hold is
// queue_producer_hold or queue_dispatcher_hold.

template <class Hold>
int frame_into(Hold &hold, int msg_id, const void *payload, int len, int queue_id) {
    if (server_link_status != 1) return 0;
    char frame[CLOUD_HEAD_LEN + CLOUD_PAYLOAD_MAX];
    if (build_pakedge(msg_id, frame, static_cast<const char *>(payload), len) != 0) return 0;
    hold.add(frame, CLOUD_HEAD_LEN + len, queue_id, QUEUE_DIR_OUT);
    return 1;
}

template <class Hold>
int queue_frame(int msg_id, const void *payload, int len, int queue_id) {
    Hold hold;
    return frame_into(hold, msg_id, payload, len, queue_id);
}

template <class Hold>
int send_now(const char *frame, int len) {
    Hold hold;
    if (server_link_status != 1) return 1;
    const int sent = socket_send(socket_link_sock(&socket_server), frame, len);
    if (sent != 0) server_link_status = 0;
    return sent;
}

template <class Hold>
void queue_reply(const char *request_id, const char *result) {
    char payload[CLOUD_TEXT_PAYLOAD];
    snprintf(payload, sizeof(payload), "{[%s][%s][%s]}", conf_setting.device_num,
             request_id ? request_id : "", result ? result : "");
    queue_frame<Hold>(MSG_REPLY, payload, static_cast<int>(strlen(payload)), MSG_REPLY);
}

}  // namespace

int server_sock_recv(int sock) {
    char payload[CLOUD_RECV_BUF];
    char head[CLOUD_HEAD_LEN];
    int r = cloud_frame_recv(sock, head, payload);
    if (r != 0) return r;
    queue_producer_hold hold;
    if (server_link_status == 1)
        hold.add(payload, static_cast<int>(cloud_head_len(head)), static_cast<int>(cloud_head_id(head)),
                 QUEUE_DIR_IN);
    return 0;
}

int socket_opt_queue_frame_held(queue_producer_hold &hold, int msg_id, const void *payload, int len,
                                int queue_id) {
    return frame_into(hold, msg_id, payload, len, queue_id);
}

int socket_opt_queue_frame(int msg_id, const void *payload, int len, int queue_id) {
    return queue_frame<queue_producer_hold>(msg_id, payload, len, queue_id);
}

int socket_opt_send_now(const char *frame, int len) {
    return send_now<queue_producer_hold>(frame, len);
}

void socket_opt_queue_reply(const char *request_id, const char *result) {
    queue_reply<queue_producer_hold>(request_id, result);
}

int socket_opt_dispatcher_send(const char *frame, int len) {
    return send_now<queue_dispatcher_hold>(frame, len);
}

int socket_send_kc(int sock, char *request_id, char *result) {
    (void)sock;
    queue_reply<queue_dispatcher_hold>(request_id, result);
    return 0;
}
