#include "LogCollector/ReportCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputPath_.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!directory_.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory_.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (std::string& argument : argv_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int status = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) {
        pid_ = -1;
        error_ = strerror(status);
        return false;
    }
    pidfd_ = PidfdOpen(pid_);
    return true;
}

ReportCommand::Outcome ReportCommand::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return Outcome::NotStarted;
    bool timedOut = false;
    if (pidfd_ >= 0 && !WaitReadable(pidfd_, limit)) {
        timedOut = true;
        kill(pid_, SIGTERM);
        if (!WaitReadable(pidfd_, std::chrono::seconds(5))) kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (timedOut) return Outcome::TimedOut;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Succeeded : Outcome::Failed;
}

ReportCommand::Outcome ReportCommand::run(std::chrono::milliseconds limit) {
    if (!start()) return Outcome::NotStarted;
    return wait(limit);
}
