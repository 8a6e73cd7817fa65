// The cloud message queue's producer side and the dispatcher's take, in one place.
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
// finish. Both lists belong to the dispatcher thread.
#include "socket_opt_queue.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "cbuf.h"
#include "conf_opt.h"
#include "socket_opt_frame.h"
#include "socket_opt_link.h"
#include "thread.h"

namespace {

thread_local bool on_dispatcher = false;
std::deque<queue_msg_t *> taken;     // out of the ring; sent or handled first
std::deque<queue_msg_t *> overflow;  // the dispatcher's own entries; the ring is full while any wait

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

void dispatcher_lock_server(void) {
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

// The dispatcher's own entry: into the ring when there is room and nothing waits beside it.
void dispatcher_enqueue(queue_msg_t *msg) {
    if (overflow.empty() && cbuf_try_enqueue(&msg_seq, msg) == 0) return;
    overflow.push_back(msg);
}

}  // namespace

bool socket_opt_on_dispatcher(void) {
    return on_dispatcher;
}

void socket_opt_dispatcher_enter(void) {
    on_dispatcher = true;
}

void socket_opt_server_lock(void) {
    if (on_dispatcher)
        dispatcher_lock_server();
    else
        pthread_mutex_lock(&server_socket_mutex_lock);
}

void socket_opt_server_unlock(void) {
    pthread_mutex_unlock(&server_socket_mutex_lock);
}

void add_queue_msg(const void *data, int len, int msg_id, int direction) {
    if (len < 0) len = 0;
    auto *msg = static_cast<queue_msg_t *>(calloc(1, sizeof(queue_msg_t)));
    if (!msg) {
        printf("malloc msg memery failed!\r");
        return;
    }
    msg->data = static_cast<char *>(calloc(static_cast<size_t>(len) + 1, 1));
    if (!msg->data) {
        printf("malloc data memery failed!\r");
        free(msg);
        return;
    }
    msg->direction = direction;
    msg->msg_id = msg_id;
    msg->len = len;
    if (len > 0) memcpy(msg->data, data, static_cast<size_t>(len));

    if (on_dispatcher) {
        dispatcher_enqueue(msg);
        return;
    }
    if (cbuf_enqueue(&msg_seq, msg) != 0) {
        printf("add queue failed!\r");
        free(msg->data);
        free(msg);
    }
}

int socket_opt_queue_frame_locked(int msg_id, const void *payload, int len, int queue_id) {
    if (server_link_status != 1) return 0;
    char frame[CLOUD_HEAD_LEN + CLOUD_PAYLOAD_MAX];
    if (build_pakedge(msg_id, frame, static_cast<const char *>(payload), len) != 0) return 0;
    add_queue_msg(frame, CLOUD_HEAD_LEN + len, queue_id, QUEUE_DIR_OUT);
    return 1;
}

int socket_opt_queue_frame(int msg_id, const void *payload, int len, int queue_id) {
    socket_opt_server_lock();
    int queued = socket_opt_queue_frame_locked(msg_id, payload, len, queue_id);
    socket_opt_server_unlock();
    return queued;
}

int socket_opt_send_now(const char *frame, int len) {
    int sent = 1;
    socket_opt_server_lock();
    if (server_link_status == 1) {
        sent = socket_send(socket_link_sock(&socket_server), frame, len);
        if (sent != 0) server_link_status = 0;
    }
    socket_opt_server_unlock();
    return sent;
}

queue_msg_t *socket_opt_queue_next(void) {
    if (!taken.empty()) {
        queue_msg_t *msg = taken.front();
        taken.pop_front();
        return msg;
    }
    return ring_take();
}

queue_msg_t *socket_opt_queue_poll(void) {
    if (taken.empty() && ring_empty()) return nullptr;
    return socket_opt_queue_next();
}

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

int socket_send_kc(int sock, char *request_id, char *result) {
    (void)sock;
    char payload[CLOUD_TEXT_PAYLOAD];
    snprintf(payload, sizeof(payload), "{[%s][%s][%s]}", conf_setting.device_num,
             request_id ? request_id : "", result ? result : "");
    socket_opt_queue_frame(MSG_REPLY, payload, static_cast<int>(strlen(payload)), MSG_REPLY);
    return 0;
}
