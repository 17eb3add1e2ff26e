/*
 * Gives a helper process its frame: HelperChildMain sets the signal mask, the remembered parent
 * and the crash handlers, then runs the entry, which is expected to end its start-up with
 * HelperChildServe. From then on the shutdown handler can be reached in two ways, through process
 * control and through the thread that polls for the parent's end. A fatal signal instead dumps the
 * stack to the log under a time limit and ends the process with status 1.
 */
#include "Core/Shared/HelperChild.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "Core/Shared/Logger.h"
#include "Core/Shared/ProcessControl.h"
#include "Core/Shared/StackDump.h"
#include "Platform/Constants.h"
#include "Platform/CrashSupport.h"

namespace {

HelperChildFunction HelperChildDeadParentHandler = nullptr;
pthread_t HelperChildParentWatcherThread;
// The parent at start: comparing getppid() with 1 misses an adoption by a subreaper.
pid_t HelperChildParentPid = 0;

constexpr int kFatalSignals[] = {SIGILL, SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGABRT};
// A dump that cannot finish (the crash left the logger's or the loader's lock taken) must not hang the helper.
constexpr unsigned kDumpDeadlineSeconds = 5;

// Uses _exit because exit would run atexit handlers and flush stdio, which could block on the same
// locks that stalled the dump.
void DumpDeadlineHandler(int) { _exit(1); }

void FatalSignalHandler(int signal, siginfo_t* info, void* rawContext) {
    struct sigaction deadline {};
    deadline.sa_handler = DumpDeadlineHandler;
    sigaction(SIGALRM, &deadline, nullptr);
    // Armed before the first log call, since any of the calls below may be the one that blocks.
    alarm(kDumpDeadlineSeconds);

    const auto* context = static_cast<const ucontext_t*>(rawContext);
    StackDumpLogSignal(signal, info, context);
    StackDumpLogHeader();
    const StackDumpStyle style;
    const auto rbp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
    // The interrupted instruction's address exists only in the saved registers, so this frame is
    // logged from them before the walk starts at rbp.
    StackDumpLogFrame(rbp, static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]), style);
    StackDumpLogWalk(rbp, style);
    LoggerPrint("Terminating process");
    exit(1);
}

void* RunThread(void* function) {
    // An alternate signal stack belongs to a single thread, so the one set in HelperChildMain does
    // not serve this thread; without its own, a stack overflow here would leave the handler no
    // room to run.
    CrashSupport::InstallAltStack();
    reinterpret_cast<HelperChildFunction>(function)();
    return nullptr;
}

void* ParentWatcherLoop(void*) {
    while (getppid() == HelperChildParentPid) sleep(1);
    LoggerPrint("Parent process has died, calling dead parent handler");
    HelperChildDeadParentHandler();
    return nullptr;
}

}  // namespace

int HelperChildMain(HelperChildEntry entry) {
    ProcessControlBlockSignals();
    // Must be set before the parent watcher starts: with the initial 0 its loop would end at once
    // and report a dead parent.
    HelperChildParentPid = getppid();
    CrashSupport::InstallAltStack();
    struct sigaction action {};
    action.sa_sigaction = FatalSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The empty mask keeps SIGALRM deliverable during the dump, which the deadline depends on.
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) {
        if (sigaction(signal, &action, nullptr) != 0) LoggerDieErrno(errno, "Cannot install child helper signal handlers");
    }
    return entry();
}

void HelperChildThreadStart(HelperChildFunction function) {
    // The process-control signals belong to the signal thread, also when this thread starts before process control
    // is set up: it begins with them blocked.
    sigset_t previous;
    ProcessControlBlockSignals(&previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error =
        pthread_create(&thread, &attributes, RunThread, reinterpret_cast<void*>(function));
    pthread_attr_destroy(&attributes);
    // The new thread took its mask at creation, so the caller's own can be restored now, before
    // the error check.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot create helper child thread");
}

// Kept out of line so that frame address 0 is this function's own frame, whose saved values lead
// the walk to the caller.
__attribute__((noinline)) void HelperChildDumpStack() {
    StackDumpLogHeader();
    StackDumpLogWalk(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), StackDumpStyle {});
}

void HelperChildSignalReady() {
    static const char kReady[3] = {'O', 'K', '\0'};
    ssize_t written;
    do {
        written = write(STDOUT_FILENO, kReady, sizeof(kReady));
    } while (written == -1 && errno == EINTR);
    if (written == -1) LoggerDieErrno(errno, "Cannot write to STDOUT");
    if (written != sizeof(kReady)) LoggerDie("Short write to STDOUT");
}

void HelperChildStartParentWatcher(HelperChildFunction deadParentHandler) {
    HelperChildDeadParentHandler = deadParentHandler;
    const int error = pthread_create(&HelperChildParentWatcherThread, nullptr, ParentWatcherLoop, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot create helper child parent watcher thread");
}

void HelperChildServe(HelperChildFunction infoHandler, HelperChildFunction shutdownHandler) {
    ProcessControlInit();
    ProcessControlAddInfoHandler(infoHandler);
    ProcessControlAddReinitHandler(LoggerReinit);
    ProcessControlAddQuitHandler(shutdownHandler);
    // The handlers are registered before listening starts, and the ready message goes last, so
    // whoever waits for it finds the helper able to react.
    ProcessControlListen(1);
    HelperChildStartParentWatcher(shutdownHandler);
    HelperChildSignalReady();
}
