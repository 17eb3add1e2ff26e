/*
 * Exercises the thread, event, mutex and clock calls of the IPC library's system layer. The
 * cross-thread tests share one handshake: the test takes the event's lock before it creates the
 * thread, so the flag cannot be raised until the wait gives the lock up, and the loop goes by the
 * flag, not by the wake-up.
 */
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "QnIpc/QnOs.h"

namespace {

// A flag guarded by an event, as the IPC library's queues are.
struct Signal {
    qn_event event;
    bool raised = false;
};

// Flag and event change under one hold of the lock, so a waiter that has just found the flag down
// cannot miss the wake-up before it sleeps.
void* Raise(void* argument) {
    Signal* signal = static_cast<Signal*>(argument);
    qn_event_lock(&signal->event);
    signal->raised = true;
    qn_event_set(&signal->event);
    qn_event_unlock(&signal->event);
    return nullptr;
}

struct Locker {
    qn_mutex* mutex;
    Signal done;
};

// Passes the mutex only when no other thread holds it. Were it still held, done would stay down
// and the test would hang rather than fail.
void* LockAndRaise(void* argument) {
    Locker* locker = static_cast<Locker*>(argument);
    qn_mutex_lock(locker->mutex);
    qn_mutex_unlock(locker->mutex);
    return Raise(&locker->done);
}

}  // namespace

TEST(QnOs, EventWakesAWaiterOfAnotherThread) {
    Signal signal;
    ASSERT_EQ(qn_event_init(&signal.event), 0);
    ASSERT_EQ(qn_event_lock(&signal.event), 0);
    ASSERT_EQ(qn_thr_create(Raise, &signal), 0);
    while (!signal.raised) ASSERT_EQ(qn_event_wait(&signal.event), 0);
    qn_event_unlock(&signal.event);
    EXPECT_EQ(qn_event_fini(&signal.event), 0);
}

TEST(QnOs, TimedWaitWithoutSignalTimesOut) {
    qn_event event;
    ASSERT_EQ(qn_event_init(&event), 0);
    qn_event_lock(&event);
    // The timeout is the return value itself; errno is not consulted.
    EXPECT_EQ(qn_event_wait_timed(&event, 2000), ETIMEDOUT);
    qn_event_unlock(&event);
    qn_event_fini(&event);
}

TEST(QnOs, RecursiveMutexIsReleasedAfterAsManyUnlocks) {
    qn_mutex mutex;
    ASSERT_EQ(qn_mutex_init(&mutex), 0);
    ASSERT_EQ(qn_mutex_lock(&mutex), 0);
    ASSERT_EQ(qn_mutex_lock(&mutex), 0);
    ASSERT_EQ(qn_mutex_unlock(&mutex), 0);
    ASSERT_EQ(qn_mutex_unlock(&mutex), 0);
    // A second thread has to try the mutex: this one could lock it again even while still holding
    // it.
    Locker locker {&mutex, {}};
    ASSERT_EQ(qn_event_init(&locker.done.event), 0);
    qn_event_lock(&locker.done.event);
    ASSERT_EQ(qn_thr_create(LockAndRaise, &locker), 0);
    while (!locker.done.raised) qn_event_wait(&locker.done.event);
    qn_event_unlock(&locker.done.event);
    qn_event_fini(&locker.done.event);
    EXPECT_EQ(qn_mutex_fini(&mutex), 0);
}

TEST(QnOs, ClockAndClientId) {
    timeval before {};
    gettimeofday(&before, nullptr);
    const uint64_t now = qn_time();
    timeval after {};
    gettimeofday(&after, nullptr);
    // Both bounds are in microseconds: 5 s and 20 us make 5000020.
    EXPECT_GE(now, static_cast<uint64_t>(before.tv_sec) * 1000000 + static_cast<uint64_t>(before.tv_usec));
    EXPECT_LE(now, static_cast<uint64_t>(after.tv_sec) * 1000000 + static_cast<uint64_t>(after.tv_usec));
    EXPECT_EQ(qn_getclientid(), static_cast<uint64_t>(getpid()));
    qn_msleep(0);
}
