// User threads and processes in-process: what a guest kernel sees for each trap of a user thread (a call, or the
// guest's Linux signal numbers and codes), and the records' integrity rules.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Process.h"
#include "Core/Kal/UserThread.h"

// From what Linux delivers to the trap handler of a guest thread to what the guest kernel sees: a call, or the
// guest's signal number and code with the fault address, error code and trap number.
TEST(UserThreadTraps, EachHostTrapBecomesWhatTheGuestSees) {
    using Kind = UserThreadTrap::Kind;
    // The table uses these three outcomes; the fourth, kUnknown, has its own check after the loop
    // because it carries no guest signal.
    constexpr Kind kCall = Kind::kSystemCall, kInternal = Kind::kInternalCall, kSignal = Kind::kSignal;
    const struct {
        const char* name;
        // For a general protection fault raised by an int instruction, the error code is the
        // vector times 8 plus 2, the bit that marks an interrupt table entry: 0x7e gives 0x3F2,
        // 0x7c gives 0x3E2 and 0x80 gives 0x402. For a page fault, bit 0 means the page was
        // present but refused the access, so 4 expects code 1 while 5 and 7 expect code 2, except
        // at address 0, where 7 still expects 1.
        GuestTrap trap;  // signal, si_code, address, trap number, error code, x87 status, MXCSR
        Kind kind;
        // Written as guest numbers, not host macros: host SIGBUS and SIGSYS both arrive as 11.
        uint32_t signal;
        // Several floating point flags can be set at once, and one must win: x87 status 0x5 holds
        // invalid (1) and divide by zero (4) and gives 3, while MXCSR 0x30 holds underflow (0x10)
        // and precision (0x20) and gives 5.
        uint32_t code;
        // Not always the host's address: the SIGSEGV row with trap 13 and the SIGSYS row supply
        // one and expect 0.
        uint64_t address;
    } cases[] = {
        {"int 0x7e", {SIGSEGV, SI_KERNEL, 0, 13, 0x3F2, 0, 0}, kCall, 0, 0, 0},
        {"int 0x7c", {SIGSEGV, SI_KERNEL, 0, 13, 0x3E2, 0, 0}, kInternal, 0, 0, 0},
        {"int 0x80 without a gate", {SIGSEGV, SI_KERNEL, 0, 13, 0x402, 0, 0}, kSignal, 11, 1, 0},
        {"general protection keeps no address", {SIGSEGV, SI_KERNEL, 0x1234, 13, 0, 0, 0}, kSignal, 11, 1, 0},
        {"read of an unmapped page", {SIGSEGV, SEGV_MAPERR, 0x1000, 14, 4, 0, 0}, kSignal, 11, 1, 0x1000},
        {"write to a read-only page", {SIGSEGV, SEGV_ACCERR, 0x401000, 14, 7, 0, 0}, kSignal, 11, 2, 0x401000},
        {"refused at address 0", {SIGSEGV, SEGV_ACCERR, 0, 14, 7, 0, 0}, kSignal, 11, 1, 0},
        {"a page fault goes by its error code", {SIGSEGV, SEGV_MAPERR, 0x5000, 14, 5, 0, 0}, kSignal, 11, 2, 0x5000},
        {"other faults by the kernel's code", {SIGSEGV, SEGV_ACCERR, 0x5000, 12, 0, 0, 0}, kSignal, 11, 2, 0x5000},
        {"host system call stopped by the filter", {SIGSYS, 1, 0x401234, 0, 0, 0, 0}, kSignal, 11, 1, 0},
        {"beyond the end of a mapped file", {SIGBUS, BUS_ADRERR, 0x5000, 14, 4, 0, 0}, kSignal, 11, 0, 0x5000},
        {"bus error at address 0", {SIGBUS, BUS_ADRERR, 0, 14, 4, 0, 0}, kSignal, 11, 1, 0},
        {"ud2", {SIGILL, ILL_ILLOPN, 0x401000, 6, 0, 0, 0}, kSignal, 4, 1, 0x401000},
        {"privileged instruction", {SIGILL, ILL_PRVOPC, 0x401000, 13, 0, 0, 0}, kSignal, 4, 0, 0x401000},
        {"divide error", {SIGFPE, FPE_INTDIV, 0x401000, 0, 0, 0, 0}, kSignal, 8, 1, 0x401000},
        {"into", {SIGFPE, FPE_INTOVF, 0x401000, 4, 0, 0, 0}, kSignal, 8, 2, 0x401000},
        {"x87 divide by zero before invalid", {SIGFPE, FPE_FLTDIV, 0x401000, 16, 0, 0x5, 0}, kSignal, 8, 3, 0x401000},
        {"x87 overflow", {SIGFPE, FPE_FLTOVF, 0x401000, 16, 0, 0x28, 0}, kSignal, 8, 4, 0x401000},
        {"x87 error read from its status, not its code", {SIGFPE, FPE_INTDIV, 0x401000, 16, 0, 0x8, 0}, kSignal, 8, 4,
         0x401000},
        {"SIMD underflow", {SIGFPE, FPE_FLTUND, 0x401000, 19, 0, 0, 0x30}, kSignal, 8, 5, 0x401000},
        {"SIMD precision", {SIGFPE, FPE_FLTRES, 0x401000, 19, 0, 0, 0x20}, kSignal, 8, 6, 0x401000},
        {"SIMD invalid", {SIGFPE, FPE_FLTINV, 0x401000, 19, 0, 0, 0x1}, kSignal, 8, 7, 0x401000},
        {"SIMD reads MXCSR, not the x87 word", {SIGFPE, FPE_FLTUND, 0x401000, 19, 0, 0x4, 0x10}, kSignal, 8, 5,
         0x401000},
        {"denormal only", {SIGFPE, 0, 0x401000, 16, 0, 0x2, 0}, kSignal, 8, 0, 0x401000},
        {"int3", {SIGTRAP, SI_KERNEL, 0, 3, 0, 0, 0}, kSignal, 5, 1, 0},
        {"single step", {SIGTRAP, TRAP_TRACE, 0x401000, 1, 0, 0, 0}, kSignal, 5, 1, 0x401000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UserThreadTrap seen = UserThreadDecodeTrap(c.trap);
        // A wrong kind ends the whole test here, since the fault fields below would mean nothing.
        ASSERT_EQ(seen.kind, c.kind);
        // The zeros in the rows of the two call kinds are fillers and are not compared.
        if (c.kind != kSignal) continue;
        EXPECT_EQ(seen.fault.signalNumber, c.signal);
        EXPECT_EQ(seen.fault.signalCode, c.code);
        EXPECT_EQ(seen.fault.address, c.address);
        // Error code and trap number must pass through unchanged, so they are compared with the
        // input and need no columns of their own.
        EXPECT_EQ(seen.fault.errorCode, c.trap.errorCode);
        EXPECT_EQ(seen.fault.trapNumber, c.trap.trapNumber);
    }
    // A host signal of no row is the service's fatal "Cannot decode exception type".
    EXPECT_EQ(UserThreadDecodeTrap(GuestTrap {SIGTERM, 0, 0, 0, 0, 0, 0}).kind, Kind::kUnknown);
}

TEST(UserThreadsDeathTest, BrokenRecordsAndRulesAreFatal) {
    // In this style each death test runs the test binary anew, so the setup below is repeated in
    // every child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This does not make the test's own thread a kernel thread, which the two "No current kernel
    // thread" rows rely on.
    KernelThreadInit();
    // A record valid except for what the row breaks. The count is the one before the call, and the
    // message reports the one after it: releasing at 0 gives -1, acquiring at -1 gives 0.
    auto process = [](int references) {
        auto* record = new PROCESS {};
        record->leadingMagic = record->trailingMagic = kProcessMagic;
        record->referenceCount = references;
        return record;
    };
    // With both magics right, destroying this record gets past the integrity check and reaches the
    // one for a current kernel thread.
    auto thread = [] {
        auto* record = new USER_THREAD {};
        record->leadingMagic = record->trailingMagic = kUserThreadMagic;
        return record;
    };
    USER_REGISTERS registers {};
    const struct {
        const char* name;
        // Deferred so that the fatal call runs only inside the child. The copy of zero bytes from
        // a null buffer shows that the magic is checked even when there is nothing to copy.
        std::function<void()> breakRule;
        // A regular expression searched for in the child's standard error; record addresses vary,
        // hence the hexadecimal pattern.
        const char* line;
    } cases[] = {
        {"process leading magic", [&] { PROCESS* p = process(1); p->leadingMagic = 0; ProcessProtect(p, 0, 4096, 0); },
         "Process 0x[0-9a-f]+ has bogus leading magic"},
        {"process trailing magic",
         [&] { PROCESS* p = process(1); p->trailingMagic++; ProcessCopyIn(p, 0, nullptr, 0); },
         "Process 0x[0-9a-f]+ has bogus trailing magic"},
        {"released too often", [&] { ProcessRelease(process(0)); }, "Bad process refcount -1"},
        {"acquired after its end", [&] { ProcessAcquire(process(-1)); }, "Bad process refcount 0"},
        {"thread leading magic",
         [&] { USER_THREAD* t = thread(); t->leadingMagic = 0; UserThreadSetDetails(t, 1, "", 1, ""); },
         "User thread 0x[0-9a-f]+ has bogus leading magic"},
        {"thread trailing magic", [&] { USER_THREAD* t = thread(); t->trailingMagic = 0; UserThreadDestroy(t); },
         "User thread 0x[0-9a-f]+ has bogus trailing magic"},
        {"created off a kernel thread", [&] { UserThreadCreate(process(1), &registers, 0); },
         "No current kernel thread"},
        {"destroyed off a kernel thread", [&] { UserThreadDestroy(thread()); }, "No current kernel thread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The child must exit normally with status 1; death by a signal, such as a crash on the
        // broken record, fails the row even if the message was printed.
        EXPECT_EXIT(c.breakRule(), ::testing::ExitedWithCode(1), c.line);
    }
}
