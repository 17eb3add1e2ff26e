#include "Logger.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "Constants.h"
#include "LoggerPrefix.h"

namespace {

// Shared buffers, used only under LoggerLock: printing never allocates.
char LoggerPrefix[80];
char LoggerBuffer[512];
char LoggerOutput[768];
char LoggerPath[1024];
char LoggerProgName[32];
int LoggerDescriptor = -1;
std::mutex LoggerLock;

// The two failures that cannot go to the log file go to the system log.
void SystemLog(const char* format, ...) QOR_PRINTF(1, 2);
void SystemLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_USER | LOG_ERR, format, args);
    va_end(args);
}

void WriteLine(const char* errorText, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(LoggerLock);
    vsnprintf(LoggerBuffer, sizeof(LoggerBuffer), format, args);
    LoggerBuffer[strcspn(LoggerBuffer, "\n")] = '\0';
    LoggerFormatPrefix(LoggerPrefix, sizeof(LoggerPrefix), LoggerProgName);
    const int length = LoggerFormatLine(LoggerOutput, sizeof(LoggerOutput), LoggerPrefix, LoggerBuffer, errorText);
    if (LoggerDescriptor != -1) {
        const ssize_t ignored = write(LoggerDescriptor, LoggerOutput, static_cast<size_t>(length));
        (void)ignored;
    }
}

}  // namespace

void LoggerInit(const char* programName) {
    const std::string folder = Qor::StandardizePath(Qor::kLogFolder);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) SystemLog("Cannot create log directory '%s': %s", folder.c_str(), error.message().c_str());
    const std::string path = Qor::LogFilePath(std::string(programName) + ".log");
    {
        std::lock_guard<std::mutex> lock(LoggerLock);
        LoggerProgramName(program_invocation_name, LoggerProgName, sizeof(LoggerProgName));
        snprintf(LoggerPath, sizeof(LoggerPath), "%s", path.c_str());
    }
    LoggerReopen();
}

void LoggerReopen() {
    char path[sizeof(LoggerPath)];
    {
        std::lock_guard<std::mutex> lock(LoggerLock);
        memcpy(path, LoggerPath, sizeof(path));
    }
    // The open happens outside the lock: printers wait only for the swap.
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        SystemLog("Cannot open log file '%s': %s", path, strerror(errno));
        exit(1);
    }
    std::lock_guard<std::mutex> lock(LoggerLock);
    if (LoggerDescriptor != -1) close(LoggerDescriptor);
    LoggerDescriptor = fd;
}

void LoggerFini() {
    std::lock_guard<std::mutex> lock(LoggerLock);
    if (LoggerDescriptor != -1) close(LoggerDescriptor);
    LoggerDescriptor = -1;
}

const char* LoggerMakePrefix() {
    // Per thread, so that the answer stays valid while other threads log.
    thread_local char prefix[sizeof(LoggerPrefix)];
    std::lock_guard<std::mutex> lock(LoggerLock);
    LoggerFormatPrefix(prefix, sizeof(prefix), LoggerProgName);
    return prefix;
}

namespace {

// A fatal line with no log open (before LoggerInit, after LoggerFini) would be lost, and the abort that follows it
// would come without a reason: that line goes to standard error as well.
[[noreturn]] void FatalExit() {
    {
        std::lock_guard<std::mutex> lock(LoggerLock);
        if (LoggerDescriptor == -1) {
            const ssize_t ignored = write(STDERR_FILENO, LoggerOutput, strlen(LoggerOutput));
            (void)ignored;
        }
    }
    abort();
}

}  // namespace

// The print and die forms, over this logger's line writer; a fatal error aborts the program.
#define LOGGER_WRITE_LINE WriteLine
#define LOGGER_FATAL_EXIT FatalExit
#include "LoggerForms.h"
