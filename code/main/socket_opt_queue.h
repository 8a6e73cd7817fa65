#pragma once

#include "socket_opt_frame.h"

// The cloud message queue msg_seq: its ring, the order rules of its producers and of the
// dispatcher (its only consumer), and the server lock each role takes around a queueing. Each
// role has entry points of its own; the dispatcher's check that the dispatcher's thread calls
// them (debug builds).

// ---- producers: every thread but the dispatcher

// The server lock of a producer, held for a scope: what is queued or sent under it is on the
// connection it was built for (a login takes the same lock).
class queue_producer_hold {
   public:
    queue_producer_hold();
    ~queue_producer_hold();
    queue_producer_hold(const queue_producer_hold &) = delete;
    queue_producer_hold &operator=(const queue_producer_hold &) = delete;
    // Copies len bytes into a fresh entry and queues it, waiting for room; failures are printed.
    // Entries keep the order in which they were queued.
    void add(const void *data, int len, int msg_id, int direction);
};
// A producer's entry without the server lock (the fixtures' filler entries).
void queue_producer_add(const void *data, int len, int msg_id, int direction);

// ---- the dispatcher: one thread, the only consumer

// Makes the calling thread the dispatcher: the thread that runs the dispatch loop, or a test
// that plays it. Until a thread is bound, the first dispatcher call binds its own.
void queue_dispatcher_bind(void);

// The server lock of the dispatcher, held for a scope: taken without ever waiting on a producer
// that itself waits for queue space (the ring's oldest entry is set aside for the dispatcher
// meanwhile).
class queue_dispatcher_hold {
   public:
    queue_dispatcher_hold();
    ~queue_dispatcher_hold();
    queue_dispatcher_hold(const queue_dispatcher_hold &) = delete;
    queue_dispatcher_hold &operator=(const queue_dispatcher_hold &) = delete;
    // Queues a copy without ever waiting; when the ring is full the entry waits beside it and
    // keeps its place.
    void add(const void *data, int len, int msg_id, int direction);
};
// The next entry in queue order; waits while there is none.
queue_msg_t *queue_dispatcher_next(void);
// As queue_dispatcher_next without waiting: null when nothing is queued (tests and fuzz targets
// that play the dispatcher).
queue_msg_t *queue_dispatcher_poll(void);
