/*
 * Wraps pthread mutexes, conditions and threads plus the system's sleep and clock calls, handing
 * pthread error codes back as return values. An event stores no signalled flag: set and broadcast
 * reach only threads already waiting, so the state waited for lives with the caller, under the
 * event's mutex. Init comes before any other use of an event or mutex, and fini needs it unlocked
 * and without waiters.
 */
#include "QnIpc/QnOs.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

int qn_event_init(qn_event* event) {
    const int error = pthread_mutex_init(&event->mutex, nullptr);
    if (error != 0) return error;
    // The condition measures its time-outs on the monotonic clock, so a change of the wall clock does not stretch
    // or cut a timed wait.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    const int condError = pthread_cond_init(&event->cond, &attributes);
    pthread_condattr_destroy(&attributes);
    // On failure nothing stays initialised, so the caller must not call qn_event_fini.
    if (condError != 0) pthread_mutex_destroy(&event->mutex);
    return condError;
}

int qn_event_fini(qn_event* event) {
    pthread_cond_destroy(&event->cond);
    return pthread_mutex_destroy(&event->mutex);
}

int qn_event_lock(qn_event* event) { return pthread_mutex_lock(&event->mutex); }

int qn_event_unlock(qn_event* event) { return pthread_mutex_unlock(&event->mutex); }

int qn_event_set(qn_event* event) { return pthread_cond_signal(&event->cond); }

int qn_event_broadcast(qn_event* event) { return pthread_cond_broadcast(&event->cond); }

// Can return without a signal, so callers test their condition again in a loop, as transport_recv
// does.
int qn_event_wait(qn_event* event) { return pthread_cond_wait(&event->cond, &event->mutex); }

int qn_event_wait_timed(qn_event* event, uint64_t timeoutMicroseconds) {
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The sum can pass one second, which tv_nsec must not hold: 2500000 us from .7 s gives
    // 1200000000 ns, so tv_sec grows by 2 + 1 and tv_nsec becomes 200000000.
    const uint64_t nanoseconds = static_cast<uint64_t>(deadline.tv_nsec) + timeoutMicroseconds % 1000000 * 1000;
    deadline.tv_sec += static_cast<time_t>(timeoutMicroseconds / 1000000 + nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    const int error = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
    return error == 0 ? 0 : error;
}

int qn_mutex_init(qn_mutex* mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int error = pthread_mutex_init(&mutex->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return error;
}

int qn_mutex_lock(qn_mutex* mutex) { return pthread_mutex_lock(&mutex->mutex); }

int qn_mutex_unlock(qn_mutex* mutex) { return pthread_mutex_unlock(&mutex->mutex); }

int qn_mutex_fini(qn_mutex* mutex) { return pthread_mutex_destroy(&mutex->mutex); }

int qn_thr_create(void* (*start)(void*), void* argument) {
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, start, argument);
    if (error != 0) return error;
    pthread_detach(thread);
    return 0;
}

void qn_msleep(unsigned milliseconds) {
    timespec left {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    // A signal handler can cut the sleep short; nanosleep then leaves the unslept time in left,
    // and the loop sleeps only that.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t qn_time() {
    // Wall-clock time can jump when the clock is set, unlike the monotonic deadlines above.
    timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_usec);
}

uint64_t qn_getclientid() { return static_cast<uint64_t>(getpid()); }
