/*
 * Feeds made-up signal details to Classify and compares each field of the exception it fills in.
 * The signal alone does not decide the result: SIGSEGV with SI_KERNEL gives code 13 with the error
 * code beside it, while SIGSEGV from a page fault gives 1 or 2 with the address. A signal outside
 * the table, SIGTERM, is refused through the return value.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "Platform/GuestProcess/TrapClassification.h"

using namespace TrapClassification;

TEST(TrapClassification, HostTrapsBecomeTheMachExceptionsOfTheSameEvent) {
    struct Case {
        const char* what;
        Trap trap;
        Exception expected;
    };
    // The address is not passed on in every case: the filter's 0x401234 is expected as 0, while
    // ud2 keeps 0x401000. The second code is the sixth trap field for the x87 error and the
    // seventh for the SIMD error.
    const Case cases[] = {
        {"int 0x7e", {SIGSEGV, SI_KERNEL, 0, 13, 0x3F2, 0, 0}, {kBadAccess, {13, 0x3F2}, 0}},
        {"int 0x7c", {SIGSEGV, SI_KERNEL, 0, 13, 0x3E2, 0, 0}, {kBadAccess, {13, 0x3E2}, 0}},
        {"int 0x80 without a gate", {SIGSEGV, SI_KERNEL, 0, 13, 0x402, 0, 0}, {kBadAccess, {13, 0x402}, 0}},
        {"read of an unmapped page", {SIGSEGV, SEGV_MAPERR, 0x1000, 14, 4, 0, 0}, {kBadAccess, {1, 0x1000}, 0x1000}},
        {"write to a read-only page", {SIGSEGV, SEGV_ACCERR, 0x401000, 14, 7, 0, 0},
         {kBadAccess, {2, 0x401000}, 0x401000}},
        {"host system call stopped by the filter", {SIGSYS, 1, 0x401234, 0, 0, 0, 0}, {kBadAccess, {13, 0}, 0}},
        {"bus error", {SIGBUS, BUS_ADRERR, 0x5000, 14, 4, 0, 0}, {kBadAccess, {10, 0x5000}, 0x5000}},
        {"ud2", {SIGILL, ILL_ILLOPN, 0x401000, 6, 0, 0, 0}, {kBadInstruction, {1, 0}, 0x401000}},
        {"divide by zero", {SIGFPE, FPE_INTDIV, 0x401000, 0, 0, 0, 0}, {kArithmetic, {1, 0}, 0x401000}},
        {"x87 error", {SIGFPE, FPE_FLTDIV, 0x401000, 16, 0, 0x0084, 0}, {kArithmetic, {5, 0x0084}, 0x401000}},
        {"SIMD error", {SIGFPE, FPE_FLTOVF, 0x401000, 19, 0, 0, 0x1f88}, {kArithmetic, {8, 0x1f88}, 0x401000}},
        {"int3", {SIGTRAP, SI_KERNEL, 0, 3, 0, 0, 0}, {kBreakpoint, {2, 0}, 0}},
        {"single step", {SIGTRAP, TRAP_TRACE, 0x401000, 1, 0, 0, 0}, {kBreakpoint, {1, 0}, 0x401000}},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so no value of the case before can satisfy a check.
        Exception exception {};
        ASSERT_TRUE(Classify(c.trap, &exception)) << c.what;
        EXPECT_EQ(exception.type, c.expected.type) << c.what;
        EXPECT_EQ(exception.code[0], c.expected.code[0]) << c.what;
        EXPECT_EQ(exception.code[1], c.expected.code[1]) << c.what;
        EXPECT_EQ(exception.faultAddress, c.expected.faultAddress) << c.what;
    }
    Exception ignored {};
    EXPECT_FALSE(Classify(Trap {SIGTERM, 0, 0, 0, 0, 0, 0}, &ignored));
}
