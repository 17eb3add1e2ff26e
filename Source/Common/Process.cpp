/*
 * Takes one snapshot of the process table and returns the matching pids in its order; entries
 * without a name are skipped, so an empty name finds nothing.
 */
#include "Common/Process.h"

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
