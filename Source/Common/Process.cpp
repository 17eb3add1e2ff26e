#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Logger.h"

namespace {

// The base name of argv[0] of the process; false when it has no command line or it cannot be read.
bool ProcessName(int procFd, const char* pid, std::string_view* name, char* buffer, size_t size) {
    char path[sizeof(dirent::d_name) + sizeof("/cmdline")];
    snprintf(path, sizeof(path), "%s/cmdline", pid);
    const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    ssize_t length;
    do {
        length = read(fd, buffer, size - 1);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0) return false;
    buffer[length] = '\0';
    const std::string_view argv0(buffer, strlen(buffer));
    const size_t slash = argv0.rfind('/');
    *name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    return true;
}

}  // namespace

std::vector<pid_t> ProcessIdsForName(std::string_view name) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) LoggerDieErrno(errno, "Cannot get kernel process list");
    std::vector<pid_t> pids;
    char buffer[4096];
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::string_view processName;
        if (ProcessName(dirfd(proc), entry->d_name, &processName, buffer, sizeof(buffer)) && processName == name) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return pids;
}
