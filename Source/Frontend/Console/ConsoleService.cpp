/*
 * Runs the control program with start, stop or kill and takes a result of 0 as success. A restart
 * chains these runs, while a plain start is dropped when KalGetPid finds a process. The outcome
 * reaches the caller only through the log.
 */
#include "Frontend/Console/ConsoleService.h"

#include <thread>

#include "Common/Kal.h"
#include "Common/Logger.h"
#include "Common/Programs.h"
#include "Platform/Constants.h"

namespace {

int RunControl(const std::string& control, const char* command) {
    return ProgramRun({control, command});
}

void StartKal(const std::string& control) {
    LoggerPrint("Starting KAL");
    if (RunControl(control, "start") == 0) {
        LoggerPrint("Successfully started KAL");
    } else {
        LoggerPrint("Cannot start KAL");
    }
}

void RestartKal(const std::string& control) {
    LoggerPrint("Stopping KAL");
    if (RunControl(control, "stop") != 0) {
        LoggerPrint("Cannot stop KAL");
        LoggerPrint("Killing KAL");
        // Start is skipped only when both stop and kill fail; after a successful kill the restart
        // goes on.
        if (RunControl(control, "kill") != 0) {
            LoggerPrint("Cannot kill KAL");
            return;
        }
    }
    StartKal(control);
}

}  // namespace

void ConsoleServiceStart(const std::string& runtimeDirectory, bool restart) {
    const std::string control = runtimeDirectory + "/" + Qor::kControlProgram;
    if (!restart) {
        const int pid = KalGetPid();
        if (pid != -1) {
            LoggerPrint("KAL is already running with PID %d", pid);
            return;
        }
    }
    // Captured by copy, since the detached thread can outlive this call and its locals.
    std::thread([control, restart] {
        if (restart) {
            RestartKal(control);
        } else {
            StartKal(control);
        }
    }).detach();
}
