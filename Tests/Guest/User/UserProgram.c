/* The test user program: one small guest program with one mode per behaviour the tests look at, chosen by its
   first argument (a second one is the mode's parameter). Each mode says on the console what it saw and exits with
   0 when that was right; the fault modes never get that far. */
#include <stddef.h>
#include <stdint.h>

#include "Tests/Guest/Freestanding.h"
#include "Tests/Guest/UserAbi.h"

long user_syscall(long number, long a1, long a2, long a3, long a4, long a5);
long user_check_registers(void);
long user_check_fpu(void);
void user_set_xmm5(const uint64_t value[2]);
void user_get_xmm5(uint64_t value[2]);
void user_clobber_xmm5(void);
long user_clone(void* stackTop, int (*function)(void));
long user_internal(long command, long value);
uint64_t user_fs_word(void);
void user_spin(void) __attribute__((noreturn));
void user_fault_read(void);
void user_read_and_return(void);
void user_read_returned(void);
void user_fault_write(void);
void user_fault_ud2(void);
void user_fault_divide(void);
void user_fault_int3(void);
void user_fault_host_syscall(void);
void user_fault_host_exit(void);
void user_fault_int80(void);

int main(int argc, char** argv);

static long Call(long number, long a1, long a2, long a3) { return user_syscall(number, a1, a2, a3, 0, 0); }

static size_t Length(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

static int Equal(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* One console line: the text, then the number in decimal when there is one. */
static void Say(const char* text, long number, int withNumber) {
    char line[160];
    size_t length = 0;
    /* Stops the text at 136 characters, which leaves 24 bytes for a sign, up to 20 digits and the
       newline. */
    for (const char* p = text; *p != '\0' && length < sizeof(line) - 24; ++p) line[length++] = *p;
    if (withNumber) {
        char digits[24];
        int count = 0;
        /* Unsigned negation keeps the magnitude right even for the smallest long. */
        unsigned long value = number < 0 ? 0ul - (unsigned long)number : (unsigned long)number;
        do {
            digits[count++] = (char)('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (number < 0) line[length++] = '-';
        while (count > 0) line[length++] = digits[--count];
    }
    line[length++] = '\n';
    Call(USER_SYS_WRITE, 1, (long)line, (long)length);
}

static void Print(const char* text) { Say(text, 0, 0); }

/* Reads up to the first character that is not a digit, so text without leading digits gives 0.
   There is no sign handling. */
static long Number(const char* text) {
    long value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
    return value;
}

static int Hello(void) {
    Print("Hello from user space");
    return 0;
}

static int Registers(void) {
    const long changed = user_check_registers();
    if (changed != 0) {
        Say("registers: changed across the call: ", changed, 1);
        return 1;
    }
    Print("registers: every register arrived at the handler and came back");
    return 0;
}

/* The first word is a marker: reading it back through FS shows that the FS base really points at
   this array. */
static uint64_t ThreadArea[2] = {0x7e57ab1e5a5a5a5a, 0};

static int ThreadPointer(void) {
    /* The counter includes the call that reads it. If this gives 5, the set call is the 6th and
       the next reading gives 7; the get call must not count, so the last reading gives 8. */
    const long before = Call(USER_SYS_HANDLER_CALLS, 0, 0, 0);
    if (user_internal(2, (long)ThreadArea) != 0) return 1;
    if (user_fs_word() != ThreadArea[0]) return 2;
    const long afterSet = Call(USER_SYS_HANDLER_CALLS, 0, 0, 0);
    if (user_internal(1, 0) != (long)ThreadArea) return 3;
    const long afterGet = Call(USER_SYS_HANDLER_CALLS, 0, 0, 0);
    if (afterSet != before + 2) return 4; /* int 0x7c 2 reached the handler, as set_thread_area */
    if (afterGet != afterSet + 1) return 5; /* int 0x7c 1 did not */
    Print("thread-pointer: set through the handler, read back without it, FS base follows");
    return 0;
}

static int Fpu(void) {
    const long result = user_check_fpu();
    if (result != 0) {
        Say("fpu: wrong after the call: ", result, 1);
        return 1;
    }
    Print("fpu: the handler read xmm0, xmm1 and MXCSR and its change of xmm1 came back alone");
    return 0;
}

static volatile uint64_t PrivateWord = 1;
#define SHARED_ADDRESS 0x20000000

/* The exit code tells which step failed: 1 to 6 come from the parent, while the child ends with 7
   when its private copy was still 1 and with 8 when it saw the parent's write. */
static int Fork(void) {
    volatile uint64_t* shared = (volatile uint64_t*)SHARED_ADDRESS;
    if (Call(USER_SYS_MAP_SHARED, SHARED_ADDRESS, 4096, 0) != 0) return 1;
    *shared = 1;
    const long child = Call(USER_SYS_FORK, 0, 0, 0);
    if (child < 0) return 2;
    if (child == 0) {
        /* The parent writes its copy right after the fork; a snapshot never shows that. */
        const int sawParent = PrivateWord != 1;
        /* The child writes 2 to both words. The private one has to stay in its own copy, the
           shared one has to reach the parent. */
        PrivateWord = 2;
        *shared = 2;
        return sawParent ? 8 : 7;
    }
    PrivateWord = 3;
    int status = 0;
    if (Call(USER_SYS_WAITPID, child, (long)&status, 0) != child) return 3;
    /* The exit code sits above the low eight bits of the status, so a child that exits with 7
       reports 0x700. */
    if ((status >> 8) != 7) {
        Say("fork: child status ", status >> 8, 1);
        return 4;
    }
    /* Still 3 only if the child's 2 did not leak into the parent's copy. */
    if (PrivateWord != 3) return 5;
    if (*shared != 2) return 6;
    Print("fork: the child had a snapshot, the shared page showed its write");
    return 0;
}

/* Indexed by signal number. Volatile because the handlers write it behind the back of the code
   that reads it after the system call. */
static volatile long Handled[USER_SIGNAL_COUNT];

static void PlainHandler(int signal) {
    Handled[signal] = signal;
    /* Overwrites xmm5 on purpose: the interrupted code gets its pattern back only if the kernel
       restores the FPU state when the handler returns. */
    user_clobber_xmm5();
}

static void InfoHandler(int signal, void* info, void* context) {
    (void)info;
    /* A missing context is recorded as -1, which the comparison in Signals then reports as a
       failure. */
    Handled[signal] = context != NULL ? signal : -1;
    user_clobber_xmm5();
}

/* Signal 10 covers the one-argument handler and signal 12 the three-argument one, each with its
   own trampoline. The process signals itself and expects the handler to have run by the time the
   kill call returns. */
static int Signals(void) {
    static const uint64_t pattern[2] = {0x5151515151515151, 0xa5a5a5a5a5a5a5a5};
    if (Call(USER_SYS_SIGACTION, 10, (long)PlainHandler, 0) != 0) return 1;
    if (Call(USER_SYS_SIGACTION, 12, (long)InfoHandler, USER_SA_SIGINFO) != 0) return 2;
    const long pid = Call(USER_SYS_GETPID, 0, 0, 0);
    for (int signal = 10; signal <= 12; signal += 2) {
        /* The pattern has to be in xmm5 when the kill call is made, so code that uses that
           register must not be put between here and the read below. */
        user_set_xmm5(pattern);
        if (Call(USER_SYS_KILL, pid, signal, 0) != 0) return 3;
        uint64_t after[2];
        user_get_xmm5(after);
        if (Handled[signal] != signal) return 4;
        if (after[0] != pattern[0] || after[1] != pattern[1]) return 5;
    }
    Print("signals: 10 and 12 ran their handlers and returned through the trampolines");
    return 0;
}

/* Changes the saved rip, so the thread resumes at user_read_returned. Without this it would go
   back to the faulting read and fault again. */
static void SegvHandler(int signal, void* info, void* context) {
    (void)info;
    ((uint64_t*)context)[USER_SIGNAL_FRAME_RIP_WORD] = (uint64_t)user_read_returned;
    Handled[signal] = signal;
}

static int SegvHandled(void) {
    if (Call(USER_SYS_SIGACTION, 11, (long)SegvHandler, USER_SA_SIGINFO) != 0) return 1;
    /* Faults inside, and comes back here only because SegvHandler redirects the thread. */
    user_read_and_return();
    if (Handled[11] != 11) return 2;
    Print("segv-handled: the handler moved the thread past the fault");
    return 0;
}

static uint8_t CloneStack[16384] __attribute__((aligned(16)));

/* Needs no return value, since user_spin is declared never to return. */
static int SpinClone(void) {
    Print("spin: thread 2 spinning");
    user_spin();
}

static int Spin(void) {
    /* Passes the end of the array because stacks grow downwards; the 16-byte alignment of the
       array and its size keep the top aligned as well. The creating thread expects a positive
       result. */
    if (user_clone(CloneStack + sizeof(CloneStack), SpinClone) <= 0) return 1;
    Print("spin: thread 1 spinning");
    user_spin();
}

/* The two marks enclose exactly count getpid calls, so nothing else may be called between them or
   it would be timed too. */
static int Calls(long count) {
    Call(USER_SYS_BENCH_MARK, 0, 0, 0);
    for (long i = 0; i < count; ++i) Call(USER_SYS_GETPID, 0, 0, 0);
    Call(USER_SYS_BENCH_MARK, 0, 0, 0);
    return 0;
}

static int Unknown(void) {
    const long result = Call(400, 0, 0, 0);
    Say("unknown: call 400 returned ", result, 1);
    /* -38 is Linux's -ENOSYS, the answer for a system call number that does not exist. */
    return result == -38 ? 0 : 1;
}

/* Modes that are expected to end in a fault. If one of these functions returns, main exits with
   99, which tells a missing fault from the small step numbers of the other modes. */
static const struct {
    const char* name;
    void (*fault)(void);
} Faults[] = {
    {"fault-read", user_fault_read},     {"fault-write", user_fault_write},
    {"fault-ud2", user_fault_ud2},       {"fault-divide", user_fault_divide},
    {"fault-int3", user_fault_int3},     {"fault-syscall", user_fault_host_syscall},
    {"fault-int80", user_fault_int80},   {"fault-exit", user_fault_host_exit},
};

int main(int argc, char** argv) {
    /* 100 means no mode was given and 101, at the end, an unknown one; both stay clear of the step
       numbers that the modes return. */
    if (argc < 2) return 100;
    const char* mode = argv[1];
    if (Equal(mode, "hello")) return Hello();
    if (Equal(mode, "registers")) return Registers();
    if (Equal(mode, "thread-pointer")) return ThreadPointer();
    /* Has no check of its own: the result becomes the exit status. */
    if (Equal(mode, "internal-3")) return (int)user_internal(3, 0);
    if (Equal(mode, "fpu")) return Fpu();
    if (Equal(mode, "fork")) return Fork();
    if (Equal(mode, "signals")) return Signals();
    if (Equal(mode, "segv-handled")) return SegvHandled();
    if (Equal(mode, "spin")) return Spin();
    if (Equal(mode, "calls")) return Calls(argc > 2 ? Number(argv[2]) : 1000);
    if (Equal(mode, "unknown")) return Unknown();
    for (size_t i = 0; i < sizeof(Faults) / sizeof(Faults[0]); ++i) {
        if (Equal(mode, Faults[i].name)) {
            Faults[i].fault();
            return 99;
        }
    }
    Say("unknown mode, length ", (long)Length(mode), 1);
    return 101;
}
