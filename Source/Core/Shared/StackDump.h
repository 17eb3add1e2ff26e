#pragma once
// Register dumps and frame walks for the crash paths of the core processes, written through the core logger.
// Every frame pointer is checked (aligned, rising, readable) before it is followed, because system libraries are
// built without frame pointers and a crash may have left anything in rbp.

#include <csignal>
#include <cstdint>
#include <ucontext.h>

// Finds a guest symbol for an address (the service's symbol map); false when the address is not in one.
using StackDumpGuestLookup = bool (*)(uintptr_t address, const char** module, const char** symbol,
                                      uintptr_t* offset);

struct StackDumpStyle {
    bool withKind = false;                     // "H"/"G" column before the container (the service's form)
    StackDumpGuestLookup guestLookup = nullptr;
    uintptr_t argumentLimit = 0;               // argument words at or above it show as 0 (0: no limit)
    uintptr_t frameLimit = 0;                  // the walk stops when a frame pointer reaches it (0: no limit)
};

// "Caught Fatal Signal: %s", the fault address and the interrupted context's registers.
void StackDumpLogSignal(int signal, const siginfo_t* info, const ucontext_t* context);
// "FRAME IP ARG0 ... ARG5".
void StackDumpLogHeader();
// One frame line: frame address, instruction address, the six words above the return address, then where the
// instruction lies.
void StackDumpLogFrame(uintptr_t frame, uintptr_t ip, const StackDumpStyle& style);
// One line per caller, following saved frame pointers from frame.
void StackDumpLogWalk(uintptr_t frame, const StackDumpStyle& style);
