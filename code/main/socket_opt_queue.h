#pragma once

#include "socket_opt_frame.h"

// The cloud message queue msg_seq: its ring, the order rules of its producers and of the
// dispatcher (its only consumer), and the server lock each side takes around a queueing.

// Copies len bytes into a fresh entry and queues it, waiting for room; failures are printed.
// Entries keep the order in which they were queued. Producers (every thread but the dispatcher).
void add_queue_msg(const void *data, int len, int msg_id, int direction);
// add_queue_msg for the dispatcher: never waits, and keeps the entry's place when the ring is
// full.
void socket_opt_dispatcher_add(const void *data, int len, int msg_id, int direction);
// Server lock of a producer.
void socket_opt_server_lock(void);
// Server lock of the dispatcher: taken without ever waiting on a producer that itself waits
// for queue space. Released by socket_opt_server_unlock.
void socket_opt_dispatcher_lock(void);
void socket_opt_server_unlock(void);
// The next entry in queue order; waits while there is none. Dispatcher only.
queue_msg_t *socket_opt_queue_next(void);
// As socket_opt_queue_next without waiting: null when nothing is queued. For tests and
// fuzz targets that play the dispatcher.
queue_msg_t *socket_opt_queue_poll(void);
