/*
 * Formats printf-style lines into a stack buffer and hands them to functions the host supplies,
 * one for ordinary lines and one for lines that network traffic causes. Both pointers start null,
 * and a line with no function to take it is dropped before any formatting. The pointers are
 * atomic, so they can be set while other threads log.
 */
#include "Frontend/Pelloravin/Native/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace Pelloravin {

bool LogVerbose = false;

namespace {

std::atomic<PelloravinLogFunction> sLogFunction {nullptr};
std::atomic<PelloravinLimitedLogFunction> sLimitedLogFunction {nullptr};

// The line's text, cut at 1023 bytes.
void Format(char (&buffer)[1024], const char* format, va_list arguments) {
    vsnprintf(buffer, sizeof(buffer) - 1, format, arguments);
}

}  // namespace

void LogInit(PelloravinLogFunction logFunction, bool verbose) {
    sLogFunction = logFunction;
    LogVerbose = verbose;
}

void Log(const char* format, ...) {
    // Read once, so that the null check and the call below use the same pointer.
    const PelloravinLogFunction function = sLogFunction;
    if (function == nullptr) return;
    char buffer[1024] = {};
    va_list arguments;
    va_start(arguments, format);
    Format(buffer, format, arguments);
    va_end(arguments);
    function(buffer);
}

void LogLimited(const char* format, ...) {
    const PelloravinLimitedLogFunction limited = sLimitedLogFunction;
    const PelloravinLogFunction function = sLogFunction;
    if (limited == nullptr && function == nullptr) return;
    char buffer[1024] = {};
    va_list arguments;
    va_start(arguments, format);
    Format(buffer, format, arguments);
    va_end(arguments);
    if (limited != nullptr) {
        // The format's address is the kind, so it stays the same whatever the arguments are.
        limited(format, buffer);
    } else {
        function(buffer);
    }
}

void SetLimitedLogFunction(PelloravinLimitedLogFunction logFunction) { sLimitedLogFunction = logFunction; }

}  // namespace Pelloravin
