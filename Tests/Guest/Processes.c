/* The test guest kernel's process manager: it loads the test user program (carried in the kernel image) into new
   guest processes, serves every user thread on a kernel thread of its own, answers the system calls of UserAbi.h,
   delivers signals through the sigreturn trampolines, forks by remapping with copy, and ends threads and
   processes from inside the exception handler, also when a process was killed from outside.

   Kernel state is touched only under the CPU lock, as in a uniprocessor kernel; a thread that waits gives the lock
   up while it sleeps. */
#include <elf.h>

#include "Tests/Guest/Runtime.h"
#include "Tests/Guest/UserAbi.h"

/* Runs user programs on records from fixed tables that are used once and never recycled.
   RunPrograms starts one program at a time through SpawnProgram, which loads it into a new host
   process and gives it a first thread; ServeThread then enters the host's exception loop, which
   calls Handler for system calls and signals. Handler holds the lock while SystemCall or Signal
   does the work, and the registers they change are what the user thread resumes with. Threads
   leave through ExitThread, and the last one ends its process, which wakes a waiting parent and,
   after the last live process, RunPrograms. The memory scenarios at the end use the host calls
   directly, without user threads. */
#define MAX_PROCESSES 32
#define MAX_THREADS 64
#define MAX_REGIONS 16
#define FIRST_ID 1000
#define USER_STACK_TOP 0x7ff00000u
#define USER_STACK_SIZE 0x100000u
#define PAGE_SIZE 4096u
#define SIGNAL_KILL 9
#define SIGNAL_SEGV 11
#define ESRCH 3
#define ECHILD 10
#define EFAULT 14
#define EINVAL 22
#define ENOSYS 38

extern const unsigned char UserProgramImage[];
extern const unsigned char UserProgramImageEnd[];

/* Every mapping of a process is recorded as one of these, because Fork rebuilds the address space
   from the list alone; memory not recorded would be absent in the child. */
typedef struct REGION {
    uint32_t address;
    uint32_t length;
    int writable;
    int shared; /* a fork shares it instead of copying it */
} REGION;

/* A handler of 0 means none is set, and the signal then ends the process. */
typedef struct SIGNAL_ACTION {
    uint64_t handler;
    uint32_t flags;
} SIGNAL_ACTION;

typedef struct GPROCESS {
    uint32_t pid;
    uint32_t parentPid;
    char comm[16];
    PROCESS* host; /* NULL once the process has ended */
    /* Set just before ProcessDestroy, so that it is called once although several threads may be
       leaving. The process has ended only when its last thread has gone too. */
    int hostDestroyed;
    int threads; /* live threads */
    int ended;
    /* WaitPid has reported the end already; a second wait gets ECHILD. */
    int reaped;
    int exitCode;
    /* 0 for a normal exit. The first cause stays: a thread that only sees the kill that follows
       does not overwrite it. */
    int killSignal;
    KERNEL_THREAD* waiter; /* a thread of the parent waiting for this process to end */
    REGION regions[MAX_REGIONS];
    int regionCount;
    SIGNAL_ACTION actions[USER_SIGNAL_COUNT];
    int benchRunning;
    uint32_t benchCalls;
    uint64_t benchStart;
} GPROCESS;

typedef struct UTHREAD {
    GUEST_THREAD kernel; /* the kernel thread that serves this user thread */
    USER_THREAD* user;
    GPROCESS* process;
    uint32_t tid;
    char name[16];
    /* A copy, as the new thread runs later, when the creator's registers may have changed. */
    USER_REGISTERS start;
    /* Handed to UserThreadCreate; a fork or clone starts with its creator's value. */
    uint32_t threadPointer;
    uint32_t handlerCalls;
} UTHREAD;

/* What a signal handler's stack holds above its return address (the trampoline). */
typedef struct SIGNAL_FRAME {
    uint64_t signal;
    USER_REGISTERS registers;
    uint8_t fpu[USER_FPU_CONTEXT_SIZE];
} SIGNAL_FRAME;

static GPROCESS Processes[MAX_PROCESSES];
static uint32_t ProcessCount;
static UTHREAD Threads[MAX_THREADS];
static uint32_t ThreadCount;
static uint32_t NextId = FIRST_ID;
static uint32_t LiveProcesses;
static KERNEL_THREAD* Driver; /* woken when the last live process ends */

static void Lock(void) { Host->KernelThreadCpuAcquire(Host->KernelThreadGetSelf()); }
static void Unlock(void) { Host->KernelThreadCpuRelease(Host->KernelThreadGetSelf()); }

/* Cuts at 15 characters, so the terminator fits the 16-byte fields. */
static void CopyName(char* field, const char* text) {
    size_t i = 0;
    for (; i < 15 && text[i] != '\0'; ++i) field[i] = text[i];
    field[i] = '\0';
}

/* The user thread that the calling kernel thread serves: kept in the guest's own first page of its stack. */
static UTHREAD* Current(void) { return *(UTHREAD**)Host->KernelThreadGetInfo(Host->KernelThreadGetSelf()); }

static void AddRegion(GPROCESS* process, uint32_t address, uint32_t length, int writable, int shared) {
    GUEST_CHECK(process->regionCount < MAX_REGIONS);
    REGION* region = &process->regions[process->regionCount++];
    region->address = address;
    region->length = length;
    region->writable = writable;
    region->shared = shared;
}

/* Fields not set here rely on the static table being zero and on each slot being used once. The
   count of live processes rises here and falls in EndProcess, and RunPrograms waits for it to
   reach 0. */
static GPROCESS* NewProcess(const char* comm, uint32_t parentPid) {
    GUEST_CHECK(ProcessCount < MAX_PROCESSES);
    GPROCESS* process = &Processes[ProcessCount++];
    process->pid = NextId++;
    process->parentPid = parentPid;
    CopyName(process->comm, comm);
    process->host = Host->ProcessCreate();
    ++LiveProcesses;
    return process;
}

static GPROCESS* FindProcess(uint32_t pid) {
    for (uint32_t i = 0; i < ProcessCount; ++i) {
        if (Processes[i].pid == pid) return &Processes[i];
    }
    return NULL;
}

/* Runs under the lock when the last thread has gone. The record stays with its exit code and
   signal, so that a parent can still collect them in WaitPid. */
static void EndProcess(GPROCESS* process, int exitCode) {
    process->ended = 1;
    process->exitCode = exitCode;
    process->host = NULL;
    if (process->killSignal != 0) {
        GuestPrint("process %u (%s) ended by signal %d", process->pid, process->comm, process->killSignal);
    } else {
        GuestPrint("process %u (%s) exited with status %d", process->pid, process->comm, exitCode);
    }
    if (process->waiter != NULL) Host->ScheduleWakeup(process->waiter, 1);
    if (--LiveProcesses == 0 && Driver != NULL) Host->ScheduleWakeup(Driver, 1);
}

static void Handler(int kind, USER_REGISTERS* registers, USER_FAULT_INFO* fault);

static void ServeThread(void* argument) {
    UTHREAD* thread = argument;
    KERNEL_THREAD* self = Host->KernelThreadGetSelf();
    *(UTHREAD**)Host->KernelThreadGetInfo(self) = thread;
    Lock();
    GPROCESS* process = thread->process;
    Host->KernelThreadSetDetails(self, process->pid, process->comm, thread->tid, thread->name);
    if (process->hostDestroyed) {
        /* Killed before this thread could start: it never existed. */
        if (--process->threads == 0) EndProcess(process, 128 + process->killSignal);
        Unlock();
        return;
    }
    /* Creation happens under the same lock as the check above, so no other thread can destroy the
       host process in between. */
    thread->user = Host->UserThreadCreate(process->host, &thread->start, thread->threadPointer);
    Host->UserThreadSetDetails(thread->user, process->pid, process->comm, thread->tid, thread->name);
    /* The lock must go before the loop starts, because Handler takes it on each entry. */
    Unlock();
    Host->UserThreadRunExceptionLoop(thread->user, Handler);
}

static UTHREAD* StartThread(GPROCESS* process, const USER_REGISTERS* registers, uint32_t threadPointer,
                            const char* name) {
    GUEST_CHECK(ThreadCount < MAX_THREADS);
    UTHREAD* thread = &Threads[ThreadCount++];
    thread->process = process;
    thread->tid = NextId++;
    CopyName(thread->name, name);
    thread->start = *registers;
    thread->threadPointer = threadPointer;
    /* Counted before the thread runs, so that the process cannot end while a started thread has
       yet to reach ServeThread. Process and thread ids come from the same counter, so they never
       coincide. */
    ++process->threads;
    GuestThreadStart(&thread->kernel, ServeThread, thread, 1);
    return thread;
}

/* Ends the calling user thread and, with its last thread, its process; the kernel thread ends with it. */
__attribute__((noreturn)) static void ExitThread(UTHREAD* thread, int exitCode) {
    /* Entered with the lock held, which covers the count, the teardown and EndProcess; of several
       threads leaving, just one sees the count reach 0. */
    GPROCESS* process = thread->process;
    const int last = --process->threads == 0;
    if (last && !process->hostDestroyed) {
        /* The host process goes first: the thread's reference keeps the process record until the thread goes. */
        process->hostDestroyed = 1;
        Host->ProcessDestroy(process->host);
    }
    Host->UserThreadDestroy(thread->user);
    thread->user = NULL;
    if (last) EndProcess(process, exitCode);
    Unlock();
    /* In the dead state the thread is not scheduled again; the lines after the sleep are reached
       only if that fails. */
    Host->ScheduleSetState(SCHEDULE_STATE_DEAD);
    Host->ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
    Host->DebugError(__FILE__, __LINE__);
    __builtin_unreachable();
}

__attribute__((noreturn)) static void KillProcess(UTHREAD* thread, int signal) {
    GPROCESS* process = thread->process;
    /* Recorded before the other threads can see the kill, so that EndProcess and WaitPid report
       this signal and not the SIGKILL those threads receive. The exit code is 128 plus the signal,
       139 for a segmentation fault. */
    process->killSignal = signal;
    if (!process->hostDestroyed) {
        /* Its other threads hear of it as a kill from outside and end themselves. */
        process->hostDestroyed = 1;
        Host->ProcessDestroy(process->host);
    }
    ExitThread(thread, 128 + signal);
}

/* ELF64 loading of the embedded program: every loadable segment on pages of its own, writable only if marked. */
static uint64_t LoadProgram(GPROCESS* process) {
    const unsigned char* image = UserProgramImage;
    const uint64_t size = (uint64_t)(UserProgramImageEnd - UserProgramImage);
    const Elf64_Ehdr* header = (const Elf64_Ehdr*)image;
    /* The headers are checked against the image's size before the segment table is read. */
    GUEST_CHECK(size >= sizeof(*header) && memcmp(header->e_ident, ELFMAG, SELFMAG) == 0);
    GUEST_CHECK(header->e_ident[EI_CLASS] == ELFCLASS64 && header->e_machine == EM_X86_64);
    GUEST_CHECK(header->e_phoff + (uint64_t)header->e_phnum * sizeof(Elf64_Phdr) <= size);
    const Elf64_Phdr* segments = (const Elf64_Phdr*)(image + header->e_phoff);
    for (unsigned i = 0; i < header->e_phnum; ++i) {
        const Elf64_Phdr* segment = &segments[i];
        if (segment->p_type != PT_LOAD || segment->p_memsz == 0) continue;
        GUEST_CHECK(segment->p_offset + segment->p_filesz <= size && segment->p_filesz <= segment->p_memsz);
        const uint64_t pageMask = PAGE_SIZE - 1;
        /* Widens the segment to whole pages: 0x1000 bytes at 0x401234 become 0x401000 to 0x403000,
           two pages. */
        const uint32_t start = (uint32_t)(segment->p_vaddr & ~pageMask);
        const uint32_t end = (uint32_t)((segment->p_vaddr + segment->p_memsz + pageMask) & ~pageMask);
        const int writable = (segment->p_flags & PF_W) != 0;
        /* Mapped writable at first, even for code, since ProcessCopyOut fails on read-only memory;
           ProcessProtect sets the final access once the bytes are in. */
        GUEST_CHECK(Host->ProcessAllocate(process->host, start, end - start, 1) == 0);
        /* Only the bytes in the file are copied; the rest of the segment up to p_memsz stays as
           the allocation left it. */
        GUEST_CHECK(Host->ProcessCopyOut(process->host, (uint32_t)segment->p_vaddr, image + segment->p_offset,
                                         (uint32_t)segment->p_filesz) == 0);
        GUEST_CHECK(Host->ProcessProtect(process->host, start, end - start, writable) == 0);
        AddRegion(process, start, end - start, writable, 0);
    }
    return header->e_entry;
}

/* A new process running the program with argv {"qor-test-user", mode, parameter}. */
static void SpawnProgram(const char* mode, const char* parameter) {
    /* Parent 0 matches no process, since ids start at 1000, so no WaitPid can collect this one. */
    GPROCESS* process = NewProcess(mode, 0);
    const uint64_t entry = LoadProgram(process);
    GUEST_CHECK(Host->ProcessAllocate(process->host, USER_STACK_TOP - USER_STACK_SIZE, USER_STACK_SIZE, 1) == 0);
    AddRegion(process, USER_STACK_TOP - USER_STACK_SIZE, USER_STACK_SIZE, 1, 0);

    const char* arguments[3] = {"qor-test-user", mode, parameter};
    const int count = parameter != NULL ? 3 : 2;
    /* Without a parameter the count is 2 and words[3] stays 0: it is then the NULL that ends argv,
       and words[4] ends the environment. */
    uint64_t words[6] = {(uint64_t)count, 0, 0, 0, 0, 0}; /* argc, argv[0..2], NULL, envp NULL */
    /* The strings fill the top 256 bytes of the stack upwards; the 48 bytes of words start 512
       below the top and so stay clear of them. */
    uint32_t text = USER_STACK_TOP - 256;
    for (int i = 0; i < count; ++i) {
        const uint32_t length = (uint32_t)strlen(arguments[i]) + 1;
        GUEST_CHECK(text + length <= USER_STACK_TOP);
        GUEST_CHECK(Host->ProcessCopyOut(process->host, text, arguments[i], length) == 0);
        words[1 + i] = text;
        text += length;
    }
    /* This is 0x7feffe00, a multiple of 16, as the x86-64 ABI wants the stack pointer at program
       entry. */
    const uint32_t stack = USER_STACK_TOP - 512;
    GUEST_CHECK(Host->ProcessCopyOut(process->host, stack, words, sizeof(words)) == 0);

    USER_REGISTERS registers;
    memset(&registers, 0, sizeof(registers));
    registers.rsp = stack;
    registers.rip = entry;
    registers.rflags = 0x202;
    GuestPrint("process %u (%s) started, host pid %d", process->pid, process->comm,
               Host->ProcessGetHostPid(process->host));
    StartThread(process, &registers, 0, "main");
}

static int64_t Write(UTHREAD* thread, uint64_t descriptor, uint64_t address, uint64_t length) {
    if (descriptor != 1 && descriptor != 2) return -EINVAL;
    char buffer[512];
    /* One call takes at most 511 bytes, which leaves room for the terminator. A write of 600
       returns 511, and the program has to write the rest itself. */
    if (length >= sizeof(buffer)) length = sizeof(buffer) - 1;
    if (Host->ProcessCopyIn(thread->process->host, (uint32_t)address, buffer, (uint32_t)length) != 0) return -EFAULT;
    buffer[length] = '\0';
    /* One console line per line written. */
    char* line = buffer;
    /* The loop includes the terminator, so that a last line without a newline is printed too.
       Empty lines are dropped: "a", two newlines and "b" give two console lines. A zero byte
       inside the data ends the printing, though the full length is returned. */
    for (uint64_t i = 0; i <= length; ++i) {
        if (buffer[i] == '\n' || buffer[i] == '\0') {
            const char end = buffer[i];
            buffer[i] = '\0';
            if (*line != '\0') Host->DebugPrint("console", line);
            if (end == '\0') break;
            line = &buffer[i + 1];
        }
    }
    return (int64_t)length;
}

static int64_t Fork(UTHREAD* thread, const USER_REGISTERS* registers) {
    GPROCESS* parent = thread->process;
    GPROCESS* child = NewProcess(parent->comm, parent->pid);
    for (int i = 0; i < parent->regionCount; ++i) {
        const REGION* region = &parent->regions[i];
        /* Each region appears at the same address in the child. The copy argument is the opposite
           of shared, so memory from MapShared stays common to both, while the rest is the child's
           own. */
        Host->ProcessRemap(child->host, region->address, region->length, parent->host, region->address,
                           !region->shared, region->writable);
        AddRegion(child, region->address, region->length, region->writable, region->shared);
    }
    memcpy(child->actions, parent->actions, sizeof(child->actions));
    USER_REGISTERS start = *registers;
    /* The child resumes at the same instruction as its parent and tells itself apart by the 0 in
       rax; the parent gets the child's pid. */
    start.rax = 0;
    GuestPrint("process %u (%s) forked from %u, host pid %d", child->pid, child->comm, parent->pid,
               Host->ProcessGetHostPid(child->host));
    /* Only the calling thread lives on in the child, whatever other threads the parent has. */
    StartThread(child, &start, thread->threadPointer, "main");
    return child->pid;
}

static int64_t WaitPid(UTHREAD* thread, uint32_t pid, uint32_t statusAddress) {
    for (;;) {
        /* Looked up and checked afresh after each wake-up, because another thread may have
           collected the child during the sleep. */
        GPROCESS* child = FindProcess(pid);
        if (child == NULL || child->parentPid != thread->process->pid || child->reaped) return -ECHILD;
        if (child->ended) {
            /* The layout of a Unix wait status: exit code 3 gives 0x300, an end by signal 9 gives
               9. */
            const int32_t status = child->killSignal != 0 ? child->killSignal : (child->exitCode & 0xff) << 8;
            /* A failed copy leaves the child uncollected, so the caller can try again with a good
               address. */
            if (statusAddress != 0 &&
                Host->ProcessCopyOut(thread->process->host, statusAddress, &status, sizeof(status)) != 0) {
                return -EFAULT;
            }
            child->reaped = 1;
            return pid;
        }
        /* The state word is set before the lock goes, so a wake-up in between is not lost. */
        child->waiter = Host->KernelThreadGetSelf();
        Host->ScheduleSetState(1);
        Unlock();
        Host->ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
        Lock();
        child->waiter = NULL;
    }
}

/* Sets the thread up to run the process's handler for signal, returning through a trampoline into what
   registers hold now. */
static void DeliverSignal(UTHREAD* thread, USER_REGISTERS* registers, int signal) {
    /* Saves all registers and the FPU state on the user's stack, where SignalReturn finds them
       when the handler is done. */
    GPROCESS* process = thread->process;
    const SIGNAL_ACTION* action = &process->actions[signal];
    SIGNAL_FRAME frame;
    frame.signal = (uint64_t)signal;
    frame.registers = *registers;
    Host->UserThreadGetFpuContext(thread->user, frame.fpu);
    /* The x86-64 ABI lets code use 128 bytes below its stack pointer without moving it, so the
       frame starts under those. Rounding down keeps it on a 16-byte boundary. */
    const uint64_t top = (registers->rsp - 128 - sizeof(frame)) & ~(uint64_t)15; /* below the red zone */
    const uint64_t trampoline = (action->flags & USER_SA_SIGINFO) != 0
                                    ? Host->ProcessGetSigreturnRtTrampolineVa(process->host)
                                    : Host->ProcessGetSigreturnTrampolineVa(process->host);
    if (Host->ProcessCopyOut(process->host, (uint32_t)top, &frame, sizeof(frame)) != 0 ||
        Host->ProcessCopyOut(process->host, (uint32_t)(top - 8), &trampoline, sizeof(trampoline)) != 0) {
        /* Without a frame on the stack the handler could never return, so the process ends here;
           KillProcess does not come back. */
        KillProcess(thread, SIGNAL_SEGV);
    }
    /* The stack pointer is 8 below a multiple of 16, just as after a call instruction, and it
       points to the trampoline as the return address. */
    registers->rsp = top - 8;
    registers->rip = action->handler;
    registers->rax = (uint64_t)signal;
    /* The first argument of a handler under the x86-64 calling convention. */
    registers->rdi = (uint64_t)signal;
    registers->rsi = 0;
    /* With USER_SA_SIGINFO the third argument is the address of the saved frame, otherwise 0. */
    registers->rdx = (action->flags & USER_SA_SIGINFO) != 0 ? top : 0;
}

static void SignalReturn(UTHREAD* thread, USER_REGISTERS* registers) {
    SIGNAL_FRAME frame;
    /* The handler's return took the trampoline address off the stack, so rsp now points at the
       frame. The frame lies in user memory, where the program can change it, hence the check of
       its signal number; a bad one ends the process. */
    if (Host->ProcessCopyIn(thread->process->host, (uint32_t)registers->rsp, &frame, sizeof(frame)) != 0 ||
        frame.signal == 0 || frame.signal >= USER_SIGNAL_COUNT) {
        KillProcess(thread, SIGNAL_SEGV);
    }
    *registers = frame.registers;
    Host->UserThreadSetFpuContext(thread->user, frame.fpu);
}

static int64_t Kill(UTHREAD* thread, USER_REGISTERS* registers) {
    GPROCESS* process = thread->process;
    const uint64_t signal = registers->rcx;
    /* A process can signal only itself; any other pid is reported as not found. */
    if (registers->rbx != process->pid) return -ESRCH;
    if (signal == 0 || signal >= USER_SIGNAL_COUNT) return -EINVAL;
    /* Must precede DeliverSignal: the frame saves this 0, which the program sees as the call's
       result once its handler has returned. */
    registers->rax = 0;
    if (process->actions[signal].handler == 0) KillProcess(thread, (int)signal);
    DeliverSignal(thread, registers, (int)signal);
    /* SystemCall stores the returned value in rax, so it must be the one DeliverSignal put there.
       For signal 10 the handler starts with rax 10, while the saved frame holds 0. */
    return (int64_t)registers->rax;
}

static int64_t CheckRegisters(UTHREAD* thread, const USER_REGISTERS* registers) {
    static const unsigned checked[] = {1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15, 16, 17};
    /* Reads the structure as an array of 64-bit words; a word's index also selects its expected
       pattern. A mismatch returns 0xbad00 plus the index, so word 10 gives 0xbad0a. */
    const uint64_t* words = (const uint64_t*)registers;
    for (unsigned i = 0; i < sizeof(checked) / sizeof(checked[0]); ++i) {
        if (words[checked[i]] != (uint64_t)USER_REGISTER_PATTERN(checked[i])) return 0xbad00 + checked[i];
    }
    /* The thread resumes right after its int 0x7e. */
    uint8_t code[2];
    /* The instruction is two bytes long, cd 7e, so it starts 2 before the address at which the
       thread resumes. */
    if (Host->ProcessCopyIn(thread->process->host, (uint32_t)registers->rip - 2, code, 2) != 0 || code[0] != 0xcd ||
        code[1] != 0x7e) {
        return 0xbad00;
    }
    return USER_REGISTERS_OK;
}

static int64_t CheckFpu(UTHREAD* thread) {
    /* Byte offsets in the x86 FXSAVE layout, in which each XMM register takes 16 bytes. */
    enum { kMxcsr = 24, kXmm0 = 160, kXmm1 = 176 };
    uint8_t context[USER_FPU_CONTEXT_SIZE];
    Host->UserThreadGetFpuContext(thread->user, context);
    const uint64_t xmm0[2] = {USER_FPU_XMM0_LOW, USER_FPU_XMM0_HIGH};
    const uint64_t xmm1[2] = {USER_FPU_XMM1_LOW, USER_FPU_XMM1_HIGH};
    const uint32_t mxcsr = USER_FPU_MXCSR;
    /* The result names the first check that failed: 1 for XMM0, 2 for XMM1, 3 for MXCSR, 4 when
       the state read back differs from the one set. */
    if (memcmp(context + kXmm0, xmm0, sizeof(xmm0)) != 0) return 1;
    if (memcmp(context + kXmm1, xmm1, sizeof(xmm1)) != 0) return 2;
    if (memcmp(context + kMxcsr, &mxcsr, sizeof(mxcsr)) != 0) return 3;
    const uint64_t changed[2] = {USER_FPU_XMM1_NEW_LOW, USER_FPU_XMM1_NEW_HIGH};
    /* Only XMM1 changes, so the program can see after the call that the new state reached its
       registers. */
    memcpy(context + kXmm1, changed, sizeof(changed));
    Host->UserThreadSetFpuContext(thread->user, context);
    uint8_t again[USER_FPU_CONTEXT_SIZE];
    Host->UserThreadGetFpuContext(thread->user, again);
    return memcmp(context, again, sizeof(again)) == 0 ? 0 : 4;
}

static int64_t MapShared(GPROCESS* process, uint64_t address, uint64_t length) {
    /* Whole pages only, and nothing above the top of the user stack. */
    if (address % PAGE_SIZE != 0 || length == 0 || length % PAGE_SIZE != 0 || address + length > USER_STACK_TOP) {
        return -EINVAL;
    }
    Host->ProcessAllocate(process->host, (uint32_t)address, (uint32_t)length, 1);
    /* Recorded as shared, so that a later Fork maps the same memory into the child instead of
       copying it. */
    AddRegion(process, (uint32_t)address, (uint32_t)length, 1, 1);
    return 0;
}

/* Between the two marks lie the calls' round trips: from the first mark's return to the second mark's entry. */
static void BenchMark(GPROCESS* process) {
    const uint64_t now = Host->ClockRead();
    if (!process->benchRunning) {
        process->benchRunning = 1;
        process->benchCalls = 0;
        process->benchStart = now;
        return;
    }
    process->benchRunning = 0;
    /* One more than the calls counted: 999 USER_SYS_GETPID calls between the marks make 1000
       trips, because the way out of the first mark and into the second adds up to one more. Other
       system calls are not counted. */
    const uint64_t roundTrips = (uint64_t)process->benchCalls + 1;
    GuestPrint("Round trip of %llu system calls: %llu ns each", (unsigned long long)roundTrips,
               (unsigned long long)((now - process->benchStart) / roundTrips));
}

static void SystemCall(UTHREAD* thread, USER_REGISTERS* registers) {
    GPROCESS* process = thread->process;
    /* The number comes in rax and the arguments in rbx, rcx and rdx; the result goes back in rax.
       Only the low 32 bits of the number count. */
    switch ((uint32_t)registers->rax) {
        case USER_SYS_EXIT:
            /* Does not return, so the case cannot fall through. */
            ExitThread(thread, (int)registers->rbx);
        case USER_SYS_FORK:
            registers->rax = (uint64_t)Fork(thread, registers);
            break;
        case USER_SYS_WRITE:
            registers->rax = (uint64_t)Write(thread, registers->rbx, registers->rcx, registers->rdx);
            break;
        case USER_SYS_WAITPID:
            registers->rax = (uint64_t)WaitPid(thread, (uint32_t)registers->rbx, (uint32_t)registers->rcx);
            break;
        case USER_SYS_GETPID:
            if (process->benchRunning) ++process->benchCalls;
            registers->rax = process->pid;
            break;
        case USER_SYS_KILL:
            registers->rax = (uint64_t)Kill(thread, registers);
            break;
        case USER_SYS_SIGRETURN:
        case USER_SYS_RT_SIGRETURN:
            /* The saved registers have replaced the current ones, so rax must not be given a
               result here; that would damage the interrupted code's value. */
            SignalReturn(thread, registers);
            break;
        case USER_SYS_CLONE: {
            USER_REGISTERS start = *registers;
            /* The new thread continues at the same instruction in the same process, with 0 in rax
               and the stack that rcx named; the creator gets its thread id. */
            start.rax = 0;
            start.rsp = registers->rcx;
            registers->rax = StartThread(process, &start, thread->threadPointer, "clone")->tid;
            break;
        }
        case USER_SYS_SIGACTION:
            /* SIGKILL cannot be given a handler, so it is refused along with numbers out of range. */
            if (registers->rbx == 0 || registers->rbx >= USER_SIGNAL_COUNT || registers->rbx == SIGNAL_KILL) {
                registers->rax = (uint64_t)-EINVAL;
                break;
            }
            process->actions[registers->rbx].handler = registers->rcx;
            process->actions[registers->rbx].flags = (uint32_t)registers->rdx;
            registers->rax = 0;
            break;
        case USER_SYS_SET_THREAD_AREA:
            thread->threadPointer = (uint32_t)registers->rbx;
            registers->rax = 0;
            break;
        case USER_SYS_CHECK_REGISTERS:
            registers->rax = (uint64_t)CheckRegisters(thread, registers);
            break;
        case USER_SYS_CHECK_FPU:
            registers->rax = (uint64_t)CheckFpu(thread);
            break;
        case USER_SYS_MAP_SHARED:
            registers->rax = (uint64_t)MapShared(process, registers->rbx, registers->rcx);
            break;
        case USER_SYS_BENCH_MARK:
            BenchMark(process);
            registers->rax = 0;
            break;
        case USER_SYS_HANDLER_CALLS:
            /* Includes this very call, since Handler counts before it dispatches. */
            registers->rax = thread->handlerCalls;
            break;
        default:
            registers->rax = (uint64_t)-ENOSYS;
            break;
    }
}

static void Signal(UTHREAD* thread, USER_REGISTERS* registers, const USER_FAULT_INFO* fault) {
    GPROCESS* process = thread->process;
    const int signal = (int)fault->signalNumber;
    /* The thread's host process is gone, through KillProcess, ExitThread's teardown or a kill from
       outside. There is no user state to resume, so the thread only ends itself. */
    if (signal == SIGNAL_KILL) {
        GuestPrint("thread %u of process %u (%s) ended by signal %d code %d", thread->tid, process->pid,
                   process->comm, signal, (int)fault->signalCode);
        /* When KillProcess was first with signal 11, its siblings arrive here with 9 and the
           process still reports 11. */
        if (process->killSignal == 0) process->killSignal = SIGNAL_KILL;
        ExitThread(thread, 128 + SIGNAL_KILL);
    }
    /* Starts as zeros because the copy's result is not looked at: after a jump to unmapped memory
       there is nothing to read at rip. */
    uint8_t code[2] = {0, 0};
    Host->ProcessCopyIn(process->host, (uint32_t)registers->rip, code, sizeof(code));
    GuestPrint("thread %u of process %u (%s): signal %d code %d address %llx trap %u error %x at %llx, "
               "instruction %02x %02x",
               thread->tid, process->pid, process->comm, signal, (int)fault->signalCode,
               (unsigned long long)fault->address, fault->trapNumber, fault->errorCode,
               (unsigned long long)registers->rip, code[0], code[1]);
    if (signal > 0 && signal < USER_SIGNAL_COUNT && process->actions[signal].handler != 0) {
        /* The thread resumes in its handler. If that returns without having cured the cause, the
           faulting instruction runs again and the signal comes back. */
        DeliverSignal(thread, registers, signal);
        return;
    }
    KillProcess(thread, signal);
}

static void Handler(int kind, USER_REGISTERS* registers, USER_FAULT_INFO* fault) {
    UTHREAD* thread = Current();
    Lock();
    /* Counted under the lock, once for each system call or signal of the thread. */
    ++thread->handlerCalls;
    if (kind == USER_EXCEPTION_SYSTEM_CALL) {
        SystemCall(thread, registers);
    } else {
        GUEST_CHECK(kind == USER_EXCEPTION_SIGNAL && fault != NULL);
        Signal(thread, registers, fault);
    }
    /* Reached only when the thread goes on; a thread that ends has given up the lock in
       ExitThread. */
    Unlock();
}

/* Runs "mode[:parameter]" items of qor.programs one after another, each until its processes have ended. */
static void RunPrograms(void* argument) {
    (void)argument;
    KERNEL_THREAD* self = Host->KernelThreadGetSelf();
    Host->KernelThreadSetDetails(self, 1, "init", 1, "init");
    char list[256];
    GUEST_CHECK(GuestOption("qor.programs", list, sizeof(list)));
    /* For "a:1,b" this runs mode a with parameter 1, then mode b without one. Items are cut in
       place, so the separator is kept in next to tell whether more follow. */
    for (char* item = list; *item != '\0';) {
        char* end = item;
        while (*end != '\0' && *end != ',') ++end;
        const char next = *end;
        *end = '\0';
        char* parameter = NULL;
        for (char* p = item; *p != '\0'; ++p) {
            /* Only the first colon splits, so a parameter may contain further ones. */
            if (*p == ':') {
                *p = '\0';
                parameter = p + 1;
                break;
            }
        }
        Lock();
        /* Set under the lock before the program starts, so that EndProcess finds someone to wake
           however soon the program ends. */
        Driver = self;
        SpawnProgram(item, parameter);
        while (LiveProcesses != 0) {
            /* The state is set while the lock is still held. If the last process ends between
               Unlock and the sleep, its wake-up undoes the state and the sleep does not last. The
               loop checks the count again after any wake-up. */
            Host->ScheduleSetState(1);
            Unlock();
            Host->ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
            Lock();
        }
        Unlock();
        item = next != '\0' ? end + 1 : end;
    }
    /* The records hold the kernel threads, and all programs have ended by now, so each join only
       waits for a thread on its way out. */
    for (uint32_t i = 0; i < ThreadCount; ++i) GuestThreadJoin(&Threads[i].kernel);
    GuestPrint("User programs done");
}

/* The programs run from a kernel thread of their own, which becomes "init" with pid 1; the caller
   sleeps until all of them are done. */
void GuestRunUserPrograms(void) {
    GUEST_THREAD init;
    GuestThreadStart(&init, RunPrograms, NULL, 1);
    GuestThreadJoin(&init);
}

static int UserScenario(void) {
    GuestRunUserPrograms();
    return 0;
}

/* Compares without the terminator; expected may have up to 16 characters. */
static void CheckBytes(PROCESS* process, uint32_t address, const char* expected) {
    char bytes[16];
    const uint32_t length = (uint32_t)strlen(expected);
    GUEST_CHECK(length <= sizeof(bytes));
    GUEST_CHECK(Host->ProcessCopyIn(process, address, bytes, length) == 0);
    GUEST_CHECK(memcmp(bytes, expected, length) == 0);
}

/* A descriptor mapped into a process shared and as a copy: the shared view follows both ways, the copy does not. */
static void CheckDescriptorMaps(PROCESS* process, const char* name, uint32_t at) {
    /* Only the second page is mapped, so a call that ignored the offset into the descriptor would
       show the wrong bytes. */
    DESCRIPTOR* descriptor = Host->DescriptorCreate(2 * PAGE_SIZE, name);
    Host->DescriptorWrite(descriptor, PAGE_SIZE, "before", 6);
    GUEST_CHECK(Host->ProcessMap(process, at, descriptor, PAGE_SIZE, PAGE_SIZE, 0, 1) == 0);
    /* The last two arguments ask for a copy without write access; the view above is shared and
       writable. So "after!" shows in the first alone, and writing to this one gives 14 below. */
    GUEST_CHECK(Host->ProcessMap(process, at + 0x10000, descriptor, PAGE_SIZE, PAGE_SIZE, 1, 0) == 0);
    Host->DescriptorWrite(descriptor, PAGE_SIZE, "after!", 6);
    CheckBytes(process, at, "after!");
    CheckBytes(process, at + 0x10000, "before");
    GUEST_CHECK(Host->ProcessCopyOut(process, at, "guest!", 6) == 0);
    char back[6];
    Host->DescriptorRead(descriptor, PAGE_SIZE, back, sizeof(back));
    GUEST_CHECK(memcmp(back, "guest!", 6) == 0);
    GUEST_CHECK(Host->ProcessCopyOut(process, at + 0x10000, "x", 1) == 14);
    Host->DescriptorDestroy(descriptor);
    /* The process keeps what it maps. */
    CheckBytes(process, at, "guest!");
}

/* Memory of guest processes through the host calls alone; the processes stay until the service is stopped, so
   the test can look at them from outside. */
static int MemoryScenario(void) {
    const uint32_t base = 0x10000000;
    PROCESS* source = Host->ProcessCreate();
    PROCESS* target = Host->ProcessCreate();
    GUEST_CHECK(Host->ProcessGetSigreturnTrampolineVa(source) == 0x80001004);
    GUEST_CHECK(Host->ProcessGetSigreturnRtTrampolineVa(target) == 0x8000100f);

    GUEST_CHECK(Host->ProcessAllocate(source, base, 2 * PAGE_SIZE, 1) == 0);
    GUEST_CHECK(Host->ProcessCopyOut(source, base + PAGE_SIZE, "before", 6) == 0);
    /* The same two pages twice: here as a copy, which must keep "before", and below shared, which
       must follow the source and carry writes back to it. */
    GUEST_CHECK(Host->ProcessRemap(target, 0x30000000, 2 * PAGE_SIZE, source, base, 1, 1) == 0);
    GUEST_CHECK(Host->ProcessRemap(target, 0x40000000, 2 * PAGE_SIZE, source, base, 0, 1) == 0);
    GUEST_CHECK(Host->ProcessCopyOut(source, base + PAGE_SIZE, "after!", 6) == 0);
    CheckBytes(target, 0x30000000 + PAGE_SIZE, "before");
    CheckBytes(target, 0x40000000 + PAGE_SIZE, "after!");
    GUEST_CHECK(Host->ProcessCopyOut(target, 0x40000000, "back", 4) == 0);
    CheckBytes(source, base, "back");

    char bytes[16];
    GUEST_CHECK(Host->ProcessCopyIn(source, 0x50000000, bytes, sizeof(bytes)) == 14);
    GUEST_CHECK(Host->ProcessCopyOut(source, 0x50000000, bytes, sizeof(bytes)) == 14);
    /* The range starts 8 bytes before the end of the mapping, so half of its 16 bytes exist; a
       partly mapped range must fail as a whole. */
    GUEST_CHECK(Host->ProcessCopyIn(source, base + 2 * PAGE_SIZE - 8, bytes, sizeof(bytes)) == 14);
    GUEST_CHECK(Host->ProcessProtect(source, 0x50000000, PAGE_SIZE, 1) == 13);
    /* The page that holds the sigreturn trampolines, whose addresses were checked above; a guest
       must not be able to change its protection. */
    GUEST_CHECK(Host->ProcessProtect(source, 0x80001000, PAGE_SIZE, 1) == 13);
    GUEST_CHECK(Host->ProcessProtect(source, base, PAGE_SIZE, 0) == 0);
    GUEST_CHECK(Host->ProcessCopyOut(source, base, "x", 1) == 14);
    /* Takes away the second page alone, after which reading even one byte of it must fail. */
    GUEST_CHECK(Host->ProcessDeallocate(source, base + PAGE_SIZE, PAGE_SIZE) == 0);
    GUEST_CHECK(Host->ProcessCopyIn(source, base + PAGE_SIZE, bytes, 1) == 14);

    CheckDescriptorMaps(target, "guest/mapped", 0x60000000);
    CheckDescriptorMaps(target, "vmalloc/mapped", 0x61000000);

    GuestPrint("Memory checks passed, host pids %d %d", Host->ProcessGetHostPid(source),
               Host->ProcessGetHostPid(target));
    Host->ShutdownSleep();
    Host->ProcessDestroy(target);
    Host->ProcessDestroy(source);
    return 0;
}

/* The first allocation covers 0x10000000 to 0x10002000, and the second asks for the page at
   0x10001000 inside it. The pid is printed before that call, so the log has it whatever the call
   does. */
static int AllocateOverMapped(void) {
    PROCESS* process = Host->ProcessCreate();
    GUEST_CHECK(Host->ProcessAllocate(process, 0x10000000, 2 * PAGE_SIZE, 1) == 0);
    GuestPrint("Allocating again in host pid %d", Host->ProcessGetHostPid(process));
    Host->ProcessAllocate(process, 0x10001000, PAGE_SIZE, 1);
    return 0;
}

/* FindScenario walks this table until it meets the NULL name, so that entry has to stay last. */
const GUEST_SCENARIO ProcessScenarios[] = {
    {"user", UserScenario},
    {"memory", MemoryScenario},
    {"allocate-over-mapped", AllocateOverMapped},
    {NULL, NULL},
};
