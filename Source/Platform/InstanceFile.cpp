#include "Platform/InstanceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Platform/Constants.h"
#include "Platform/ProcessTable.h"
#include "Platform/Rendezvous.h"

std::optional<int> InstanceFileReadInteger(const std::string& path) {
    // Anyone can create the directory in /tmp first; numbers planted there would aim our signals or requests at
    // someone else's process or port.
    if (Rendezvous::CheckPrivateDirectory(Qor::InstancePrivateDir()) != 0) return std::nullopt;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) return std::nullopt;
    char text[64];
    ssize_t length;
    do {
        length = read(fd, text, sizeof(text) - 1);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0) return std::nullopt;
    text[length] = '\0';
    char* end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || number > INT_MAX || number < INT_MIN) return std::nullopt;
    return static_cast<int>(number);
}

bool InstanceFileIsService(pid_t pid) {
    uid_t owner = 0;
    return ProcessTable::OwnerOf(pid, &owner) && owner == geteuid() && ProcessTable::Runs(pid, Qor::kKalProgram);
}

pid_t InstanceFileServicePid() {
    const std::optional<int> pid = InstanceFileReadInteger(Qor::InstancePidFile());
    // 0 and negative numbers name process groups for kill(): never a service.
    return pid && *pid > 0 && InstanceFileIsService(*pid) ? *pid : 0;
}
