// The stub of a guest process. Everything here runs in a process whose threads execute guest code: it calls no
// library function and touches no thread-local storage (FS belongs to the guest), makes its system calls itself,
// and lives in its own section, the only code the system-call filter lets call the kernel. The build compiles this
// file without builtins, stack protector or sanitizers, and a test checks that nothing in the section calls out.

#include <asm/prctl.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>

#include <cerrno>
#include <cstdint>

#include "Platform/GuestProcess/StubInterface.h"

#define STUB_CODE __attribute__((noipa, section("qor_stub")))

using StubInterface::ExceptionPage;
using StubInterface::kThreadBlockSize;

namespace {

// Above every range a 32-bit guest address and length can name.
constexpr uintptr_t kLowestThreadBlock = 0x200000000;
constexpr uint64_t kAltStackSize = kThreadBlockSize - StubInterface::kAltStackOffset;
// SIGHUP, SIGUSR1 and SIGPWR go to the service's process group (log reopening, rotation, state dumps).
constexpr uint64_t kGuestBlockedSignals = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGPWR - 1));
constexpr int kTrapSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
constexpr uint64_t kResumeFlag = 0x10000;
constexpr unsigned long kSaRestorer = 0x04000000;
constexpr uint32_t kXstateMagic1 = 0x46505853;  // the FXSAVE area is followed by an XSAVE header
constexpr unsigned kXstateMagicOffset = 464;
constexpr unsigned kXstateBvOffset = 512;

struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
};

// The kernel's ucontext: glibc's ucontext_t has the same prefix but a larger signal mask.
struct KernelUcontext {
    uint64_t flags;
    uint64_t link;
    uint64_t stackPointer;
    int32_t stackFlags;
    int32_t pad;
    uint64_t stackSize;
    uint64_t gregs[NGREG];
    uint64_t fpstate;
    uint64_t reserved[8];
    uint64_t mask;
};

// Where each register of the block stands in a signal frame.
struct RegisterSlot {
    uint64_t USER_REGISTERS::*field;
    int greg;
};
constexpr RegisterSlot kRegisterSlots[] = {
    {&USER_REGISTERS::rax, REG_RAX}, {&USER_REGISTERS::rbx, REG_RBX}, {&USER_REGISTERS::rcx, REG_RCX},
    {&USER_REGISTERS::rdx, REG_RDX}, {&USER_REGISTERS::rsi, REG_RSI}, {&USER_REGISTERS::rdi, REG_RDI},
    {&USER_REGISTERS::rbp, REG_RBP}, {&USER_REGISTERS::rsp, REG_RSP}, {&USER_REGISTERS::rip, REG_RIP},
    {&USER_REGISTERS::rflags, REG_EFL}, {&USER_REGISTERS::r8, REG_R8}, {&USER_REGISTERS::r9, REG_R9},
    {&USER_REGISTERS::r10, REG_R10}, {&USER_REGISTERS::r11, REG_R11}, {&USER_REGISTERS::r12, REG_R12},
    {&USER_REGISTERS::r13, REG_R13}, {&USER_REGISTERS::r14, REG_R14}, {&USER_REGISTERS::r15, REG_R15},
};
static_assert(sizeof(kRegisterSlots) / sizeof(kRegisterSlots[0]) * sizeof(uint64_t) == sizeof(USER_REGISTERS));

}  // namespace

extern "C" {

STUB_CODE long StubSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
    long result;
    register long r10 asm("r10") = a4;
    register long r8 asm("r8") = a5;
    register long r9 asm("r9") = a6;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}

STUB_CODE [[noreturn]] void StubExitGroup(int status) {
    for (;;) StubSyscall(SYS_exit_group, status, 0, 0, 0, 0, 0);
}

STUB_CODE void StubCopy(void* target, const void* source, unsigned long length) {
    asm volatile("rep movsb" : "+D"(target), "+S"(source), "+c"(length) : : "memory");
}

STUB_CODE void StubZero(void* target, unsigned long length) {
    asm volatile("rep stosb" : "+D"(target), "+c"(length) : "a"(0) : "memory");
}

STUB_CODE void StubFutexWait(uint32_t* word, uint32_t value) {
    StubSyscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT, value, 0, 0, 0);
}

STUB_CODE void StubFutexWake(uint32_t* word) {
    StubSyscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE, 1, 0, 0, 0);
}

STUB_CODE uintptr_t StubStackPointer() {
    uintptr_t pointer;
    asm volatile("mov %%rsp, %0" : "=r"(pointer));
    return pointer;
}

// Guest side of the hand-off: post the exception, spin a little (as long as the service said), then sleep until the
// reply is posted.
STUB_CODE void StubExchange(ExceptionPage* page) {
    const int32_t core = StubInterface::CurrentCore();
    __atomic_store_n(&page->guestCore, core, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&page->request, StubInterface::kPosted, __ATOMIC_SEQ_CST) == StubInterface::kSleeping) {
        StubFutexWake(&page->request);
    }
    // A service thread that waits on this same core cannot answer while this thread spins.
    const uint64_t spin = __atomic_load_n(&page->guestSpin, __ATOMIC_RELAXED);
    if (spin != 0 && __atomic_load_n(&page->serviceCore, __ATOMIC_RELAXED) != core) {
        StubInterface::SpinForPost(&page->reply, spin);
    }
    for (;;) {
        uint32_t state = __atomic_load_n(&page->reply, __ATOMIC_ACQUIRE);
        if (state == StubInterface::kPosted) break;
        if (state != StubInterface::kSleeping &&
            !__atomic_compare_exchange_n(&page->reply, &state, StubInterface::kSleeping, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST)) {
            continue;
        }
        StubFutexWait(&page->reply, StubInterface::kSleeping);
    }
    __atomic_store_n(&page->reply, StubInterface::kIdle, __ATOMIC_SEQ_CST);
}

// The trap handler of every guest thread: describe the exception in the thread's page, wait for the service's
// reply, load the reply's registers (FPU state and FS base when it says so) and return into the guest.
STUB_CODE void StubTrapHandler(int signal, siginfo_t* info, void* rawContext) {
    auto* page = reinterpret_cast<ExceptionPage*>(StubStackPointer() & ~(kThreadBlockSize - 1));
    // A signal some process sent is not an exception of this thread; the service sends one to end a thread that
    // runs guest code, after it posted the exit.
    if (info->si_code <= 0) {
        if (__atomic_load_n(&page->reply, __ATOMIC_ACQUIRE) == StubInterface::kPosted &&
            page->action == StubInterface::Action::kExit) {
            for (;;) StubSyscall(SYS_exit, 0, 0, 0, 0, 0, 0);
        }
        return;
    }
    auto* context = static_cast<ucontext_t*>(rawContext);
    greg_t* gregs = context->uc_mcontext.gregs;

    page->signal = signal;
    page->code = info->si_code;
    page->address = reinterpret_cast<uint64_t>(info->si_addr);
    page->trapNumber = static_cast<uint64_t>(gregs[REG_TRAPNO]);
    page->errorCode = static_cast<uint64_t>(gregs[REG_ERR]);
    for (const RegisterSlot& slot : kRegisterSlots) page->registers.*slot.field = gregs[slot.greg];
    // The resume flag is the processor's note for the faulting instruction, not guest state.
    page->registers.rflags &= ~kResumeFlag;
    if (signal == SIGSYS) {
        // The filter stopped a system call: show the instruction itself and the call number, as a trap there would.
        page->registers.rip -= 2;
        page->registers.rax = static_cast<uint64_t>(info->si_syscall);
    }
    auto* fpu = reinterpret_cast<uint8_t*>(context->uc_mcontext.fpregs);
    if (fpu != nullptr) StubCopy(page->fpu, fpu, USER_FPU_CONTEXT_SIZE);

    StubExchange(page);

    if (page->action == StubInterface::Action::kExit) {
        for (;;) StubSyscall(SYS_exit, 0, 0, 0, 0, 0, 0);
    }
    for (const RegisterSlot& slot : kRegisterSlots) gregs[slot.greg] = static_cast<greg_t>(page->registers.*slot.field);
    const uint32_t flags = page->replyFlags;
    if ((flags & StubInterface::kReplySetsFpu) != 0 && fpu != nullptr) {
        StubCopy(fpu, page->fpu, USER_FPU_CONTEXT_SIZE);
        uint32_t magic;
        StubCopy(&magic, fpu + kXstateMagicOffset, sizeof(magic));
        // Some processors keep the saved x87/SSE state unless the XSAVE header says it is there.
        if (magic == kXstateMagic1) fpu[kXstateBvOffset] |= 3;
    }
    if ((flags & StubInterface::kReplySetsFsBase) != 0) {
        StubSyscall(SYS_arch_prctl, ARCH_SET_FS, static_cast<long>(page->fsBase), 0, 0, 0, 0);
    }
}

__attribute__((naked, section("qor_stub"))) void StubRestorer() {
    asm volatile("mov $15, %eax\n\t"  // rt_sigreturn
                 "syscall\n\t"
                 "ud2");
}

// A new guest thread starts here, on the top of its block: it takes its alternate stack and enters the guest with
// the page's registers through rt_sigreturn on a frame of its own (a fresh FPU, the guest signal mask).
__attribute__((noipa, used, visibility("hidden"), section("qor_stub"))) [[noreturn]] void StubThreadStart() {
    const uintptr_t block = StubStackPointer() & ~(kThreadBlockSize - 1);
    auto* page = reinterpret_cast<ExceptionPage*>(block);
    const uintptr_t altStack = block + StubInterface::kAltStackOffset;
    stack_t stack;
    stack.ss_sp = reinterpret_cast<void*>(altStack);
    stack.ss_flags = 0;
    stack.ss_size = kAltStackSize;
    if (StubSyscall(SYS_sigaltstack, reinterpret_cast<long>(&stack), 0, 0, 0, 0, 0) != 0) StubExitGroup(1);

    auto* frame = reinterpret_cast<KernelUcontext*>(altStack + 1024);
    StubZero(frame, sizeof(*frame));
    frame->flags = 0x2 | 0x4;  // UC_SIGCONTEXT_SS | UC_STRICT_RESTORE_SS
    frame->stackPointer = altStack;
    frame->stackSize = kAltStackSize;
    for (const RegisterSlot& slot : kRegisterSlots) frame->gregs[slot.greg] = page->registers.*slot.field;
    frame->gregs[REG_CSGSFS] = 0x33 | (0x2bULL << 48);  // CS, and SS in the top word
    frame->mask = kGuestBlockedSignals;
    asm volatile("mov %0, %%rsp\n\t"
                 "mov $15, %%eax\n\t"  // rt_sigreturn
                 "syscall\n\t"
                 "ud2"
                 :
                 : "r"(frame)
                 : "memory");
    __builtin_unreachable();
}

STUB_CODE long StubCloneThread(unsigned long stackTop, int32_t* threadId, unsigned long fsBase) {
    const unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                                CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    long result;
    register long r10 asm("r10") = reinterpret_cast<long>(threadId);
    register long r8 asm("r8") = static_cast<long>(fsBase);
    asm volatile("syscall\n\t"
                 "test %%rax, %%rax\n\t"
                 "jnz 1f\n\t"
                 "xor %%ebp, %%ebp\n\t"
                 "call StubThreadStart\n\t"
                 "ud2\n"
                 "1:"
                 : "=a"(result)
                 : "a"(SYS_clone), "D"(flags), "S"(stackTop), "d"(threadId), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}

STUB_CODE bool StubInGuestRange(uint64_t address, uint64_t length) {
    return length != 0 && address < GuestLayout::kTaskSize && length <= GuestLayout::kTaskSize - address &&
           (address & (GuestLayout::kPageSize - 1)) == 0;
}

STUB_CODE int StubCreateThread(const StubInterface::Request& request, int fd, StubInterface::Reply* reply) {
    if (fd < 0 || (request.offset & (GuestLayout::kPageSize - 1)) != 0) return EINVAL;
    const long raw = StubSyscall(SYS_mmap, 0, 2 * kThreadBlockSize, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw < 0 && raw > -4096) return static_cast<int>(-raw);
    const uintptr_t block = (static_cast<uintptr_t>(raw) + kThreadBlockSize - 1) & ~(kThreadBlockSize - 1);
    if (block != static_cast<uintptr_t>(raw)) StubSyscall(SYS_munmap, raw, static_cast<long>(block - raw), 0, 0, 0, 0);
    const uintptr_t tail = block + kThreadBlockSize;
    const uintptr_t rawEnd = static_cast<uintptr_t>(raw) + 2 * kThreadBlockSize;
    if (tail != rawEnd) StubSyscall(SYS_munmap, static_cast<long>(tail), static_cast<long>(rawEnd - tail), 0, 0, 0, 0);

    int error = 0;
    if (block < kLowestThreadBlock) {
        error = ENOMEM;
    } else {
        const long page = StubSyscall(SYS_mmap, static_cast<long>(block), GuestLayout::kPageSize,
                                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                                      static_cast<long>(request.offset));
        if (page != static_cast<long>(block)) {
            error = page < 0 ? static_cast<int>(-page) : EFAULT;
        } else {
            StubSyscall(SYS_mprotect, static_cast<long>(block + GuestLayout::kPageSize), GuestLayout::kPageSize,
                        PROT_NONE, 0, 0, 0);
            auto* exceptionPage = reinterpret_cast<ExceptionPage*>(block);
            const long thread = StubCloneThread(tail, &exceptionPage->threadId, request.fsBase);
            if (thread < 0) error = static_cast<int>(-thread);
            reply->threadId = static_cast<int32_t>(thread);
        }
    }
    if (error != 0) {
        StubSyscall(SYS_munmap, static_cast<long>(block), kThreadBlockSize, 0, 0, 0, 0);
        return error;
    }
    reply->block = block;
    return 0;
}

STUB_CODE int StubReleaseThread(const StubInterface::Request& request) {
    const uintptr_t block = request.address;
    if (block < kLowestThreadBlock || (block & (kThreadBlockSize - 1)) != 0) return EINVAL;
    auto* page = reinterpret_cast<ExceptionPage*>(block);
    for (;;) {
        const int32_t thread = __atomic_load_n(&page->threadId, __ATOMIC_ACQUIRE);
        if (thread == 0) break;
        StubFutexWait(reinterpret_cast<uint32_t*>(&page->threadId), static_cast<uint32_t>(thread));
    }
    StubSyscall(SYS_munmap, static_cast<long>(block), kThreadBlockSize, 0, 0, 0, 0);
    return 0;
}

STUB_CODE int StubServe(const StubInterface::Request& request, long length, int fd, StubInterface::Reply* reply) {
    if (length != sizeof(request)) return EINVAL;
    const long protection = request.protection & (PROT_READ | PROT_WRITE | PROT_EXEC);
    long result = 0;
    switch (request.operation) {
    case StubInterface::Operation::kMap:
        if (fd < 0 || !StubInGuestRange(request.address, request.length)) return EINVAL;
        result = StubSyscall(SYS_mmap, static_cast<long>(request.address), static_cast<long>(request.length),
                             protection, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, static_cast<long>(request.offset));
        if (result >= 0 && static_cast<uint64_t>(result) != request.address) {
            StubSyscall(SYS_munmap, result, static_cast<long>(request.length), 0, 0, 0, 0);
            return EEXIST;
        }
        return result < 0 ? static_cast<int>(-result) : 0;
    case StubInterface::Operation::kUnmap:
        if (!StubInGuestRange(request.address, request.length)) return EINVAL;
        result = StubSyscall(SYS_munmap, static_cast<long>(request.address), static_cast<long>(request.length), 0,
                             0, 0, 0);
        return static_cast<int>(-result);
    case StubInterface::Operation::kProtect:
        if (!StubInGuestRange(request.address, request.length)) return EINVAL;
        result = StubSyscall(SYS_mprotect, static_cast<long>(request.address), static_cast<long>(request.length),
                             protection, 0, 0, 0);
        return static_cast<int>(-result);
    case StubInterface::Operation::kCreateThread:
        return StubCreateThread(request, fd, reply);
    case StubInterface::Operation::kReleaseThread:
        return StubReleaseThread(request);
    }
    return EINVAL;
}

STUB_CODE int StubInstallTrapHandlers() {
    KernelSigaction action;
    action.handler = reinterpret_cast<void*>(StubTrapHandler);
    action.flags = SA_SIGINFO | SA_ONSTACK | kSaRestorer;
    action.restorer = reinterpret_cast<void*>(StubRestorer);
    action.mask = ~0ULL;
    for (int signal : kTrapSignals) {
        if (StubSyscall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&action), 0, sizeof(action.mask), 0, 0) !=
            0) {
            return 1;
        }
    }
    return 0;
}

STUB_CODE [[noreturn]] void StubMain(int controlSocket, int responseSocket, int taskSocket, const void* response,
                                     const void* filter) {
    const uint64_t all = ~0ULL;
    StubSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, sizeof(all), 0, 0);
    int failed = StubInstallTrapHandlers();
    if (failed == 0) failed = StubSyscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0) != 0;
    if (failed == 0) {
        failed = StubSyscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, reinterpret_cast<long>(filter), 0, 0, 0) != 0;
    }
    // The response goes out even when the filter could not be installed: the service checks for the filter and
    // must not wait for an answer that never comes.
    StubSyscall(SYS_sendmsg, responseSocket, reinterpret_cast<long>(response), MSG_NOSIGNAL, 0, 0, 0);
    StubSyscall(SYS_close, responseSocket, 0, 0, 0, 0, 0);
    // The service's end must be the only one left, so that its end closes this process.
    StubSyscall(SYS_close, taskSocket, 0, 0, 0, 0, 0);
    if (failed != 0) StubExitGroup(1);

    for (;;) {
        StubInterface::Request request;
        StubZero(&request, sizeof(request));
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec vector;
        vector.iov_base = &request;
        vector.iov_len = sizeof(request);
        msghdr message;
        StubZero(&message, sizeof(message));
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const long length = StubSyscall(SYS_recvmsg, controlSocket, reinterpret_cast<long>(&message), 0, 0, 0, 0);
        if (length == -EINTR) continue;
        // The service is gone (or the socket broke): so is this process.
        if (length <= 0) StubExitGroup(0);

        int fd = -1;
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            StubCopy(&fd, CMSG_DATA(header), sizeof(fd));
        }
        StubInterface::Reply reply;
        StubZero(&reply, sizeof(reply));
        reply.result = StubServe(request, length, fd, &reply);
        if (fd >= 0) StubSyscall(SYS_close, fd, 0, 0, 0, 0, 0);

        vector.iov_base = &reply;
        vector.iov_len = sizeof(reply);
        StubZero(&message, sizeof(message));
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        if (StubSyscall(SYS_sendmsg, controlSocket, reinterpret_cast<long>(&message), MSG_NOSIGNAL, 0, 0, 0) < 0) {
            StubExitGroup(0);
        }
    }
}

}  // extern "C"
