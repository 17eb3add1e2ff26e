#include "Platform/ProcessSpawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace ProcessSpawn {

namespace {

// Where execvp looks when the environment has no PATH.
constexpr char kDefaultPath[] = "/bin:/usr/bin";
constexpr char kShell[] = "/bin/sh";

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::string PathOf(const std::vector<std::string>& environment) {
    for (const std::string& entry : environment) {
        if (entry.compare(0, 5, "PATH=") == 0) return entry.substr(5);
    }
    return kDefaultPath;
}

// The first executable regular file named program in a folder of path (an empty element is the working
// directory), as execvp would find it: EACCES when only files that cannot be executed were found, else ENOENT.
int Search(const std::string& program, const std::string& path, std::string* found) {
    int error = ENOENT;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = path.substr(start, end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        struct stat status {};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) {
                *found = candidate;
                return 0;
            }
            error = EACCES;
        }
        if (end == path.size()) return error;
        start = end + 1;
    }
}

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The caller's descriptors, duplicated above every target, so that placing one never overwrites the source of
// another (a request may swap standard output and standard error). Close-on-exec, as the caller's threads may run
// programs of their own meanwhile.
class Sources {
public:
    ~Sources() {
        for (int fd : fds_) close(fd);
    }
    int Add(int source, int above) {
        const int fd = fcntl(source, F_DUPFD_CLOEXEC, above);
        if (fd == -1) return -1;
        fds_.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
};

}  // namespace

int Start(const Request& request, Child* child) {
    const std::vector<std::string> environment = request.environment ? *request.environment : CurrentEnvironment();
    std::string program = request.program;
    if (request.searchPath && program.find('/') == std::string::npos) {
        if (const int error = Search(request.program, PathOf(environment), &program); error != 0) return error;
    }

    int highest = STDERR_FILENO;
    for (const Descriptor& descriptor : request.descriptors) highest = std::max(highest, descriptor.target);

    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actionsOwner(
        &actions, posix_spawn_file_actions_destroy);
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0) return error;
    const std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributesOwner(&attributes,
                                                                                         posix_spawnattr_destroy);
    int error = 0;
    const auto step = [&error](int result) {
        if (error == 0) error = result;
    };

    Sources sources;
    std::vector<bool> given(static_cast<size_t>(highest) + 1, false);
    for (const Descriptor& descriptor : request.descriptors) {
        if (descriptor.target < 0 || given[static_cast<size_t>(descriptor.target)]) return EINVAL;
        given[static_cast<size_t>(descriptor.target)] = true;
        if (descriptor.source >= 0) {
            const int copy = sources.Add(descriptor.source, highest + 1);
            if (copy == -1) return errno;
            step(posix_spawn_file_actions_adddup2(&actions, copy, descriptor.target));
        } else {
            step(posix_spawn_file_actions_addopen(&actions, descriptor.target, descriptor.path.c_str(),
                                                  descriptor.flags, 0644));
        }
    }
    // Below the highest target, what the request does not give is closed; above it, everything.
    for (int fd = STDERR_FILENO + 1; fd < highest; ++fd) {
        if (!given[static_cast<size_t>(fd)]) step(posix_spawn_file_actions_addclose(&actions, fd));
    }
    if (request.workingDirectory) {
        step(posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory->c_str()));
    }
    step(posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1));

    sigset_t none;
    sigemptyset(&none);
    // Every bit: sigfillset leaves out the signals glibc keeps for itself, which posix_spawn would otherwise hand on
    // as ignored.
    sigset_t all;
    memset(&all, 0xff, sizeof(all));
    step(posix_spawnattr_setsigmask(&attributes, &none));
    step(posix_spawnattr_setsigdefault(&attributes, &all));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.newSession) flags |= POSIX_SPAWN_SETSID;
    step(posix_spawnattr_setflags(&attributes, flags));
    if (error != 0) return error;

    std::vector<char*> argv = Pointers(request.arguments);
    std::vector<char*> envp = Pointers(environment);
    pid_t pid = -1;
    error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (error == ENOEXEC && request.searchPath) {
        // A file without a #! line is a shell script to execvp, and so it is here.
        std::vector<std::string> script = {kShell, program};
        if (!request.arguments.empty()) {
            script.insert(script.end(), request.arguments.begin() + 1, request.arguments.end());
        }
        std::vector<char*> shellArgv = Pointers(script);
        error = posix_spawn(&pid, kShell, &actions, &attributes, shellArgv.data(), envp.data());
    }
    if (error != 0) return error;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd == -1) {
        // Without its pidfd the child cannot be handed out as promised; it must not run on unseen.
        error = errno;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        return error;
    }
    child->pid = pid;
    child->pidfd = pidfd;
    return 0;
}

bool NotCreated(int error) { return error == EAGAIN || error == ENOMEM; }

std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> environment = CurrentEnvironment();
    for (const auto& [name, value] : changes) {
        const std::string prefix = name + "=";
        std::erase_if(environment, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
        environment.push_back(prefix + value);
    }
    return environment;
}

void KeepOnlyDescriptors(std::initializer_list<int> keep) {
    // No allocation: the caller may be the child of a threaded process, where another thread held the heap's lock.
    unsigned next = 0;
    for (;;) {
        int lowest = -1;
        for (int fd : keep) {
            if (fd >= 0 && static_cast<unsigned>(fd) >= next && (lowest == -1 || fd < lowest)) lowest = fd;
        }
        if (lowest == -1) break;
        if (static_cast<unsigned>(lowest) > next) syscall(SYS_close_range, next, static_cast<unsigned>(lowest) - 1, 0U);
        next = static_cast<unsigned>(lowest) + 1;
    }
    syscall(SYS_close_range, next, ~0U, 0U);
}

}  // namespace ProcessSpawn
