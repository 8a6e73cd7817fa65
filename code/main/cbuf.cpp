/*
 * Passes pointers between threads through a bounded ring, guarded by one mutex and two condition
 * variables. Blocking producers sleep on not_full and consumers on not_empty, and each side wakes
 * the other after it has changed the ring and released the mutex. cbuf_init has to succeed before
 * any other call.
 */
#include "cbuf.h"

#include "thread.h"

cbuf_t msg_seq;

int cbuf_init(cbuf_t *q) {
    int ret = mutex_init(&q->mutex);
    if (ret != 0) return ret;
    ret = cond_init(&q->not_full);
    if (ret != 0) {
        mutex_destroy(&q->mutex);
        return ret;
    }
    ret = cond_init(&q->not_empty);
    // Undoes the earlier steps in reverse, so a failed init leaves nothing to destroy.
    if (ret != 0) {
        cond_destroy(&q->not_full);
        mutex_destroy(&q->mutex);
        return ret;
    }
    q->size = 0;
    q->next_in = 0;
    q->next_out = 0;
    q->capacity = CBUF_CAPACITY;
    return 0;
}

int cbuf_full(cbuf_t *q) {
    return q->size == q->capacity ? 1 : 0;
}
int cbuf_empty(cbuf_t *q) {
    return q->size == 0 ? 1 : 0;
}

namespace {

// Ring updates, with the mutex held.
void put(cbuf_t *q, void *element) {
    q->data[q->next_in] = element;
    // Wraps at the end: with a capacity of 8, slot 7 is followed by slot 0.
    q->next_in = (q->next_in + 1) % q->capacity;
    q->size++;
}

void *take(cbuf_t *q) {
    void *element = q->data[q->next_out];
    q->next_out = (q->next_out + 1) % q->capacity;
    q->size--;
    return element;
}

}  // namespace

int cbuf_enqueue(cbuf_t *q, void *element) {
    if (mutex_lock(&q->mutex) != 0) return MUTEX_LOCK_ERR;
    while (cbuf_full(q)) cond_wait(&q->not_full, &q->mutex);
    put(q, element);
    mutex_unlock(&q->mutex);
    cond_signal(&q->not_empty);
    return 0;
}

int cbuf_try_enqueue(cbuf_t *q, void *element) {
    if (mutex_lock(&q->mutex) != 0) return MUTEX_LOCK_ERR;
    if (cbuf_full(q)) {
        mutex_unlock(&q->mutex);
        return 1;
    }
    put(q, element);
    mutex_unlock(&q->mutex);
    cond_signal(&q->not_empty);
    return 0;
}

// Never waits: an empty ring hands element straight back unstored. Otherwise the size ends
// unchanged, so no waiter needs a signal.
void *cbuf_exchange(cbuf_t *q, void *element) {
    if (mutex_lock(&q->mutex) != 0) return nullptr;
    if (cbuf_empty(q)) {
        mutex_unlock(&q->mutex);
        return element;
    }
    void *oldest = take(q);
    put(q, element);
    mutex_unlock(&q->mutex);
    return oldest;
}

void *cbuf_dequeue(cbuf_t *q) {
    if (mutex_lock(&q->mutex) != 0) return nullptr;
    while (cbuf_empty(q)) cond_wait(&q->not_empty, &q->mutex);
    void *element = take(q);
    mutex_unlock(&q->mutex);
    cond_signal(&q->not_full);
    return element;
}
