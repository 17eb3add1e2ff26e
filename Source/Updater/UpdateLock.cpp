#include "Updater/UpdateLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Common/Logger.h"
#include "Platform/ProcessTable.h"

namespace {

bool SameFile(int descriptor, const std::string& path) {
    struct stat held {}, named {};
    return fstat(descriptor, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

int UpdateLockAcquire(const std::string& path) {
    LoggerPrint("Using lock file: %s", path.c_str());
    for (;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd == -1) {
            if (errno != EEXIST) LoggerDieErrno(errno, "Cannot create lock file");
            fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd == -1) {
                if (errno == ENOENT) continue;  // the agent that held it deleted it meanwhile
                LoggerDieErrno(errno, "Cannot open lock file");
            }
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) return -1;
            LoggerDieErrno(error, "Cannot acquire file lock");
        }
        // The agent we waited for may have deleted the file between our open and our lock, and a third may have
        // made a new one: a lock on a file that no longer has this name excludes nobody.
        if (!SameFile(fd, path)) {
            close(fd);
            continue;
        }
        if (ftruncate(fd, 0) != 0) LoggerDieErrno(errno, "Cannot truncate lock file");
        char text[32];
        const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
        if (pwrite(fd, text, length, 0) != length) LoggerDieErrno(errno, "Cannot write PID to lock file");
        return fd;
    }
}

void UpdateLockRelease(const std::string& path, int descriptor) {
    if (descriptor == -1) return;
    // Deleted while still locked, so that an agent that opened it before cannot lock a file without a name.
    if (SameFile(descriptor, path)) unlink(path.c_str());
    close(descriptor);
}

int UpdateLockHolder(const std::string& path) {
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return -1;
    int pid = -1;
    const bool read = fscanf(file, "%d", &pid) == 1;
    fclose(file);
    // A zombie counts as ended: it has stopped working, whether or not its parent has reaped it yet.
    return read && pid > 0 && ProcessTable::IsLive(pid) ? pid : -1;
}
