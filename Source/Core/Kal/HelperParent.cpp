/*
 * Starts helper programs, waits for their ready message, and watches that they stay alive. A spawn
 * blocks until the helper writes "OK" with its NUL into a pipe, or fails fatally. The watcher
 * thread then looks about once a second for an ended child and treats any end as fatal to the
 * service. For an orderly shutdown, HelperParentWatcherStop therefore has to come before
 * StopHelperProcess, or the watcher may reap the helper first and report its end as a failure.
 */
#include "Core/Kal/HelperParent.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Core/Shared/Logger.h"
#include "Core/Shared/ProcessControl.h"
#include "Platform/CrashSupport.h"
#include "Platform/ProcessSpawn.h"

namespace {

pthread_t HelperParentWatcherThread;
// Guarded by HelperParentWatcherLock. It is not reset, so a watcher started after a stop would
// leave its loop at once.
bool HelperParentWatcherDone = false;
// Also held by a spawn from fork to the ready message, so that the watcher never reaps a helper that is still
// starting: its early end is the spawn's to report.
pthread_mutex_t HelperParentWatcherLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t HelperParentWatcherCond = PTHREAD_COND_INITIALIZER;

void WatcherLock() { pthread_mutex_lock(&HelperParentWatcherLock); }
void WatcherUnlock() { pthread_mutex_unlock(&HelperParentWatcherLock); }

// Even exit code 0 is fatal here, because helpers are expected to run until they are stopped.
[[noreturn]] void ReportChildEnd(pid_t pid, int status) {
    if (WIFEXITED(status)) LoggerDie("Child PID %d exited with code %d", static_cast<int>(pid), WEXITSTATUS(status));
    if (WIFSIGNALED(status)) LoggerDie("Child PID %d caught signal %d", static_cast<int>(pid), WTERMSIG(status));
    LoggerDie("Child PID %d died expectedly", static_cast<int>(pid));
}

void* HelperParentWatcherLoop(void*) {
    CrashSupport::InstallAltStack();
    LoggerPrint("Starting helper parent watcher thread");
    WatcherLock();
    for (;;) {
        timeval now {};
        if (gettimeofday(&now, nullptr) != 0) LoggerDieErrno(errno, "Cannot get time of day");
        // An absolute time on the realtime clock, which the condition uses by default. At 12.25 s
        // it is 13 s and 250000000 ns; the nanoseconds stay below one second because tv_usec is
        // below 1000000.
        const timespec deadline {now.tv_sec + 1, now.tv_usec * 1000};
        // A wakeup without the flag set waits again for the same deadline. The wait releases the
        // lock, which is when a spawn can take it.
        while (!HelperParentWatcherDone) {
            const int error = pthread_cond_timedwait(&HelperParentWatcherCond, &HelperParentWatcherLock, &deadline);
            if (error == ETIMEDOUT) break;
            if (error != 0) LoggerDieErrno(error, "Cannot wait for condition");
        }
        if (HelperParentWatcherDone) break;
        int status = 0;
        // Does not block: 0 means that no child has ended, and ECHILD that there are none, which
        // is normal before the first spawn.
        const pid_t ended = wait3(&status, WNOHANG, nullptr);
        if (ended == -1 && errno != ECHILD) LoggerDieErrno(errno, "Cannot wait for child processes");
        if (ended > 0) ReportChildEnd(ended, status);
    }
    WatcherUnlock();
    LoggerPrint("Stopping helper parent watcher thread");
    return nullptr;
}

}  // namespace

pid_t HelperParentSpawnChild(const char* runtimeDir, const char* program) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", runtimeDir, program);
    LoggerPrint("%s: using path %s", "HelperParentSpawnChild", path);

    int readyPipe[2];
    if (pipe2(readyPipe, O_CLOEXEC) != 0) LoggerDieErrno(errno, "Cannot create helper pipe");
    WatcherLock();
    // The helper gets the pipe as its standard output and nothing else of the service's.
    ProcessSpawn::Request request {path, {program}};
    request.descriptors = {{STDOUT_FILENO, readyPipe[1]}};
    ProcessSpawn::Child child;
    const int error = ProcessSpawn::Start(request, &child);
    // The service must drop its own write end, or the read below would never see the end of the
    // pipe if the helper dies.
    close(readyPipe[1]);
    if (error != 0 && ProcessSpawn::NotCreated(error)) LoggerDieErrno(error, "Cannot fork helper process");
    // A program that could not be executed has ended without a word: the read below finds the pipe's end.
    if (error != 0) LoggerPrintErrno(error, "Cannot exec %s", path);
    if (error == 0) close(child.pidfd);

    char ready[16];
    ssize_t received;
    do {
        received = read(readyPipe[0], ready, sizeof(ready));
    } while (received == -1 && errno == EINTR);
    if (received == -1) LoggerDieErrno(errno, "Cannot read from helper process");
    if (received == 0) LoggerDie("Helper process exited prematurely");
    // The message has to arrive whole in one read; bytes after the first three are ignored.
    if (received < 3 || ready[0] != 'O' || ready[1] != 'K' || ready[2] != '\0') {
        LoggerDie("Helper process sent bad ready message");
    }
    // From here on, the helper's end is the watcher's to report.
    WatcherUnlock();
    close(readyPipe[0]);
    return child.pid;
}

// Blocks until that child has ended and reaps it; how it ended is ignored.
void HelperParentWait(pid_t pid) {
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(pid, &status, 0);
    } while (ended == -1 && errno == EINTR);
    if (ended == -1) LoggerDieErrno(errno, "Cannot wait for PID %u", static_cast<unsigned>(pid));
}

pid_t StartHelperProcess(const char* runtimeDir, const char* program, const char* description) {
    LoggerPrint("Spawning %s helper process", description);
    const pid_t pid = HelperParentSpawnChild(runtimeDir, program);
    LoggerPrint("Got PID %u", static_cast<unsigned>(pid));
    return pid;
}

void StopHelperProcess(pid_t pid, const char* description) {
    LoggerPrint("Stopping %s helper process PID %u", description, static_cast<unsigned>(pid));
    // Asks the helper to quit before waiting, since the wait has no timeout.
    ProcessControlQuit(pid);
    HelperParentWait(pid);
    LoggerPrint("Stopped %s helper process", description);
}

void HelperParentWatcherStart() {
    const int error = pthread_create(&HelperParentWatcherThread, nullptr, HelperParentWatcherLoop, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot start helper parent watcher thread");
}

void HelperParentWatcherStop() {
    WatcherLock();
    HelperParentWatcherDone = true;
    // Wakes the watcher at once instead of leaving it to its deadline. The join then ensures that
    // it reaps no more children once this function returns.
    pthread_cond_signal(&HelperParentWatcherCond);
    WatcherUnlock();
    const int error = pthread_join(HelperParentWatcherThread, nullptr);
    if (error != 0) LoggerPrintErrno(error, "Cannot join helper parent watcher thread");
}
