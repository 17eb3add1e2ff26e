#include "Frontend/Console/ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Common/Logger.h"
#include "Platform/ProcessSpawn.h"

namespace {

pid_t Spawn(const std::vector<std::string>& argv, bool newSession) {
    ProcessSpawn::Request request;
    request.program = argv[0];
    request.arguments = argv;
    request.newSession = newSession;
    ProcessSpawn::Child child;
    const int error = ProcessSpawn::Start(request, &child);
    if (error != 0) {
        LoggerPrintErrno(error, "Cannot start '%s'", argv[0].c_str());
        return -1;
    }
    close(child.pidfd);
    return child.pid;
}

int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int ChildProcessRun(const std::vector<std::string>& argv) {
    const pid_t pid = Spawn(argv, false);
    return pid == -1 ? -1 : Wait(pid);
}

pid_t ChildProcessLaunchDetached(const std::vector<std::string>& argv) {
    const pid_t pid = Spawn(argv, true);
    if (pid != -1) std::thread([pid] { Wait(pid); }).detach();
    return pid;
}
