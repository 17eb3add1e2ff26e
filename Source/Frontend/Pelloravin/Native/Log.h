#pragma once
// The library's log: every line goes to the function the host gave PelloravinInit, cut at 1023 bytes; the lines that
// datagrams from the network trigger (LogLimited) go to the host's limited log function when it gave one
// (PelloravinSetLimitedLog), with their format as their kind.

#include "Frontend/Pelloravin/Native/Pelloravin.h"

namespace Pelloravin {

// Stored for the host; no line depends on it.
extern bool LogVerbose;

void LogInit(PelloravinLogFunction logFunction, bool verbose);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLimited(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetLimitedLogFunction(PelloravinLimitedLogFunction logFunction);

}  // namespace Pelloravin
