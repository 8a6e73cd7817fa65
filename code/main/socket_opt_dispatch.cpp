// The consumer of msg_seq: sends outbound frames, runs the handler of every inbound command.
//
// Entries that the dispatcher queues itself (command replies) go to a private list that it
// drains before taking the next entry of msg_seq, so it never waits for queue space that only
// it can make. Whenever it needs the server lock it waits for it in short steps, and while a
// full queue may be what keeps the lock's holder waiting it moves the oldest queue entry to
// its private list, which makes room and lets that producer finish.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "cbuf.h"
#include "socket_opt.h"
#include "thread.h"

namespace {

thread_local bool on_dispatcher = false;
// Touched only by the dispatcher thread.
std::deque<queue_msg_t *> deferred;

constexpr long LOCK_STEP_NS = 1000 * 1000;

// Moves the oldest entry of a full queue to the private list. The dispatcher is the only
// consumer, so the dequeue cannot wait.
void relieve_full_queue(void) {
    if (mutex_lock(&msg_seq.mutex) != 0) return;
    bool full = cbuf_full(&msg_seq) != 0;
    mutex_unlock(&msg_seq.mutex);
    if (!full) return;
    auto *msg = static_cast<queue_msg_t *>(cbuf_dequeue(&msg_seq));
    if (msg) deferred.push_back(msg);
}

// The server lock may be held by a producer waiting for room in the queue that only this
// thread drains: while the lock is busy, make room at once, then wait a short step.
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

void send_frame(queue_msg_t *msg) {
    printf("msgid : %d send len : %d send data:%s\n", msg->msg_id, msg->len,
           msg->len >= CLOUD_HEAD_LEN ? msg->data + CLOUD_HEAD_LEN : "");
    socket_opt_server_lock();
    if (server_link_status == 1) {
        if (socket_send(socket_link_sock(&socket_server), msg->data, msg->len) != 0) {
            printf("send packet error\r");
            server_link_status = 0;
        }
    }
    socket_opt_server_unlock();
}

void run_command(queue_msg_t *msg) {
    if (msg->msg_id == MSG_LOGIN_OK) return;
    socket_opt_handler_t handler = socket_opt_cmd_handler(msg->msg_id);
    if (!handler) {
        printf("get platform msgid: %d!\n", msg->msg_id);
        return;
    }
    printf("get platform data:%s\n", msg->data);
    handler(socket_link_sock(&socket_server), msg->data);
}

queue_msg_t *next_entry(void) {
    if (!deferred.empty()) {
        queue_msg_t *msg = deferred.front();
        deferred.pop_front();
        return msg;
    }
    return static_cast<queue_msg_t *>(cbuf_dequeue(&msg_seq));
}

}  // namespace

bool socket_opt_on_dispatcher(void) {
    return on_dispatcher;
}

void socket_opt_dispatch_defer(queue_msg_t *msg) {
    deferred.push_back(msg);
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

void socket_opt_dispatch(queue_msg_t *msg) {
    if (msg->direction == QUEUE_DIR_IN)
        run_command(msg);
    else if (msg->direction == QUEUE_DIR_OUT)
        send_frame(msg);
    free(msg->data);
    free(msg);
}

void socket_opt_dispatcher_enter(void) {
    on_dispatcher = true;
}

void *socket_msg_handler_thread(void *arg) {
    (void)arg;
    socket_opt_dispatcher_enter();
    printf("------------------------->socket_msg_handler_thread creat %d\n", __LINE__);
    for (;;) {
        queue_msg_t *msg = next_entry();
        if (!msg) {
            puts("get NULL msg!");
            usleep(10000);
            continue;
        }
        socket_opt_dispatch(msg);
    }
    return nullptr;
}

// For tests that play the dispatcher on their own thread: one entry, or null when none is
// waiting in the private list or the queue.
queue_msg_t *socket_opt_dispatch_take(void) {
    if (!deferred.empty()) return next_entry();
    if (mutex_lock(&msg_seq.mutex) != 0) return nullptr;
    bool empty = cbuf_empty(&msg_seq) != 0;
    mutex_unlock(&msg_seq.mutex);
    return empty ? nullptr : next_entry();
}
