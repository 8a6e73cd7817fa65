// The consumer of msg_seq: sends outbound frames, runs the handler of every inbound command.
// How it takes entries without ever waiting on itself is the queue's business
// (socket_opt_queue.cpp).
#include "socket_opt_dispatch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "socket_opt_frame.h"
#include "socket_opt_link.h"
#include "socket_opt_link_io.h"
#include "socket_opt_queue.h"

namespace {

void send_frame(queue_msg_t *msg) {
    printf("msgid : %d send len : %d send data:%s\n", msg->msg_id, msg->len,
           msg->len >= CLOUD_HEAD_LEN ? msg->data + CLOUD_HEAD_LEN : "");
    if (socket_opt_dispatcher_send(msg->data, msg->len) < 0) printf("send packet error\r");
}

void run_command(queue_msg_t *msg) {
    if (msg->msg_id == MSG_LOGIN_OK) return;
    socket_opt_handler_t handler = socket_opt_cmd_handler(msg->msg_id);
    if (!handler) {
        printf("get platform msgid: %d!\n", msg->msg_id);
        return;
    }
    printf("get platform data:%s\n", msg->data);
    // The payload is freed as soon as the handler returns, so a handler must copy whatever it
    // keeps.
    handler(socket_link_sock(&socket_server), msg->data);
}

}  // namespace

void socket_opt_dispatch(queue_msg_t *msg) {
    if (msg->direction == QUEUE_DIR_IN)
        run_command(msg);
    else if (msg->direction == QUEUE_DIR_OUT)
        send_frame(msg);
    // data goes first because its pointer is in the record. An entry with any other direction is
    // just freed.
    free(msg->data);
    free(msg);
}

void *socket_msg_handler_thread(void *arg) {
    (void)arg;
    printf("------------------------->socket_msg_handler_thread creat %d\n", __LINE__);
    queue_dispatcher_bind();
    for (;;) {
        queue_msg_t *msg = queue_dispatcher_next();
        if (!msg) {
            puts("get NULL msg!");
            usleep(10000);
            continue;
        }
        socket_opt_dispatch(msg);
    }
    return nullptr;
}
