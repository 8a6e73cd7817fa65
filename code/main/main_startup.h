#pragma once

#include <pthread.h>

// One worker thread of start-up: its body, the handle it fills, the line printed when it
// cannot be created (printed as it stands: "/n" is two characters).
struct main_thread_t {
    void *(*body)(void *);
    pthread_t *handle;
    const char *failure;
};

constexpr int MAIN_THREAD_COUNT = 12;
// The worker threads in start order.
extern const main_thread_t main_threads[MAIN_THREAD_COUNT];

using main_thread_create_t = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// Creates the threads in order; at the first failure prints its line, creates no more and
// returns -1. 0 when all were created.
int main_threads_start(const main_thread_t *threads, int count, main_thread_create_t create);
