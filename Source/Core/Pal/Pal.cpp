// Qor-Pal, the launcher of guest processes: started once by the service, it says hello over the service's
// bootstrap name and then forks one empty process per request. Each child runs nothing but the stub, which the
// service drives over the child's control socket.

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>

#include "Core/Pal/GuestChild.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/ProcessControl.h"
#include "Platform/Constants.h"
#include "Platform/GuestProcess/GuestLayout.h"
#include "Platform/GuestProcess/LauncherProtocol.h"

namespace {

// Sent by the kernel when the service ends (the parent-death signal); wakes the parent watcher at once.
constexpr int kParentDeathSignal = SIGUSR2;

pid_t PalParentPid = 0;
int PalPort = -1;

void EmptyHandler(int) {}

[[noreturn]] void ParentGone() {
    LoggerPrint("Parent process has died, terminating");
    _exit(0);
}

// The parent is gone when getppid() changes: a subreaper, not only init, may adopt the launcher.
void* ParentWatcher(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kParentDeathSignal);
    const timespec second {1, 0};
    for (;;) {
        siginfo_t info;
        sigtimedwait(&set, &info, &second);
        if (getppid() != PalParentPid) ParentGone();
    }
}

void* LogReopener(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    for (;;) {
        int signal = 0;
        if (const int error = sigwait(&set, &signal); error != 0) LoggerDieErrno(error, "Cannot wait for SIGHUP");
        LoggerReinit();
    }
}

void* ChildReaper(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (;;) {
        int signal = 0;
        if (const int error = sigwait(&set, &signal); error != 0) LoggerDieErrno(error, "Cannot wait for SIGCHLD");
        for (;;) {
            int status;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0) continue;
            // No child left to reap is the normal end of a round, not a failure.
            if (pid == -1 && errno != ECHILD) LoggerDieErrno(errno, "Cannot wait for child processes");
            break;
        }
    }
}

void StartThread(void* (*function)(void*), const char* failure) {
    pthread_t thread;
    if (const int error = pthread_create(&thread, nullptr, function, nullptr); error != 0) {
        LoggerDieErrno(error, "%s", failure);
    }
}

// The sigreturn trampolines, at the same address in every child; nothing else of the launcher may lie that low.
void MapTrampolinePage() {
    void* wanted = reinterpret_cast<void*>(GuestLayout::kTrampolineAddress);
    void* page = mmap(wanted, GuestLayout::kPageSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page != wanted) {
        LoggerDieErrno(page == MAP_FAILED ? errno : EEXIST, "Cannot map sigreturn trampoline page");
    }
    GuestLayout::FillTrampolinePage(static_cast<uint8_t*>(page));
    if (mprotect(page, GuestLayout::kPageSize, PROT_READ | PROT_EXEC) != 0) {
        LoggerDieErrno(errno, "Cannot set sigreturn trampoline page permissions");
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const unsigned long long start = strtoull(line.c_str(), nullptr, 16);
        if (start < GuestLayout::kReservedEnd && start != GuestLayout::kTrampolineAddress) {
            LoggerDie("Cannot keep the guest address range free: %s", line.c_str());
        }
    }
}

void IpcInit() {
    const std::string name = Qor::LauncherHelloName(PalParentPid);
    LoggerPrint("Using KAL port name %s", name.c_str());
    const int error = LauncherProtocol::LookUp(Qor::InstancePrivateDir(), name, &PalPort);
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        LoggerDieErrno(error, "Cannot allocate PAL port");
    }
    if (error != 0) LoggerDieErrno(error, "Cannot lookup KAL port name");
    const int task = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (task == -1) LoggerDieErrno(errno, "Cannot send init message");
    const LauncherProtocol::HelloMessage hello = LauncherProtocol::MakeHello();
    if (const int sendError = LauncherProtocol::SendPacket(PalPort, &hello, sizeof(hello), task); sendError != 0) {
        LoggerDieErrno(sendError, "Cannot send init message");
    }
    close(task);
}

[[noreturn]] void IpcLoop() {
    for (;;) {
        char buffer[LauncherProtocol::kForkRequestReceiveSize];
        int fd = -1;
        const ssize_t length = LauncherProtocol::ReceivePacket(PalPort, buffer, sizeof(buffer), &fd);
        if (fd >= 0) close(fd);
        if (length == 0) ParentGone();  // the service closed its end
        if (length < 0) LoggerDieErrno(static_cast<int>(-length), "Cannot receive fork request message from KAL");
        if (!LauncherProtocol::IsValidForkRequest(buffer, static_cast<size_t>(length))) {
            LoggerPrint("Ignoring malformed fork request of %zd bytes", length);
            continue;
        }
        LauncherProtocol::ForkRequest request;
        memcpy(&request, buffer, sizeof(request));
        const std::string replyName = LauncherProtocol::ReplyName(request);
        const pid_t launcher = getpid();
        const pid_t pid = fork();
        if (pid == -1) LoggerDieErrno(errno, "Cannot fork mother PAL");
        if (pid == 0) GuestChildRun(replyName, launcher);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    // The launcher shares the service's process group but starts with nothing blocked: the group's control signals
    // are the service's and must never end the launcher or the guest processes it forks (its log reopener waits
    // for SIGHUP itself).
    ProcessControlBlockSignals();
    LoggerInit(argv[0], 0);
    if (argc != 1) LoggerDie("Usage: %s", argv[0]);
    PalParentPid = getppid();
    LoggerDieUnlessSocketPathsFit(Qor::LauncherSocketPaths(PalParentPid));

    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, kParentDeathSignal);
    if (const int error = pthread_sigmask(SIG_BLOCK, &blocked, nullptr); error != 0) {
        LoggerDieErrno(error, "Cannot block SIGCHLD");
    }
    struct sigaction action {};
    action.sa_handler = EmptyHandler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGHUP, &action, nullptr) != 0) LoggerDieErrno(errno, "Cannot install SIGHUP handler");
    if (sigaction(SIGCHLD, &action, nullptr) != 0) LoggerDieErrno(errno, "Cannot install SIGCHLD handler");
    prctl(PR_SET_PDEATHSIG, kParentDeathSignal);
    if (getppid() != PalParentPid) ParentGone();

    StartThread(ParentWatcher, "Cannot create parent watcher thread");
    StartThread(LogReopener, "Cannot create log rotator thread");
    StartThread(ChildReaper, "Cannot create child reaper thread");

    MapTrampolinePage();
    GuestChildPrepare();
    IpcInit();
    IpcLoop();
}
