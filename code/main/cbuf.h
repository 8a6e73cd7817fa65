#pragma once

#include <pthread.h>

// Bounded FIFO ring of pointers; both ends block (producer while full, consumer while empty).
// The ring never reads, copies or frees what the pointers point to.
constexpr int CBUF_CAPACITY = 32;

struct cbuf_t {
    int size;  // elements held, 0..capacity
    int next_in;
    int next_out;
    int capacity;
    pthread_mutex_t mutex;  // guards every other field
    pthread_cond_t not_full;
    pthread_cond_t not_empty;
    void *data[CBUF_CAPACITY];
};

// The cloud message queue.
extern cbuf_t msg_seq;

// 0, or the wrapper code of the first failing step (earlier steps undone).
int cbuf_init(cbuf_t *q);
// Waits while full. 0, or -103 when the mutex cannot be locked (nothing queued).
int cbuf_enqueue(cbuf_t *q, void *element);
// Waits while empty. The oldest element; null only when the mutex cannot be locked.
void *cbuf_dequeue(cbuf_t *q);
// Appends without waiting: 0, 1 when the ring is full (nothing queued), or -103.
int cbuf_try_enqueue(cbuf_t *q, void *element);
// Removes the oldest element and appends element in one step, so that no producer can take
// the freed slot in between; never waits. On an empty ring element itself comes back.
// Null only when the mutex cannot be locked (then nothing changed).
void *cbuf_exchange(cbuf_t *q, void *element);
// Called with the mutex held.
int cbuf_full(cbuf_t *q);
int cbuf_empty(cbuf_t *q);
