#include "Common/Logger.h"

#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/Constants.h"

namespace {

// The two failures that cannot go to the log file go to the system log.
void SystemLog(const char* format, ...) QOR_PRINTF(1, 2);
void SystemLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_USER | LOG_ERR, format, args);
    va_end(args);
}

}  // namespace

void LoggerInit(const char* programName) {
    const std::string folder = Qor::StandardizePath(Qor::kLogFolder);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) SystemLog("Cannot create log directory '%s': %s", folder.c_str(), error.message().c_str());
    LoggerSetForm(LoggerForm::kApplication, program_invocation_name);
    LoggerSetFilePath(Qor::LogFilePath(std::string(programName) + ".log").c_str());
    LoggerReopen();
}

void LoggerReopen() {
    char path[1024];
    const int descriptor = LoggerOpenFile(path, sizeof(path));
    if (descriptor == -1) {
        SystemLog("Cannot open log file '%s': %s", path, strerror(errno));
        exit(1);
    }
    LoggerUseFile(descriptor);
}

void LoggerFini() { LoggerCloseFile(); }

const char* LoggerMakePrefix() {
    // Per thread, so that the answer stays valid while other threads log.
    thread_local char prefix[80];
    LoggerFormatCurrentPrefix(prefix, sizeof(prefix));
    return prefix;
}
