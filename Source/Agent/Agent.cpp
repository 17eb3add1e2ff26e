// Qor-Agent: the menu-bar (tray) agent. It runs for the whole login session: a newer agent ends older ones of the
// same user, and without a tray host it runs on, serving the guest's commands and announcing itself, without a menu.

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <QApplication>

#include "Agent/AgentMenu.h"
#include "Agent/AgentModel.h"
#include "Agent/LoginItem.h"
#include "Common/Config.h"
#include "Common/Logger.h"
#include "Common/RunningPrograms.h"
#include "Common/Programs.h"
#include "Platform/Constants.h"

namespace {

void IgnoreSignal(int) {}

// SIGHUP asks for the log to be reopened (after rotation); one thread waits for it, every other has it blocked.
void LogRotatorThreadEntry(sigset_t hangup) {
    LoggerPrint("logRotatorThreadEntry:");
    for (;;) {
        int signal = 0;
        if (const int error = sigwait(&hangup, &signal)) LoggerDieErrno(error, "Cannot wait for signals");
        LoggerReopen();
        LoggerPrint("Log reopened");
    }
}

void TerminateOtherAgents() {
    for (pid_t pid : ProgramsSignal(Qor::kAgentProgram, SIGTERM, getpid())) {
        LoggerPrint("Terminating agent PID %d", static_cast<int>(pid));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    // Blocked before Qt starts a thread, so that every thread inherits the mask and only the waiting one gets it.
    signal(SIGHUP, IgnoreSignal);
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    const int maskError = pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    LoggerInit(Qor::kAgentLogName);
    LoggerPrint("*** Starting Agent ***");
    RaiseDescriptorLimit();
    if (maskError != 0) LoggerDieErrno(maskError, "Cannot set signal mask");
    ConfigInit();

    AgentModel model;
    model.quit = [] { QApplication::quit(); };
    AgentMenu menu(model);

    TerminateOtherAgents();
    std::thread(LogRotatorThreadEntry, hangup).detach();
    LoginItemInstall(AgentRuntimeProgram(Qor::kAgentProgram).toStdString());
    model.setupCommandProcessor();
    // The job layer loads the user's job files at its first use after a restart: this is that use at login.
    ProgramRunAsync({AgentRuntimeProgram(Qor::kLaunchctlProgram).toStdString(), "list"}, &model, [](int status) {
        if (status != 0) LoggerPrint("Job layer list ended with status %d", status);
    });
    model.startTimers();
    return QApplication::exec();
}
