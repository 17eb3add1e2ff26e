#pragma once
// The fixed facts of a guest process's address space, shared by the service, the launcher and the stub: where guest
// memory ends and the page of signal-return trampolines. A guest thread's state is USER_REGISTERS
// (UserRegisters.h), the block the guest kernel gets as well.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace GuestLayout {

// Guest user memory lies below this address (the task size the guest kernel is told); guest addresses and lengths
// are 32-bit.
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

// True when [address, address + length) lies inside guest user memory (computed in 64 bits).
inline bool InGuestRange(uint64_t address, uint64_t length) {
    return length != 0 && address < kTaskSize && length <= kTaskSize - address;
}

}  // namespace GuestLayout
