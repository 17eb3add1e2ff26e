#include "Common/Programs.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {  // glibc 2.36 declares these without C linkage for C++
#include <sys/pidfd.h>
}

#include <csignal>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QUrl>

#include "Common/Logger.h"
#include "Platform/ProcessSpawn.h"
#include "Platform/ProcessTable.h"

namespace {

// The exit status, or -1 for a program ended by a signal.
int WaitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int ProgramStart(const std::vector<std::string>& argv, bool newSession, pid_t* pid) {
    ProcessSpawn::Request request;
    request.program = argv[0];
    request.arguments = argv;
    request.newSession = newSession;
    request.searchPath = argv[0].find('/') == std::string::npos;
    ProcessSpawn::Child child;
    const int error = ProcessSpawn::Start(request, &child);
    if (error != 0) return error;
    close(child.pidfd);
    *pid = child.pid;
    return 0;
}

bool ProgramLaunch(const std::vector<std::string>& argv) {
    pid_t pid = -1;
    if (const int error = ProgramStart(argv, true, &pid)) {
        LoggerPrintErrno(error, "Cannot start '%s'", argv[0].c_str());
        return false;
    }
    std::thread([pid] { WaitStatus(pid); }).detach();
    return true;
}

int ProgramRun(const std::vector<std::string>& argv) {
    pid_t pid = -1;
    if (const int error = ProgramStart(argv, false, &pid)) {
        LoggerPrintErrno(error, "Cannot start '%s'", argv[0].c_str());
        return -1;
    }
    return WaitStatus(pid);
}

void ProgramRunAsync(const std::vector<std::string>& argv, QObject* context, std::function<void(int status)> done,
                     bool newSession) {
    QPointer<QObject> guard(context);
    pid_t pid = -1;
    const int error = ProgramStart(argv, newSession, &pid);
    // The program's end is seen on the event loop, through a pidfd, so no other thread ever touches context.
    const int pidfd = error == 0 ? pidfd_open(pid, 0) : -1;
    if (pidfd == -1) {
        if (error != 0) {
            LoggerPrintErrno(error, "Cannot start '%s'", argv[0].c_str());
        } else {
            std::thread([pid] { WaitStatus(pid); }).detach();  // too many descriptors: reaped, but not reported
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [guard, done] {
                if (guard) done(-1);
            },
            Qt::QueuedConnection);
        return;
    }
    // Owned by the application, not by context: the program is reaped even when context goes first.
    auto* notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, pidfd, pid, guard, done] {
        notifier->setEnabled(false);
        notifier->deleteLater();
        close(pidfd);
        const int status = WaitStatus(pid);
        if (guard) done(status);
    });
}

void DesktopOpen(const QUrl& url, std::function<void(bool opened)> done) {
    const QByteArray target = url.toString(QUrl::FullyEncoded).toUtf8();
    ProgramRunAsync({"xdg-open", target.toStdString()}, QCoreApplication::instance(), [target, done](int status) {
        if (status > 0) {
            LoggerPrint("Cannot hand '%s' to the desktop: xdg-open ended with status %d", target.constData(), status);
        } else if (status < 0) {
            LoggerPrint("Cannot hand '%s' to the desktop: xdg-open did not start or was ended by a signal",
                        target.constData());
        }
        done(status == 0);
    }, true);
}

std::vector<pid_t> ProgramsSignal(const char* name, int signal, pid_t spare) {
    std::vector<pid_t> signalled;
    for (pid_t pid : ProcessTable::InstanceProcesses(name)) {
        if (pid == spare) continue;
        // Through a pidfd, checked once open: a pid reused meanwhile by another program is not signalled.
        const int pidfd = pidfd_open(pid, 0);
        if (pidfd == -1) continue;
        if (ProcessTable::Runs(pid, name) && pidfd_send_signal(pidfd, signal, nullptr, 0) == 0) {
            signalled.push_back(pid);
        }
        close(pidfd);
    }
    return signalled;
}

bool ProgramsWaitToEnd(const std::vector<const char*>& names, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<pollfd> waits;
        for (const char* name : names) {
            for (pid_t pid : ProcessTable::InstanceProcesses(name)) {
                const int pidfd = pidfd_open(pid, 0);
                if (pidfd != -1) waits.push_back({pidfd, POLLIN, 0});
            }
        }
        if (waits.empty()) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A pidfd turns readable when its process ends; one round ends at the first, and the next looks again.
        const int ready = left.count() > 0 ? poll(waits.data(), waits.size(), static_cast<int>(left.count())) : 0;
        for (const pollfd& wait : waits) close(wait.fd);
        if (ready == 0) return false;
    }
}
