/* Scenarios that end in the service's crash diagnostics: a fault inside guest kernel code, and a fatal error while
   other guest threads are busy (each must park at its next resting point). */
#include "Tests/Guest/Runtime.h"

static GUEST_THREAD Thread;

/* Kept apart, so that the walk shows each of them by name; each keeps a frame of its own (no leaf, no call in
   tail position). */
__attribute__((noinline)) static void CrashInner(volatile int* target) {
    Host->DebugNop();
    *target = 1;
}

__attribute__((noinline)) static void CrashOuter(volatile int* target) {
    CrashInner(target);
    __asm__ volatile("" ::: "memory");
}

static void Crasher(void* argument) {
    KERNEL_THREAD* self = Host->KernelThreadGetSelf();
    Host->KernelThreadSetDetails(self, 7, "crash", 9, "crasher");
    Host->KernelThreadCpuAcquire(self);
    Host->DebugDumpStack();
    CrashOuter((volatile int*)argument);
    __asm__ volatile("" ::: "memory");
}

/* A write to address 8 on a kernel thread that holds the CPU. */
static int Segfault(void) {
    GuestThreadStart(&Thread, Crasher, (void*)(uintptr_t)8, 1);
    GuestThreadJoin(&Thread);
    return 0;
}

static uint32_t Ticks;
static int SleeperRunning;

static void FreezeTick(void) {
    if (__atomic_add_fetch(&Ticks, 1, __ATOMIC_RELAXED) == 1) GuestPrint("Clock running");
}

static void Sleeper(void* argument) {
    (void)argument;
    GuestPrint("Sleeper running");
    __atomic_store_n(&SleeperRunning, 1, __ATOMIC_RELAXED);
    for (;;) GuestSleep(5);
}

/* Clock, bus and a sleeping thread all running; then a fatal error on another kernel thread. */
static void Stopper(void* argument) {
    (void)argument;
    static GUEST_THREAD sleeper;
    GuestThreadStart(&sleeper, Sleeper, NULL, 1);
    GuestBusStart();
    Host->ClockStart();
    while (__atomic_load_n(&Ticks, __ATOMIC_RELAXED) == 0 || !__atomic_load_n(&SleeperRunning, __ATOMIC_RELAXED) ||
           !GuestBusReceiverInstalled()) {
        GuestSleep(1);
    }
    Host->DebugError("guest/crash.c", 77);
}

static int Freeze(void) {
    static GUEST_THREAD clock;
    clock.stack = GuestAllocate(GUEST_THREAD_STACK_SIZE);
    Host->ClockCreate(FreezeTick, clock.stack, GUEST_THREAD_STACK_SIZE, &clock.state);
    GuestThreadStart(&Thread, Stopper, NULL, 1);
    Host->ShutdownSleep();
    return 0;
}

const GUEST_SCENARIO CrashScenarios[] = {
    {"segfault", Segfault},
    {"freeze", Freeze},
    {NULL, NULL},
};
