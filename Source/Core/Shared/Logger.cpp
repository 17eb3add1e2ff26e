/*
 * Binds the logging core to the core processes' log file. LoggerInit sets the form and program
 * name first, so that a failure in its later steps is already logged under that name, on stderr
 * while no file is open.
 */
#include "Core/Shared/Logger.h"

#include <pthread.h>

#include <cerrno>
#include <string>

#include "Platform/Constants.h"

void LoggerInit(const char* programPath, int stderrOnly) {
    LoggerSetForm(LoggerForm::kCore, programPath);
    const int error = pthread_atfork(nullptr, nullptr, LoggerForkChild);
    if (error != 0) LoggerDieErrno(error, "Cannot register pthread atfork routine");
    if (stderrOnly) return;
    LoggerSetFilePath(Qor::LogFilePath(Qor::kCoreLogName).c_str());
    LoggerReinit();
}

void LoggerReinit() {
    char path[1024];
    const int descriptor = LoggerOpenFile(path, sizeof(path));
    if (descriptor == -1) LoggerDieErrno(errno, "Cannot open log file '%s'", path);
    // Hands over ownership of the descriptor.
    LoggerUseFile(descriptor);
}

void LoggerDieUnlessSocketPathsFit(const std::vector<std::string>& paths) {
    const std::string line = Qor::SocketPathsTooLong(paths);
    if (!line.empty()) LoggerDie("%s", line.c_str());
}
