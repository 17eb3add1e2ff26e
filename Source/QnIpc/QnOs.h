#pragma once
// The operating-system helpers the renderer and the Qn IPC library use everywhere: signalled events, recursive
// mutexes, detached threads, sleep and the clock. Every call returns 0 unless its comment says otherwise.

#include <pthread.h>

#include <cstdint>

// A mutex with default attributes followed by a condition: lock, check the condition, wait, unlock; the producer
// takes the same lock before it changes the condition and sets the event, so no wake-up is lost.
struct qn_event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

// A recursive mutex: the thread that holds it may lock it again.
struct qn_mutex {
    pthread_mutex_t mutex;
};

int qn_event_init(qn_event* event);
int qn_event_fini(qn_event* event);
// The result of the lock call.
int qn_event_lock(qn_event* event);
int qn_event_unlock(qn_event* event);
// Wakes one waiter.
int qn_event_set(qn_event* event);
// Wakes every waiter: for a change that all of them must see (a socket closing under them).
int qn_event_broadcast(qn_event* event);
// Waits for the event; the caller holds its lock.
int qn_event_wait(qn_event* event);
// As qn_event_wait, for at most timeoutMicroseconds: 0 when signalled, ETIMEDOUT when the time ran out.
int qn_event_wait_timed(qn_event* event, uint64_t timeoutMicroseconds);

int qn_mutex_init(qn_mutex* mutex);
int qn_mutex_lock(qn_mutex* mutex);
int qn_mutex_unlock(qn_mutex* mutex);
int qn_mutex_fini(qn_mutex* mutex);

// Starts a thread running start(argument) with default attributes; nobody joins it. Non-zero when the thread could
// not be started.
int qn_thr_create(void* (*start)(void*), void* argument);

void qn_msleep(unsigned milliseconds);
// Microseconds since the epoch.
uint64_t qn_time();
// This process's id.
uint64_t qn_getclientid();
