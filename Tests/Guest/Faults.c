/* Scenarios that break a rule of the host call table on purpose: each must end the service with its fatal line and
   status 1. */
#include "Tests/Guest/Runtime.h"

static GUEST_THREAD Thread;

static void RunOnKernelThread(KERNEL_THREAD_ENTRY entry, int interruptsEnabled) {
    GuestThreadStart(&Thread, entry, NULL, interruptsEnabled);
    GuestThreadJoin(&Thread);
}

static int Bug(void) {
    Host->DebugError("guest/faults.c", 42);
    return 0;
}

/* A thread created with interrupts off holds no token, so enabling them has nothing to give back. */
static void EnableWithoutToken(void* argument) {
    (void)argument;
    Host->InterruptEnable();
}
static int TokenNotHeld(void) {
    RunOnKernelThread(EnableWithoutToken, 0);
    return 0;
}

static int EnableWithoutThread(void) {
    Host->InterruptEnable();
    return 0;
}

static void ReleaseUnowned(void* argument) {
    (void)argument;
    Host->KernelThreadCpuRelease(Host->KernelThreadGetSelf());
}
static int CpuNotOwned(void) {
    RunOnKernelThread(ReleaseUnowned, 1);
    return 0;
}

static int StackTooSmall(void) {
    Thread.stack = GuestAllocate(0x8000);
    Thread.handle = Host->KernelThreadCreate(Thread.stack, 0x7FFF, NULL, NULL, &Thread.state, 1);
    Host->KernelThreadStart(Thread.handle);
    return 0;
}

static int FileDescriptorSize(void) {
    Host->DescriptorCreate(5000, "vmalloc-odd");
    return 0;
}

static int ReadPastDescriptor(void) {
    char byte;
    Host->DescriptorRead(Host->DescriptorCreate(8192, "guest-memory"), 8192, &byte, 1);
    return 0;
}

static int MemoryDescriptorMap(void) {
    Host->DescriptorMap(Host->DescriptorCreate(4096, "guest-memory"), 0, 4096);
    return 0;
}

const GUEST_SCENARIO FaultScenarios[] = {
    {"bug", Bug},
    {"token-not-held", TokenNotHeld},
    {"enable-without-thread", EnableWithoutThread},
    {"cpu-not-owned", CpuNotOwned},
    {"stack-too-small", StackTooSmall},
    {"file-descriptor-size", FileDescriptorSize},
    {"read-past-descriptor", ReadPastDescriptor},
    {"memory-descriptor-map", MemoryDescriptorMap},
    {NULL, NULL},
};
