#include "Frontend/Pelloravin/Native/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace Pelloravin {

bool LogVerbose = false;

namespace {
std::atomic<PelloravinLogFunction> sLogFunction {nullptr};
}

void LogInit(PelloravinLogFunction logFunction, bool verbose) {
    sLogFunction = logFunction;
    LogVerbose = verbose;
}

void Log(const char* format, ...) {
    const PelloravinLogFunction function = sLogFunction;
    if (function == nullptr) return;
    char buffer[1024] = {};
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(buffer, sizeof(buffer) - 1, format, arguments);
    va_end(arguments);
    function(buffer);
}

}  // namespace Pelloravin
