#include "Platform/GuestProcess/SpinPolicy.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "Platform/GuestProcess/StubInterface.h"

namespace SpinPolicy {

namespace {

// After a resume the service waits for the thread's next exception: the trap's way out and back in (10 to 15 us on a
// virtual machine, 1 to 4 us on bare metal) and a little guest code between two calls. The guest thread waits for
// the answer to a short system call of the guest kernel: a few microseconds while the service thread runs.
constexpr uint64_t kServiceMicroseconds = 30;
constexpr uint64_t kGuestMicroseconds = 15;
// Until the time-stamp counter has been measured for a millisecond: a rate at the low end of today's processors.
constexpr uint64_t kAssumedTicksPerMicrosecond = 2000;
constexpr uint64_t kMeasuringNanoseconds = 1000000;

uint64_t Nanoseconds() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

bool Enabled() {
    static const bool enabled = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) >= 2;
    }();
    return enabled;
}

uint64_t TicksPerMicrosecond() {
    // Both clocks run on while a reader is preempted, so their ratio holds on a busy machine too; nobody waits for it.
    static const uint64_t startNanoseconds = Nanoseconds();
    static const uint64_t startTicks = StubInterface::ReadTicks();
    static std::atomic<uint64_t> measured {0};
    if (const uint64_t known = measured.load(std::memory_order_relaxed); known != 0) return known;
    const uint64_t ticks = StubInterface::ReadTicks() - startTicks;
    const uint64_t elapsed = Nanoseconds() - startNanoseconds;
    if (elapsed < kMeasuringNanoseconds) return kAssumedTicksPerMicrosecond;
    const uint64_t perMicrosecond = std::clamp<uint64_t>(ticks * 1000 / elapsed, 1, 100000);
    measured.store(perMicrosecond, std::memory_order_relaxed);
    return perMicrosecond;
}

uint64_t ServiceTicks() { return Enabled() ? kServiceMicroseconds * TicksPerMicrosecond() : 0; }

uint64_t GuestTicks() { return Enabled() ? kGuestMicroseconds * TicksPerMicrosecond() : 0; }

}  // namespace SpinPolicy

void SpinBudget::Record(uint64_t spun, bool found) {
    if (spun == 0) {
        if (skip_ > 0) --skip_;
        return;
    }
    if (found) {
        misses_ = 0;
        nextSkip_ = kFirstSkip;
        return;
    }
    if (++misses_ < kMissesBeforeSkipping) return;
    misses_ = 0;
    skip_ = nextSkip_;
    nextSkip_ = std::min(nextSkip_ * 2, kLongestSkip);
}
