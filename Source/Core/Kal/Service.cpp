#include "Core/Kal/Service.h"

#include <fcntl.h>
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

// Removes what an earlier run left behind. Anyone can create the folder in /tmp before the service starts: a folder
// of another user is refused and never entered, and nothing beneath is reached through a link (a stranger who owns
// a folder inside may swap entries for links while it is emptied).
void TempDirRemove(const char* path) {
    const Rendezvous::Removal removal = Rendezvous::RemoveTree(path);
    if (removal.error == 0) return;
    if (removal.refused) {
        LoggerDie("Refusing to use temporary directory %s: it belongs to user %u", path,
                  static_cast<unsigned>(removal.owner));
    }
    if (removal.directory) LoggerDieErrno(removal.error, "Cannot remove directory %s", removal.path.c_str());
    LoggerDieErrno(removal.error, "Cannot remove file %s", removal.path.c_str());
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
