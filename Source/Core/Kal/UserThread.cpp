/*
 * Serves one guest user thread from one kernel thread: it waits for a stop, decodes the host trap
 * into a system call, an internal call or a guest signal, lets the guest kernel's handler work on
 * a copy of the registers, and resumes the thread with what the handler left. The USER_THREAD
 * carries registers, timing marks and statistics between these steps; the current KERNEL_THREAD
 * and a thread-specific key both lead to it. UserThreadInit must run first; creation, the
 * exception loop and destruction then follow on the same kernel thread. Switches read at start-up
 * decide how much is logged and timed.
 */
#include "Core/Kal/UserThread.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "Core/Kal/Debug.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Process.h"
#include "Core/Shared/Logger.h"
#include "Platform/GuestProcess/GuestTask.h"
#include "Platform/GuestProcess/GuestThread.h"

namespace {

// System call numbers of 32-bit x86 Linux. The two sigreturn calls are singled out because they
// replace the whole register set instead of returning a result.
constexpr uint32_t kSigreturn = 119;
constexpr uint32_t kRtSigreturn = 173;
constexpr uint32_t kSetThreadArea = 243;
// An int instruction with a vector operand is two bytes long: the opcode and the vector.
constexpr uint64_t kIntInstructionLength = 2;

// The guest's (Linux) signal numbers and codes.
constexpr uint32_t kSignalIllegalInstruction = 4, kSignalTrap = 5, kSignalFloatingPoint = 8, kSignalKill = 9,
                   kSignalSegmentationFault = 11;
constexpr uint32_t kSegvMapErr = 1, kSegvAccErr = 2, kIllIllOpc = 1, kFpeIntDiv = 1, kFpeIntOvf = 2,
                   kTrapBrkpt = 1;

// The x86 trap numbers that tell faults of one host signal apart.
constexpr uint64_t kDivideError = 0, kOverflow = 4, kInvalidOpcode = 6, kGeneralProtection = 13, kPageFault = 14,
                   kX87Error = 16, kSimdError = 19;
// A gate without a descriptor raises a general-protection fault with error code vector x 8 + 2.
constexpr uint64_t kSystemCallGate = 0x7e * 8 + 2, kInternalCallGate = 0x7c * 8 + 2;

// Holds, per host thread, the USER_THREAD whose exception loop runs there; null before the loop
// starts and after the thread is destroyed.
pthread_key_t UserThreadKey;
bool UserThreadPrintSyscallInfo = false;
bool UserThreadPrintSyscallStacks = false;
bool UserThreadPrintSyscallTimes = false;
bool UserThreadPrintSignalStacks = false;
// Held for a whole statistics report, so that the tables of two threads ending together do not mix
// in the log.
std::mutex UserThreadPrintSyscallTimesLock;

// Cuts to 15 characters plus the terminator and turns null into an empty name. Taking the array by
// reference keeps sizeof at 16; a plain pointer parameter would make it the size of a pointer.
void CopyName(char (&field)[16], const char* text) {
    snprintf(field, sizeof(field), "%s", text != nullptr ? text : "");
}

// The guest's signal codes for each host signal, from what Linux delivered with it.

// A bad access is SEGV_ACCERR when a mapped page refused it (the page fault's protection bit, or the kernel's own
// code for other faults) and the address is known, else SEGV_MAPERR.
uint32_t SegmentationFaultCode(const GuestTrap& trap) {
    // Bit 0 of a page fault's error code is set when the page was present. A user write to a
    // read-only page has error code 7, so it was refused; a write to an unmapped page has 6, so it
    // was not.
    const bool refused = trap.trapNumber == kPageFault && trap.code != SI_KERNEL ? (trap.errorCode & 1) != 0
                                                                                 : trap.code == SEGV_ACCERR;
    return trap.address != 0 && refused ? kSegvAccErr : kSegvMapErr;
}

// An access beyond the end of a mapped file has no code of its own: 0, or SEGV_MAPERR without an address.
uint32_t BusErrorCode(const GuestTrap& trap) { return trap.address == 0 ? kSegvMapErr : 0; }

// Used for the row that hides the address from the guest, so the code is the one for a fault
// without a known address.
uint32_t NoAddressCode(const GuestTrap&) { return kSegvMapErr; }

uint32_t IllegalInstructionCode(const GuestTrap& trap) { return trap.trapNumber == kInvalidOpcode ? kIllIllOpc : 0; }

// Integer divide and overflow by their trap (or the kernel's code), a floating-point exception by its status bits:
// divide by zero, overflow, underflow, precision, invalid operation, tested in that order.
uint32_t FloatingPointCode(const GuestTrap& trap) {
    // The x87 and SIMD traps are kept apart from integer faults, so that their cause comes from
    // the status bits and not from a host code that reads as integer divide.
    const bool floatingPoint = trap.trapNumber == kX87Error || trap.trapNumber == kSimdError;
    if (trap.trapNumber == kDivideError || (!floatingPoint && trap.code == FPE_INTDIV)) return kFpeIntDiv;
    if (trap.trapNumber == kOverflow || trap.code == FPE_INTOVF) return kFpeIntOvf;
    // SIMD exceptions leave their flags in MXCSR, x87 ones in the FPU status word. The low six
    // bits have the same layout in both, so one table serves them.
    const uint32_t status = trap.trapNumber == kSimdError ? trap.mxcsr : trap.fpuStatus;
    constexpr struct {
        uint32_t bit;
        uint32_t code;
    } kStatusCodes[] = {{0x4, 3}, {0x8, 4}, {0x10, 5}, {0x20, 6}, {0x1, 7}};  // FPE_FLTDIV ... FPE_FLTINV
    // The first match wins when several flags are set: status 0x24 has divide by zero (0x4) and
    // precision (0x20), and yields code 3. The denormal flag 0x2 has no row, so alone it yields 0.
    for (const auto& entry : kStatusCodes) {
        if ((status & entry.bit) != 0) return entry.code;
    }
    return 0;
}

uint32_t BreakpointCode(const GuestTrap&) { return kTrapBrkpt; }

// The one table from a host signal to the guest's: what Linux delivers for a fault of guest code, and what the guest
// kernel sees of it.
constexpr struct {
    int hostSignal;
    uint32_t guestSignal;
    // Gets the whole trap, since the code may depend on trap number, error code, address or FPU
    // status.
    uint32_t (*code)(const GuestTrap& trap);
    bool withAddress;  // the guest sees the fault address (else 0)
} kUserThreadTrapTable[] = {
    {SIGSEGV, kSignalSegmentationFault, SegmentationFaultCode, true},
    {SIGBUS, kSignalSegmentationFault, BusErrorCode, true},
    // A host system call from guest code, stopped by the filter: as an int 0x80 without a gate.
    {SIGSYS, kSignalSegmentationFault, NoAddressCode, false},
    {SIGILL, kSignalIllegalInstruction, IllegalInstructionCode, true},
    {SIGFPE, kSignalFloatingPoint, FloatingPointCode, true},
    {SIGTRAP, kSignalTrap, BreakpointCode, true},
};

// The monotonic clock does not follow changes of the wall clock, so a later reading minus an
// earlier one cannot go negative. 3 s and 2500 ns give 3000002.
uint64_t MicrosecondsNow() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// "comm/name(pid/tid) ": the first four fields of every line about a user thread.
#define USER_THREAD_WHO "%s/%s(%u/%u)"
// Expands its argument four times, so pass a plain variable; the order must match the fields of
// USER_THREAD_WHO.
#define USER_THREAD_WHO_ARGS(thread) \
    (thread)->process->comm, (thread)->name, (thread)->process->guestPid, (thread)->threadId

// Adds one sample to the entry at index. The index can come straight from a guest register, so it
// is checked before the table is touched; an index outside is logged and not counted. Samples 5, 3
// and 9 leave count 3, total 17, minimum 3 and maximum 9.
void UserThreadStatisticsUpdate(USER_THREAD_STATISTICS* table, unsigned size, uint32_t index, uint64_t elapsed) {
    if (index >= size) {
        LoggerPrint("%s: invalid system call %d", __func__, static_cast<int>(index));
        return;
    }
    USER_THREAD_STATISTICS& entry = table[index];
    ++entry.count;
    entry.total += elapsed;
    // Zero stands for "nothing recorded", so the first sample is taken as it is; otherwise no time
    // could ever fall below the initial 0.
    if (entry.minimum == 0 || entry.minimum > elapsed) entry.minimum = elapsed;
    if (entry.maximum < elapsed) entry.maximum = elapsed;
}

void UserThreadPrintStatisticsTable(const USER_THREAD_STATISTICS* table, unsigned size) {
    LoggerPrint("%10s %14s %14s %14s %14s %14s", "NUMBER", "COUNT", "TIME", "AVERAGE", "MINIMUM", "MAXIMUM");
    for (unsigned i = 0; i < size; ++i) {
        const USER_THREAD_STATISTICS& entry = table[i];
        // Skips numbers that were not used, which also keeps the average below from dividing by
        // zero.
        if (entry.count == 0) continue;
        LoggerPrint("%10d %14lld %14lld %14lld %14lld %14lld", static_cast<int>(i),
                    static_cast<long long>(entry.count), static_cast<long long>(entry.total),
                    static_cast<long long>(entry.total / entry.count), static_cast<long long>(entry.minimum),
                    static_cast<long long>(entry.maximum));
    }
}

// Reads the process's name and pid, so it must run while the thread still holds its process
// reference.
void UserThreadPrintStatistics(const USER_THREAD* thread) {
    std::lock_guard lock(UserThreadPrintSyscallTimesLock);
    const char* comm = thread->process->comm;
    const int pid = static_cast<int>(thread->process->guestPid);
    const int tid = static_cast<int>(thread->threadId);
    LoggerPrint("Internal calls for %s/%s(%d/%d)", comm, thread->name, pid, tid);
    UserThreadPrintStatisticsTable(thread->internalStatistics, kUserThreadInternalCalls);
    LoggerPrint("System calls for %s/%s(%d/%d)", comm, thread->name, pid, tid);
    UserThreadPrintStatisticsTable(thread->systemCallStatistics, kUserThreadSystemCalls);
    const USER_THREAD_STATISTICS& segv = thread->segmentationFaultStatistics;
    // Without a recorded fault there is no average to compute, and the section is left out.
    if (segv.count == 0) return;
    LoggerPrint("SigSegv exceptions for for %s/%s(%d/%d)", comm, thread->name, pid, tid);
    LoggerPrint("%14s %14s %14s %14s %14s", "COUNT", "TIME", "AVERAGE", "MINIMUM", "MAXIMUM");
    LoggerPrint("%14lld %14lld %14lld %14lld %14lld", static_cast<long long>(segv.count),
                static_cast<long long>(segv.total), static_cast<long long>(segv.total / segv.count),
                static_cast<long long>(segv.minimum), static_cast<long long>(segv.maximum));
}

// The guest user stack from a frame pointer: each frame's six argument words, then on to the caller. The chain
// comes from guest memory, so it must rise: a loop in it would never end.
void UserThreadPrintStack(const USER_THREAD* thread, uint64_t frame, uint64_t ip) {
    LoggerPrint("%-8s %-8s %-8s %-8s %-8s %-8s %-8s %-8s", "FRAME", "IP", "ARG0", "ARG1", "ARG2", "ARG3", "ARG4",
                "ARG5");
    GuestTask& task = *thread->process->task;
    for (;;) {
        uint64_t arguments[6];
        // The two 8-byte words at the frame pointer are the link, so the arguments start 16 bytes
        // above it: for frame 0x7000 they fill 0x7010 to 0x703f. Memory that cannot be read ends
        // the trace without an error.
        if (task.CopyIn(frame + 16, arguments, sizeof(arguments)) != 0) return;
        LoggerPrint("%08llx %08llx %08llx %08llx %08llx %08llx %08llx %08llx", static_cast<unsigned long long>(frame),
                    static_cast<unsigned long long>(ip), static_cast<unsigned long long>(arguments[0]),
                    static_cast<unsigned long long>(arguments[1]), static_cast<unsigned long long>(arguments[2]),
                    static_cast<unsigned long long>(arguments[3]), static_cast<unsigned long long>(arguments[4]),
                    static_cast<unsigned long long>(arguments[5]));
        uint64_t link[2];  // the caller's frame pointer, the return address
        // Ends at an unreadable or zero link, and at a caller's frame that does not lie above this
        // one. Each pass therefore moves to a strictly higher address.
        if (task.CopyIn(frame, link, sizeof(link)) != 0 || link[0] == 0 || link[1] == 0 || link[0] <= frame) return;
        frame = link[0];
        ip = link[1];
    }
}

// Calls the guest's handler with a copy of the registers and takes the registers it leaves. The handler may
// destroy the thread; then it must not come back (its kernel thread ends instead).
void UserThreadCallHandler(USER_THREAD* thread, int kind, USER_REGISTERS* registers, USER_FAULT_INFO* faultInfo) {
    thread->handler(kind, registers, faultInfo);
    // Compares pointers before touching the thread: after UserThreadDestroy the object is freed
    // and the kernel thread no longer points to it, so a handler that returns all the same ends
    // here and not in a write to freed memory.
    const KERNEL_THREAD* server = KernelThreadCurrent();
    if (server == nullptr || server->userThread != thread) LoggerDie("User thread not set for current kernel thread");
    thread->registers = *registers;
}

// Expects thread->registers.rip to point past the int instruction already. The number and that rip
// are saved first because the handler overwrites the registers, rax with the result and possibly
// rip; comparing rip afterwards tells how the call ended.
void UserThreadSystemCall(USER_THREAD* thread) {
    USER_REGISTERS registers = thread->registers;
    const auto number = static_cast<uint32_t>(registers.rax);
    const uint64_t rip = registers.rip;
    const bool sigreturn = number == kSigreturn || number == kRtSigreturn;
    if (UserThreadPrintSyscallInfo) {
        if (sigreturn) {
            LoggerPrint(USER_THREAD_WHO " SIGRETURN EIP %08llx", USER_THREAD_WHO_ARGS(thread),
                        static_cast<unsigned long long>(rip));
        } else {
            LoggerPrint(USER_THREAD_WHO " SYSCALL %u %08llx %08llx %08llx %08llx %08llx %08llx EIP %08llx",
                        USER_THREAD_WHO_ARGS(thread), number, static_cast<unsigned long long>(registers.rbx),
                        static_cast<unsigned long long>(registers.rcx), static_cast<unsigned long long>(registers.rdx),
                        static_cast<unsigned long long>(registers.rsi), static_cast<unsigned long long>(registers.rdi),
                        static_cast<unsigned long long>(registers.rbp), static_cast<unsigned long long>(rip));
        }
        if (UserThreadPrintSyscallStacks) UserThreadPrintStack(thread, registers.rbp, rip);
    }

    UserThreadCallHandler(thread, USER_EXCEPTION_SYSTEM_CALL, &registers, nullptr);

    // Tested before the rip comparison: a sigreturn goes back to the interrupted code, so its rip
    // says nothing about a new signal handler. It is not marked for the statistics either.
    if (sigreturn) {
        if (UserThreadPrintSyscallInfo) {
            LoggerPrint(USER_THREAD_WHO " RESUME AFTER SIGNAL EIP %08llx", USER_THREAD_WHO_ARGS(thread),
                        static_cast<unsigned long long>(registers.rip));
        }
    } else if (registers.rip == rip) {
        // An unchanged rip means that the thread goes on behind its call, with the result in rax.
        // Only such calls are marked for timing, under the number saved before the handler ran.
        if (UserThreadPrintSyscallInfo) {
            LoggerPrint(USER_THREAD_WHO " SYSCALL RESULT %lld/%08llx EIP %08llx", USER_THREAD_WHO_ARGS(thread),
                        static_cast<long long>(registers.rax), static_cast<unsigned long long>(registers.rax),
                        static_cast<unsigned long long>(registers.rip));
        }
        if (UserThreadPrintSyscallTimes) {
            thread->systemCallMarked = true;
            thread->systemCallNumber = number;
        }
    } else if (UserThreadPrintSyscallInfo) {
        // The handler has set the thread up to run a guest signal handler.
        LoggerPrint(USER_THREAD_WHO " SIGNAL HANDLER %d EIP %08llx", USER_THREAD_WHO_ARGS(thread),
                    static_cast<int>(registers.rax), static_cast<unsigned long long>(registers.rip));
    }
}

// int 0x7c: 1 reads the thread pointer, 2 sets it (and reaches the guest as set_thread_area).
void UserThreadInternalCall(USER_THREAD* thread) {
    const auto command = static_cast<uint32_t>(thread->registers.rax);
    if (UserThreadPrintSyscallTimes) {
        // Marks the call only; the loop adds the time once handling is over. Command 2 can also be
        // marked as system call 243, and the same elapsed time then goes into both tables.
        thread->internalCallMarked = true;
        thread->internalCallIndex = command;
    }
    switch (command) {
        case 1:
            // Answered here without the guest kernel; the loop resumes the thread with this rax.
            thread->registers.rax = thread->threadPointer;
            break;
        case 2:
            // Keeps the low 32 bits of rbx. The stored copy must follow the FS base, since command
            // 1 answers from it.
            thread->threadPointer = static_cast<uint32_t>(thread->registers.rbx);
            thread->thread->SetFsBase(thread->threadPointer);
            // Must be set before the call below, which takes the system call number from rax.
            thread->registers.rax = kSetThreadArea;
            UserThreadSystemCall(thread);
            break;
        default:
            LoggerDie("Cannot handle internal command %d", static_cast<int>(command));
    }
}

// The handler gets a pointer to this by-value copy of the fault, so the pointer is valid only
// until the handler returns. The register dump is printed whatever the print switches say.
void UserThreadSignal(USER_THREAD* thread, USER_FAULT_INFO fault) {
    USER_REGISTERS registers = thread->registers;
    LoggerPrint("Signal on " USER_THREAD_WHO, USER_THREAD_WHO_ARGS(thread));
    LoggerPrint("    EAX = %08llx EBX = %08llx ECX = %08llx EDX = %08llx",
                static_cast<unsigned long long>(registers.rax), static_cast<unsigned long long>(registers.rbx),
                static_cast<unsigned long long>(registers.rcx), static_cast<unsigned long long>(registers.rdx));
    LoggerPrint("    ESI = %08llx EDI = %08llx EBP = %08llx ESP = %08llx",
                static_cast<unsigned long long>(registers.rsi), static_cast<unsigned long long>(registers.rdi),
                static_cast<unsigned long long>(registers.rbp), static_cast<unsigned long long>(registers.rsp));
    LoggerPrint("    EIP = %08llx EFLAGS = %08llx", static_cast<unsigned long long>(registers.rip),
                static_cast<unsigned long long>(registers.rflags));
    LoggerPrint("    Address      = %08llx", static_cast<unsigned long long>(fault.address));
    LoggerPrint("    Error        = %d", static_cast<int>(fault.errorCode));
    LoggerPrint("    TrapNumber   = %d", static_cast<int>(fault.trapNumber));
    LoggerPrint("    SignalNumber = %d", static_cast<int>(fault.signalNumber));
    LoggerPrint("    SignalCode   = %d", static_cast<int>(fault.signalCode));
    // Tests the guest's signal number, so host SIGBUS and SIGSYS stops, which the trap table also
    // turns into signal 11, are counted here too.
    if (UserThreadPrintSyscallTimes && fault.signalNumber == kSignalSegmentationFault) {
        thread->segmentationFaultMarked = true;
    }
    if (UserThreadPrintSyscallInfo) {
        LoggerPrint(USER_THREAD_WHO " SIGNAL HANDLER %d EIP %08llx", USER_THREAD_WHO_ARGS(thread),
                    static_cast<int>(fault.signalNumber), static_cast<unsigned long long>(registers.rip));
    }
    if (UserThreadPrintSyscallStacks || UserThreadPrintSignalStacks) {
        UserThreadPrintStack(thread, registers.rbp, registers.rip);
    }
    UserThreadCallHandler(thread, USER_EXCEPTION_SIGNAL, &registers, &fault);
}

// Hands one stop of the thread to the guest: a call, or a signal.
void UserThreadHandleException(const GuestException& exception) {
    // The stop itself does not say whose it is; the key set by UserThreadRunExceptionLoop does.
    auto* thread = static_cast<USER_THREAD*>(pthread_getspecific(UserThreadKey));
    if (thread == nullptr) LoggerDie("Cannot get user thread TLS value");

    // Must come before the registers are copied from the exception, so that thread->registers
    // keeps the last known values.
    if (exception.kind == GuestException::Kind::kProcessEnded) {
        // The process is gone (killed from outside): its threads have no registers any more; the guest sees the
        // last ones it knew with a SIGKILL, and destroys the thread as for any other death.
        UserThreadSignal(thread, USER_FAULT_INFO {0, 0, 0, kSignalKill, 0});
        return;
    }
    // Stored before the dispatch, because the functions below work from thread->registers and not
    // from the exception.
    thread->registers = exception.registers;
    const UserThreadTrap trap = UserThreadDecodeTrap(exception.trap);
    switch (trap.kind) {
        case UserThreadTrap::Kind::kSystemCall:
            // The gate fault leaves rip at the int instruction itself. Moving it from, say, 0x1000
            // to 0x1002 makes the thread resume behind it; otherwise it would execute the same
            // call again.
            thread->registers.rip += kIntInstructionLength;
            UserThreadSystemCall(thread);
            break;
        case UserThreadTrap::Kind::kInternalCall:
            thread->registers.rip += kIntInstructionLength;
            UserThreadInternalCall(thread);
            break;
        case UserThreadTrap::Kind::kSignal:
            UserThreadSignal(thread, trap.fault);
            break;
        case UserThreadTrap::Kind::kUnknown:
            LoggerDie("Cannot decode exception type %d", exception.trap.signal);
    }
}

}  // namespace

// Run once, before a thread enters the exception loop, which needs the key. A switch is on when
// its variable exists, even with an empty value.
void UserThreadInit() {
    const int error = pthread_key_create(&UserThreadKey, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot create user thread TLS key");
    UserThreadPrintSyscallStacks = getenv("QOR_CORE_PRINT_SYSCALL_STACKS") != nullptr;
    // Reads the stack switch set just above: system call stacks are printed inside the info
    // output, so asking for stacks turns the info on too.
    UserThreadPrintSyscallInfo = UserThreadPrintSyscallStacks || getenv("QOR_CORE_PRINT_SYSCALL_INFO") != nullptr;
    UserThreadPrintSyscallTimes = getenv("QOR_CORE_PRINT_SYSCALL_TIMES") != nullptr;
    UserThreadPrintSignalStacks = getenv("QOR_CORE_PRINT_SIGNAL_STACKS") != nullptr;
}

// Two magics, at the start and the end of the object, show whether the pointer leads to a live
// USER_THREAD and whether a write has run over either end; a mismatch ends the program.
void UserThreadCheckMagic(const USER_THREAD* thread) {
    if (thread->leadingMagic != kUserThreadMagic) LoggerDie("User thread %p has bogus leading magic", thread);
    if (thread->trailingMagic != kUserThreadMagic) LoggerDie("User thread %p has bogus trailing magic", thread);
}

// Must be called on the kernel thread that will serve the new thread, and that one may serve only
// one at a time. Failures end the program, so the result is never null. The handler stays unset
// until the exception loop starts.
USER_THREAD* UserThreadCreate(PROCESS* process, USER_REGISTERS* registers, uint32_t threadPointer) {
    ProcessCheckMagic(process);
    KERNEL_THREAD* server = KernelThreadCurrent();
    if (server == nullptr) LoggerDie("No current kernel thread");
    if (server->userThread != nullptr) LoggerDie("User thread already set for current kernel thread");

    // The empty braces zero every field, so statistics, marks, ids and names start out empty.
    auto* thread = new (std::nothrow) USER_THREAD {};
    if (thread == nullptr) LoggerDie("Cannot allocate memory");
    thread->leadingMagic = kUserThreadMagic;
    thread->trailingMagic = kUserThreadMagic;
    // This reference keeps the process for as long as the thread points to it; UserThreadDestroy
    // gives it back.
    ProcessAcquire(process);
    thread->process = process;
    thread->threadPointer = threadPointer;
    thread->registers = *registers;
    // The thread pointer is the thread's FS base; the thread starts running with exactly these registers.
    const int error = process->task->CreateThread(*registers, threadPointer, &thread->thread);
    if (error != 0) LoggerDieErrno(error, "Cannot create guest thread");
    // From here on UserThreadCallHandler and UserThreadDestroy accept this thread on this kernel
    // thread, and no other.
    server->userThread = thread;
    return thread;
}

// The pid and comm go into the process, which its threads share, so the latest call decides what
// log lines show for all of them; the thread id and name belong to this thread alone.
void UserThreadSetDetails(USER_THREAD* thread, uint32_t guestPid, const char* comm, uint32_t threadId,
                          const char* name) {
    UserThreadCheckMagic(thread);
    thread->process->guestPid = guestPid;
    CopyName(thread->process->comm, comm);
    thread->threadId = threadId;
    CopyName(thread->name, name);
    UserThreadCheckMagic(thread);
}

// Never returns. It ends only when the handler destroys the thread and then ends the kernel
// thread, so nothing after the handler call may be relied on for cleanup.
void UserThreadRunExceptionLoop(USER_THREAD* thread, USER_EXCEPTION_HANDLER handler) {
    thread->handler = handler;
    const int error = pthread_setspecific(UserThreadKey, thread);
    if (error != 0) LoggerDieErrno(error, "Cannot set user thread TLS value");
    // Waits for the first stop before anything is resumed, since UserThreadCreate has already
    // started the thread. A pointer is used because it must be set anew for each stop.
    const GuestException* exception = &thread->thread->Wait();
    for (;;) {
        uint64_t start = 0;
        if (UserThreadPrintSyscallTimes) {
            start = MicrosecondsNow();
            // The marks are cleared for each stop; one left over would charge this stop's time to
            // an earlier call.
            thread->internalCallMarked = false;
            thread->systemCallMarked = false;
            thread->segmentationFaultMarked = false;
        }
        UserThreadHandleException(*exception);
        if (UserThreadPrintSyscallTimes) {
            // Covers the whole handling in the kernel thread, including log output and the guest's
            // handler, but not the guest code that runs between stops. A call whose handler
            // destroys the thread does not get here and is missing from the report.
            const uint64_t elapsed = MicrosecondsNow() - start;
            if (thread->internalCallMarked) {
                UserThreadStatisticsUpdate(thread->internalStatistics, kUserThreadInternalCalls,
                                           thread->internalCallIndex, elapsed);
            }
            if (thread->systemCallMarked) {
                UserThreadStatisticsUpdate(thread->systemCallStatistics, kUserThreadSystemCalls,
                                           thread->systemCallNumber, elapsed);
            }
            if (thread->segmentationFaultMarked) {
                UserThreadStatisticsUpdate(&thread->segmentationFaultStatistics, 1, 0, elapsed);
            }
        }
        DebugFreezeIfTerminating();
        UserThreadCheckMagic(thread);
        // Uses the registers as the handler or an internal call left them, which is how results,
        // signal handlers and sigreturn reach the guest code.
        thread->thread->Resume(thread->registers);
        exception = &thread->thread->Wait();
    }
}

// Only the serving kernel thread may call this, normally from inside the handler. The caller must
// not use the thread afterwards nor return into the exception loop.
void UserThreadDestroy(USER_THREAD* thread) {
    UserThreadCheckMagic(thread);
    KERNEL_THREAD* server = KernelThreadCurrent();
    if (server == nullptr) LoggerDie("No current kernel thread");
    if (server->userThread != thread) LoggerDie("User thread not set for current kernel thread");

    // The guest thread is stopped before its object is released and before the process reference
    // goes.
    if (const int error = thread->thread->Terminate(); error != 0) {
        LoggerDieErrno(error, "Cannot destroy thread activation");
    }
    thread->thread.reset();
    // Has to precede ProcessRelease, because the report prints the process's name and pid.
    if (UserThreadPrintSyscallTimes) UserThreadPrintStatistics(thread);
    // Both links are cleared before the object is deleted, so neither the kernel thread nor the
    // key leads to freed memory; the kernel thread may then create another user thread.
    server->userThread = nullptr;
    pthread_setspecific(UserThreadKey, nullptr);
    ProcessRelease(thread->process);
    thread->leadingMagic = 0;
    thread->trailingMagic = 0;
    delete thread;
}

// The buffer must have room for USER_FPU_CONTEXT_SIZE bytes; it needs no alignment, as it is only
// filled by memcpy. The result is always 0.
int UserThreadGetFpuContext(USER_THREAD* thread, void* buffer) {
    uint8_t context[USER_FPU_CONTEXT_SIZE];
    thread->thread->GetFpuContext(context);
    memcpy(buffer, context, sizeof(context));
    return 0;
}

// Reads exactly USER_FPU_CONTEXT_SIZE bytes from the buffer, the counterpart of
// UserThreadGetFpuContext.
int UserThreadSetFpuContext(USER_THREAD* thread, const void* buffer) {
    uint8_t context[USER_FPU_CONTEXT_SIZE];
    memcpy(context, buffer, sizeof(context));
    thread->thread->SetFpuContext(context);
    return 0;
}

// Works from the trap alone and changes no state. The gates are tested before the table, because
// they too arrive as SIGSEGV and the table would turn each guest call into a segmentation fault.
UserThreadTrap UserThreadDecodeTrap(const GuestTrap& trap) {
    // Error code and trap number are passed on for every kind; address, signal number and signal
    // code stay 0 until a signal is recognised.
    const USER_FAULT_INFO details {0, static_cast<uint32_t>(trap.errorCode), static_cast<uint32_t>(trap.trapNumber), 0,
                                   0};
    // int 0x7e and int 0x7c arrive as general-protection faults; any other is a bad access at no address.
    if (trap.signal == SIGSEGV && trap.code == SI_KERNEL && trap.trapNumber == kGeneralProtection) {
        // For int 0x7e the error code is 0x7e x 8 + 2 = 0x3f2, for int 0x7c it is 0x3e2. A
        // privileged instruction faults with error code 0 and so becomes a signal.
        if (trap.errorCode == kSystemCallGate) return {UserThreadTrap::Kind::kSystemCall, details};
        if (trap.errorCode == kInternalCallGate) return {UserThreadTrap::Kind::kInternalCall, details};
        USER_FAULT_INFO fault = details;
        fault.signalNumber = kSignalSegmentationFault;
        fault.signalCode = kSegvMapErr;
        return {UserThreadTrap::Kind::kSignal, fault};
    }
    // Each host signal has one row, so the first match decides. A SIGBUS at 0x5000 becomes signal
    // 11 with code 0 and that address; a SIGSYS becomes signal 11 with code 1 and address 0.
    for (const auto& row : kUserThreadTrapTable) {
        if (row.hostSignal != trap.signal) continue;
        USER_FAULT_INFO fault = details;
        fault.address = row.withAddress ? trap.address : 0;
        fault.signalNumber = row.guestSignal;
        fault.signalCode = row.code(trap);
        return {UserThreadTrap::Kind::kSignal, fault};
    }
    // A signal without a row is left to the caller to judge; UserThreadHandleException ends the
    // program on it.
    return {UserThreadTrap::Kind::kUnknown, details};
}
