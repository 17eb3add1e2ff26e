#pragma once
// The library's log: every line goes to the function the host gave PelloravinInit, cut at 1023 bytes.

#include "Frontend/Pelloravin/Native/Pelloravin.h"

namespace Pelloravin {

// Stored for the host; no line depends on it.
extern bool LogVerbose;

void LogInit(PelloravinLogFunction logFunction, bool verbose);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Pelloravin
