#include "Frontend/Setup/SetupPrograms.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>
extern "C" {  // glibc 2.36 declares these without C linkage for C++
#include <sys/pidfd.h>
}

#include <csignal>

#include <QProcess>
#include <QStringList>

#include "Common/Logger.h"
#include "Platform/ProcessTable.h"

namespace {

QStringList Arguments(const std::vector<std::string>& argv) {
    QStringList arguments;
    for (size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    return arguments;
}

}  // namespace

int SetupRunProgram(const std::vector<std::string>& argv) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // The death signal follows the thread that forks: the setup thread, which waits here until the program ends.
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(QString::fromStdString(argv[0]), Arguments(argv));
    if (!process.waitForStarted(-1)) {
        LoggerPrint("Cannot start '%s': %s", argv[0].c_str(), process.errorString().toUtf8().constData());
        return -1;
    }
    process.waitForFinished(-1);
    for (const QByteArray& line : process.readAll().split('\n')) {
        if (!line.isEmpty()) LoggerPrint("    %s", line.constData());
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool SetupLaunchProgram(const std::vector<std::string>& argv) {
    return QProcess::startDetached(QString::fromStdString(argv[0]), Arguments(argv));
}

int SetupSignalProcesses(const char* name, int signal) {
    int count = 0;
    for (pid_t pid : ProcessTable::InstanceProcesses(name)) {
        // Through a pidfd, checked once open: a pid reused meanwhile by another program is not signalled.
        const int pidfd = pidfd_open(pid, 0);
        if (pidfd == -1) continue;
        if (ProcessTable::Runs(pid, name) && pidfd_send_signal(pidfd, signal, nullptr, 0) == 0) {
            ++count;
        }
        close(pidfd);
    }
    return count;
}

bool SetupWaitForProcessesToEnd(const std::vector<const char*>& names, std::chrono::milliseconds timeout) {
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A pidfd turns readable when its process ends; one round ends at the first, and the next looks again.
        const int ready = left.count() > 0 ? poll(waits.data(), waits.size(), static_cast<int>(left.count())) : 0;
        for (const pollfd& wait : waits) close(wait.fd);
        if (ready == 0) return false;
    }
}
