#include "Core/Tools/Jobs/JobLauncher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/Tools/Jobs/JobDirectory.h"
#include "Platform/ProcessTable.h"

namespace Jobs {

namespace {

int CloseRange(unsigned first, unsigned last, unsigned flags) {
    return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}

// Closes every descriptor above standard error except keep.
void CloseAllBut(int keep) {
    if (keep > 3) CloseRange(3, static_cast<unsigned>(keep) - 1, 0);
    CloseRange(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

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

// In the job's process: everything that must hold before exec; on failure the errno value goes to report.
[[noreturn]] void RunJob(const JobDefinition& job, int report) {
    if (setsid() == -1) {
        WriteInt(report, errno);
        _exit(127);
    }
    const int outFlags = O_WRONLY | O_CREAT | O_APPEND;
    if (!Redirect("/dev/null", STDIN_FILENO, O_RDONLY) ||
        !Redirect(job.standardOutPath.empty() ? "/dev/null" : job.standardOutPath, STDOUT_FILENO, outFlags) ||
        !Redirect(job.standardErrorPath.empty() ? "/dev/null" : job.standardErrorPath, STDERR_FILENO, outFlags) ||
        chdir(job.workingDirectory.c_str()) != 0) {
        WriteInt(report, errno);
        _exit(127);
    }
    for (const auto& [name, value] : job.environment) setenv(name.c_str(), value.c_str(), 1);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    CloseRange(3, ~0U, CLOSE_RANGE_CLOEXEC);  // the report pipe is close-on-exec as well

    std::vector<char*> argv;
    for (const std::string& argument : job.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(job.program.c_str(), argv.data());
    WriteInt(report, errno);
    _exit(127);
}

// The monitor: starts the job, tells the caller how that went, waits for the job's end and records it.
[[noreturn]] void Monitor(const std::string& directory, const JobDefinition& job, int toCaller) {
    CloseAllBut(toCaller);  // above all the directory lock, which the caller releases when it is done
    Redirect("/dev/null", STDIN_FILENO, O_RDONLY);
    Redirect("/dev/null", STDOUT_FILENO, O_WRONLY);
    Redirect("/dev/null", STDERR_FILENO, O_WRONLY);
    setsid();
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);

    int execReport[2];
    if (pipe2(execReport, O_CLOEXEC) != 0) {
        WriteInt(toCaller, errno);
        _exit(1);
    }
    const pid_t pid = fork();
    if (pid == -1) {
        WriteInt(toCaller, errno);
        _exit(1);
    }
    if (pid == 0) {
        close(execReport[0]);
        close(toCaller);
        RunJob(job, execReport[1]);
    }
    close(execReport[1]);
    bool execFailed = false;
    const int execError = ReadInt(execReport[0], &execFailed);
    close(execReport[0]);

    int status = 0;
    if (execFailed) {
        // Still under the caller's lock: the failed run is recorded before the caller learns of it.
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        WriteRunRecord(directory, job.label, {RunRecord::kEnded, pid, 0, status});
        WriteInt(toCaller, execError);
        _exit(0);
    }
    ProcessTable::Stat stat {};
    ProcessTable::ReadStat(pid, &stat);  // not reaped yet, so it is there
    WriteRunRecord(directory, job.label, {RunRecord::kRunning, pid, stat.startTime, 0});
    WriteInt(toCaller, 0);
    close(toCaller);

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
