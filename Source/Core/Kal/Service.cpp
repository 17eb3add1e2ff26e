#include "Core/Kal/Service.h"

#include <fcntl.h>
#include <fts.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Platform/Rendezvous.h"

namespace {

char TempDir[1024];
char PidFileName[sizeof(TempDir) + 8];

pthread_mutex_t ShutdownLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ShutdownCond = PTHREAD_COND_INITIALIZER;
bool ShutdownRequested = false;

// Removes the tree bottom-up. FTS_PHYSICAL never follows a symbolic link, not even at the root: a link planted in
// place of the directory is removed itself, and whatever it points to stays untouched.
void TempDirRemove(const char* path) {
    if (access(path, R_OK) != 0) return;
    char* roots[] = {const_cast<char*>(path), nullptr};
    FTS* tree = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr);
    if (tree == nullptr) LoggerDieErrno(errno, "Cannot open file hierarchy");
    errno = 0;
    while (FTSENT* entry = fts_read(tree)) {
        switch (entry->fts_info) {
            case FTS_D:
                break;
            case FTS_DP:
                if (rmdir(entry->fts_accpath) != 0) LoggerDieErrno(errno, "Cannot remove directory %s", entry->fts_path);
                break;
            case FTS_DNR:
            case FTS_ERR:
            case FTS_NS:
                LoggerDieErrno(entry->fts_errno, "Cannot read FTS node");
            default:
                if (unlink(entry->fts_accpath) != 0) LoggerDieErrno(errno, "Cannot remove file %s", entry->fts_path);
                break;
        }
        errno = 0;
    }
    if (errno != 0) LoggerDieErrno(errno, "Cannot read FTS node");
    fts_close(tree);
}

void PidFileRemove() { unlink(PidFileName); }

}  // namespace

void TempDirInit() {
    snprintf(TempDir, sizeof(TempDir), "%s", Qor::InstancePrivateDir().c_str());
    TempDirRemove(TempDir);
    LoggerPrint("Using temporary directory %s\n", TempDir);
    // Made 0700 and checked (owned by us, a real directory): everything the guest keeps here is private.
    const int error = Rendezvous::MakePrivateDirectory(TempDir);
    if (error != 0) LoggerDieErrno(error, "Cannot create descriptor directory");
}

const char* TempDirGet() { return TempDir; }

void PidFileCreate() {
    snprintf(PidFileName, sizeof(PidFileName), "%s/%s", TempDir, Qor::kPidFileName);
    if (atexit(PidFileRemove) != 0) LoggerDie("Cannot register atexit routine");
    const int fd = open(PidFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1) LoggerDieErrno(errno, "Cannot create PID file");
    char text[32];
    const int length = snprintf(text, sizeof(text), "%u\n", static_cast<unsigned>(getpid()));
    const ssize_t written = write(fd, text, static_cast<size_t>(length));
    const int writeError = errno;
    close(fd);
    if (written != length) LoggerDieErrno(written == -1 ? writeError : EIO, "Cannot create PID file");
}

void ShutdownSleep() {
    int error = pthread_mutex_lock(&ShutdownLock);
    if (error != 0) LoggerDieErrno(error, "Cannot acquire shutdown event lock");
    while (!ShutdownRequested) {
        error = pthread_cond_wait(&ShutdownCond, &ShutdownLock);
        if (error != 0) LoggerDieErrno(error, "Cannot wait on shutdown event");
    }
    error = pthread_mutex_unlock(&ShutdownLock);
    if (error != 0) LoggerDieErrno(error, "Cannot release shutdown event lock");
}

void ShutdownWakeup() {
    int error = pthread_mutex_lock(&ShutdownLock);
    if (error != 0) LoggerDieErrno(error, "Cannot acquire shutdown event lock");
    ShutdownRequested = true;
    error = pthread_cond_broadcast(&ShutdownCond);
    if (error != 0) LoggerDieErrno(error, "Cannot signal shutdown event");
    error = pthread_mutex_unlock(&ShutdownLock);
    if (error != 0) LoggerDieErrno(error, "Cannot release shutdown event lock");
}
