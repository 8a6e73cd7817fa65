// The cloud message queue: the ring and the order rules of its producers and its consumer.
//
// Every entry takes its place in msg_seq in the order it was queued. The dispatcher, the only
// consumer, must never wait for room that only it can make, so when it queues an entry of its
// own (a command reply) into a full ring, the entry waits in `overflow`, beside the ring, and
// moves into the ring's tail in the same step as the dispatcher takes the ring's head: no
// producer can take that slot first, so the entry keeps the place it would have had.
//
// Whenever the dispatcher needs the server lock, its holder may be a producer waiting for room
// in the full ring: while the lock is busy the dispatcher moves the ring's oldest entry to
// `taken` (still older than everything in the ring), which makes room and lets that producer
// finish. Both lists belong to the dispatcher thread, which therefore has entry points of its
// own (queue_dispatcher_hold, queue_dispatcher_next), each checking that it is that thread.
#include "socket_opt_queue.h"

#include <time.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "cbuf.h"
#include "socket_opt_link.h"
#include "thread.h"

namespace {

std::deque<queue_msg_t *> taken;     // out of the ring; sent or handled first
std::deque<queue_msg_t *> overflow;  // the dispatcher's own entries; the ring is full while any wait
// The dispatcher's thread; no thread's id until one is bound.
std::atomic<std::thread::id> dispatcher_thread{};

// Where only the dispatcher may call: binds the first caller, then checks the caller is it.
void dispatcher_only(void) {
    std::thread::id none{};
    const std::thread::id self = std::this_thread::get_id();
    if (!dispatcher_thread.compare_exchange_strong(none, self)) assert(none == self && "dispatcher only");
}

constexpr long LOCK_STEP_NS = 1000 * 1000;

// The ring's oldest entry; an overflow entry moves into the freed slot at once.
queue_msg_t *ring_take(void) {
    if (overflow.empty()) return static_cast<queue_msg_t *>(cbuf_dequeue(&msg_seq));
    auto *msg = static_cast<queue_msg_t *>(cbuf_exchange(&msg_seq, overflow.front()));
    if (msg) overflow.pop_front();
    return msg;
}

bool ring_full(void) {
    if (mutex_lock(&msg_seq.mutex) != 0) return false;
    bool full = cbuf_full(&msg_seq) != 0;
    mutex_unlock(&msg_seq.mutex);
    return full;
}

bool ring_empty(void) {
    if (mutex_lock(&msg_seq.mutex) != 0) return true;
    bool empty = cbuf_empty(&msg_seq) != 0;
    mutex_unlock(&msg_seq.mutex);
    return empty;
}

// Makes room in a full ring; the dispatcher is its only consumer, so the take cannot wait.
void relieve_full_queue(void) {
    if (!ring_full()) return;
    if (queue_msg_t *msg = ring_take()) taken.push_back(msg);
}

// A fresh entry holding a copy of len bytes (at least 0), or null (printed).
queue_msg_t *new_entry(const void *data, int len, int msg_id, int direction) {
    if (len < 0) len = 0;
    auto *msg = static_cast<queue_msg_t *>(calloc(1, sizeof(queue_msg_t)));
    if (!msg) {
        printf("malloc msg memery failed!\r");
        return nullptr;
    }
    msg->data = static_cast<char *>(calloc(static_cast<size_t>(len) + 1, 1));
    if (!msg->data) {
        printf("malloc data memery failed!\r");
        free(msg);
        return nullptr;
    }
    msg->direction = direction;
    msg->msg_id = msg_id;
    msg->len = len;
    if (len > 0) memcpy(msg->data, data, static_cast<size_t>(len));
    return msg;
}

}  // namespace

void queue_dispatcher_bind(void) {
    dispatcher_thread = std::this_thread::get_id();
}

queue_dispatcher_hold::queue_dispatcher_hold() {
    dispatcher_only();
    for (;;) {
        if (pthread_mutex_trylock(&server_socket_mutex_lock) == 0) return;
        relieve_full_queue();
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += LOCK_STEP_NS;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        if (pthread_mutex_timedlock(&server_socket_mutex_lock, &until) == 0) return;
    }
}

queue_dispatcher_hold::~queue_dispatcher_hold() {
    pthread_mutex_unlock(&server_socket_mutex_lock);
}

// The dispatcher's own entry: into the ring when there is room and nothing waits beside it.
void queue_dispatcher_hold::add(const void *data, int len, int msg_id, int direction) {
    queue_msg_t *msg = new_entry(data, len, msg_id, direction);
    if (!msg) return;
    if (overflow.empty() && cbuf_try_enqueue(&msg_seq, msg) == 0) return;
    overflow.push_back(msg);
}

queue_producer_hold::queue_producer_hold() {
    pthread_mutex_lock(&server_socket_mutex_lock);
}

queue_producer_hold::~queue_producer_hold() {
    pthread_mutex_unlock(&server_socket_mutex_lock);
}

void queue_producer_hold::add(const void *data, int len, int msg_id, int direction) {
    queue_producer_add(data, len, msg_id, direction);
}

void queue_producer_add(const void *data, int len, int msg_id, int direction) {
    queue_msg_t *msg = new_entry(data, len, msg_id, direction);
    if (!msg) return;
    if (cbuf_enqueue(&msg_seq, msg) != 0) {
        printf("add queue failed!\r");
        free(msg->data);
        free(msg);
    }
}

queue_msg_t *queue_dispatcher_next(void) {
    dispatcher_only();
    if (!taken.empty()) {
        queue_msg_t *msg = taken.front();
        taken.pop_front();
        return msg;
    }
    return ring_take();
}

queue_msg_t *queue_dispatcher_poll(void) {
    dispatcher_only();
    if (taken.empty() && ring_empty()) return nullptr;
    return queue_dispatcher_next();
}
