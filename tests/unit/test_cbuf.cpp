/*
 * Checks a bounded first-in first-out queue of pointers that blocks when full or empty. The
 * elements are small integers cast to pointers and not dereferenced, so a dequeued value tells
 * which element came out. The fixture sets up a queue per test and destroys its mutex and
 * conditions afterwards. Blocking is shown with a second thread, which the test releases with the
 * opposite operation before joining it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "cbuf.h"

namespace {

void *item(intptr_t n) {
    return reinterpret_cast<void *>(n);
}
intptr_t num(void *p) {
    return reinterpret_cast<intptr_t>(p);
}

class cbuf_test : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cbuf_init(&q), 0); }
    void TearDown() override {
        pthread_cond_destroy(&q.not_empty);
        pthread_cond_destroy(&q.not_full);
        pthread_mutex_destroy(&q.mutex);
    }
    cbuf_t q{};
};

TEST_F(cbuf_test, InitSetsCounters) {
    EXPECT_EQ(q.size, 0);
    EXPECT_EQ(q.next_in, 0);
    EXPECT_EQ(q.next_out, 0);
    EXPECT_EQ(q.capacity, 32);
}

TEST_F(cbuf_test, ThirtyThirdEnqueueWaitsForADequeueAndOrderIsKept) {
    for (int i = 1; i <= 32; i++) ASSERT_EQ(cbuf_enqueue(&q, item(i)), 0);
    std::atomic<bool> queued{false};
    std::thread producer([&] {
        EXPECT_EQ(cbuf_enqueue(&q, item(33)), 0);
        queued = true;
    });
    // The sleep gives the producer time to block; the dequeue below frees the slot without which
    // join would not return.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(queued.load()) << "the 33rd enqueue did not wait on a full queue";

    EXPECT_EQ(num(cbuf_dequeue(&q)), 1);
    producer.join();
    EXPECT_TRUE(queued.load());
    for (int i = 2; i <= 33; i++) EXPECT_EQ(num(cbuf_dequeue(&q)), i);
    EXPECT_EQ(q.size, 0);
}

TEST_F(cbuf_test, DequeueOnEmptyWaitsForAnEnqueue) {
    std::atomic<void *> got{nullptr};
    std::thread consumer([&] { got = cbuf_dequeue(&q); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.load(), nullptr);
    ASSERT_EQ(cbuf_enqueue(&q, item(7)), 0);
    consumer.join();
    EXPECT_EQ(num(got.load()), 7);
}

TEST_F(cbuf_test, IndexesWrapAfterHundredAlternatingOperations) {
    for (int i = 1; i <= 100; i++) {
        ASSERT_EQ(cbuf_enqueue(&q, item(i)), 0);
        ASSERT_EQ(num(cbuf_dequeue(&q)), i);
    }
    EXPECT_EQ(q.size, 0);
    // 100 operations on 32 slots wrap three times and stop at 4 (100 - 96), for both indexes.
    EXPECT_EQ(q.next_in, 100 % 32);
    EXPECT_EQ(q.next_out, 100 % 32);
    EXPECT_EQ(cbuf_empty(&q), 1);
    EXPECT_EQ(cbuf_full(&q), 0);
}

TEST_F(cbuf_test, ManyProducersOneConsumerLoseNothing) {
    constexpr int producers = 4, per = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per; i++) ASSERT_EQ(cbuf_enqueue(&q, item(p * per + i + 1)), 0);
        });
    std::vector<intptr_t> last(producers, 0);
    for (int n = 0; n < producers * per; n++) {
        // Undoes the + 1 that keeps the first element from being a null pointer: 2001 gives v =
        // 2000 and producer 2000 / 2000 = 1.
        intptr_t v = num(cbuf_dequeue(&q)) - 1;
        int p = static_cast<int>(v / per);
        ASSERT_LT(p, producers);
        EXPECT_GT(v + 1, last[p]) << "elements of one producer out of order";
        last[p] = v + 1;
    }
    for (auto &t : threads) t.join();
    for (int p = 0; p < producers; p++) EXPECT_EQ(last[p], (p + 1) * per);
    EXPECT_EQ(q.size, 0);
}

TEST_F(cbuf_test, LockFailureQueuesNothing) {
    // An error-checking mutex already held by this thread makes every lock fail.
    pthread_mutex_destroy(&q.mutex);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&q.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // From here a second lock by this thread returns EDEADLK instead of hanging, in enqueue and
    // dequeue alike.
    ASSERT_EQ(pthread_mutex_lock(&q.mutex), 0);

    EXPECT_EQ(cbuf_enqueue(&q, item(1)), -103);
    EXPECT_EQ(q.size, 0);
    EXPECT_EQ(cbuf_dequeue(&q), nullptr);
    // Has to be released first, since TearDown destroys this mutex.
    pthread_mutex_unlock(&q.mutex);
}

}  // namespace
