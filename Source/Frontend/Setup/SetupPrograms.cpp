/*
 * Runs one program to its end, blocking the calling thread, and logs its output after it has
 * finished.
 */
#include "Frontend/Setup/SetupPrograms.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <QProcess>
#include <QStringList>

#include "Common/Logger.h"

namespace {

// Leaves out argv[0], the program itself, which QProcess::start takes separately.
QStringList Arguments(const std::vector<std::string>& argv) {
    QStringList arguments;
    for (size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    return arguments;
}

}  // namespace

int SetupRunProgram(const std::vector<std::string>& argv) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A program that reads its input meets the end of file at once instead of waiting.
    process.setStandardInputFile(QProcess::nullDevice());
    // The death signal follows the thread that forks: the setup thread, which waits here until the program ends.
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(QString::fromStdString(argv[0]), Arguments(argv));
    // Here and below, -1 means no time limit.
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
