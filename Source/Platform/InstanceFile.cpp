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

namespace {

// A failure for want of resources (descriptors, memory) tells nothing about the file or the process looked at.
bool OutOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == EAGAIN ||
           error == EINTR;
}

// 0 and the number, or why there is none (an errno value; EINVAL when the file holds no number).
int ReadInteger(const std::string& path, int* value) {
    // Anyone can create the directory in /tmp first; numbers planted there would aim our signals or requests at
    // someone else's process or port.
    if (const int error = Rendezvous::CheckPrivateDirectory(Qor::InstancePrivateDir()); error != 0) return error;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) return errno;
    char text[64];
    ssize_t length;
    do {
        length = read(fd, text, sizeof(text) - 1);
    } while (length < 0 && errno == EINTR);
    const int readError = errno;
    close(fd);
    if (length < 0) return readError;
    if (length == 0) return EINVAL;
    text[length] = '\0';
    char* end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || number > INT_MAX || number < INT_MIN) return EINVAL;
    *value = static_cast<int>(number);
    return 0;
}

}  // namespace

std::optional<int> InstanceFileReadInteger(const std::string& path) {
    int value = 0;
    if (ReadInteger(path, &value) != 0) return std::nullopt;
    return value;
}

namespace {

// 0 with *service true when the process is this user's Qor-Kal, or the errno value of a look that could not be
// made for want of resources.
int LookAtService(pid_t pid, bool* service) {
    *service = false;
    // 0 and negative numbers name process groups for kill(): never a service.
    uid_t owner = 0;
    if (pid <= 0 || !ProcessTable::OwnerOf(pid, &owner) || owner != geteuid()) return 0;
    const int error = ProcessTable::Runs(pid, Qor::kKalProgram, service);
    return OutOfResources(error) ? error : 0;
}

}  // namespace

bool InstanceFileIsService(pid_t pid) {
    bool service = false;
    return LookAtService(pid, &service) == 0 && service;
}

int InstanceFileFindService(pid_t* service) {
    *service = 0;
    int pid = 0;
    if (const int error = ReadInteger(Qor::InstancePidFile(), &pid); error != 0) {
        return OutOfResources(error) ? error : 0;
    }
    bool found = false;
    if (const int error = LookAtService(pid, &found); error != 0) return error;
    if (found) *service = pid;
    return 0;
}

pid_t InstanceFileServicePid() {
    pid_t pid = 0;
    InstanceFileFindService(&pid);
    return pid;
}
