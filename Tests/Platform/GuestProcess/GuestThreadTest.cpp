#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "Tests/Platform/GuestProcess/GuestHarness.h"

using namespace GuestLayout;
using GuestHarness::Harness;
using GuestHarness::MakeRegisters;

namespace {

constexpr int kBadAccess = TrapClassification::kBadAccess;

std::string ProcessStatus(pid_t pid, const std::string& field) {
    std::istringstream in(TestSupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    }
    return {};
}

// Resumes after the int instruction of a system call.
void ResumeAfterCall(GuestThread& thread, Registers registers) {
    registers.value[kRip] += 2;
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
    Registers start {};
    for (unsigned i = 0; i < kRegisterCount; ++i) start.value[i] = 0x1111111111111111ULL * (i % 15 + 1) + i;
    start.value[kRsp] = GuestHarness::kStackTop - 0x100;
    start.value[kRflags] = 0xac7;  // CF PF ZF SF OF, and the bits that are always set
    auto thread = harness_.StartThread(*task_, "user_registers", start, Symbol("fs_area"));
    ASSERT_GT(thread->threadId(), 0);

    const GuestException first = thread->Wait();
    ASSERT_EQ(first.kind, GuestException::Kind::kTrap);
    EXPECT_EQ(ProcessStatus(task_->pid(), "ShdPnd"), "0000000000000201");
    EXPECT_EQ(first.exception.type, kBadAccess);
    EXPECT_EQ(first.exception.code[0], 13u);
    EXPECT_EQ(first.exception.code[1], 0x3F2u);
    for (unsigned i = 0; i < kRegisterCount; ++i) {
        const uint64_t expected = i == kRip ? Symbol("user_registers") : start.value[i];
        EXPECT_EQ(first.registers.value[i], expected) << "register " << i;
    }

    ResumeAfterCall(*thread, first.registers);
    const GuestException second = thread->Wait();
    EXPECT_EQ(second.registers.value[kRax], 0x5a5aa5a5f00dcafeULL);
    thread->SetFsBase(Symbol("fs_area") + 8);
    ResumeAfterCall(*thread, second.registers);
    const GuestException third = thread->Wait();
    EXPECT_EQ(third.registers.value[kRax], 0x1122334455667788ULL);
    EXPECT_EQ(thread->Terminate(), 0);
}

TEST_F(GuestThreads, SystemCallsCarryTheirArgumentsAndResumeAfterTheInstruction) {
    auto thread = harness_.StartThread(*task_, "user_write");
    const GuestException call = thread->Wait();
    ASSERT_EQ(call.exception.code[1], 0x3F2u);
    EXPECT_EQ(call.registers.value[kRax], 4u);
    EXPECT_EQ(call.registers.value[kRbx], 1u);
    std::string text(call.registers.value[kRdx], '\0');
    ASSERT_EQ(task_->CopyIn(call.registers.value[kRcx], text.data(), text.size()), 0);
    EXPECT_EQ(text, "hello from the guest\n");
    Registers result = call.registers;
    result.value[kRax] = text.size();
    ResumeAfterCall(*thread, result);

    const GuestException exit = thread->Wait();
    EXPECT_EQ(exit.registers.value[kRax], 1u);
    EXPECT_EQ(exit.registers.value[kRbx], text.size());
    EXPECT_EQ(exit.registers.value[kRip], call.registers.value[kRip] + 9);  // int, mov ebx, eax, mov eax, 1
    EXPECT_EQ(thread->Terminate(), 0);

    auto internal = harness_.StartThread(*task_, "user_internal", MakeRegisters({{kRax, 2}, {kRbx, 0x1000}}));
    const GuestException command = internal->Wait();
    EXPECT_EQ(command.exception.code[0], 13u);
    EXPECT_EQ(command.exception.code[1], 0x3E2u);
    EXPECT_EQ(command.registers.value[kRip], Symbol("user_internal"));
    EXPECT_EQ(command.registers.value[kRbx], 0x1000u);
    EXPECT_EQ(internal->Terminate(), 0);
}

TEST_F(GuestThreads, FaultsArriveWithTheirTrapDetails) {
    struct Case {
        const char* entry;
        int signal;
        int type;
        uint64_t code0;
        uint64_t ripOffset;  // of the reported rip from the entry point
    };
    const Case cases[] = {
        {"user_read_unmapped", SIGSEGV, kBadAccess, 1, 0},
        {"user_write_text", SIGSEGV, kBadAccess, 2, 7},
        {"user_ud2", SIGILL, TrapClassification::kBadInstruction, 1, 0},
        {"user_divide", SIGFPE, TrapClassification::kArithmetic, 1, 9},
        {"user_int3", SIGTRAP, TrapClassification::kBreakpoint, 2, 1},
        {"user_host_syscall", SIGSYS, kBadAccess, 13, 5},
    };
    for (const Case& c : cases) {
        auto thread = harness_.StartThread(*task_, c.entry, MakeRegisters({{kRcx, 77}}));
        const GuestException fault = thread->Wait();
        ASSERT_EQ(fault.kind, GuestException::Kind::kTrap) << c.entry;
        EXPECT_EQ(fault.signal, c.signal) << c.entry;
        EXPECT_EQ(fault.exception.type, c.type) << c.entry;
        EXPECT_EQ(fault.exception.code[0], c.code0) << c.entry;
        EXPECT_EQ(fault.registers.value[kRip], Symbol(c.entry) + c.ripOffset) << c.entry;
        EXPECT_EQ(thread->Terminate(), 0) << c.entry;
    }

    auto unmapped = harness_.StartThread(*task_, "user_read_unmapped");
    EXPECT_EQ(unmapped->Wait().exception.code[1], 0x1000u);
    EXPECT_EQ(unmapped->Terminate(), 0);
    auto text = harness_.StartThread(*task_, "user_write_text");
    EXPECT_EQ(text->Wait().exception.faultAddress, Symbol("user_write_text"));
    EXPECT_EQ(text->Terminate(), 0);

    // The filter stops the call itself: the call number stays in rax, the instruction set rcx and r11.
    auto host = harness_.StartThread(*task_, "user_host_syscall");
    const GuestException stopped = host->Wait();
    EXPECT_EQ(stopped.registers.value[kRax], 110u);
    EXPECT_EQ(stopped.registers.value[kRcx], Symbol("user_host_syscall") + 7);
    EXPECT_EQ(host->Terminate(), 0);

    // int 0x80 is no gate here: a general-protection fault (or, where the host has 32-bit calls, the filter).
    auto int80 = harness_.StartThread(*task_, "user_int80");
    const GuestException gate = int80->Wait();
    EXPECT_EQ(gate.exception.code[0], 13u);
    EXPECT_TRUE(gate.exception.code[1] == 0x402 || gate.exception.code[1] == 0) << gate.exception.code[1];
    EXPECT_EQ(gate.registers.value[kRip], Symbol("user_int80") + 5);
    EXPECT_EQ(gate.registers.value[kRax], 20u);
    EXPECT_EQ(int80->Terminate(), 0);
}

TEST_F(GuestThreads, FpuContextReadsAndWritesBackExactly) {
    constexpr unsigned kXmm0 = 160, kXmm1 = 176, kCompared = 416;
    auto thread = harness_.StartThread(*task_, "user_fpu");
    const GuestException first = thread->Wait();
    uint8_t context[kFpuContextSize];
    thread->GetFpuContext(context);
    const uint64_t pattern[2] = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    EXPECT_EQ(memcmp(context + kXmm0, pattern, sizeof(pattern)), 0);

    const uint64_t changed[2] = {0x1122334455667788ULL, 0x99aabbccddeeff00ULL};
    memcpy(context + kXmm1, changed, sizeof(changed));
    thread->SetFpuContext(context);
    ResumeAfterCall(*thread, first.registers);
    const GuestException second = thread->Wait();
    EXPECT_EQ(second.registers.value[kRbx], changed[0]);
    uint8_t after[kFpuContextSize];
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
    EXPECT_EQ(call.registers.value[kRax], 4u);
    EXPECT_EQ(other->Terminate(), 0);
    EXPECT_FALSE(task_->ended());
}
