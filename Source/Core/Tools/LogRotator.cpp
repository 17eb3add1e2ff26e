// Qor-LogRotator: one run over the rules of the configuration's "LogRotator" node. Every log that has reached the
// size limit moves into a numbered backlog (0 the newest), the oldest backlog file goes, and the processes that
// write the log get SIGHUP so that they reopen it. Run periodically by the job layer.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Shared/Config.h"
#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Platform/ProcessTable.h"

namespace {

std::string LogRotatorDirectory;
uint32_t LogRotatorMaximumSize;  // KiB
uint32_t LogRotatorBacklogCount;

void LogRotatorInit(uint32_t maximumSize, uint32_t backlogCount) {
    LogRotatorDirectory = Qor::StandardizePath(Qor::kLogFolder);
    LogRotatorMaximumSize = maximumSize;
    LogRotatorBacklogCount = backlogCount;
}

// Backlog file number of a rule: the pattern with every "%NUM%" replaced, inside the log folder.
std::string LogRotatorMakeFileName(const std::string& pattern, uint32_t number) {
    static constexpr char kPlaceholder[] = "%NUM%";
    std::string name;
    size_t start = 0;
    for (size_t at; (at = pattern.find(kPlaceholder, start)) != std::string::npos; start = at + strlen(kPlaceholder)) {
        name.append(pattern, start, at - start).append(std::to_string(number));
    }
    name.append(pattern, start, std::string::npos);
    return LogRotatorDirectory + "/" + name;
}

std::vector<ProcessTable::Entry> LogRotatorGetProcList() {
    std::vector<ProcessTable::Entry> entries;
    const int error = ProcessTable::List(&entries);
    if (error != 0) LoggerDieErrno(error, "Cannot get length of kernel process list");
    return entries;
}

// SIGHUP to every process of the user that runs the product program so named (by its executable: a front-end
// started through a link of another name writes the log too); for the service, to its whole process group, which
// holds its helpers. Failures are of no concern: a writer that is gone has nothing to reopen.
void LogRotatorReinitLoggers(const std::string& process) {
    for (const ProcessTable::Entry& entry : LogRotatorGetProcList()) {
        if (entry.program != process || entry.owner != geteuid()) continue;
        if (process == Qor::kKalProgram && getpgid(entry.pid) == entry.pid) {
            killpg(entry.pid, SIGHUP);
        } else {
            kill(entry.pid, SIGHUP);
        }
    }
}

void MoveLog(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        LoggerPrintErrno(errno, "Cannot move log file '%s' -> '%s'", from.c_str(), to.c_str());
    }
}

void LogRotatorRotate(const std::string& logPath, const std::string& pattern, const std::string& process) {
    for (uint32_t n = LogRotatorBacklogCount; n-- > 0;) {
        const std::string backlog = LogRotatorMakeFileName(pattern, n);
        struct stat st {};
        if (lstat(backlog.c_str(), &st) != 0) continue;
        if (n + 1 == LogRotatorBacklogCount) {
            unlink(backlog.c_str());
        } else {
            MoveLog(backlog, LogRotatorMakeFileName(pattern, n + 1));
        }
    }
    MoveLog(logPath, LogRotatorMakeFileName(pattern, 0));
    if (!process.empty()) LogRotatorReinitLoggers(process);
}

void LogRotatorTryRotate(const std::string& file, const std::string& pattern, const std::string& process) {
    const std::string path = LogRotatorDirectory + "/" + file;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) LoggerPrintErrno(errno, "Cannot stat '%s'", path.c_str());
        return;
    }
    if (static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(LogRotatorMaximumSize) * 1024) {
        LogRotatorRotate(path, pattern, process);
    }
}

void Rotate() {
    ConfigInit();
    uint32_t maximumSize = 0;
    uint32_t backlogCount = 0;
    CONFIG_STRING_LIST* rules = nullptr;
    unsigned status = ConfigGetUInt32(&maximumSize, "LogRotator", "MaximumSize");
    if (status != kConfigSuccess) LoggerDie("Cannot get maximum log size: %s", ConfigStatusString(status));
    status = ConfigGetUInt32(&backlogCount, "LogRotator", "BacklogCount");
    if (status != kConfigSuccess) LoggerDie("Cannot get backlog count: %s", ConfigStatusString(status));
    status = ConfigGetStringList(&rules, "LogRotator", "Rules");
    if (status != kConfigSuccess) LoggerDie("Cannot get rules: %s", ConfigStatusString(status));
    LogRotatorInit(maximumSize, backlogCount);

    for (int i = 0; i < ConfigStringListCount(rules); ++i) {
        // "file|pattern|process", anything after a third '|' ignored.
        const std::string rule = ConfigStringListGet(rules, i);
        std::vector<std::string> fields;
        size_t start = 0;
        while (fields.size() < 3) {
            const size_t bar = rule.find('|', start);
            fields.push_back(rule.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (fields.size() < 3) LoggerDie("Malformed rule");
        LogRotatorTryRotate(fields[0], fields[1], fields[2]);
    }
    ConfigStringListFree(rules);
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    LoggerInit(argv[0], argc > 1 && strcmp(argv[1], "debug") == 0);
    Rotate();
    return 0;
}
