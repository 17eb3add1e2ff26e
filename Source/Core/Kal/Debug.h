#pragma once
// The debug services the guest kernel calls (slots 0 to 2) and the memory-map dump that precedes the fatal line of
// a failed memory operation.

#include <sys/types.h>

#include "Logger.h"

[[noreturn]] void DebugError(const char* file, int line);
void DebugPrint(const char* prefix, const char* text);
void DebugNop();

// Writes the memory map of the process (/proc/PID/maps) into the log, then stops with the message and the errno
// text.
[[noreturn]] void DebugDumpVmmapAndDie(pid_t pid, int error, const char* format, ...) QOR_PRINTF(3, 4);
