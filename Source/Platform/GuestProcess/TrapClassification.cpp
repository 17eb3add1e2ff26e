/*
 * Maps a host signal to a Mach exception type with two codes and a fault address. Classify
 * switches on the signal, then refines the result by trap number, si_code or error code, and Make
 * packs it. It keeps no state, so the result depends on the given trap alone.
 */
#include "Platform/GuestProcess/TrapClassification.h"

#include <csignal>

namespace TrapClassification {

namespace {

// x86 trap numbers.
constexpr uint64_t kDivideError = 0, kDebug = 1, kBreakpointTrap = 3, kOverflow = 4, kInvalidOpcode = 6,
                   kGeneralProtectionTrap = 13, kPageFault = 14, kX87Error = 16, kSimdError = 19;
// Mach codes.
constexpr uint64_t kInvalidAddress = 1, kProtectionFailure = 2, kMemoryError = 10;
// Codes have meaning only together with the exception type: 1 is an invalid address, an invalid
// operation, a divide error or a single step.
constexpr uint64_t kInvalidOperation = 1;
constexpr uint64_t kDivide = 1, kIntoOverflow = 2, kExtendedError = 5, kSseExtendedError = 8;
constexpr uint64_t kSingleStep = 1, kBreakpointCode = 2;

Exception Make(int type, uint64_t code0, uint64_t code1, uint64_t faultAddress) {
    return Exception {type, {code0, code1}, faultAddress};
}

}  // namespace

bool Classify(const Trap& trap, Exception* exception) {
    switch (trap.signal) {
    case SIGSEGV:
        if (trap.trapNumber == kPageFault && trap.code != SI_KERNEL) {
            // Bit 0 of the x86 page-fault error code is set when the page was present and the
            // access broke its protection, clear when no page was mapped. Error code 6, a user
            // write to an unmapped page, gives kInvalidAddress.
            const uint64_t reason = (trap.errorCode & 1) != 0 ? kProtectionFailure : kInvalidAddress;
            *exception = Make(kBadAccess, reason, trap.address, trap.address);
        } else if (trap.trapNumber == kGeneralProtectionTrap && trap.code == SI_KERNEL) {
            *exception = Make(kBadAccess, kGeneralProtection, trap.errorCode, 0);
        } else {
            // Without a matching trap number the error code says nothing about a page, so si_code
            // decides.
            const uint64_t reason = trap.code == SEGV_ACCERR ? kProtectionFailure : kInvalidAddress;
            *exception = Make(kBadAccess, reason, trap.address, trap.address);
        }
        return true;
    case SIGSYS:
        // A host system call stopped by the filter: a general-protection fault, as an int 0x80 without a gate is.
        *exception = Make(kBadAccess, kGeneralProtection, 0, 0);
        return true;
    case SIGBUS:
        *exception = Make(kBadAccess, kMemoryError, trap.address, trap.address);
        return true;
    case SIGILL:
        *exception = Make(kBadInstruction, trap.trapNumber == kInvalidOpcode ? kInvalidOperation : 0, 0, trap.address);
        return true;
    case SIGFPE:
        // The trap number outranks si_code here: an x87 or SIMD trap is not taken for an integer
        // division even when si_code says FPE_INTDIV.
        if (trap.trapNumber == kDivideError || (trap.trapNumber != kX87Error && trap.trapNumber != kSimdError &&
                                                trap.code == FPE_INTDIV)) {
            *exception = Make(kArithmetic, kDivide, 0, trap.address);
        } else if (trap.trapNumber == kOverflow || trap.code == FPE_INTOVF) {
            *exception = Make(kArithmetic, kIntoOverflow, 0, trap.address);
        } else if (trap.trapNumber == kSimdError) {
            *exception = Make(kArithmetic, kSseExtendedError, trap.mxcsr, trap.address);
        } else {
            *exception = Make(kArithmetic, kExtendedError, trap.fpuStatus, trap.address);
        }
        return true;
    case SIGTRAP:
        *exception = Make(kBreakpoint, trap.trapNumber == kDebug ? kSingleStep : kBreakpointCode, 0, trap.address);
        return true;
    default:
        // *exception is left untouched, so the caller must look at the result first.
        return false;
    }
}

}  // namespace TrapClassification
