/*
 * Two independent helpers: one filters a single snapshot of the process table by program name and
 * ends the process when there is none, the other lifts the soft descriptor limit and merely logs a
 * failure.
 */
#include "Common/RunningPrograms.h"

#include <sys/resource.h>

#include <cerrno>

#include "Common/Logger.h"
#include "Platform/ProcessTable.h"

std::vector<pid_t> ProcessIdsForName(std::string_view name) {
    std::vector<ProcessTable::Entry> entries;
    const int error = ProcessTable::List(&entries);
    if (error != 0) LoggerDieErrno(error, "Cannot get kernel process list");
    std::vector<pid_t> pids;
    for (const ProcessTable::Entry& entry : entries) {
        if (!entry.program.empty() && entry.program == name) pids.push_back(entry.pid);
    }
    return pids;
}

void RaiseDescriptorLimit() {
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LoggerPrintErrno(errno, "Cannot get the descriptor limit");
        return;
    }
    if (limit.rlim_cur == limit.rlim_max) return;
    // Kept for the message, as the next line overwrites it: with limits 1024 and 4096, 4096 is
    // requested and a failure reports 1024.
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LoggerPrintErrno(errno, "Cannot raise the descriptor limit from %llu", static_cast<unsigned long long>(soft));
    }
}
