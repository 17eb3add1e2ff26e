/*
 * Starts programs with posix_spawn and collects their exit status. Both entry points share the
 * spawn step; one waits on the calling thread, the other on a detached thread, so that an ended
 * child does not remain as a zombie.
 */
#include "Frontend/Console/ChildProcess.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "Common/Logger.h"

extern char** environ;

namespace {

// argv must hold at least the program's path: argv[0] is used as it stands, with no search of
// PATH.
pid_t Spawn(const std::vector<std::string>& argv, bool newSession) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal would stay ignored across exec, so the defaults are asked for explicitly.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        LoggerPrintErrno(error, "Cannot start '%s'", argv[0].c_str());
        return -1;
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one.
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
