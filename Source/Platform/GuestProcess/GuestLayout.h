#pragma once
// The fixed facts of a guest process's address space and of a guest thread's state, shared by the service, the
// launcher and the stub: where guest memory ends, the page of signal-return trampolines, and the register and FPU
// blocks exchanged for every exception.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace GuestLayout {

// Guest user memory lies below this address; guest addresses and lengths are 32-bit.
inline constexpr uint64_t kTaskSize = 0x80000000;
inline constexpr uint64_t kPageSize = 4096;

// The page of signal-return trampolines, the same in every guest process, read and execute only.
inline constexpr uint64_t kTrampolineAddress = 0x80001000;
inline constexpr uint32_t kSigreturnTrampolineOffset = 4;
inline constexpr uint32_t kSigreturnRtTrampolineOffset = 15;
// Nothing of the launcher's or the stub's own may lie below this address.
inline constexpr uint64_t kReservedEnd = kTrampolineAddress + kPageSize;

// Breakpoints around "mov eax, 119; int 0x7e" (sigreturn) and "mov eax, 173; int 0x7e" (rt_sigreturn); the rest
// of the page is no-operations.
inline constexpr std::array<uint8_t, 26> kTrampolineCode = {
    0xCC, 0xCC, 0xCC, 0xCC,                               // 0
    0xB8, 0x77, 0x00, 0x00, 0x00, 0xCD, 0x7E,             // 4: mov eax, 119; int 0x7e
    0xCC, 0xCC, 0xCC, 0xCC,                               // 11
    0xB8, 0xAD, 0x00, 0x00, 0x00, 0xCD, 0x7E,             // 15: mov eax, 173; int 0x7e
    0xCC, 0xCC, 0xCC, 0xCC,                               // 22
};
inline constexpr uint8_t kTrampolineFiller = 0x90;

inline void FillTrampolinePage(uint8_t* page) {
    std::memcpy(page, kTrampolineCode.data(), kTrampolineCode.size());
    std::memset(page + kTrampolineCode.size(), kTrampolineFiller, kPageSize - kTrampolineCode.size());
}

// A guest thread's integer registers, in the order the guest kernel exchanges them.
enum Register : unsigned {
    kRax, kRbx, kRcx, kRdx, kRsi, kRdi, kRbp, kRsp, kRip, kRflags,
    kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15,
    kRegisterCount
};
struct Registers {
    uint64_t value[kRegisterCount];
};
static_assert(sizeof(Registers) == 144);

// The FXSAVE image of a thread's x87/SSE state.
inline constexpr size_t kFpuContextSize = 512;

// True when [address, address + length) lies inside guest user memory (computed in 64 bits).
inline bool InGuestRange(uint64_t address, uint64_t length) {
    return length != 0 && address < kTaskSize && length <= kTaskSize - address;
}

}  // namespace GuestLayout
