#pragma once
// Turns what the trap handler saw (the host signal, its code, the trap number, error code and fault address) into
// the exception type and the two codes that a Mach kernel reports for the same event on x86, so that the guest's
// classification applies unchanged: int 0x7e and int 0x7c are general-protection faults with error codes 0x3F2 and
// 0x3E2, page faults carry the fault address, arithmetic faults the FPU status.

#include <cstdint>

namespace TrapClassification {

inline constexpr int kBadAccess = 1;       // EXC_BAD_ACCESS
inline constexpr int kBadInstruction = 2;  // EXC_BAD_INSTRUCTION
inline constexpr int kArithmetic = 3;      // EXC_ARITHMETIC
inline constexpr int kBreakpoint = 6;      // EXC_BREAKPOINT

inline constexpr uint64_t kGeneralProtection = 13;  // first code of a #GP
inline constexpr uint64_t kSystemCallError = 0x7e * 8 + 2;
inline constexpr uint64_t kInternalCallError = 0x7c * 8 + 2;

struct Trap {
    int signal;
    int code;             // si_code
    uint64_t address;     // si_addr
    uint64_t trapNumber;
    uint64_t errorCode;
    uint16_t fpuStatus;   // x87 status word of the saved FPU state
    uint32_t mxcsr;       // SSE control and status of the saved FPU state
};

struct Exception {
    int type;
    uint64_t code[2];
    uint64_t faultAddress;  // as the guest's fault details give it (0 for a general-protection fault)
};

// False when the signal is not one the trap handler forwards.
bool Classify(const Trap& trap, Exception* exception);

}  // namespace TrapClassification
