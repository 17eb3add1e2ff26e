/*
 * Runs guest kernel threads as host pthreads on stacks the guest supplies, and gives them a
 * recursive CPU lock. KernelThreadCreate fills a record, KernelThreadStart protects the guard
 * pages and launches KernelThreadRun, and KernelThreadJoin waits for the end, undoes the
 * protection and frees the record. KernelThreadInit must come before any of the lookups, since
 * each thread finds its own record through the pthread key created there.
 */
#include "Core/Kal/KernelThread.h"

#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "Core/Shared/Logger.h"
#include "Platform/CrashSupport.h"

namespace {

pthread_key_t KernelThreadSelfKey;
pthread_mutex_t KernelThreadCpuLock = PTHREAD_MUTEX_INITIALIZER;
// Written only by the thread that holds KernelThreadCpuLock.
KERNEL_THREAD* KernelThreadCpuLockOwner = nullptr;

// Keeps at most 15 characters plus the terminator; a longer name is cut and a null one becomes
// empty.
void CopyName(char (&field)[16], const char* text) { snprintf(field, sizeof(field), "%s", text != nullptr ? text : ""); }

void* KernelThreadRun(void* argument) {
    auto* thread = static_cast<KERNEL_THREAD*>(argument);
    KernelThreadCheckMagic(thread);
    // A guest stack that overflows into its guard page must still be reported.
    CrashSupport::InstallAltStack();
    // Must precede entry: code running there finds its own record through this key, and
    // InterruptEnable, for one, stops the service without it.
    const int error = pthread_setspecific(KernelThreadSelfKey, thread);
    if (error != 0) LoggerDieErrno(error, "Cannot set self pointer for thread");
    thread->entry(thread->argument);
    return nullptr;
}

void ProtectGuardPages(const KERNEL_THREAD* thread, int protection, const char* fatalText) {
    for (uintptr_t page : {thread->lowGuardPage, thread->highGuardPage}) {
        if (mprotect(reinterpret_cast<void*>(page), kKernelThreadGuardSize, protection) != 0) {
            LoggerDieErrno(errno, "%s", fatalText);
        }
    }
}

}  // namespace

void KernelThreadInit() {
    const int error = pthread_key_create(&KernelThreadSelfKey, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot create pthread key");
}

// The magics sit at both ends of the record, so a write that runs into it from either side, or a
// stray pointer, is likely to be noticed before the fields are used.
void KernelThreadCheckMagic(const KERNEL_THREAD* thread) {
    if (thread->leadingMagic != kKernelThreadMagic) LoggerDie("Kernel thread %p has bogus leading magic", thread);
    if (thread->trailingMagic != kKernelThreadMagic) LoggerDie("Kernel thread %p has bogus trailing magic", thread);
}

// Gives null on host threads that did not start through KernelThreadRun.
KERNEL_THREAD* KernelThreadCurrent() { return static_cast<KERNEL_THREAD*>(pthread_getspecific(KernelThreadSelfKey)); }

KERNEL_THREAD* KernelThreadCreate(void* stackBase, uint32_t stackSize, KERNEL_THREAD_ENTRY entry, void* argument,
                                  int* stateWord, int interruptsEnabled) {
    // Zeroed memory matters: cpuAcquireCount starts at 0, meaning the lock is not held, and
    // pendingWakers at 0, which lets a join finish.
    auto* thread = static_cast<KERNEL_THREAD*>(calloc(1, sizeof(KERNEL_THREAD)));
    if (thread == nullptr) LoggerDie("Cannot allocate QOR thread");
    thread->leadingMagic = kKernelThreadMagic;
    thread->trailingMagic = kKernelThreadMagic;
    thread->stackBase = reinterpret_cast<uintptr_t>(stackBase);
    thread->stackSize = stackSize;
    thread->entry = entry;
    thread->argument = argument;
    // The lowest block, at stackBase, stays accessible below the guard page. If the guard size
    // were 0x1000, a stack at 0x10000 of size 0x8000 would have guards at 0x11000 and 0x17000, and
    // the host thread would use 0x12000 up to 0x17000.
    thread->lowGuardPage = thread->stackBase + kKernelThreadGuardSize;
    thread->highGuardPage = thread->stackBase + stackSize - kKernelThreadGuardSize;
    thread->interruptsEnabled = interruptsEnabled;
    thread->stateWord = stateWord;
    int error = pthread_mutex_init(&thread->scheduleLock, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot create thread schedule lock");
    return thread;
}

void KernelThreadSetDetails(KERNEL_THREAD* thread, uint32_t guestPid, const char* comm, uint32_t threadId,
                            const char* name) {
    KernelThreadCheckMagic(thread);
    thread->guestPid = guestPid;
    CopyName(thread->comm, comm);
    thread->threadId = threadId;
    CopyName(thread->name, name);
    KernelThreadCheckMagic(thread);
}

void KernelThreadStart(KERNEL_THREAD* thread) {
    KernelThreadCheckMagic(thread);
    if (thread->stackSize < kKernelThreadMinimumStackSize) {
        LoggerDie("Kernel thread stack size 0x%x too small", thread->stackSize);
    }
    ProtectGuardPages(thread, PROT_NONE, "Cannot enable guard page");

    const uintptr_t stackLow = thread->lowGuardPage + kKernelThreadGuardSize;
    // The usable stack is the whole size less three guard sizes; a stack smaller than that would
    // make this unsigned difference wrap.
    const size_t hostStackSize = thread->highGuardPage - stackLow;
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) LoggerDieErrno(error, "Cannot initialize pthread attributes");
    error = pthread_attr_setstacksize(&attributes, hostStackSize);
    if (error != 0) LoggerDieErrno(error, "Cannot set pthread stack size");
    // With a caller-supplied stack pthreads adds no guard area of its own, so the pages protected
    // above do that work.
    error = pthread_attr_setstack(&attributes, reinterpret_cast<void*>(stackLow), hostStackSize);
    if (error != 0) LoggerDieErrno(error, "Cannot set pthread stack address");
    error = pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
    if (error != 0) LoggerDieErrno(error, "Cannot set pthread scope");
    error = pthread_create(&thread->hostThread, &attributes, KernelThreadRun, thread);
    if (error != 0) LoggerDieErrno(error, "Cannot create host thread");
    pthread_attr_destroy(&attributes);
}

void KernelThreadJoin(KERNEL_THREAD* thread) {
    KernelThreadCheckMagic(thread);
    const int error = pthread_join(thread->hostThread, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot join thread");
    while (__atomic_load_n(&thread->pendingWakers, __ATOMIC_ACQUIRE) != 0) sched_yield();
    // Reached only once the host thread has ended and pendingWakers has dropped to zero;
    // destroying the lock or freeing the record earlier could pull it from under a waker.
    pthread_mutex_destroy(&thread->scheduleLock);
    // The stack belongs to the guest, so both pages must be accessible again before the caller
    // reuses the memory.
    ProtectGuardPages(thread, PROT_READ | PROT_WRITE | PROT_EXEC, "Cannot disable guard page");
    free(thread);
}

KERNEL_THREAD* KernelThreadGetSelf() {
    KERNEL_THREAD* thread = KernelThreadCurrent();
    if (thread != nullptr) KernelThreadCheckMagic(thread);
    return thread;
}

uintptr_t KernelThreadGetInfo(KERNEL_THREAD* thread) { return thread->stackBase; }

void KernelThreadCpuAcquire(KERNEL_THREAD* thread) {
    if (thread == nullptr) return;
    if (thread->cpuAcquireCount < 0) LoggerDie("Invalid CPU acquire count %d", thread->cpuAcquireCount);
    // The count is read before the mutex is taken, so a thread must pass its own record. Nested
    // acquires just count: after three, the third release unlocks.
    if (thread->cpuAcquireCount > 0) {
        ++thread->cpuAcquireCount;
        return;
    }
    const int error = pthread_mutex_lock(&KernelThreadCpuLock);
    if (error != 0) LoggerDieErrno(error, "Cannot acquire CPU lock");
    // Release clears the owner before unlocking, so a non-null owner here means the bookkeeping is
    // broken.
    if (KernelThreadCpuLockOwner != nullptr) {
        LoggerDie("CPU lock already held by kernel thread %p", static_cast<void*>(KernelThreadCpuLockOwner));
    }
    KernelThreadCpuLockOwner = thread;
    thread->cpuAcquireCount = 1;
}

void KernelThreadCpuRelease(KERNEL_THREAD* thread) {
    if (thread == nullptr) return;
    if (thread->cpuAcquireCount < 0) LoggerDie("Invalid CPU acquire count %d", thread->cpuAcquireCount);
    if (thread->cpuAcquireCount == 0) LoggerDie("Thread does not own CPU lock");
    // A positive count means this thread holds the mutex, so the owner cannot change under the comparison.
    if (KernelThreadCpuLockOwner != thread) LoggerDie("CPU lock not owned by kernel thread");
    if (--thread->cpuAcquireCount > 0) return;
    // Cleared while the mutex is still held; done after the unlock, it could erase the next
    // holder's entry.
    KernelThreadCpuLockOwner = nullptr;
    const int error = pthread_mutex_unlock(&KernelThreadCpuLock);
    if (error != 0) LoggerDieErrno(error, "Cannot release CPU lock");
}
