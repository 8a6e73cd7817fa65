/*
 * Declares the mutex and condition wrappers with one distinct negative code per operation, and a
 * scope guard that calls pthread directly and so reports none of these codes.
 */
#pragma once

#include <pthread.h>

// POSIX lock wrappers: 0, or the fixed code of the failing operation.
constexpr int MUTEX_INIT_ERR = -101;
constexpr int MUTEX_DESTROY_ERR = -102;
constexpr int MUTEX_LOCK_ERR = -103;
constexpr int MUTEX_UNLOCK_ERR = -104;
constexpr int COND_INIT_ERR = -105;
constexpr int COND_DESTROY_ERR = -106;
constexpr int COND_SIGNAL_ERR = -107;
constexpr int COND_WAIT_ERR = -108;

int mutex_init(pthread_mutex_t *mutex);
int mutex_destroy(pthread_mutex_t *mutex);
int mutex_lock(pthread_mutex_t *mutex);
int mutex_unlock(pthread_mutex_t *mutex);
int cond_init(pthread_cond_t *cond);
int cond_destroy(pthread_cond_t *cond);
int cond_signal(pthread_cond_t *cond);
int cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);

// Holds a POSIX mutex for one scope.
class pthread_lock {
   public:
    explicit pthread_lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~pthread_lock() { pthread_mutex_unlock(&m_); }
    // A copy would unlock the same mutex a second time when its scope ends.
    pthread_lock(const pthread_lock &) = delete;
    pthread_lock &operator=(const pthread_lock &) = delete;

   private:
    // Held by reference, so the mutex must outlive the guard.
    pthread_mutex_t &m_;
};
