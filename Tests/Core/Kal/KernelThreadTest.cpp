// The kernel-thread layer in-process: CPU lock, interrupt token, sleep and wake-up, stacks and guard pages, and a
// hammer for the race checker (this program runs under ThreadSanitizer in the sanitizer tree).

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <semaphore>
#include <vector>

#include "Core/Kal/Clock.h"
#include "Core/Kal/Interrupt.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Schedule.h"
#include "Core/Kal/Service.h"
#include "Platform/CrashSupport.h"

namespace {

// Sanitizer runtimes keep large thread data in a supplied stack too.
constexpr uint32_t kStackSize = 4 << 20;

// A kernel thread on a stack of its own whose entry is any callable.
class TestThread {
public:
    explicit TestThread(std::function<void()> body, int interruptsEnabled = 1, uint32_t stackSize = kStackSize)
        : body_(std::move(body)), stackSize_(stackSize) {
        stack_ = mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        handle_ = KernelThreadCreate(stack_, stackSize, Run, this, &state_, interruptsEnabled);
    }
    ~TestThread() { munmap(stack_, stackSize_); }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    TestThread& start() {
        KernelThreadStart(handle_);
        return *this;
    }
    void join() { KernelThreadJoin(handle_); }
    KERNEL_THREAD* handle() const { return handle_; }
    uintptr_t stack() const { return reinterpret_cast<uintptr_t>(stack_); }
    int& state() { return state_; }

private:
    static void Run(void* self) { static_cast<TestThread*>(self)->body_(); }

    std::function<void()> body_;
    uint32_t stackSize_;
    void* stack_;
    int state_ = 0;
    KERNEL_THREAD* handle_;
};

class KernelThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool initialised = (KernelThreadInit(), true);
        (void)initialised;
    }
};

using KernelThreadsDeathTest = KernelThreads;

}  // namespace

TEST_F(KernelThreads, DisablingInterruptsLetsGoOfTheCpuWhileWaitingForTheToken) {
    std::latch holderHasToken(1);
    std::binary_semaphore releaseToken(0);
    TestThread holder([&] {
        InterruptDisable();
        holderHasToken.count_down();
        releaseToken.acquire();
        InterruptEnable();
    });
    holder.start();
    holderHasToken.wait();

    std::atomic<bool> waiterHoldsCpu {false};
    int countAfter = -1;
    int enabledAfter = -1;
    TestThread waiter([&] {
        KERNEL_THREAD* self = KernelThreadGetSelf();
        KernelThreadCpuAcquire(self);
        KernelThreadCpuAcquire(self);
        waiterHoldsCpu = true;
        InterruptDisable();
        countAfter = self->cpuAcquireCount;
        enabledAfter = InterruptIsEnabled();
        InterruptEnable();
        KernelThreadCpuRelease(self);
        KernelThreadCpuRelease(self);
    });
    waiter.start();
    while (!waiterHoldsCpu) std::this_thread::yield();

    // This acquire can only succeed once the waiter has let go of the CPU inside InterruptDisable.
    TestThread other([] {
        KERNEL_THREAD* self = KernelThreadGetSelf();
        KernelThreadCpuAcquire(self);
        KernelThreadCpuRelease(self);
    });
    other.start().join();
    releaseToken.release();
    waiter.join();
    holder.join();
    EXPECT_EQ(countAfter, 2);
    EXPECT_EQ(enabledAfter, 0);
}

TEST_F(KernelThreads, TwoDisablesAndOneEnableFreeTheToken) {
    int enabled = -1;
    TestThread first([&] {
        InterruptDisable();
        InterruptDisable();
        InterruptEnable();
        enabled = InterruptIsEnabled();
    });
    first.start().join();
    EXPECT_EQ(enabled, 1);
    // A second thread gets the token without waiting for anyone.
    TestThread second([] {
        InterruptDisable();
        InterruptEnable();
    });
    second.start().join();
    EXPECT_EQ(InterruptIsEnabled(), 0);  // no kernel thread here
}

TEST_F(KernelThreads, SleepAndWakeFollowTheStateWord) {
    // State 0: no sleep at all. State 64: the thread ends inside ScheduleTimeout.
    for (const int state : {0, SCHEDULE_STATE_DEAD}) {
        std::atomic<bool> returned {false};
        TestThread sleeper([&] {
            ScheduleSetState(state);
            ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
            returned = true;
        });
        sleeper.start().join();
        EXPECT_EQ(returned, state == 0) << state;
    }

    // Only a mask that shares a bit with the word wakes the sleeper.
    std::latch asleep(1);
    TestThread sleeper([&] {
        ScheduleSetState(2);
        asleep.count_down();
        ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
    });
    sleeper.start();
    asleep.wait();
    EXPECT_EQ(ScheduleWakeup(sleeper.handle(), 1), 0);
    EXPECT_EQ(sleeper.state(), 2);
    EXPECT_EQ(ScheduleWakeup(sleeper.handle(), 6), 1);
    sleeper.join();
    EXPECT_EQ(sleeper.state(), 0);

    // A limit that passes with nobody waking clears the word.
    std::chrono::steady_clock::duration slept {};
    TestThread limited([&] {
        const auto before = std::chrono::steady_clock::now();
        ScheduleSetState(1);
        ScheduleTimeout(150);
        slept = std::chrono::steady_clock::now() - before;
    });
    limited.start().join();
    EXPECT_EQ(limited.state(), 0);
    EXPECT_GE(slept, std::chrono::milliseconds(150));
}

TEST_F(KernelThreads, StackBlockLayoutAndDetails) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer keeps more thread data in a supplied stack than the smallest one holds";
#endif
    // The smallest stack: the host stack is what lies between the two guard pages.
    uintptr_t stackLow = 0;
    size_t stackSize = 0;
    KERNEL_THREAD* self = nullptr;
    TestThread* thread = nullptr;
    TestThread small([&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        void* low = nullptr;
        pthread_attr_getstack(&attributes, &low, &stackSize);
        pthread_attr_destroy(&attributes);
        stackLow = reinterpret_cast<uintptr_t>(low);
        self = KernelThreadGetSelf();
    }, 1, kKernelThreadMinimumStackSize);
    thread = &small;
    KernelThreadSetDetails(small.handle(), 7, "a-comm-name-longer-than-15", 9, "thread");
    EXPECT_STREQ(small.handle()->comm, "a-comm-name-lon");
    EXPECT_STREQ(small.handle()->name, "thread");
    EXPECT_EQ(KernelThreadGetInfo(small.handle()), small.stack());
    small.start();

    char byte;
    // While the thread runs, both guard pages refuse every access; the guest's first page stays its own.
    EXPECT_TRUE(CrashSupport::SafeRead(small.stack(), &byte, 1));
    EXPECT_FALSE(CrashSupport::SafeRead(small.stack() + 0x1000, &byte, 1));
    EXPECT_FALSE(CrashSupport::SafeRead(small.stack() + 0x7000, &byte, 1));
    small.join();
    EXPECT_EQ(stackLow, thread->stack() + 0x2000);
    EXPECT_EQ(stackSize, 0x5000u);
    EXPECT_NE(self, nullptr);
    EXPECT_TRUE(CrashSupport::SafeRead(thread->stack() + 0x1000, &byte, 1));
    EXPECT_TRUE(CrashSupport::SafeRead(thread->stack() + 0x7000, &byte, 1));
    EXPECT_EQ(KernelThreadGetSelf(), nullptr);
}

TEST_F(KernelThreads, ShutdownSleepAfterTheWakeupReturnsAtOnce) {
    ShutdownWakeup();
    ShutdownSleep();
    ShutdownSleep();
}

TEST_F(KernelThreadsDeathTest, BrokenRecordsAndRulesAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int state = 0;
    auto record = [&] { return KernelThreadCreate(nullptr, kStackSize, nullptr, nullptr, &state, 1); };
    const struct {
        const char* name;
        std::function<void()> breakRule;
        const char* line;
    } cases[] = {
        {"leading magic", [&] { KERNEL_THREAD* t = record(); t->leadingMagic = 0; ScheduleWakeup(t, 1); },
         "Kernel thread 0x[0-9a-f]+ has bogus leading magic"},
        {"trailing magic", [&] { KERNEL_THREAD* t = record(); t->trailingMagic++; KernelThreadSetDetails(t, 1, "", 1, ""); },
         "Kernel thread 0x[0-9a-f]+ has bogus trailing magic"},
        {"negative count", [&] { KERNEL_THREAD* t = record(); t->cpuAcquireCount = -1; KernelThreadCpuAcquire(t); },
         "Invalid CPU acquire count -1"},
        {"not the owner", [&] { KERNEL_THREAD* t = record(); t->cpuAcquireCount = 1; KernelThreadCpuRelease(t); },
         "CPU lock not owned by kernel thread"},
        {"sleep without a thread", [] { ScheduleTimeout(10); }, "ScheduleTimeout\\(\\) with no thread context"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.breakRule(), ::testing::ExitedWithCode(1), c.line);
    }
}

namespace {

// State shared by the hammer's threads; `guarded` and `ticks` change only under the CPU lock.
uint64_t HammerGuarded = 0;
uint64_t HammerTicks = 0;

// What a guest's timer handler does: interrupts off, the CPU, one update.
void HammerClockHandler() {
    InterruptDisable();
    KERNEL_THREAD* self = KernelThreadCurrent();
    KernelThreadCpuAcquire(self);
    ++HammerGuarded;
    ++HammerTicks;
    KernelThreadCpuRelease(self);
    InterruptEnable();
}

}  // namespace

TEST_F(KernelThreads, LocksHoldUnderTheClockABusThreadAndWorkers) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 3000;
    constexpr int kBusRounds = 2000;

    // The clock thread runs until the process ends, so its stack is never given back.
    static int clockState = 0;
    void* clockStack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ClockCreate(HammerClockHandler, clockStack, kStackSize, &clockState);
    ClockStart();

    // Like the bus thread: the delivery lock around a handler that disables interrupts and takes the CPU.
    TestThread bus([] {
        KERNEL_THREAD* self = KernelThreadGetSelf();
        for (int i = 0; i < kBusRounds; ++i) {
            InterruptDeliveryLockAcquire();
            InterruptDisable();
            KernelThreadCpuAcquire(self);
            ++HammerGuarded;
            KernelThreadCpuRelease(self);
            InterruptEnable();
            InterruptDeliveryLockRelease();
        }
    });

    std::vector<std::unique_ptr<TestThread>> workers;
    std::vector<KERNEL_THREAD*> handles(kWorkers);
    std::latch created(1);
    // A worker still wakes its partner after that one's last round: no record goes before all are done.
    std::latch finished(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(std::make_unique<TestThread>([w, &handles, &created, &finished] {
            created.wait();
            KERNEL_THREAD* self = KernelThreadGetSelf();
            KERNEL_THREAD* partner = handles[(w + 1) % kWorkers];
            for (int i = 0; i < kRounds; ++i) {
                KernelThreadCpuAcquire(self);
                KernelThreadCpuAcquire(self);
                ++HammerGuarded;
                if (i % 4 == 0) {
                    InterruptDisable();
                    ++HammerGuarded;
                    InterruptEnable();
                }
                KernelThreadCpuRelease(self);
                KernelThreadCpuRelease(self);
                if (i % 64 == 0) {
                    ScheduleWakeup(partner, 1);
                    ScheduleSetState(1);
                    ScheduleTimeout(1);
                }
            }
            finished.arrive_and_wait();
        }));
        handles[w] = workers.back()->handle();
    }
    bus.start();
    for (auto& worker : workers) worker->start();
    created.count_down();
    for (auto& worker : workers) worker->join();
    bus.join();
    ClockStop();

    // Counted under the CPU lock, so a tick still in flight is either in both numbers or in neither.
    uint64_t guarded = 0;
    uint64_t ticks = 0;
    TestThread checker([&] {
        KERNEL_THREAD* self = KernelThreadGetSelf();
        KernelThreadCpuAcquire(self);
        guarded = HammerGuarded;
        ticks = HammerTicks;
        KernelThreadCpuRelease(self);
    });
    checker.start().join();
    EXPECT_EQ(guarded, kWorkers * (kRounds + kRounds / 4) + kBusRounds + ticks);
}
