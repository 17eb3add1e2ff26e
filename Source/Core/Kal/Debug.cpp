/*
 * Brings the service down after a fatal signal or error, logging the failing thread first. A
 * signal enters through DebugFatalSignalHandler, which sets a deadline and walks the stack from
 * the interrupted registers; an error reported by code walks from its own frame instead. Both
 * paths finish in DebugTerminate, where one atomic flag lets a single thread end the process and
 * parks the others. DebugInit has to come first, because it installs the handler and supplies the
 * guest whose symbols name the frames.
 */
#include "Core/Kal/Debug.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Process.h"
#include "Core/Kal/UserThread.h"
#include "Core/Shared/StackDump.h"
#include "Platform/CrashSupport.h"
#include "Platform/GuestProcess/GuestTask.h"
#include "Platform/ProcessTable.h"

namespace {

// Null until DebugInit; the symbol lookup and the signal handler both check for that.
GUEST* DebugGuest = nullptr;
// Set once and never cleared, so a parked thread has nothing to wait for.
std::atomic<bool> DebugTerminating {false};

// Signals that a faulting instruction or system call raises on the very thread at fault, which is
// why the handler can describe the current thread.
constexpr int kDebugFatalSignals[] = {SIGILL, SIGFPE, SIGBUS, SIGSEGV, SIGSYS};
// Only its presence counts: an empty value turns the pause on as well.
constexpr char kPauseOnTerminateVariable[] = "QOR_CORE_PAUSE_ON_TERMINATE";
// A dump that cannot finish (the fault left the logger's or the dynamic linker's lock taken) must not keep the
// service hanging.
constexpr unsigned kDumpDeadlineSeconds = 5;

// On false the three outputs are left unwritten. On true the offset counts from the symbol's
// start: address 0x1010 in a symbol at 0x1000 gives 0x10.
bool DebugGuestLookup(uintptr_t address, const char** module, const char** symbol, uintptr_t* offset) {
    if (DebugGuest == nullptr || DebugGuest->symbolMap == nullptr) return false;
    const SYMBOL_MAP_NODE* node = SymbolMapLookup(DebugGuest->symbolMap, address);
    if (node == nullptr) return false;
    *module = node->module;
    *symbol = node->name;
    *offset = address - node->address;
    return true;
}

// On a kernel thread the walk and the argument words stay below the high guard page.
StackDumpStyle DebugStackStyle(const KERNEL_THREAD* thread) {
    StackDumpStyle style;
    style.withKind = true;
    style.guestLookup = DebugGuestLookup;
    if (thread != nullptr) {
        style.argumentLimit = thread->highGuardPage;
        style.frameLimit = thread->highGuardPage;
    }
    return style;
}

void DebugDumpThreadDetails(const KERNEL_THREAD* thread) {
    if (thread == nullptr) return;
    LoggerPrint("Kernel Thread:");
    LoggerPrint("    Guest Comm:         %s/%s", thread->comm, thread->name);
    LoggerPrint("    Guest Pid:          %u/%u", thread->guestPid, thread->threadId);
    const USER_THREAD* served = thread->userThread;
    LoggerPrint("    Host Pid:           %u",
                served != nullptr ? static_cast<unsigned>(served->process->task->pid()) : 0u);
    LoggerPrint("    Interrupts Enabled: %d", thread->interruptsEnabled);
    LoggerPrint("    CPU Acquire Count:  %d", thread->cpuAcquireCount);
    LoggerPrint("    Stack:              %08llx - %08llx", static_cast<unsigned long long>(thread->stackBase),
                static_cast<unsigned long long>(thread->stackBase + thread->stackSize));
}

[[noreturn]] void DebugPark() {
    // pause returns after any signal handler has run, so the loop is what keeps the thread here.
    for (;;) pause();
}

[[noreturn]] void DebugTerminate() {
    // One thread ends the process; any other that fails meanwhile only stops where it is.
    if (DebugTerminating.exchange(true)) DebugPark();
    LoggerPrint("Terminating due to fatal error");
    if (getenv(kPauseOnTerminateVariable) != nullptr) {
        // Cancels the dump deadline, which would otherwise end the process while the debugger is
        // being attached.
        alarm(0);
        LoggerPrint("Waiting for debugger");
        pause();
    }
    // Runs the exit handlers; after a signal the deadline is still armed and cuts them off if they
    // hang.
    exit(1);
}

// _exit skips the exit handlers, which could wait for the same lock that stalled the dump.
void DebugDeadlineHandler(int) { _exit(1); }

void DebugFatalSignalHandler(int signal, siginfo_t* info, void* rawContext) {
    struct sigaction deadline {};
    deadline.sa_handler = DebugDeadlineHandler;
    sigaction(SIGALRM, &deadline, nullptr);
    // Armed before the first log line, since logging itself may be what blocks.
    alarm(kDumpDeadlineSeconds);

    const auto* context = static_cast<const ucontext_t*>(rawContext);
    StackDumpLogSignal(signal, info, context);
    const KERNEL_THREAD* thread = KernelThreadCurrent();
    if (thread != nullptr) {
        LoggerPrint("Kernel Thread Stack: %08llx - %08llx", static_cast<unsigned long long>(thread->stackBase),
                    static_cast<unsigned long long>(thread->stackBase + thread->stackSize));
    }
    // Guard pages and whatever else the guest protected must not hide guest frames from the walk.
    if (DebugGuest != nullptr &&
        mprotect(reinterpret_cast<void*>(static_cast<uintptr_t>(DebugGuest->memoryBase)), DebugGuest->memorySize,
                 PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        // Not fatal: the walk goes on with the pages as they are.
        LoggerPrintErrno(errno, "Cannot enable full permissions for kernel memory");
    }
    DebugDumpThreadDetails(thread);
    StackDumpLogHeader();
    const StackDumpStyle style = DebugStackStyle(thread);
    const auto rbp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
    // The faulting function has no return address on the stack yet, so its frame is logged from
    // the saved instruction pointer before the walk follows rbp outwards.
    StackDumpLogFrame(rbp, static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]), style);
    StackDumpLogWalk(rbp, style);
    DebugTerminate();
}

}  // namespace

void DebugInit(GUEST* guest) {
    DebugGuest = guest;
    CrashSupport::InstallAltStack();
    struct sigaction action {};
    action.sa_sigaction = DebugFatalSignalHandler;
    // With SA_ONSTACK the handler can still run when the fault is an overflow of the thread's own
    // stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kDebugFatalSignals) {
        if (sigaction(signal, &action, nullptr) != 0) LoggerDieErrno(errno, "Cannot install signal handlers");
    }
}

void DebugHandleCrash() {
    DebugDumpStack();
    DebugTerminate();
}

// Kept out of line so that frame address 0 is this function's own frame; inlined, it would be the
// caller's and the walk would start one frame too far out.
__attribute__((noinline)) void DebugDumpStack() {
    const KERNEL_THREAD* thread = KernelThreadCurrent();
    DebugDumpThreadDetails(thread);
    StackDumpLogHeader();
    StackDumpLogWalk(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), DebugStackStyle(thread));
}

// Belongs where the caller holds no lock, as in the clock loop after its sleep: a parked thread
// never releases anything.
void DebugFreezeIfTerminating() {
    if (DebugTerminating.load()) DebugPark();
}

void DebugError(const char* file, int line) {
    LoggerPrint("BUG: %s:%d\n", file, line);
    DebugDumpStack();
    DebugTerminate();
}

void DebugPrint(const char* prefix, const char* text) { LoggerPrint("%s: %s", prefix, text); }

void DebugNop() {}

void DebugDumpVmmapAndDie(const GuestTask* task, int error, const char* format, ...) {
    const pid_t pid = task != nullptr ? task->pid() : getpid();
    LoggerPrint("Trying to dump vmmap for PID %d", static_cast<int>(pid));
    ProcessTable::DumpMemoryMap(pid, LoggerPrint);
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // The reason comes from the error argument, so whatever the map dump did to errno does not
    // matter. A message over 1023 characters arrives cut.
    LoggerDieErrno(error, "%s", message);
}
