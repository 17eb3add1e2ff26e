#pragma once
// Crash diagnostics and the debug services the guest kernel calls (slots 0 to 3). While the guest runs, a fatal
// signal or a fatal error logs where it happened (registers, the kernel thread's details, a walk over host frames
// named through the dynamic linker and guest frames named through the guest's symbol map), parks every other thread
// at its next resting point and ends the service with status 1.

#include "Core/Kal/Guest.h"
#include "Core/Shared/Logger.h"

class GuestTask;

// Installs the fatal-signal handler and remembers the guest (just before its entry point is called).
void DebugInit(GUEST* guest);
// The logger's exit hook while the guest runs: dumps the stack and terminates.
[[noreturn]] void DebugHandleCrash();
// The calling kernel thread's details, the frame header and the walk from the caller.
void DebugDumpStack();
// Parks the calling thread for good once termination has begun (the resting points of the service's threads).
void DebugFreezeIfTerminating();

[[noreturn]] void DebugError(const char* file, int line);
void DebugPrint(const char* prefix, const char* text);
void DebugNop();

// Writes a memory map into the log, a guest process's or (task null) the service's own, then stops with the message
// and the errno text.
[[noreturn]] void DebugDumpVmmapAndDie(const GuestTask* task, int error, const char* format, ...) QOR_PRINTF(3, 4);
