#include "Core/Tools/Jobs/JobLauncher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "Core/Tools/Jobs/JobDirectory.h"
#include "Platform/ProcessSpawn.h"
#include "Platform/ProcessTable.h"

namespace Jobs {

namespace {

void WriteInt(int fd, int value) {
    ssize_t n;
    do {
        n = write(fd, &value, sizeof(value));
    } while (n < 0 && errno == EINTR);
}

// The value the other side sent; gotValue is false when the pipe ended before a whole one.
int ReadInt(int fd, bool* gotValue) {
    int value = 0;
    ssize_t n;
    do {
        n = read(fd, &value, sizeof(value));
    } while (n < 0 && errno == EINTR);
    *gotValue = n == sizeof(value);
    return *gotValue ? value : 0;
}

bool Redirect(const std::string& path, int target, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    const bool ok = dup2(fd, target) == target;
    close(fd);
    return ok;
}

// The monitor: starts the job, tells the caller how that went, waits for the job's end and records it.
[[noreturn]] void Monitor(const std::string& directory, const JobDefinition& job, int toCaller) {
    // Above all the directory lock must go, which the caller releases when it is done.
    ProcessSpawn::KeepOnlyDescriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, toCaller});
    Redirect("/dev/null", STDIN_FILENO, O_RDONLY);
    Redirect("/dev/null", STDOUT_FILENO, O_WRONLY);
    Redirect("/dev/null", STDERR_FILENO, O_WRONLY);
    setsid();
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);

    // The job: a session of its own, input from /dev/null, output appended where the job says, its folder and its
    // additions to the environment; the program is looked up in the PATH the job gets.
    const int outFlags = O_WRONLY | O_CREAT | O_APPEND;
    ProcessSpawn::Request request {job.program, job.arguments, true, ProcessSpawn::EnvironmentWith(job.environment)};
    request.descriptors = {
        {STDIN_FILENO, -1, "/dev/null", O_RDONLY},
        {STDOUT_FILENO, -1, job.standardOutPath.empty() ? "/dev/null" : job.standardOutPath, outFlags},
        {STDERR_FILENO, -1, job.standardErrorPath.empty() ? "/dev/null" : job.standardErrorPath, outFlags},
    };
    request.workingDirectory = job.workingDirectory;
    request.newSession = true;
    ProcessSpawn::Child child;
    if (const int error = ProcessSpawn::Start(request, &child); error != 0) {
        // Still under the caller's lock: the failed run is recorded before the caller learns of it, with the status
        // a shell gives a command it cannot run, under the monitor's pid (the job's process never ran the program).
        WriteRunRecord(directory, job.label, {RunRecord::kEnded, getpid(), 0, W_EXITCODE(127, 0)});
        WriteInt(toCaller, error);
        _exit(0);
    }
    close(child.pidfd);
    const pid_t pid = child.pid;
    ProcessTable::Stat stat {};
    ProcessTable::ReadStat(pid, &stat);  // not reaped yet, so it is there
    WriteRunRecord(directory, job.label, {RunRecord::kRunning, pid, stat.startTime, 0});
    WriteInt(toCaller, 0);
    close(toCaller);

    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    // Another run may have been recorded meanwhile (this one ended and a new start came first): only this run's
    // own record is replaced.
    DirectoryLock lock(directory);
    if (lock.failed()) _exit(0);
    const RunRecord current = ReadRunRecord(directory, job.label);
    if (current.kind == RunRecord::kRunning && current.pid == pid && current.startTime == stat.startTime) {
        WriteRunRecord(directory, job.label, {RunRecord::kEnded, pid, 0, status});
    }
    _exit(0);
}

}  // namespace

bool Launch(const std::string& directory, const JobDefinition& job, std::string* error) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot create a pipe: ") + strerror(errno);
        return false;
    }
    const pid_t monitor = fork();
    if (monitor == -1) {
        *error = std::string("cannot fork: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (monitor == 0) {
        close(report[0]);
        Monitor(directory, job, report[1]);
    }
    close(report[1]);
    bool got = false;
    const int result = ReadInt(report[0], &got);
    close(report[0]);
    if (!got) {
        *error = "the job's monitor ended before the job started";
        return false;
    }
    if (result != 0) {
        *error = "cannot run " + job.program + ": " + strerror(result);
        return false;
    }
    return true;
}

}  // namespace Jobs
