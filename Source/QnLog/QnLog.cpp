#include "QnLog/QnLog.h"

#include <cstdio>
#include <cstring>

#include "Core/Shared/LoggerBase.h"

namespace {

const char* PriorityName(int priority) {
    switch (priority) {
        case QN_LOG_ERROR: return "ERROR";
        case QN_LOG_WARNING: return "WARNING";
        case QN_LOG_INFO: return "INFO";
        case QN_LOG_DEBUG: return "DEBUG";
        case QN_LOG_VERBOSE: return "VERBOSE";
        default: return "UNKNOWN";
    }
}

}  // namespace

void QnLogPrintV(int priority, const char* tag, const char* format, va_list args) {
    char text[1024] = {};
    vsnprintf(text, sizeof(text), format, args);
    const size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
    if (tag == nullptr) tag = "NONE";
    const char* name = PriorityName(priority);

    // Errors and warnings are what a client's calls trigger (a guest program that repeats a bad call in a loop): they
    // pass the logger's suppression, each call site its own kind, and a suppressed line skips standard output too.
    if (priority == QN_LOG_ERROR || priority == QN_LOG_WARNING) {
        if (!LoggerPrintLimitedAs(format, "%s: %s: %s", tag, name, text)) return;
    } else {
        LoggerPrint("%s: %s: %s", tag, name, text);
    }
    // One call per line, so that lines of several renderer threads never interleave on standard output.
    char line[sizeof(text) + 64];
    const int size = snprintf(line, sizeof(line), "%s: %s: %s\n", tag, name, text);
    if (size > 0) fwrite(line, 1, static_cast<size_t>(size) < sizeof(line) ? size : sizeof(line) - 1, stdout);
    fflush(stdout);
}

void QnLogPrint(int priority, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    QnLogPrintV(priority, tag, format, args);
    va_end(args);
}
