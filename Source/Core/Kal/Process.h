#pragma once
// Guest user processes: empty host processes that the launcher Qor-Pal forks on request and that contain nothing
// but what the service puts into them. The service places memory in them (always from files it holds), copies
// bytes in and out, and creates their threads (UserThread.h). Every guest process has the page of sigreturn
// trampolines at 0x80001000, which the launcher builds before its first fork.

#include <atomic>
#include <cstdint>
#include <memory>

#include "Core/Kal/HostCallTable.h"

class GuestTask;

inline constexpr uint32_t kProcessMagic = 0x70726f63;  // 'proc'

struct PROCESS {
    uint32_t leadingMagic;
    std::atomic<int> referenceCount;  // 1 at creation, +1 per user thread
    std::shared_ptr<GuestTask> task;  // the host process, its memory and its threads
    uint32_t guestPid;
    char comm[16];
    uint32_t sigreturnTrampolineVa;
    uint32_t sigreturnRtTrampolineVa;
    uint32_t trailingMagic;
};

// Starts Qor-Pal from the runtime directory and waits for its hello (start-up).
void ProcessInit(const char* runtimeDirectory);

void ProcessCheckMagic(const PROCESS* process);
void ProcessAcquire(PROCESS* process);
void ProcessRelease(PROCESS* process);

PROCESS* ProcessCreate();
// Kills the host process and drops the guest's reference; the record lives on while user threads hold theirs.
void ProcessDestroy(PROCESS* process);
int32_t ProcessGetHostPid(PROCESS* process);
int ProcessAllocate(PROCESS* process, uint32_t address, uint32_t length, int writable);
int ProcessDeallocate(PROCESS* process, uint32_t address, uint32_t length);
// 13 when the change is refused.
int ProcessProtect(PROCESS* process, uint32_t address, uint32_t length, int writable);
int ProcessMap(PROCESS* process, uint32_t address, DESCRIPTOR* descriptor, uint32_t length, uint64_t descriptorOffset,
               int copy, int writable);
int ProcessRemap(PROCESS* process, uint32_t address, uint32_t length, PROCESS* source, uint32_t sourceAddress,
                 int copy, int writable);
// 14 when the guest range cannot be read or written.
int ProcessCopyIn(PROCESS* process, uint32_t guestAddress, void* buffer, uint32_t length);
int ProcessCopyOut(PROCESS* process, uint32_t guestAddress, const void* buffer, uint32_t length);
uint32_t ProcessGetSigreturnTrampolineVa(PROCESS* process);
uint32_t ProcessGetSigreturnRtTrampolineVa(PROCESS* process);
