#include "Core/Kal/Clock.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "Core/Kal/Debug.h"
#include "Core/Kal/Interrupt.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Shared/Logger.h"

namespace {

// Written by the guest, read by the clock thread once per tick.
std::atomic<bool> ClockEnabled {false};
// When the guest started the clock: a deadline before it belongs to the time the clock was stopped, and a thread
// that wakes late just after the start must not deliver it as a tick.
std::atomic<uint64_t> ClockStartedAt {0};
pthread_mutex_t ClockThreadRunningLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ClockThreadRunningCond = PTHREAD_COND_INITIALIZER;
bool ClockThreadRunning = false;

uint64_t MonotonicNanoseconds() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void ClockRunningLock() {
    const int error = pthread_mutex_lock(&ClockThreadRunningLock);
    if (error != 0) LoggerDieErrno(error, "Cannot acquire clock running lock");
}

void ClockRunningUnlock() {
    const int error = pthread_mutex_unlock(&ClockThreadRunningLock);
    if (error != 0) LoggerDieErrno(error, "Cannot release clock running lock");
}

void ClockSetRunning() {
    ClockRunningLock();
    ClockThreadRunning = true;
    const int error = pthread_cond_broadcast(&ClockThreadRunningCond);
    if (error != 0) LoggerDieErrno(error, "Cannot signal clock running condition");
    ClockRunningUnlock();
}

// Ticks keep to a fixed grid of deadlines: each one is the last deadline plus the period, not the time the thread
// woke plus the period (waking is always a little late, and that lateness would add up). A late tick is delivered
// at once, so the count of ticks follows the monotonic clock, also on a machine so busy that the thread waits
// for a core now and then. Only a thread held up for longer than this many periods (a stopped process, a frozen
// service) drops the ticks it missed, and says so.
constexpr uint64_t kClockMaximumLag = 1000;

void ClockLoop(void* argument) {
    auto handler = reinterpret_cast<HOST_CLOCK_HANDLER>(argument);
    LoggerPrint("Starting clock interrupt delivery thread");
    bool announced = false;
    uint64_t deadline = MonotonicNanoseconds();
    for (;;) {
        const bool enabled = ClockEnabled.load(std::memory_order_acquire);
        if (enabled && deadline >= ClockStartedAt.load(std::memory_order_relaxed)) {
            InterruptDeliveryLockAcquire();
            handler();
            InterruptDeliveryLockRelease();
        }
        deadline += kClockPeriodNanoseconds;
        const uint64_t now = MonotonicNanoseconds();
        if (now > deadline + kClockMaximumLag * kClockPeriodNanoseconds) {
            const uint64_t missed = (now - deadline) / kClockPeriodNanoseconds;
            LoggerPrint("Clock interrupt delivery fell %llu ticks behind; skipping them",
                        static_cast<unsigned long long>(missed));
            deadline += missed * kClockPeriodNanoseconds;
        }
        const timespec until {static_cast<time_t>(deadline / 1000000000u), static_cast<long>(deadline % 1000000000u)};
        int error;
        do {
            error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        } while (error == EINTR);
        if (error != 0) LoggerDieErrno(error, "Cannot wait for clock tick");
        DebugFreezeIfTerminating();
        if (!announced) {
            ClockSetRunning();
            announced = true;
        }
    }
}

}  // namespace

uint64_t ClockRead() { return MonotonicNanoseconds(); }

uint64_t ClockReadTimeOfDay() {
    timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_usec) * 1000u;
}

void ClockCreate(HOST_CLOCK_HANDLER handler, void* stackBase, uint32_t stackSize, int* stateWord) {
    KERNEL_THREAD* thread =
        KernelThreadCreate(stackBase, stackSize, ClockLoop, reinterpret_cast<void*>(handler), stateWord, 1);
    KernelThreadStart(thread);
    ClockRunningLock();
    while (!ClockThreadRunning) {
        const int error = pthread_cond_wait(&ClockThreadRunningCond, &ClockThreadRunningLock);
        if (error != 0) LoggerDieErrno(error, "Cannot wait for clock running condition");
    }
    ClockRunningUnlock();
}

void ClockStart() {
    ClockStartedAt.store(MonotonicNanoseconds(), std::memory_order_relaxed);
    ClockEnabled.store(true, std::memory_order_release);
}

void ClockStop() { ClockEnabled.store(false, std::memory_order_relaxed); }
