// Prints what the guest kernel pays for the primitives of its uniprocessor: an interrupt disable/enable pair, a CPU
// acquire/release pair (alone and with four threads contending), the time from ScheduleWakeup until the sleeper
// runs, the clock tick's jitter and the number of ticks in 10 s of the monotonic clock (1000 when the clock keeps
// time). "--quick" shortens every run (a smoke run for the test suite).

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "Core/Kal/Clock.h"
#include "Core/Kal/Interrupt.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Schedule.h"
#include "Tests/Support/BenchOptions.h"

namespace {

constexpr uint32_t kStackSize = 4 << 20;

void* NewStack() { return mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

struct Body {
    std::function<void()> run;
    int state = 0;
    KERNEL_THREAD* handle = nullptr;
};

void RunBody(void* body) { static_cast<Body*>(body)->run(); }

// Runs each body on a kernel thread of its own and waits for all of them.
void RunKernelThreads(std::vector<Body>& bodies) {
    for (Body& body : bodies) body.handle = KernelThreadCreate(NewStack(), kStackSize, RunBody, &body, &body.state, 1);
    for (Body& body : bodies) KernelThreadStart(body.handle);
    for (Body& body : bodies) KernelThreadJoin(body.handle);
}

double NanosecondsPer(std::chrono::steady_clock::duration elapsed, long count) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

double InterruptPair(long rounds) {
    double result = 0;
    std::vector<Body> bodies(1);
    bodies[0].run = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < rounds; ++i) {
            InterruptDisable();
            InterruptEnable();
        }
        result = NanosecondsPer(std::chrono::steady_clock::now() - start, rounds);
    };
    RunKernelThreads(bodies);
    return result;
}

// Wall time per pair over all threads together.
double CpuPair(int threads, long roundsPerThread) {
    std::vector<Body> bodies(static_cast<size_t>(threads));
    std::atomic<int> ready {0};
    for (Body& body : bodies) {
        body.run = [&ready, threads, roundsPerThread] {
            ++ready;
            while (ready < threads) std::this_thread::yield();
            KERNEL_THREAD* self = KernelThreadGetSelf();
            for (long i = 0; i < roundsPerThread; ++i) {
                KernelThreadCpuAcquire(self);
                KernelThreadCpuRelease(self);
            }
        };
    }
    const auto start = std::chrono::steady_clock::now();
    RunKernelThreads(bodies);
    return NanosecondsPer(std::chrono::steady_clock::now() - start, threads * roundsPerThread);
}

// Microseconds from ScheduleWakeup until the woken thread runs.
std::vector<double> WakeupLatencies(int samples) {
    std::vector<double> latencies;
    std::atomic<int> asleep {0};
    std::atomic<uint64_t> wokenAt {0};
    std::vector<Body> bodies(1);
    bodies[0].run = [&] {
        for (int i = 0; i < samples; ++i) {
            ScheduleSetState(1);
            asleep = i + 1;
            ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
            latencies.push_back(static_cast<double>(ClockRead() - wokenAt.load()) / 1000.0);
        }
    };
    bodies[0].handle = KernelThreadCreate(NewStack(), kStackSize, RunBody, &bodies[0], &bodies[0].state, 1);
    KernelThreadStart(bodies[0].handle);
    for (int i = 0; i < samples; ++i) {
        while (asleep.load() != i + 1) std::this_thread::yield();
        // Give the sleeper time to block, so the wake-up finds it asleep.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        wokenAt = ClockRead();
        ScheduleWakeup(bodies[0].handle, 1);
    }
    KernelThreadJoin(bodies[0].handle);
    return latencies;
}

std::vector<uint64_t> TickTimes;
std::atomic<size_t> TickCount {0};

void RecordTick() {
    const size_t index = TickCount.fetch_add(1);
    if (index < TickTimes.size()) TickTimes[index] = ClockRead();
}

// Microseconds by which each period differs from 10 ms; ticks counts those delivered within the given seconds of
// the monotonic clock, from the first.
std::vector<double> ClockJitter(int seconds, size_t* ticksInWindow) {
    TickTimes.assign(static_cast<size_t>(seconds) * 100 + 200, 0);
    static int clockState = 0;
    ClockCreate(RecordTick, NewStack(), kStackSize, &clockState);
    ClockStart();
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(500));
    ClockStop();
    const size_t ticks = std::min(TickCount.load(), TickTimes.size());
    std::vector<double> jitter;
    for (size_t i = 1; i < ticks; ++i) {
        const double period = static_cast<double>(TickTimes[i] - TickTimes[i - 1]);
        jitter.push_back(std::abs(period - static_cast<double>(kClockPeriodNanoseconds)) / 1000.0);
    }
    *ticksInWindow = 0;
    const uint64_t end = TickTimes[0] + static_cast<uint64_t>(seconds) * 1000000000u;
    for (size_t i = 0; i < ticks && TickTimes[i] < end; ++i) ++*ticksInWindow;
    return jitter;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool quick = false;
    ParseBenchArguments(argc, argv, "KalBench", "what the guest kernel pays for interrupts, the CPU lock, wake-ups and "
                        "the clock", {{"--quick", "a short run that only shows the program works", nullptr, &quick}});
    const long rounds = quick ? 20000 : 2000000;
    KernelThreadInit();

    printf("InterruptDisable/InterruptEnable pair:       %8.1f ns\n", InterruptPair(rounds));
    printf("CPU acquire/release pair, uncontended:       %8.1f ns\n", CpuPair(1, rounds));
    printf("CPU acquire/release pair, 4 threads:         %8.1f ns (wall time per pair)\n", CpuPair(4, rounds / 4));
    const std::vector<double> wakeups = WakeupLatencies(quick ? 50 : 2000);
    printf("ScheduleWakeup to running:                   p50 %.1f us, p99 %.1f us (%zu wake-ups)\n",
           Percentile(wakeups, 0.5), Percentile(wakeups, 0.99), wakeups.size());
    const int seconds = quick ? 1 : 10;
    size_t ticks = 0;
    const std::vector<double> jitter = ClockJitter(seconds, &ticks);
    printf("Clock tick jitter over %2d s:                 p50 %.1f us, p99 %.1f us (%zu periods)\n", seconds,
           Percentile(jitter, 0.5), Percentile(jitter, 0.99), jitter.size());
    printf("Clock ticks in %2d s of the monotonic clock:  %zu (%d expected)\n", seconds, ticks, seconds * 100);
    return 0;
}
