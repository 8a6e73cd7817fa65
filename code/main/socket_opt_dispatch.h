#pragma once

#include "socket_opt_frame.h"

// The dispatcher: the single consumer of the cloud message queue.

using socket_opt_handler_t = int (*)(int sock, char *payload);

void *socket_msg_handler_thread(void *arg);
// Handles or sends one entry and frees it.
void socket_opt_dispatch(queue_msg_t *msg);
// Handler of an inbound command id, or null for an id without one.
socket_opt_handler_t socket_opt_cmd_handler(int msg_id);
