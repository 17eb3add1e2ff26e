#pragma once
// Kernel threads: host threads that run guest kernel code on stacks the guest provides, and the one CPU lock that
// lets a single kernel thread at a time run guest kernel code (a uniprocessor machine).
//
// Stack block as the guest sees it: [base, base + 0x1000) stays the guest's, [base + 0x1000, base + 0x2000) is a
// guard page, the host stack runs down from base + size - 0x1000 to base + 0x2000, and the last page is a second
// guard page. glibc keeps the thread's own data at the top of that host stack.

#include <pthread.h>

#include <cstdint>

#include "Core/Kal/HostCallTable.h"

inline constexpr uint32_t kKernelThreadMagic = 0x6b746872;  // 'kthr'
inline constexpr uint32_t kKernelThreadMinimumStackSize = 0x8000;
inline constexpr uint32_t kKernelThreadGuardSize = 0x1000;

struct KERNEL_THREAD {
    uint32_t leadingMagic;
    pthread_t hostThread;
    uintptr_t stackBase;
    uint32_t stackSize;
    KERNEL_THREAD_ENTRY entry;
    void* argument;
    uintptr_t lowGuardPage;
    uintptr_t highGuardPage;
    int interruptsEnabled;  // 0: this thread holds the interrupt token
    int cpuAcquireCount;    // changed only by the thread itself
    uint32_t guestPid;
    char comm[16];
    uint32_t threadId;
    char name[16];
    pthread_mutex_t scheduleLock;  // guards *stateWord
    // The schedule condition: a futex word that every wake-up advances. A waker signals after letting go of the
    // lock, so the woken thread never blocks on it; pendingWakers counts wakers yet to signal, and the record
    // outlives them.
    uint32_t scheduleCond;
    int pendingWakers;
    int* stateWord;  // in guest memory: 0 runs, non-zero sleeps in ScheduleTimeout, 64 ends the thread there
    USER_THREAD* userThread;
    uint32_t trailingMagic;
};

// Creates the thread-specific key of the records (start-up).
void KernelThreadInit();

// Stops the service unless both magic words are intact.
void KernelThreadCheckMagic(const KERNEL_THREAD* thread);
// The calling thread's record without any check, or null (the main thread and other host threads have none).
KERNEL_THREAD* KernelThreadCurrent();

KERNEL_THREAD* KernelThreadCreate(void* stackBase, uint32_t stackSize, KERNEL_THREAD_ENTRY entry, void* argument,
                                  int* stateWord, int interruptsEnabled);
void KernelThreadSetDetails(KERNEL_THREAD* thread, uint32_t guestPid, const char* comm, uint32_t threadId,
                            const char* name);
void KernelThreadStart(KERNEL_THREAD* thread);
// Waits for the thread's end, gives the guard pages back and frees the record.
void KernelThreadJoin(KERNEL_THREAD* thread);
KERNEL_THREAD* KernelThreadGetSelf();
uintptr_t KernelThreadGetInfo(KERNEL_THREAD* thread);

// Recursive by count: only the first acquire takes the lock, only the last release gives it back. Null does nothing.
void KernelThreadCpuAcquire(KERNEL_THREAD* thread);
void KernelThreadCpuRelease(KERNEL_THREAD* thread);
