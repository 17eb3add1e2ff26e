/*
 * Models the interrupt flag of one CPU with a single token guarded by a mutex and a condition
 * variable. InterruptDisable waits for the token and clears the calling thread's flag;
 * InterruptEnable gives the token back and sets the flag. The delivery lock is a separate mutex
 * that these two never touch.
 */
#include "Core/Kal/Interrupt.h"

#include <pthread.h>

#include "Core/Kal/KernelThread.h"
#include "Core/Shared/Logger.h"

namespace {

pthread_mutex_t InterruptTokenLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t InterruptTokenCond = PTHREAD_COND_INITIALIZER;
bool InterruptTokenTaken = false;
KERNEL_THREAD* InterruptTokenOwner = nullptr;
pthread_mutex_t InterruptDeliveryLock = PTHREAD_MUTEX_INITIALIZER;

void InterruptTokenLockAcquire() {
    const int error = pthread_mutex_lock(&InterruptTokenLock);
    if (error != 0) LoggerDieErrno(error, "Cannot acquire interrupt token lock");
}

void InterruptTokenLockRelease() {
    const int error = pthread_mutex_unlock(&InterruptTokenLock);
    if (error != 0) LoggerDieErrno(error, "Cannot release interrupt token lock");
}

void InterruptTokenAcquire(KERNEL_THREAD* thread) {
    InterruptTokenLockAcquire();
    // The wait is a loop because it can wake spuriously, and because another thread may take the
    // token between the signal and this thread's return from the wait.
    while (InterruptTokenTaken) {
        const int error = pthread_cond_wait(&InterruptTokenCond, &InterruptTokenLock);
        if (error != 0) LoggerDieErrno(error, "Cannot wait for interrupt token");
    }
    InterruptTokenTaken = true;
    InterruptTokenOwner = thread;
    InterruptTokenLockRelease();
}

void InterruptTokenRelease() {
    InterruptTokenLockAcquire();
    if (!InterruptTokenTaken) LoggerDie("%s() token not held", "_InterruptTokenRelease");
    InterruptTokenOwner = nullptr;
    InterruptTokenTaken = false;
    // Waking one waiter is enough, as only one can take the token.
    const int error = pthread_cond_signal(&InterruptTokenCond);
    if (error != 0) LoggerDieErrno(error, "Cannot signal interrupt token");
    InterruptTokenLockRelease();
}

}  // namespace

void InterruptDisable() {
    KERNEL_THREAD* thread = KernelThreadCurrent();
    // Disabling does not nest: a repeated call returns here, so one InterruptEnable undoes any
    // number of calls.
    if (thread == nullptr || !thread->interruptsEnabled) return;
    const int count = thread->cpuAcquireCount;
    // The CPU lock is recursive, so it is free only after as many releases as acquires. With a
    // count of 2, the second release unlocks it, the token is awaited, and two acquires restore
    // the count.
    for (int i = 0; i < count; ++i) KernelThreadCpuRelease(thread);
    InterruptTokenAcquire(thread);
    thread->interruptsEnabled = 0;
    for (int i = 0; i < count; ++i) KernelThreadCpuAcquire(thread);
}

void InterruptEnable() {
    KERNEL_THREAD* thread = KernelThreadCurrent();
    if (thread == nullptr) LoggerDie("%s() with no thread context", "InterruptEnable");
    if (thread->interruptsEnabled) return;
    InterruptTokenRelease();
    thread->interruptsEnabled = 1;
}

int InterruptIsEnabled() {
    const KERNEL_THREAD* thread = KernelThreadCurrent();
    return thread != nullptr ? thread->interruptsEnabled : 0;
}

void InterruptDeliveryLockAcquire() {
    const int error = pthread_mutex_lock(&InterruptDeliveryLock);
    if (error != 0) LoggerDieErrno(error, "Cannot acquire interrupt delivery lock");
}

void InterruptDeliveryLockRelease() {
    const int error = pthread_mutex_unlock(&InterruptDeliveryLock);
    if (error != 0) LoggerDieErrno(error, "Cannot release interrupt delivery lock");
}
