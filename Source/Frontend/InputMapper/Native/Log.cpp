#include "Frontend/InputMapper/Native/Log.h"

#include <cstdarg>
#include <cstdio>

namespace InputMapper {

bool LogVerbose = false;

namespace {
InputMapperLogFunction sLogger = nullptr;
}

void LogInit(InputMapperLogFunction logFunction, bool verbose) {
    sLogger = logFunction;
    LogVerbose = verbose;
}

void Log(const char* format, ...) {
    if (sLogger == nullptr) return;
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer - 1, format, args);
    va_end(args);
    sLogger(buffer);
}

}  // namespace InputMapper
