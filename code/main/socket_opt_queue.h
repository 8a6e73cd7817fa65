#pragma once

#include "socket_opt_frame.h"

// The cloud message queue msg_seq: its producers, the server lock they take, and the
// dispatcher's take.

// Copies len bytes into a fresh entry and queues it; failures are printed. Entries keep the
// order in which they were queued; on the dispatcher thread this never waits.
void add_queue_msg(const void *data, int len, int msg_id, int direction);
// The outbound pattern: frame payload as msg_id and queue it (queue entry id queue_id)
// while the link is up. 1 when queued, 0 when the link was down.
int socket_opt_queue_frame(int msg_id, const void *payload, int len, int queue_id);
// The same with server_socket_mutex_lock already held by the caller.
int socket_opt_queue_frame_locked(int msg_id, const void *payload, int len, int queue_id);
// Sends a whole frame on the cloud socket at once, under the server lock, while the link is
// up; a failed send marks the link down. 0 sent, -1 send failed, 1 link down (not sent).
int socket_opt_send_now(const char *frame, int len);
// Server lock taken by the current thread; on the dispatcher thread it is taken without
// ever waiting on a producer that itself waits for queue space.
void socket_opt_server_lock(void);
void socket_opt_server_unlock(void);
// Marks the calling thread as the dispatcher, the queue's only consumer.
void socket_opt_dispatcher_enter(void);
// True on the dispatcher thread.
bool socket_opt_on_dispatcher(void);
// The next entry in queue order; waits while there is none. Dispatcher only.
queue_msg_t *socket_opt_queue_next(void);
// As socket_opt_queue_next without waiting: null when nothing is queued. For tests and
// fuzz targets that play the dispatcher.
queue_msg_t *socket_opt_queue_poll(void);

// Reads one frame and queues it while the link is up: 0 read, 1 bad header (frame consumed
// and discarded), -1 connection failed, header length over the buffer, or the frame not
// complete within CLOUD_FRAME_WAIT_SEC.
int server_sock_recv(int sock);
// Queues reply 200 "{[device][request_id][result]}" while the link is up.
int socket_send_kc(int sock, char *request_id, char *result);
