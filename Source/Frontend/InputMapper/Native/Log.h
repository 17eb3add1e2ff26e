#pragma once
// The input mapper's log: every message goes to the function the host gave at start-up, cut at 1022 characters.
// Messages marked verbose are written only when the verbose flag is on. With a limited log function set, every
// message goes there instead, with its format as its kind.

#include "Frontend/InputMapper/Native/InputMapper.h"

namespace InputMapping {

extern bool LogVerbose;

void LogInit(InputMapperLogFunction logFunction, bool verbose);
void SetLimitedLogFunction(InputMapperLimitedLogFunction logFunction);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace InputMapping
