#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "Tests/Platform/GuestProcess/GuestHarness.h"

using GuestHarness::Harness;

namespace {

constexpr uint64_t kGeneralProtection = 13, kPageFault = 14;
constexpr uint64_t kSystemCallGate = 0x3F2, kInternalCallGate = 0x3E2;
constexpr int kSysSeccomp = 1;  // the si_code of a call the filter stopped

// The block as its 18 words, in their order.
using RegisterWords = std::array<uint64_t, sizeof(USER_REGISTERS) / sizeof(uint64_t)>;
RegisterWords WordsOf(const USER_REGISTERS& registers) {
    RegisterWords words;
    memcpy(words.data(), &registers, sizeof(registers));
    return words;
}

// int 0x7e and int 0x7c arrive as general-protection faults with the gate's error code.
void ExpectGate(const GuestException& exception, uint64_t gate) {
    ASSERT_EQ(exception.kind, GuestException::Kind::kTrap);
    EXPECT_EQ(exception.trap.signal, SIGSEGV);
    EXPECT_EQ(exception.trap.code, SI_KERNEL);
    EXPECT_EQ(exception.trap.trapNumber, kGeneralProtection);
    EXPECT_EQ(exception.trap.errorCode, gate);
}

// Resumes after the int instruction of a system call.
void ResumeAfterCall(GuestThread& thread, USER_REGISTERS registers) {
    registers.rip += 2;
    thread.Resume(registers);
}

class GuestThreads : public ::testing::Test {
protected:
    void SetUp() override { task_ = harness_.NewLoadedProcess(); }
    uint64_t Symbol(const std::string& name) { return harness_.image().Symbol(name); }

    Harness harness_;
    std::shared_ptr<GuestTask> task_;
};

}  // namespace

TEST_F(GuestThreads, AThreadStartsWithExactlyItsRegistersAndFsBase) {
    // Signals for the service's process group (log reopening, rotation) stay blocked in guest threads: sent before
    // the thread starts, they are still pending when it stops at its first instruction.
    ASSERT_EQ(kill(task_->pid(), SIGHUP), 0);
    ASSERT_EQ(kill(task_->pid(), SIGUSR1), 0);
    RegisterWords words;
    for (unsigned i = 0; i < words.size(); ++i) words[i] = 0x1111111111111111ULL * (i % 15 + 1) + i;
    USER_REGISTERS start;
    memcpy(&start, words.data(), sizeof(start));
    start.rsp = GuestHarness::kStackTop - 0x100;
    start.rflags = 0xac7;  // CF PF ZF SF OF, and the bits that are always set
    auto thread = harness_.StartThread(*task_, "user_registers", start, Symbol("fs_area"));
    ASSERT_GT(thread->threadId(), 0);

    const GuestException first = thread->Wait();
    ExpectGate(first, kSystemCallGate);
    EXPECT_EQ(TestSupport::ProcessStatusField(task_->pid(), "ShdPnd"), "0000000000000201");
    USER_REGISTERS expected = start;
    expected.rip = Symbol("user_registers");
    EXPECT_EQ(WordsOf(first.registers), WordsOf(expected));

    ResumeAfterCall(*thread, first.registers);
    const GuestException second = thread->Wait();
    EXPECT_EQ(second.registers.rax, 0x5a5aa5a5f00dcafeULL);
    thread->SetFsBase(Symbol("fs_area") + 8);
    ResumeAfterCall(*thread, second.registers);
    const GuestException third = thread->Wait();
    EXPECT_EQ(third.registers.rax, 0x1122334455667788ULL);
    EXPECT_EQ(thread->Terminate(), 0);
}

TEST_F(GuestThreads, SystemCallsCarryTheirArgumentsAndResumeAfterTheInstruction) {
    auto thread = harness_.StartThread(*task_, "user_write");
    const GuestException call = thread->Wait();
    ExpectGate(call, kSystemCallGate);
    EXPECT_EQ(call.registers.rax, 4u);
    EXPECT_EQ(call.registers.rbx, 1u);
    std::string text(call.registers.rdx, '\0');
    ASSERT_EQ(task_->CopyIn(call.registers.rcx, text.data(), text.size()), 0);
    EXPECT_EQ(text, "hello from the guest\n");
    USER_REGISTERS result = call.registers;
    result.rax = text.size();
    ResumeAfterCall(*thread, result);

    const GuestException exit = thread->Wait();
    EXPECT_EQ(exit.registers.rax, 1u);
    EXPECT_EQ(exit.registers.rbx, text.size());
    EXPECT_EQ(exit.registers.rip, call.registers.rip + 9);  // int, mov ebx, eax, mov eax, 1
    EXPECT_EQ(thread->Terminate(), 0);

    USER_REGISTERS setThreadPointer {};
    setThreadPointer.rax = 2;
    setThreadPointer.rbx = 0x1000;
    auto internal = harness_.StartThread(*task_, "user_internal", setThreadPointer);
    const GuestException command = internal->Wait();
    ExpectGate(command, kInternalCallGate);
    EXPECT_EQ(command.registers.rip, Symbol("user_internal"));
    EXPECT_EQ(command.registers.rbx, 0x1000u);
    EXPECT_EQ(internal->Terminate(), 0);
}

// What Linux delivers for each fault, as the trap handler saw it; what it means to the guest is the service's table
// (UserThreadTest) and the end-to-end tests of the service.
TEST_F(GuestThreads, FaultsArriveWithTheirTrapDetails) {
    struct Case {
        const char* entry;
        int signal;
        int code;             // si_code
        uint64_t trapNumber;  // not for SIGSYS, which no trap raises
        uint64_t ripOffset;   // of the reported rip from the entry point
    };
    const Case cases[] = {
        {"user_read_unmapped", SIGSEGV, SEGV_MAPERR, kPageFault, 0},
        {"user_write_text", SIGSEGV, SEGV_ACCERR, kPageFault, 7},
        {"user_ud2", SIGILL, ILL_ILLOPN, 6, 0},
        {"user_divide", SIGFPE, FPE_INTDIV, 0, 9},
        {"user_int3", SIGTRAP, SI_KERNEL, 3, 1},
        {"user_host_syscall", SIGSYS, kSysSeccomp, 0, 5},
    };
    USER_REGISTERS start {};
    start.rcx = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        auto thread = harness_.StartThread(*task_, c.entry, start);
        const GuestException fault = thread->Wait();
        ASSERT_EQ(fault.kind, GuestException::Kind::kTrap);
        EXPECT_EQ(fault.trap.signal, c.signal);
        EXPECT_EQ(fault.trap.code, c.code);
        if (c.signal != SIGSYS) {
            EXPECT_EQ(fault.trap.trapNumber, c.trapNumber);
        }
        EXPECT_EQ(fault.registers.rip, Symbol(c.entry) + c.ripOffset);
        EXPECT_EQ(thread->Terminate(), 0);
    }

    // A page fault carries its address, and whether a mapped page refused the access (error code bit 0).
    auto unmapped = harness_.StartThread(*task_, "user_read_unmapped");
    const GuestTrap read = unmapped->Wait().trap;
    EXPECT_EQ(read.address, 0x1000u);
    EXPECT_EQ(read.errorCode & 1, 0u);
    EXPECT_EQ(unmapped->Terminate(), 0);
    auto text = harness_.StartThread(*task_, "user_write_text");
    const GuestTrap write = text->Wait().trap;
    EXPECT_EQ(write.address, Symbol("user_write_text"));
    EXPECT_EQ(write.errorCode & 1, 1u);
    EXPECT_EQ(text->Terminate(), 0);

    // The filter stops the call itself: the call number stays in rax, the instruction set rcx and r11.
    auto host = harness_.StartThread(*task_, "user_host_syscall");
    const GuestException stopped = host->Wait();
    EXPECT_EQ(stopped.registers.rax, 110u);
    EXPECT_EQ(stopped.registers.rcx, Symbol("user_host_syscall") + 7);
    EXPECT_EQ(host->Terminate(), 0);

    // int 0x80 is no gate here: a general-protection fault (or, where the host has 32-bit calls, the filter).
    auto int80 = harness_.StartThread(*task_, "user_int80");
    const GuestException gate = int80->Wait();
    if (gate.trap.signal == SIGSEGV) {
        ExpectGate(gate, 0x402);
    } else {
        EXPECT_EQ(gate.trap.signal, SIGSYS);
    }
    EXPECT_EQ(gate.registers.rip, Symbol("user_int80") + 5);
    EXPECT_EQ(gate.registers.rax, 20u);
    EXPECT_EQ(int80->Terminate(), 0);
}

TEST_F(GuestThreads, FpuContextReadsAndWritesBackExactly) {
    constexpr unsigned kXmm0 = 160, kXmm1 = 176, kCompared = 416;
    auto thread = harness_.StartThread(*task_, "user_fpu");
    const GuestException first = thread->Wait();
    uint8_t context[USER_FPU_CONTEXT_SIZE];
    thread->GetFpuContext(context);
    const uint64_t pattern[2] = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    EXPECT_EQ(memcmp(context + kXmm0, pattern, sizeof(pattern)), 0);

    const uint64_t changed[2] = {0x1122334455667788ULL, 0x99aabbccddeeff00ULL};
    memcpy(context + kXmm1, changed, sizeof(changed));
    thread->SetFpuContext(context);
    ResumeAfterCall(*thread, first.registers);
    const GuestException second = thread->Wait();
    EXPECT_EQ(second.registers.rbx, changed[0]);
    uint8_t after[USER_FPU_CONTEXT_SIZE];
    thread->GetFpuContext(after);
    EXPECT_EQ(memcmp(after, context, kCompared), 0);
    EXPECT_EQ(thread->Terminate(), 0);
}

TEST_F(GuestThreads, AProcessKilledFromOutsideEndsEveryWaitOnce) {
    auto first = harness_.StartThread(*task_, "user_spin");
    auto second = harness_.StartThread(*task_, "user_spin");
    kill(task_->pid(), SIGKILL);
    EXPECT_EQ(first->Wait().kind, GuestException::Kind::kProcessEnded);
    EXPECT_EQ(second->Wait().kind, GuestException::Kind::kProcessEnded);
    EXPECT_EQ(first->Terminate(), 0);
    EXPECT_EQ(second->Terminate(), 0);
    // A thread created afterwards reports the end as well.
    auto late = harness_.StartThread(*task_, "user_spin");
    EXPECT_EQ(late->Wait().kind, GuestException::Kind::kProcessEnded);
}

TEST_F(GuestThreads, ATerminatedThreadLeavesTheOthersRunning) {
    auto stopped = harness_.StartThread(*task_, "user_registers");
    auto running = harness_.StartThread(*task_, "user_spin");
    auto other = harness_.StartThread(*task_, "user_write");
    EXPECT_EQ(running->Terminate(), 0);  // never stopped in an exception
    ASSERT_EQ(stopped->Wait().kind, GuestException::Kind::kTrap);
    EXPECT_EQ(stopped->Terminate(), 0);
    stopped.reset();
    const GuestException call = other->Wait();
    EXPECT_EQ(call.registers.rax, 4u);
    EXPECT_EQ(other->Terminate(), 0);
    EXPECT_FALSE(task_->ended());
}
