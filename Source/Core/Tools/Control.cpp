// Qor-Control: starts the service through the job layer and waits for it, stops and kills it, reports whether it
// runs, asks a process for its state dump, and asks the service's process group to reopen their logs. Results go
// to standard output, the logger's lines and fatal messages to standard error.
//
// The service is the process named in its pid file, and only while that process is the user's own Qor-Kal: a pid
// file left behind by a service that died may name a process that has nothing to do with it, which is never
// signalled.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {  // glibc 2.36 declares these without C linkage for C++
#include <sys/pidfd.h>
}

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Core/Shared/Config.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/ProcessControl.h"
#include "Platform/Constants.h"
#include "Platform/InstanceFile.h"
#include "Platform/ProcessSpawn.h"

namespace {

constexpr char kUsageName[] = "Qor-Control";
constexpr int kLooks = 10;

[[noreturn]] void Usage() {
    fprintf(stderr, "Usage: %s start\n", kUsageName);
    fprintf(stderr, "       %s stop\n", kUsageName);
    fprintf(stderr, "       %s kill\n", kUsageName);
    fprintf(stderr, "       %s status\n", kUsageName);
    fprintf(stderr, "       %s info <pid>\n", kUsageName);
    fprintf(stderr, "       %s reopen-logs\n", kUsageName);
    exit(1);
}

void ControlSleep(unsigned seconds) {
    while (seconds > 0) seconds = sleep(seconds);
}

// A process id as a positive decimal number and nothing else; 0 when the text is not one.
pid_t ParsePid(const char* text) {
    if (*text < '0' || *text > '9') return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > INT_MAX) return 0;
    return static_cast<pid_t>(value);
}

// The running service's pid, or 0 when it does not run. The pid file is read only from the private folder that
// passes the owner and mode check, and the process it names must be the user's own Qor-Kal.
pid_t ControlGetPid() {
    return InstanceFileServicePid();
}

// Sends the signal to the service: 0, ESRCH when it has ended since it was looked up (it counts as stopped then),
// or the errno value of the failure.
int ControlSignalService(pid_t pid, int signal) {
    // The pidfd pins the process that is checked: the signal cannot reach a process that took over the pid.
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd == -1) return errno;
    int error = ESRCH;
    if (InstanceFileIsService(pid)) error = pidfd_send_signal(pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
    close(pidfd);
    return error;
}

// Up to ten looks a second apart; true once the service is gone.
bool WaitUntilGone() {
    for (int look = 0; look < kLooks; ++look) {
        ControlSleep(1);
        if (ControlGetPid() == 0) return true;
    }
    return false;
}

// Runs the job layer's start of the service job, as a shell would run the command, but without a shell: the
// program's path comes from the configuration. -1 when it cannot be run, else its wait status.
int ControlStartKal(const char* runtimeDir) {
    const std::string program = std::string(runtimeDir) + "/" + Qor::kLaunchctlProgram;
    ProcessSpawn::Child child;
    const int error = ProcessSpawn::Start({program, {program, "start", Qor::kServiceJobLabel}}, &child);
    if (error != 0) {
        errno = error;
        return -1;
    }
    close(child.pidfd);
    int status = 0;
    while (waitpid(child.pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int ControlStart() {
    pid_t pid = ControlGetPid();
    if (pid != 0) {
        printf("Running PID %u\n", static_cast<unsigned>(pid));
        return 0;
    }
    printf("Starting\n");
    ConfigInit();
    char* runtimeDir = nullptr;
    const unsigned status = ConfigGetStringExpand(&runtimeDir, nullptr, "RuntimeDir");
    if (status != kConfigSuccess) LoggerDie("Cannot get runtime directroy: %s", ConfigStatusString(status));
    const int result = ControlStartKal(runtimeDir);
    ConfigStringFree(runtimeDir);
    if (result == -1) LoggerDieErrno(errno, "Cannot run shell command");
    if (result != 0) LoggerDie("Cannot start KAL: %d", result);
    for (int look = 0; look < kLooks; ++look) {
        ControlSleep(1);
        pid = ControlGetPid();
        if (pid != 0) {
            printf("Running PID %u\n", static_cast<unsigned>(pid));
            return 0;
        }
    }
    printf("Timeout\n");
    return 1;
}

int ControlStop() {
    const pid_t pid = ControlGetPid();
    if (pid != 0) {
        printf("Stopping PID %u\n", static_cast<unsigned>(pid));
        const int error = ControlSignalService(pid, SIGUSR1);
        if (error != 0 && error != ESRCH) LoggerDieErrno(error, "Cannot send SIGUSR1 to PID %u", static_cast<unsigned>(pid));
        if (error == 0 && !WaitUntilGone()) {
            printf("Timeout\n");
            return 1;
        }
    }
    printf("Stopped\n");
    return 0;
}

int ControlKill() {
    const pid_t pid = ControlGetPid();
    if (pid == 0) {
        printf("Stopped\n");
        return 0;
    }
    printf("Killing PID %u\n", static_cast<unsigned>(pid));
    const int error = ControlSignalService(pid, SIGKILL);
    if (error == ESRCH) {
        printf("Stopped\n");
        return 0;
    }
    if (error != 0) LoggerDieErrno(error, "Cannot send signal");
    if (!WaitUntilGone()) {
        printf("Timeout\n");
        return 1;
    }
    printf("Killed\n");
    return 0;
}

int ControlStatus() {
    const pid_t pid = ControlGetPid();
    if (pid == 0) {
        printf("Stopped\n");
        return 1;
    }
    printf("Running PID %u\n", static_cast<unsigned>(pid));
    return 0;
}

int ControlInfo(const char* pidText) {
    const pid_t pid = ParsePid(pidText);
    if (pid == 0) Usage();  // 0 or a negative number would signal whole process groups
    ProcessControlInfo(pid);
    return 0;
}

// False when the group is gone.
bool ControlReopenLogsOfGroup(pid_t pid) {
    if (killpg(pid, SIGHUP) == 0) return true;
    if (errno == ESRCH) return false;
    LoggerDie("Cannot send SIGHUP to process group %u", static_cast<unsigned>(pid));
}

int ControlReopenLogs() {
    const pid_t pid = ControlGetPid();
    if (pid == 0 || !ControlReopenLogsOfGroup(pid)) {
        printf("Stopped\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    LoggerInit(argv[0], 1);
    // Each result line reaches the caller at once, also when a fatal error ends the program right after it.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) Usage();
    const std::string command = argv[1];
    if (command == "info") {
        if (argc != 3) Usage();
        return ControlInfo(argv[2]);
    }
    if (argc != 2) Usage();
    if (command == "start") return ControlStart();
    if (command == "stop") return ControlStop();
    if (command == "kill") return ControlKill();
    if (command == "status") return ControlStatus();
    if (command == "reopen-logs") return ControlReopenLogs();
    Usage();
}
