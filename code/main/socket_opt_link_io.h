#pragma once

#include "socket_opt_frame.h"
#include "socket_opt_queue.h"

// The cloud link's I/O: a received frame into the queue, frames out of the producers and the
// dispatcher, and the command reply. Each call holds the server lock of its caller's role
// (socket_opt_queue.h) and acts only while the link is up: nothing from before a login is
// queued or sent on the connection after it.

// ---- producers: every thread but the dispatcher

// Reads one frame and queues it while the link is up: 0 read, 1 bad header (frame consumed
// and discarded), -1 connection failed, header length over the buffer, or the frame not
// complete within CLOUD_FRAME_WAIT_SEC.
int server_sock_recv(int sock);
// The outbound pattern: frame payload as msg_id and queue it (queue entry id queue_id)
// while the link is up. 1 when queued, 0 when the link was down.
int socket_opt_queue_frame(int msg_id, const void *payload, int len, int queue_id);
// The same under a server lock the caller holds.
int socket_opt_queue_frame_held(queue_producer_hold &hold, int msg_id, const void *payload, int len,
                                int queue_id);
// Sends a whole frame on the cloud socket at once, under the server lock, while the link is
// up; a failed send marks the link down. 0 sent, -1 send failed, 1 link down (not sent).
int socket_opt_send_now(const char *frame, int len);
// A reply 200 "{[device][request_id][result]}" queued while the link is up (the switch link's
// acknowledgements).
void socket_opt_queue_reply(const char *request_id, const char *result);

// ---- the dispatcher

// socket_opt_send_now for the queued frames.
int socket_opt_dispatcher_send(const char *frame, int len);
// A command handler's reply 200 "{[device][request_id][result]}", queued while the link is up.
int socket_send_kc(int sock, char *request_id, char *result);
