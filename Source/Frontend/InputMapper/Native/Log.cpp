/*
 * Formats each message into a stack buffer and passes it to one host function, the limited one
 * taking precedence. LogInit leaves that one untouched, so it can be set beforehand.
 */
#include "Frontend/InputMapper/Native/Log.h"

#include <cstdarg>
#include <cstdio>

namespace InputMapping {

bool LogVerbose = false;

namespace {
InputMapperLogFunction sLogger = nullptr;
InputMapperLimitedLogFunction sLimitedLogger = nullptr;
}

void LogInit(InputMapperLogFunction logFunction, bool verbose) {
    sLogger = logFunction;
    LogVerbose = verbose;
}

void SetLimitedLogFunction(InputMapperLimitedLogFunction logFunction) { sLimitedLogger = logFunction; }

void Log(const char* format, ...) {
    if (sLogger == nullptr && sLimitedLogger == nullptr) return;
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer - 1, format, args);
    va_end(args);
    if (sLimitedLogger != nullptr) {
        // The format's address serves as the kind, so it stays the same for every message from one
        // call site.
        sLimitedLogger(format, buffer);
    } else {
        sLogger(buffer);
    }
}

}  // namespace InputMapping
