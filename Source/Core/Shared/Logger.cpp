#include "Logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Constants.h"

namespace {

// Static buffers: logging never allocates, and the lock guards them all.
char _LoggerProgName[32];
char _LoggerPrefix[64];
char LoggerBuffer[1024];
char LoggerFileBuffer[1024];
char LoggerFilePath[1024];
int _LoggerFileDesc = -1;
LoggerExitHook _LoggerExitHook = nullptr;
pthread_mutex_t LoggerLock = PTHREAD_MUTEX_INITIALIZER;
// Set in the child of a fork: the lock may have been copied in a taken state, so the child never touches it.
volatile int LoggerLockForking = 0;

void LoggerLockFork() { LoggerLockForking = 1; }

void _LoggerLockAcquire() {
    if (LoggerLockForking) return;
    const int error = pthread_mutex_lock(&LoggerLock);
    if (error != 0) {
        fprintf(stderr, "Cannot acquire error lock: %s", strerror(error));
        exit(1);
    }
}

void _LoggerLockRelease() {
    if (LoggerLockForking) return;
    const int error = pthread_mutex_unlock(&LoggerLock);
    if (error != 0) {
        fprintf(stderr, "Cannot release error lock: %s", strerror(error));
        exit(1);
    }
}

void _LoggerMakeBuffer(const char* format, va_list args) {
    vsnprintf(LoggerBuffer, sizeof(LoggerBuffer), format, args);
    LoggerBuffer[strcspn(LoggerBuffer, "\r")] = '\0';
    LoggerBuffer[strcspn(LoggerBuffer, "\n")] = '\0';
}

// Builds and writes one line; errorText may be null.
void _LoggerPrintInternal(const char* errorText, const char* format, va_list args) {
    _LoggerLockAcquire();
    LoggerFormatPrefix(_LoggerPrefix, sizeof(_LoggerPrefix), _LoggerProgName);
    _LoggerMakeBuffer(format, args);
    const int length =
        LoggerFormatLine(LoggerFileBuffer, sizeof(LoggerFileBuffer), _LoggerPrefix, LoggerBuffer, errorText);
    if (_LoggerFileDesc == -1) {
        fprintf(stderr, "%s", LoggerFileBuffer);
    } else {
        const ssize_t ignored = write(_LoggerFileDesc, LoggerFileBuffer, static_cast<size_t>(length));
        (void)ignored;
    }
    _LoggerLockRelease();
}

[[noreturn]] void _LoggerExitWithHook() {
    LoggerExitHook hook = _LoggerExitHook;
    if (hook != nullptr) {
        _LoggerExitHook = nullptr;  // a hook that dies itself must not run twice
        hook();
    }
    LoggerPrint("Process terminating due to fatal error");
    _exit(1);
}

void _LoggerOpenFile() {
    const std::string path = Qor::LogFilePath(Qor::kCoreLogName);
    snprintf(LoggerFilePath, sizeof(LoggerFilePath), "%s", path.c_str());
    LoggerReinit();
}

}  // namespace

void LoggerInit(const char* programPath, int stderrOnly) {
    LoggerProgramName(programPath, _LoggerProgName, sizeof(_LoggerProgName));
    const int error = pthread_atfork(nullptr, nullptr, LoggerLockFork);
    if (error != 0) LoggerDieErrno(error, "Cannot register pthread atfork routine");
    if (!stderrOnly) _LoggerOpenFile();
}

void LoggerSetExitHook(LoggerExitHook hook) { _LoggerExitHook = hook; }

void LoggerReinit() {
    const int fd = open(LoggerFilePath, O_CREAT | O_APPEND | O_RDWR | O_CLOEXEC, 0644);
    if (fd == -1) LoggerDieErrno(errno, "Cannot open log file '%s'", LoggerFilePath);
    _LoggerLockAcquire();
    if (_LoggerFileDesc == -1) {
        _LoggerFileDesc = fd;
        _LoggerLockRelease();
        return;
    }
    // dup2 keeps the descriptor number: a thread writing during the swap reaches the old or the new file, never a
    // closed descriptor.
    const int copied = dup3(fd, _LoggerFileDesc, O_CLOEXEC);
    const int error = errno;
    close(fd);
    _LoggerLockRelease();
    if (copied == -1) LoggerDieErrno(error, "Cannot dup2() log descriptor");
}

// The print and die forms, over this logger's line writer and fatal exit.
#define LOGGER_WRITE_LINE _LoggerPrintInternal
#define LOGGER_FATAL_EXIT _LoggerExitWithHook
#include "LoggerForms.h"
