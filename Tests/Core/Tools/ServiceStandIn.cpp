// Stands where the service stands, for the tools' tests, until they run against the real one: run with argv[0]
// "Qor-Kal", it follows the service's process control (SIGHUP reopens the log, SIGUSR1, SIGINT and SIGTERM stop
// it, the state-dump signal logs a line), writes the pid file once it is up and removes it when it stops, and
// keeps one more process in its process group ("Qor-StandInMember") that reopens its log and dumps its state the
// same way, as the service's helpers do.
//
// Argument "ignore-stop": SIGUSR1, SIGINT and SIGTERM only produce the signal thread's log line (a service that
// does not stop).

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Constants.h"
#include "Logger.h"
#include "ProcessControl.h"
#include "Rendezvous.h"

namespace {

int StopPipe[2];

void Stop() {
    const char byte = 0;
    const ssize_t ignored = write(StopPipe[1], &byte, 1);
    (void)ignored;
}

// Both name the process, so that a test can wait for the line of each member of the group.
void DumpState() { LoggerPrint("State dump by PID %d", static_cast<int>(getpid())); }
void ReopenLog() {
    LoggerReinit();
    LoggerPrint("Log reopened by PID %d", static_cast<int>(getpid()));
}

// The other member of the group, under a name of its own (as the service's helpers have): it ends with the
// stand-in.
int GroupMember(const char* programName, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 0;
    LoggerInit(programName, 0);
    ProcessControlInit();
    ProcessControlAddInfoHandler(DumpState);
    ProcessControlAddReinitHandler(ReopenLog);
    ProcessControlListen(1);
    LoggerPrint("Stand-in group member running");
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "member") == 0) return GroupMember(argv[0], atoi(argv[2]));
    LoggerInit(argv[0], 0);
    const bool ignoreStop = argc > 1 && strcmp(argv[1], "ignore-stop") == 0;
    if (pipe2(StopPipe, O_CLOEXEC) != 0) LoggerDieErrno(errno, "Cannot create stop pipe");
    ProcessControlInit();
    ProcessControlAddInfoHandler(DumpState);
    ProcessControlAddReinitHandler(ReopenLog);

    const std::string parent = std::to_string(getpid());
    const pid_t member = fork();
    if (member == -1) LoggerDieErrno(errno, "Cannot fork");
    if (member == 0) {
        execl("/proc/self/exe", "Qor-StandInMember", "member", parent.c_str(), nullptr);
        _exit(127);
    }

    ProcessControlAddQuitHandler(ignoreStop ? +[] {} : Stop);
    ProcessControlListen(0);

    const std::string directory = Qor::InstancePrivateDir();
    const std::string pidFile = Qor::InstancePidFile();
    if (Rendezvous::MakePrivateDirectory(directory) != 0) LoggerDie("Cannot create descriptor directory");
    FILE* file = fopen(pidFile.c_str(), "we");
    if (file == nullptr) LoggerDieErrno(errno, "Cannot create PID file");
    fprintf(file, "%u\n", static_cast<unsigned>(getpid()));
    fclose(file);
    LoggerPrint("Stand-in service running");

    char byte;
    while (read(StopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    unlink(pidFile.c_str());
    LoggerPrint("Shutdown complete, exiting");
    return 0;
}
