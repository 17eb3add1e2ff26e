/*
 * Runs one program to its end within a time limit. start() passes the argument list and the
 * redirections to ProcessSpawn and keeps the child's pid and pidfd. wait() watches that pidfd,
 * ends the process group on time-out, then reaps the child and turns its status into an outcome.
 */
#include "LogCollector/ReportCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/ProcessSpawn.h"

namespace {

// The deadline is fixed once, so a retry after a signal does not lengthen the wait: with a limit
// of 100 ms, an interruption at 30 ms leaves 70. Another poll error returns false, just as a
// time-out does.
bool WaitReadable(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry {fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

ReportCommand::ReportCommand(std::vector<std::string> argv, std::string outputPath, std::string directory)
    : argv_(std::move(argv)), outputPath_(std::move(outputPath)), directory_(std::move(directory)) {}

ReportCommand::~ReportCommand() {
    if (pid_ > 0) wait(std::chrono::milliseconds(0));
    if (pidfd_ >= 0) close(pidfd_);
}

bool ReportCommand::start() {
    ProcessSpawn::Request request;
    request.program = argv_[0];
    request.arguments = argv_;
    request.descriptors = {
        {STDIN_FILENO, -1, "/dev/null", O_RDONLY},
        {STDOUT_FILENO, -1, outputPath_.empty() ? std::string("/dev/null") : outputPath_,
         outputPath_.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW},
        {STDERR_FILENO, -1, "/dev/null", O_WRONLY},
    };
    if (!directory_.empty()) request.workingDirectory = directory_;
    // A process group of its own, so that ending it on time-out also ends what it started.
    request.newSession = true;
    ProcessSpawn::Child child;
    const int error = ProcessSpawn::Start(request, &child);
    if (error != 0) {
        error_ = strerror(error);
        return false;
    }
    pid_ = child.pid;
    pidfd_ = child.pidfd;
    return true;
}

ReportCommand::Outcome ReportCommand::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return Outcome::NotStarted;
    bool timedOut = false;
    if (pidfd_ >= 0 && !WaitReadable(pidfd_, limit)) {
        timedOut = true;
        // The whole group: a program that waits on a child of its own would otherwise leave that child running.
        // The leader is not reaped yet, so the group's id cannot have been reused.
        kill(-pid_, SIGTERM);
        WaitReadable(pidfd_, std::chrono::seconds(5));
        // Sent even when the leader ended within the grace period, since other members of its
        // group may have ignored SIGTERM.
        kill(-pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be reused; clearing it keeps a later wait() or the destructor from
    // signalling an unrelated process.
    pid_ = -1;
    // Tested before the status, so a program that answers SIGTERM by exiting with 0 still counts
    // as timed out.
    if (timedOut) return Outcome::TimedOut;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Succeeded : Outcome::Failed;
}

ReportCommand::Outcome ReportCommand::run(std::chrono::milliseconds limit) {
    if (!start()) return Outcome::NotStarted;
    return wait(limit);
}
