/*
 * Turns five signals into ordinary function calls on one dedicated thread, and can send two of
 * them to other processes. ProcessControlInit resets the handlers to no-ops, prepares the signal
 * set and blocks the signals; the Add functions then store the real handlers, and
 * ProcessControlListen starts the thread that waits on the set and calls them. That order matters:
 * Init discards handlers added earlier, and the handler pointers have no lock, so they belong in
 * place before the thread runs.
 */
#include "Core/Shared/ProcessControl.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>

#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Platform/CrashSupport.h"

namespace {

// One list feeds the blocked mask, the set waited for and the installed actions, because sigwait
// needs its signals blocked in every thread.
constexpr int kProcessControlSignals[] = {SIGHUP, SIGINT, Qor::kSigInfo, SIGTERM, SIGUSR1};

void ProcessControlNop() {}

ProcessControlHandler ProcessControlInfoHandler = ProcessControlNop;
ProcessControlHandler ProcessControlReinitHandler = ProcessControlNop;
ProcessControlHandler ProcessControlQuitHandler = ProcessControlNop;
sigset_t ProcessControlSignalSet;
int ProcessControlIgnoreOsEvents = 0;
pthread_t ProcessControlSignalThread;

// Replaces the default action, which would end the process if one of these signals reached a
// thread that has it unblocked.
void EmptySignalHandler(int) {}

void* ProcessControlSignalLoop(void*) {
    LoggerPrint("Starting process control signal thread");
    for (;;) {
        int signal = 0;
        // sigwait returns its error number instead of setting errno.
        const int error = sigwait(&ProcessControlSignalSet, &signal);
        if (error != 0) LoggerDieErrno(error, "Process control signal thread cannot wait for signals");
        LoggerPrint("Process control signal thread received signal: %s", CrashSupport::SignalDescription(signal));
        switch (signal) {
            case SIGHUP: ProcessControlReinitHandler(); break;
            case SIGINT:
            case SIGTERM:
                // SIGUSR1 below skips this test, so ProcessControlQuit still reaches the quit
                // handler of a process that ignores SIGINT and SIGTERM.
                if (!ProcessControlIgnoreOsEvents) ProcessControlQuitHandler();
                break;
            case SIGUSR1: ProcessControlQuitHandler(); break;
            case Qor::kSigInfo: ProcessControlInfoHandler(); break;
            default: break;
        }
    }
    return nullptr;
}

}  // namespace

void ProcessControlBlockSignals(sigset_t* previous) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : kProcessControlSignals) sigaddset(&signals, signal);
    const int error = pthread_sigmask(SIG_BLOCK, &signals, previous);
    if (error != 0) LoggerDieErrno(error, "Cannot change process signal mask");
}

void ProcessControlInit() {
    ProcessControlInfoHandler = ProcessControlNop;
    ProcessControlReinitHandler = ProcessControlNop;
    ProcessControlQuitHandler = ProcessControlNop;

    sigemptyset(&ProcessControlSignalSet);
    for (int signal : kProcessControlSignals) sigaddset(&ProcessControlSignalSet, signal);

    struct sigaction action {};
    action.sa_handler = EmptySignalHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kProcessControlSignals) {
        if (sigaction(signal, &action, nullptr) != 0) LoggerDieErrno(errno, "Cannot install process control signal handlers");
    }
    ProcessControlBlockSignals();
}

void ProcessControlAddInfoHandler(ProcessControlHandler handler) { ProcessControlInfoHandler = handler; }
void ProcessControlAddReinitHandler(ProcessControlHandler handler) { ProcessControlReinitHandler = handler; }
void ProcessControlAddQuitHandler(ProcessControlHandler handler) { ProcessControlQuitHandler = handler; }

void ProcessControlListen(int ignoreOsEvents) {
    // Set before the thread is created, so its first signal already sees the value.
    ProcessControlIgnoreOsEvents = ignoreOsEvents;
    const int error = pthread_create(&ProcessControlSignalThread, nullptr, ProcessControlSignalLoop, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot create process control signal thread");
}

void ProcessControlInfo(pid_t pid) {
    // A failure, such as a process that has already gone, is fatal to the caller.
    if (kill(pid, Qor::kSigInfo) != 0) LoggerDieErrno(errno, "Cannot send SIGINFO to PID %u", static_cast<unsigned>(pid));
}

void ProcessControlQuit(pid_t pid) {
    if (kill(pid, SIGUSR1) != 0) LoggerDieErrno(errno, "Cannot send SIGUSR1 to PID %u", static_cast<unsigned>(pid));
}
