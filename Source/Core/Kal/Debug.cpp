#include "Debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void DebugError(const char* file, int line) { LoggerDie("BUG: %s:%d\n", file, line); }

void DebugPrint(const char* prefix, const char* text) { LoggerPrint("%s: %s", prefix, text); }

void DebugNop() {}

void DebugDumpVmmapAndDie(pid_t pid, int error, const char* format, ...) {
    LoggerPrint("Trying to dump vmmap for PID %d", static_cast<int>(pid));
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/maps", static_cast<int>(pid));
    if (FILE* maps = fopen(path, "re")) {
        char line[512];
        while (fgets(line, sizeof(line), maps) != nullptr) LoggerPrint("%s", line);
        fclose(maps);
    } else {
        LoggerPrintErrno(errno, "Cannot read %s", path);
    }
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    LoggerDieErrno(error, "%s", message);
}
