/*
 * Thin wrappers over the pthread mutex and condition calls that fold any POSIX error number into
 * one fixed code per operation, so the caller learns which step failed but not why.
 */
#include "thread.h"

int mutex_init(pthread_mutex_t *mutex) {
    return pthread_mutex_init(mutex, nullptr) == 0 ? 0 : MUTEX_INIT_ERR;
}
int mutex_destroy(pthread_mutex_t *mutex) {
    return pthread_mutex_destroy(mutex) == 0 ? 0 : MUTEX_DESTROY_ERR;
}
int mutex_lock(pthread_mutex_t *mutex) {
    return pthread_mutex_lock(mutex) == 0 ? 0 : MUTEX_LOCK_ERR;
}
int mutex_unlock(pthread_mutex_t *mutex) {
    return pthread_mutex_unlock(mutex) == 0 ? 0 : MUTEX_UNLOCK_ERR;
}
int cond_init(pthread_cond_t *cond) {
    return pthread_cond_init(cond, nullptr) == 0 ? 0 : COND_INIT_ERR;
}
int cond_destroy(pthread_cond_t *cond) {
    return pthread_cond_destroy(cond) == 0 ? 0 : COND_DESTROY_ERR;
}
int cond_signal(pthread_cond_t *cond) {
    return pthread_cond_signal(cond) == 0 ? 0 : COND_SIGNAL_ERR;
}
// The caller must hold mutex. A return of 0 may be a spurious wakeup, so the awaited state needs
// another look.
int cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    return pthread_cond_wait(cond, mutex) == 0 ? 0 : COND_WAIT_ERR;
}
