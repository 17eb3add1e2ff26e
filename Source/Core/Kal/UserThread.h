#pragma once
// Guest user threads: host threads inside guest processes that run guest code natively. A user thread never enters
// the guest kernel by itself: each system call (int 0x7e), thread-pointer call (int 0x7c) and fault stops it, and the
// kernel thread that serves it turns the stop into a call of the guest kernel's handler with the thread's registers,
// then resumes the thread with the registers the handler leaves.
//
// The guest kernel creates a user thread on the kernel thread that is to serve it, runs the exception loop there,
// and destroys the thread from inside its handler. A guest process killed from outside reaches the handler of each
// of its threads once, as signal 9 with code 0, so the guest can destroy them the same way.

#include <cstdint>
#include <memory>

#include "Core/Kal/HostCallTable.h"
#include "Platform/GuestProcess/GuestThread.h"

inline constexpr uint32_t kUserThreadMagic = 0x75746872;  // 'uthr'
inline constexpr unsigned kUserThreadInternalCalls = 4;
inline constexpr unsigned kUserThreadSystemCalls = 327;

// Times in microseconds; a minimum of 0 means that nothing has been recorded yet.
struct USER_THREAD_STATISTICS {
    uint64_t count;
    uint64_t total;
    uint64_t minimum;
    uint64_t maximum;
};

struct USER_THREAD {
    uint32_t leadingMagic;
    PROCESS* process;  // holds one reference
    std::unique_ptr<GuestThread> thread;
    uint32_t threadId;
    char name[16];
    USER_EXCEPTION_HANDLER handler;
    uint32_t threadPointer;  // the thread's FS base
    USER_REGISTERS registers;  // at the current exception (the start registers before the first one)
    // Statistics markers of the current exception, and the statistics; touched only by the serving kernel thread.
    bool internalCallMarked;
    uint32_t internalCallIndex;
    USER_THREAD_STATISTICS internalStatistics[kUserThreadInternalCalls];
    bool systemCallMarked;
    uint32_t systemCallNumber;
    USER_THREAD_STATISTICS systemCallStatistics[kUserThreadSystemCalls];
    bool segmentationFaultMarked;
    USER_THREAD_STATISTICS segmentationFaultStatistics;
    uint32_t trailingMagic;
};

// Creates the thread-specific key of the serving threads and reads the QOR_CORE_PRINT_* switches (start-up).
void UserThreadInit();

void UserThreadCheckMagic(const USER_THREAD* thread);
USER_THREAD* UserThreadCreate(PROCESS* process, USER_REGISTERS* registers, uint32_t threadPointer);
void UserThreadDestroy(USER_THREAD* thread);
void UserThreadSetDetails(USER_THREAD* thread, uint32_t guestPid, const char* comm, uint32_t threadId,
                          const char* name);
[[noreturn]] void UserThreadRunExceptionLoop(USER_THREAD* thread, USER_EXCEPTION_HANDLER handler);
int UserThreadGetFpuContext(USER_THREAD* thread, void* buffer);
int UserThreadSetFpuContext(USER_THREAD* thread, const void* buffer);

// What a stop of a user thread is to the guest kernel: a system call (int 0x7e), an internal call (int 0x7c), or a
// signal with the fault details the guest's handler gets; unknown for a host signal the table has no row for.
struct UserThreadTrap {
    enum class Kind { kSystemCall, kInternalCall, kSignal, kUnknown };
    Kind kind;
    USER_FAULT_INFO fault;  // kSignal
};
UserThreadTrap UserThreadDecodeTrap(const GuestTrap& trap);
