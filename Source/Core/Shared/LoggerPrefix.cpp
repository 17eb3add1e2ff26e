/*
 * Builds the text pieces of a log line in buffers the caller owns: a program name cut from a path,
 * a prefix stamped with the current time and thread, and the joined line. No state is kept between
 * calls.
 */
#include "LoggerPrefix.h"

#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

void LoggerProgramName(const char* programPath, char* name, unsigned size) {
    const char* start = programPath;
    // Scans backwards and stops before index 0, so "/" stays "/", while "bin/" gives an empty
    // name.
    for (size_t i = strlen(programPath); i-- > 1;) {
        const char c = programPath[i];
        if (c == '/' || c == '\\' || c == ':') {
            start = programPath + i + 1;
            break;
        }
    }
    snprintf(name, size, "%s", start);
    // The suffix is tested after the cut: with size 8, "abcdef.exe" becomes "abcdef." and keeps
    // its dot.
    const size_t length = strlen(name);
    if (length > 4 && strcasecmp(name + length - 4, ".exe") == 0) name[length - 4] = '\0';
}

void LoggerFormatPrefix(char* buffer, unsigned size, const char* programName) {
    timeval now {};
    gettimeofday(&now, nullptr);
    tm parts {};
    gmtime_r(&now.tv_sec, &parts);
    snprintf(buffer, size, "%04u-%02u-%02u %02u:%02u:%02u.%06u UTC %s(%5u:%5u)",
             static_cast<unsigned>(parts.tm_year + 1900), static_cast<unsigned>(parts.tm_mon + 1),
             static_cast<unsigned>(parts.tm_mday), static_cast<unsigned>(parts.tm_hour),
             static_cast<unsigned>(parts.tm_min), static_cast<unsigned>(parts.tm_sec),
             static_cast<unsigned>(now.tv_usec), programName, static_cast<unsigned>(getpid()),
             static_cast<unsigned>(gettid()));
}

int LoggerFormatLine(char* line, unsigned size, const char* prefix, const char* text, const char* errorText) {
    int length = errorText != nullptr ? snprintf(line, size, "%s: %s: %s\n", prefix, text, errorText)
                                      : snprintf(line, size, "%s: %s\n", prefix, text);
    if (length < 0) length = 0;
    // snprintf returns the uncut length: 12 wanted at size 8 gives 7, with the line feed at index
    // 6. Needs size of at least 2.
    if (length > static_cast<int>(size) - 1) {
        length = static_cast<int>(size) - 1;
        line[length - 1] = '\n';
    }
    return length;
}
