// Preloaded into Qor-Control: the process that is about to be signalled ends (SIGKILL) and is reaped just before
// the signal goes out, between the service's lookup and the signal. It is reaped by its parent, the job layer's
// monitor, which ends right after.

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using PidfdOpen = int (*)(pid_t, unsigned int);

pid_t ParentOf(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    char text[1024] = {};
    FILE* file = fopen(path, "re");
    if (file == nullptr) return -1;
    const size_t n = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[n] = '\0';
    const char* close = strrchr(text, ')');
    int parent = -1;
    return close != nullptr && sscanf(close + 1, " %*c %d", &parent) == 1 ? parent : -1;
}

void WaitForEnd(PidfdOpen open, pid_t pid) {
    const int fd = open(pid, 0);
    if (fd == -1) return;
    pollfd entry {fd, POLLIN, 0};
    while (poll(&entry, 1, -1) < 0) {
    }
    ::close(fd);
}

}  // namespace

extern "C" int pidfd_open(pid_t pid, unsigned int flags) {
    static const PidfdOpen real = reinterpret_cast<PidfdOpen>(dlsym(RTLD_NEXT, "pidfd_open"));
    const pid_t monitor = ParentOf(pid);
    kill(pid, SIGKILL);
    WaitForEnd(real, monitor);
    return real(pid, flags);
}
