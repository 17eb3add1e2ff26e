#include "Platform/GuestProcess/SpinPolicy.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace SpinPolicy {

namespace {

// After a resume the service waits for the thread's next exception: the trap's way out and back in (about 4 us
// here) and a little guest code between two calls. The guest thread waits for the answer: a short system call of
// the guest kernel. Measured on an idle 8-core machine, a service budget below 20 us lets tight call loops fall
// asleep (1.4x the bare trap instead of 1.1x to 1.3x), and larger budgets or a longer guest budget gain nothing.
constexpr uint32_t kServiceMicroseconds = 20;
constexpr uint32_t kGuestMicroseconds = 10;

std::atomic<bool> SpinAllowed {false};
std::atomic<int> Spinning {0};

int AvailableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// Tasks on the run queues now (the fourth field of /proc/loadavg, "running/total"), this reader included.
int RunnableTasks() {
    FILE* file = fopen("/proc/loadavg", "re");
    if (file == nullptr) return -1;
    double ignored[3];
    int running = -1, total = 0;
    if (fscanf(file, "%lf %lf %lf %d/%d", &ignored[0], &ignored[1], &ignored[2], &running, &total) != 5) running = -1;
    fclose(file);
    return running;
}

uint32_t PausesPerMicrosecond() {
    static const uint32_t value = [] {
        constexpr uint32_t kRounds = 20000;
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kRounds; ++i) __builtin_ia32_pause();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        const auto perMicrosecond = elapsed > 0 ? kRounds * 1000ULL / static_cast<uint64_t>(elapsed) : 100ULL;
        return static_cast<uint32_t>(perMicrosecond < 1 ? 1 : perMicrosecond > 1000 ? 1000 : perMicrosecond);
    }();
    return value;
}

struct InitialSample {
    InitialSample() { Refresh(); }
};

bool Allowed() {
    static InitialSample sampled;
    return SpinAllowed.load(std::memory_order_relaxed);
}

}  // namespace

void Refresh() {
    const int cores = AvailableCores();
    const int runnable = RunnableTasks();
    // A spinning hand-off keeps its service thread and its guest thread runnable: that load is our own.
    int others = runnable - 1 - 2 * Spinning.load(std::memory_order_relaxed);
    if (others < 0) others = 0;
    SpinAllowed.store(cores >= 2 && runnable >= 0 && cores - others >= 2, std::memory_order_relaxed);
}

uint32_t ServiceSpin() { return Allowed() ? kServiceMicroseconds * PausesPerMicrosecond() : 0; }

uint32_t GuestSpin() { return Allowed() ? kGuestMicroseconds * PausesPerMicrosecond() : 0; }

void BeginSpin() { Spinning.fetch_add(1, std::memory_order_relaxed); }

void EndSpin() { Spinning.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace SpinPolicy
