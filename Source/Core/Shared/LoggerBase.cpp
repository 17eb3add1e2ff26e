/*
 * Turns a printf-style call into one prefixed line in static buffers and writes it to the log
 * file, or to stderr where the form allows. The print functions meet in WriteLine, which takes the
 * lock, lets the suppression flush summaries and judge limited lines, then formats and writes. The
 * fatal functions log in the same way and then go through FatalExit, which does not return. The
 * lock is not recursive, so code running under it must use WriteBufferedLine and not the public
 * printers.
 */
#include "Core/Shared/LoggerBase.h"

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Core/Shared/LogSuppression.h"

namespace {

// The limits and habits of one log form. Sizes include the terminator and must not exceed the
// static buffers below.
struct FormRules {
    unsigned prefixSize;
    unsigned textSize;
    unsigned lineSize;
    const char* textEnds;  // the text ends before the first of these
    bool stderrWithoutFile;
    bool abortOnFatal;
};

constexpr FormRules kCoreRules = {64, 1024, 1024, "\r\n", true, false};
constexpr FormRules kApplicationRules = {80, 512, 768, "\n", false, true};

// Static buffers, as large as the larger form needs: logging never allocates, and the lock guards them all.
char LoggerProgName[32];
char LoggerPrefix[80];
char LoggerBuffer[1024];
char LoggerFileBuffer[1024];
char LoggerFilePath[1024];
int LoggerFileDesc = -1;
std::atomic<const FormRules*> LoggerRules {&kCoreRules};
std::atomic<LoggerExitHook> LoggerHook {nullptr};
pthread_mutex_t LoggerLock = PTHREAD_MUTEX_INITIALIZER;
LogSuppression LoggerSuppression;
// Set in a forked child and not cleared again; from then on the lock functions do nothing.
volatile int LoggerLockForking = 0;

void LoggerLockStep(int (*step)(pthread_mutex_t*), const char* action) {
    if (LoggerLockForking) return;
    const int error = step(&LoggerLock);
    if (error != 0) {
        // Goes straight to stderr, because the logger itself would need the lock that just failed.
        fprintf(stderr, "Cannot %s error lock: %s", action, strerror(error));
        exit(1);
    }
}

void LoggerLockAcquire() { LoggerLockStep(pthread_mutex_lock, "acquire"); }
void LoggerLockRelease() { LoggerLockStep(pthread_mutex_unlock, "release"); }

void FormatPrefix(char* buffer, unsigned size, const char* programName) {
    timeval now {};
    gettimeofday(&now, nullptr);
    tm parts {};
    gmtime_r(&now.tv_sec, &parts);
    // With five-digit ids everything but the name takes 44 characters, so a core prefix, at most
    // 63, holds a name of 19 whole; beyond that the end of the ids is cut.
    snprintf(buffer, size, "%04u-%02u-%02u %02u:%02u:%02u.%06u UTC %s(%5u:%5u)",
             static_cast<unsigned>(parts.tm_year + 1900), static_cast<unsigned>(parts.tm_mon + 1),
             static_cast<unsigned>(parts.tm_mday), static_cast<unsigned>(parts.tm_hour),
             static_cast<unsigned>(parts.tm_min), static_cast<unsigned>(parts.tm_sec),
             static_cast<unsigned>(now.tv_usec), programName, static_cast<unsigned>(getpid()),
             static_cast<unsigned>(gettid()));
}

// The whole line, cut to size - 1 bytes with its line feed kept. Returns its length.
int FormatLine(char* line, unsigned size, const char* prefix, const char* text, const char* errorText) {
    int length = errorText != nullptr ? snprintf(line, size, "%s: %s: %s\n", prefix, text, errorText)
                                      : snprintf(line, size, "%s: %s\n", prefix, text);
    if (length < 0) length = 0;
    // snprintf returns the length it wanted. A full core line wants 63 + 2 + 1023 + 1 = 1089
    // bytes; with size 1024 the length becomes 1023, index 1022 gets the line feed and index 1023
    // keeps the terminator.
    if (length > static_cast<int>(size) - 1) {
        length = static_cast<int>(size) - 1;
        line[length - 1] = '\n';
    }
    return length;
}

// Writes the text in LoggerBuffer as one line; errorText may be null. Under the lock.
void WriteBufferedLine(const FormRules& rules, const char* errorText) {
    // Keeps one call to one line: whatever follows the first line break in the text is dropped.
    LoggerBuffer[strcspn(LoggerBuffer, rules.textEnds)] = '\0';
    FormatPrefix(LoggerPrefix, rules.prefixSize, LoggerProgName);
    const int length = FormatLine(LoggerFileBuffer, rules.lineSize, LoggerPrefix, LoggerBuffer, errorText);
    if (LoggerFileDesc != -1) {
        // A single write to a file opened with O_APPEND places the whole line at the current end,
        // also when several processes share the log. A failure is ignored, as there is no better
        // place to report it.
        const ssize_t ignored = write(LoggerFileDesc, LoggerFileBuffer, static_cast<size_t>(length));
        (void)ignored;
    } else if (rules.stderrWithoutFile) {
        fprintf(stderr, "%s", LoggerFileBuffer);
    }
}

// Runs as the suppression's callback with the lock already held, and overwrites LoggerBuffer and
// LoggerFileBuffer.
void WriteSummary(void*, const char* text, uint64_t suppressed) {
    const FormRules& rules = *LoggerRules.load();
    snprintf(LoggerBuffer, rules.textSize, "%s... suppressed %llu similar lines", text,
             static_cast<unsigned long long>(suppressed));
    WriteBufferedLine(rules, nullptr);
}

// Not the wall clock, whose adjustments could stretch or cut short the suppression windows.
int64_t MonotonicNow() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Builds and writes one line; errorText may be null. A line of a kind (not null) passes the suppression first.
// Answers whether the line was written.
bool WriteLine(const void* kind, const char* errorText, const char* format, va_list args) {
    LoggerLockAcquire();
    const FormRules& rules = *LoggerRules.load();
    const int64_t now = MonotonicNow();
    bool admitted = true;
    if (kind != nullptr) {
        admitted = LoggerSuppression.Admit(kind, now, WriteSummary, nullptr);
    } else {
        // Ordinary lines are never held back, but they carry out summaries of other kinds that
        // fell due.
        LoggerSuppression.FlushDue(now, WriteSummary, nullptr);
    }
    if (admitted) {
        // Formatted only after the suppression has run, because its summaries use the same buffer.
        vsnprintf(LoggerBuffer, rules.textSize, format, args);
        WriteBufferedLine(rules, errorText);
        // By now the buffer has been cut at its first line break, so a summary repeats a single
        // line.
        if (kind != nullptr) LoggerSuppression.Remember(kind, LoggerBuffer);
    }
    LoggerLockRelease();
    return admitted;
}

[[noreturn]] void FatalExit() {
    if (LoggerRules.load()->abortOnFatal) {
        // With no log open the line just written was lost, and the abort would come without a reason.
        LoggerLockAcquire();
        if (LoggerFileDesc == -1) fputs(LoggerFileBuffer, stderr);
        LoggerLockRelease();
        abort();
    }
    // Taken before it runs, so that a hook that dies itself does not run twice.
    const LoggerExitHook hook = LoggerHook.exchange(nullptr);
    // A hook that calls LoggerDie comes back here, finds no hook and ends the process below.
    if (hook != nullptr) hook();
    LoggerPrint("Process terminating due to fatal error");
    _exit(1);
}

}  // namespace

void LoggerPrintV(const char* format, va_list args) { WriteLine(nullptr, nullptr, format, args); }

void LoggerPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintV(format, args);
    va_end(args);
}

void LoggerPrintErrnoV(int error, const char* format, va_list args) {
    WriteLine(nullptr, strerror(error), format, args);
}

void LoggerPrintErrno(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintErrnoV(error, format, args);
    va_end(args);
}

void LoggerPrintNSErrorV(const char* description, const char* format, va_list args) {
    // A null errorText would make WriteLine leave the error part out altogether, hence the
    // placeholder.
    WriteLine(nullptr, description != nullptr ? description : "(no description)", format, args);
}

void LoggerPrintCFError(const char* description, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintNSErrorV(description, format, args);
    va_end(args);
}

bool LoggerPrintLimitedV(const void* kind, const char* format, va_list args) {
    return WriteLine(kind, nullptr, format, args);
}

// The address of format is the kind, so pass a string literal: a format built in a reused buffer
// would make unrelated lines share one count.
bool LoggerPrintLimited(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool written = LoggerPrintLimitedV(format, format, args);
    va_end(args);
    return written;
}

// For callers that choose the kind themselves, for instance to count several formats together.
bool LoggerPrintLimitedAs(const void* kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool written = LoggerPrintLimitedV(kind, format, args);
    va_end(args);
    return written;
}

bool LoggerPrintErrnoLimited(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool written = WriteLine(format, strerror(error), format, args);
    va_end(args);
    return written;
}

void LoggerDie(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintV(format, args);
    va_end(args);
    FatalExit();
}

void LoggerDieErrno(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintErrnoV(error, format, args);
    va_end(args);
    FatalExit();
}

void LoggerDieCFError(const char* description, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintNSErrorV(description, format, args);
    va_end(args);
    FatalExit();
}

// There is one hook at a time: a new one replaces the last, and null removes it.
void LoggerSetExitHook(LoggerExitHook hook) { LoggerHook = hook; }

// Scans backwards for the last separator, so "/opt/tools/Agent.EXE" gives "Agent". The suffix is
// removed from the copy and only when something precedes it: a name that is just ".exe" stays.
void LoggerProgramName(const char* programPath, char* name, unsigned size) {
    const char* start = programPath;
    for (size_t i = strlen(programPath); i-- > 1;) {
        const char c = programPath[i];
        if (c == '/' || c == '\\' || c == ':') {
            start = programPath + i + 1;
            break;
        }
    }
    snprintf(name, size, "%s", start);
    const size_t length = strlen(name);
    if (length > 4 && strcasecmp(name + length - 4, ".exe") == 0) name[length - 4] = '\0';
}

void LoggerSetForm(LoggerForm form, const char* programPath) {
    LoggerLockAcquire();
    LoggerRules = form == LoggerForm::kCore ? &kCoreRules : &kApplicationRules;
    LoggerProgramName(programPath, LoggerProgName, sizeof(LoggerProgName));
    LoggerLockRelease();
}

// Only stores the path; the file in use changes with the next LoggerOpenFile and LoggerUseFile.
void LoggerSetFilePath(const char* path) {
    LoggerLockAcquire();
    snprintf(LoggerFilePath, sizeof(LoggerFilePath), "%s", path);
    LoggerLockRelease();
}

// Returns the descriptor, or -1 with errno from open. The path is copied out so that the caller
// can name it in an error without touching the shared buffer.
int LoggerOpenFile(char* path, size_t size) {
    LoggerLockAcquire();
    snprintf(path, size, "%s", LoggerFilePath);
    LoggerLockRelease();
    // The open happens outside the lock: printers wait only for the swap.
    return open(path, O_CREAT | O_APPEND | O_RDWR | O_CLOEXEC, 0644);
}

// Takes ownership of descriptor: the first one is adopted as it is, a later one is copied onto the
// number in use and closed.
void LoggerUseFile(int descriptor) {
    LoggerLockAcquire();
    if (LoggerFileDesc == -1) {
        LoggerFileDesc = descriptor;
        LoggerLockRelease();
        return;
    }
    // dup3 replaces the old file in one step and keeps the descriptor number. The flag is given
    // again because close-on-exec is not carried over to a duplicate.
    const int copied = dup3(descriptor, LoggerFileDesc, O_CLOEXEC);
    // Saved before close and the unlock, which may change errno.
    const int error = errno;
    close(descriptor);
    LoggerLockRelease();
    // Reported after the release, since LoggerDieErrno takes the lock itself.
    if (copied == -1) LoggerDieErrno(error, "Cannot dup2() log descriptor");
}

void LoggerCloseFile() {
    LoggerLockAcquire();
    // Pending summaries have to go out while the file is still open.
    LoggerSuppression.FlushAll(WriteSummary, nullptr);
    if (LoggerFileDesc != -1) close(LoggerFileDesc);
    LoggerFileDesc = -1;
    LoggerLockRelease();
}

void LoggerFormatCurrentPrefix(char* buffer, unsigned size) {
    LoggerLockAcquire();
    // Takes the smaller of the two sizes, so the result fits the caller's buffer and is cut where
    // the form's own lines cut theirs.
    FormatPrefix(buffer, std::min(size, LoggerRules.load()->prefixSize), LoggerProgName);
    LoggerLockRelease();
}

// Runs in the child after fork, where only the forking thread lives on. Another thread may have
// held the lock at that moment and can no longer release it, so waiting for it would hang the
// child.
void LoggerForkChild() { LoggerLockForking = 1; }
