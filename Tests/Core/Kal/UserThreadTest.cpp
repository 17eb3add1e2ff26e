// User threads and processes in-process: the signal a guest kernel sees for each kind of exception of a user thread
// (the guest's Linux numbers and codes), and the records' integrity rules.

#include <gtest/gtest.h>

#include <functional>

#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Process.h"
#include "Core/Kal/UserThread.h"

using TrapClassification::Exception;

TEST(UserThreadSignals, EachExceptionBecomesTheGuestsSignalAndCode) {
    constexpr int kBadAccess = TrapClassification::kBadAccess, kBadInstruction = TrapClassification::kBadInstruction,
                  kArithmetic = TrapClassification::kArithmetic, kBreakpoint = TrapClassification::kBreakpoint;
    const struct {
        const char* name;
        Exception exception;
        uint32_t signal;
        uint32_t code;
    } cases[] = {
        {"unmapped read", {kBadAccess, {1, 0x1000}, 0x1000}, 11, 1},
        {"write to read-only memory", {kBadAccess, {2, 0x1000}, 0x1000}, 11, 2},
        {"general protection fault", {kBadAccess, {13, 0x402}, 0}, 11, 1},
        {"protection failure at address 0", {kBadAccess, {2, 0}, 0}, 11, 1},
        {"bus error", {kBadAccess, {10, 0x1000}, 0x1000}, 11, 0},
        {"invalid opcode", {kBadInstruction, {1, 0}, 0x400000}, 4, 1},
        {"other bad instruction", {kBadInstruction, {0, 0}, 0x400000}, 4, 0},
        {"integer divide", {kArithmetic, {1, 0}, 0x400000}, 8, 1},
        {"integer overflow", {kArithmetic, {2, 0}, 0x400000}, 8, 2},
        {"x87 divide by zero before invalid", {kArithmetic, {5, 0x5}, 0}, 8, 3},
        {"x87 overflow", {kArithmetic, {5, 0x28}, 0}, 8, 4},
        {"SSE underflow", {kArithmetic, {8, 0x30}, 0}, 8, 5},
        {"SSE precision", {kArithmetic, {8, 0x20}, 0}, 8, 6},
        {"SSE invalid", {kArithmetic, {8, 0x1}, 0}, 8, 7},
        {"denormal only", {kArithmetic, {5, 0x2}, 0}, 8, 0},
        {"breakpoint", {kBreakpoint, {2, 0}, 0x400000}, 5, 1},
        {"single step", {kBreakpoint, {1, 0}, 0x400000}, 5, 1},
    };
    for (const auto& c : cases) {
        uint32_t signal = 0, code = 99;
        ASSERT_TRUE(UserThreadDecodeSignal(c.exception, &signal, &code)) << c.name;
        EXPECT_EQ(signal, c.signal) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
    uint32_t signal = 0, code = 0;
    EXPECT_FALSE(UserThreadDecodeSignal(Exception {5, {0, 0}, 0}, &signal, &code));
}

TEST(UserThreadsDeathTest, BrokenRecordsAndRulesAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KernelThreadInit();
    auto process = [](int references) {
        auto* record = new PROCESS {};
        record->leadingMagic = record->trailingMagic = kProcessMagic;
        record->referenceCount = references;
        return record;
    };
    auto thread = [] {
        auto* record = new USER_THREAD {};
        record->leadingMagic = record->trailingMagic = kUserThreadMagic;
        return record;
    };
    USER_REGISTERS registers {};
    const struct {
        const char* name;
        std::function<void()> breakRule;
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
        EXPECT_EXIT(c.breakRule(), ::testing::ExitedWithCode(1), c.line);
    }
}
