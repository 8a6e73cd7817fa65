#pragma once

#include "socket_opt_frame.h"

// The cloud link's I/O: a received frame into the queue, frames out of the producers and the
// dispatcher, and the command reply. Producers and the dispatcher each have calls of their own:
// the dispatcher's never wait for room in the queue (socket_opt_queue.h).

// Reads one frame and queues it while the link is up: 0 read, 1 bad header (frame consumed
// and discarded), -1 connection failed, header length over the buffer, or the frame not
// complete within CLOUD_FRAME_WAIT_SEC.
int server_sock_recv(int sock);
// The outbound pattern: frame payload as msg_id and queue it (queue entry id queue_id)
// while the link is up. 1 when queued, 0 when the link was down.
int socket_opt_queue_frame(int msg_id, const void *payload, int len, int queue_id);
// The same with server_socket_mutex_lock already held by the caller.
int socket_opt_queue_frame_locked(int msg_id, const void *payload, int len, int queue_id);
// Sends a whole frame on the cloud socket at once, under the server lock, while the link is
// up; a failed send marks the link down. 0 sent, -1 send failed, 1 link down (not sent).
int socket_opt_send_now(const char *frame, int len);
// socket_opt_send_now for the dispatcher: the queued frames.
int socket_opt_dispatcher_send(const char *frame, int len);
// A command handler's reply 200 "{[device][request_id][result]}", queued by the dispatcher
// while the link is up. Only the dispatcher (the handlers' thread) calls it.
int socket_send_kc(int sock, char *request_id, char *result);
// The same reply queued from any other thread (the switch link's acknowledgements).
void socket_opt_queue_reply(const char *request_id, const char *result);
