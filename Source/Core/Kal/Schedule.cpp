#include "Core/Kal/Schedule.h"

#include <sys/time.h>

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
        if (!limited) {
            const int error = pthread_cond_wait(&thread->scheduleCond, &thread->scheduleLock);
            if (error != 0) LoggerDieErrno(error, "Cannot wait on thread schedule condition");
            continue;
        }
        const int error = pthread_cond_timedwait(&thread->scheduleCond, &thread->scheduleLock, &deadline);
        if (error == ETIMEDOUT) {
            *thread->stateWord = 0;
            break;
        }
        if (error != 0) LoggerDieErrno(error, "Cannot wait on thread schedule condition with timeout");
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
        const int error = pthread_cond_signal(&thread->scheduleCond);
        if (error != 0) LoggerDieErrno(error, "Cannot signal thread schedule condition");
    }
    ScheduleUnlock(thread);
    return woken ? 1 : 0;
}
