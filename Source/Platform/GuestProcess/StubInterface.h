#pragma once
// What the service and the stub in each guest process exchange: requests on the stub's control socket
// (sequenced packets, one request and one reply each, a descriptor alongside where the request names one) and the
// exception page of each guest thread, a page of a memfd that both map shared.
//
// Everything the service reads from the control socket or an exception page comes from a process that runs guest
// code, so it is checked before use.

#include <cstdint>

#include "Platform/GuestProcess/GuestLayout.h"
#include "Platform/GuestProcess/UserRegisters.h"

namespace StubInterface {

enum class Operation : uint32_t {
    kMap = 1,            // descriptor: mmap shared at exactly address (never over an existing mapping)
    kUnmap = 2,          // munmap
    kProtect = 3,        // mprotect
    kCreateThread = 4,   // descriptor: the exception page's memfd; the thread starts with the page's registers
    kReleaseThread = 5,  // waits until the thread of a block has ended, then frees the block
};

// Protection bits as mmap takes them.
inline constexpr uint32_t kProtRead = 1, kProtWrite = 2, kProtExec = 4;

struct Request {
    Operation operation;
    uint32_t protection;
    uint64_t address;   // guest address, or a thread block for kReleaseThread
    uint64_t length;
    uint64_t offset;    // in the descriptor
    uint64_t fsBase;    // kCreateThread
};
static_assert(sizeof(Request) == 40);

struct Reply {
    int32_t result;     // 0, or a positive errno value
    int32_t threadId;   // kCreateThread
    uint64_t block;     // kCreateThread: the thread's block in the stub, for kReleaseThread
};
static_assert(sizeof(Reply) == 16);

// Each guest thread owns an aligned block in its process: its exception page, a guard page, then its alternate
// signal stack. The trap handler finds the page from its own stack pointer.
inline constexpr uint64_t kThreadBlockSize = 64 * 1024;
inline constexpr uint64_t kAltStackOffset = 2 * GuestLayout::kPageSize;

// Hand-off words: the poster stores kPosted and wakes the futex only when the other side announced that it sleeps.
inline constexpr uint32_t kIdle = 0, kPosted = 1, kSleeping = 2, kBumped = 3;

enum class Action : uint32_t { kResume = 0, kExit = 1 };
inline constexpr uint32_t kReplySetsFsBase = 1, kReplySetsFpu = 2;

// Each hand-off word has a cache line of its own: a side spins on it while the other writes the exception or the
// reply.
struct alignas(64) ExceptionPage {
    uint32_t request;      // guest thread -> service
    int32_t threadId;      // set by the kernel at clone, cleared (and woken) when the thread has ended
    uint32_t guestSpin;    // time-stamp-counter ticks the guest side spins before it sleeps
    int32_t guestCore;     // where the guest thread posted its last exception
    int32_t serviceCore;   // where the service thread waits for the next one
    alignas(64) uint32_t reply;  // service -> guest thread
    // The exception, written by the trap handler.
    alignas(64) int32_t signal;
    int32_t code;          // si_code
    uint64_t address;      // si_addr
    uint64_t trapNumber;
    uint64_t errorCode;
    USER_REGISTERS registers;  // also the start registers of a new thread
    // The reply, written by the service.
    Action action;
    uint32_t replyFlags;
    uint64_t fsBase;
    alignas(64) uint8_t fpu[USER_FPU_CONTEXT_SIZE];
};
static_assert(sizeof(ExceptionPage) <= GuestLayout::kPageSize);

// The time-stamp counter: read without a system call, also by the stub.
[[gnu::always_inline]] inline uint64_t ReadTicks() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// The core the calling thread runs on, without a system call: the limit of the kernel's per-core segment (the way
// the vDSO's getcpu reads it).
[[gnu::always_inline]] inline int32_t CurrentCore() {
    uint32_t limit = 0;
    asm volatile("lsl %1, %0" : "=r"(limit) : "r"(0x7bu));
    return static_cast<int32_t>(limit & 0xfff);
}

// The spin of both sides of a hand-off: watches a hand-off word for at most `ticks` time-stamp-counter ticks and stops
// as soon as it leaves kIdle; true when it holds kPosted then. Inlined wherever it is used, so that it stays inside
// the stub's section there.
[[gnu::always_inline]] inline bool SpinForPost(const uint32_t* word, uint64_t ticks) {
    const uint64_t start = ReadTicks();
    for (;;) {
        const uint32_t state = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (state != kIdle) return state == kPosted;
        __builtin_ia32_pause();
        if (ReadTicks() - start >= ticks) return false;
    }
}

}  // namespace StubInterface

// The stub's entry, run by a freshly forked guest process on its only thread: installs the trap handlers and the
// system-call filter (a sock_fprog), sends the prepared fork response (a msghdr that carries taskSocket) on
// responseSocket and closes both, then serves the control socket until the service closes its end. Never returns.
extern "C" [[noreturn]] void StubMain(int controlSocket, int responseSocket, int taskSocket, const void* response,
                                     const void* filter);

// The stub's code lies between these two addresses (the linker's bounds of its section).
extern "C" const char __start_qor_stub[];
extern "C" const char __stop_qor_stub[];
