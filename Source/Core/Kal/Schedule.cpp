#include "Core/Kal/Schedule.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "Core/Kal/Debug.h"
#include "Core/Shared/Logger.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

KERNEL_THREAD* ScheduleCurrentThread(const char* operation) {
    KERNEL_THREAD* thread = KernelThreadCurrent();
    if (thread == nullptr) LoggerDie("%s() with no thread context", operation);
    return thread;
}

void ScheduleLock(KERNEL_THREAD* thread) {
    const int error = pthread_mutex_lock(&thread->scheduleLock);
    if (error != 0) LoggerDieErrno(error, "Cannot acquire thread schedule lock");
}

void ScheduleUnlock(KERNEL_THREAD* thread) {
    const int error = pthread_mutex_unlock(&thread->scheduleLock);
    if (error != 0) LoggerDieErrno(error, "Cannot release thread schedule lock");
}

// Wall-clock time plus milliseconds, as the condition variable's deadline.
timespec ScheduleDeadline(int milliseconds) {
    timeval now {};
    gettimeofday(&now, nullptr);
    const int64_t nanoseconds = static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_usec * 1000 +
                                static_cast<int64_t>(milliseconds) * 1000000;
    return {static_cast<time_t>(nanoseconds / kNanosecondsPerSecond),
            static_cast<long>(nanoseconds % kNanosecondsPerSecond)};
}

// Waits until the condition word moves on from seen, or until the wall-clock deadline (none when null): 0, or
// ETIMEDOUT. Other failures are fatal with text.
int ScheduleConditionWait(KERNEL_THREAD* thread, uint32_t seen, const timespec* deadline, const char* text) {
    const long result = syscall(SYS_futex, &thread->scheduleCond, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
                                seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (result == 0 || errno == EAGAIN || errno == EINTR) return 0;
    if (errno == ETIMEDOUT) return ETIMEDOUT;
    LoggerDieErrno(errno, "%s", text);
}

}  // namespace

void ScheduleSetState(int state) {
    KERNEL_THREAD* thread = ScheduleCurrentThread("ScheduleSetState");
    ScheduleLock(thread);
    *thread->stateWord = state;
    ScheduleUnlock(thread);
}

int ScheduleTimeout(int milliseconds) {
    KERNEL_THREAD* thread = ScheduleCurrentThread("ScheduleTimeout");
    const bool limited = milliseconds != SCHEDULE_TIMEOUT_NONE;
    const timespec deadline = limited ? ScheduleDeadline(milliseconds) : timespec {};
    ScheduleLock(thread);
    while (*thread->stateWord != 0) {
        if (*thread->stateWord == SCHEDULE_STATE_DEAD) {
            ScheduleUnlock(thread);
            pthread_exit(nullptr);
        }
        // The condition word is read under the lock: a wake-up after the unlock has moved it on, and the wait
        // returns at once.
        const uint32_t seen = __atomic_load_n(&thread->scheduleCond, __ATOMIC_RELAXED);
        ScheduleUnlock(thread);
        const int error = ScheduleConditionWait(thread, seen, limited ? &deadline : nullptr,
                                                limited ? "Cannot wait on thread schedule condition with timeout"
                                                        : "Cannot wait on thread schedule condition");
        ScheduleLock(thread);
        if (error == ETIMEDOUT && *thread->stateWord != 0) {
            *thread->stateWord = 0;
            break;
        }
    }
    ScheduleUnlock(thread);
    DebugFreezeIfTerminating();
    return 0;
}

int ScheduleWakeup(KERNEL_THREAD* thread, int stateMask) {
    KernelThreadCheckMagic(thread);
    ScheduleLock(thread);
    const bool woken = (*thread->stateWord & stateMask) != 0;
    if (woken) {
        *thread->stateWord = 0;
        __atomic_add_fetch(&thread->scheduleCond, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&thread->pendingWakers, 1, __ATOMIC_ACQ_REL);
    }
    ScheduleUnlock(thread);
    if (!woken) return 0;
    // Signalled with the lock free: the sleeper takes it at once instead of waking only to wait for it again.
    if (syscall(SYS_futex, &thread->scheduleCond, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) == -1) {
        LoggerDieErrno(errno, "Cannot signal thread schedule condition");
    }
    __atomic_sub_fetch(&thread->pendingWakers, 1, __ATOMIC_RELEASE);
    return 1;
}
