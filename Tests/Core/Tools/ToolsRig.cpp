/*
 * Runs the service tools for tests and finds what they leave behind by scanning the process table
 * and the job layer's folder. The two command runners put the program's path before the caller's
 * arguments and hand back the result. Killing jobs ends the runs; the reaper's destructor then
 * collects the monitors and scheduler, so it has to come second.
 */
#include "Tests/Core/Tools/ToolsRig.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Core/Tools/Jobs/JobDirectory.h"
#include "Platform/Constants.h"
#include "Platform/ProcessTable.h"

namespace ToolsRig {

using namespace TestSupport;

RunResult Launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {RuntimeProgram(Qor::kLaunchctlProgram)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

RunResult Control(const std::vector<std::string>& args, const SpawnOptions& options) {
    std::vector<std::string> argv = {RuntimeProgram(Qor::kControlProgram)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, options);
}

std::vector<pid_t> GroupMembers(pid_t group) {
    std::vector<ProcessTable::Entry> entries;
    ProcessTable::List(&entries);
    std::vector<pid_t> members;
    for (const ProcessTable::Entry& entry : entries) {
        ProcessTable::Stat stat {};
        // A zombie keeps its group until it is reaped, so it is left out: an ended group counts as
        // empty.
        if (ProcessTable::ReadStat(entry.pid, &stat) && stat.processGroup == group && stat.state != 'Z') {
            members.push_back(entry.pid);
        }
    }
    return members;
}

size_t RunningJobs() {
    size_t count = 0;
    for (pid_t pid : ProcessTable::InstanceProcesses(Qor::kLaunchctlProgram)) {
        const std::string scheduler = ReadFile(Qor::JobsDir() + "/scheduler");
        // The scheduler runs under the same program name as the monitors; only its recorded pid
        // tells them apart. With an empty record every process counts.
        if (scheduler.empty() || std::stoi(scheduler) != pid) ++count;
    }
    return count;
}

void KillAllJobs() {
    const std::string directory = Qor::JobsDir();
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.ends_with(".run")) continue;
        // Drops the four characters of ".run": "a.run" gives "a".
        const Jobs::RunRecord run = Jobs::ReadRunRecord(directory, name.substr(0, name.size() - 4));
        if (!Jobs::IsRunning(run)) continue;
        // The negative pid addresses the group that the run's process leads, so its children die
        // too.
        kill(-run.pid, SIGKILL);
        WaitForProcessEnd(run.pid);
    }
    closedir(dir);
}

OrphanReaper::OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanReaper::~OrphanReaper() {
    std::vector<ProcessTable::Entry> entries;
    ProcessTable::List(&entries);
    for (const ProcessTable::Entry& entry : entries) {
        ProcessTable::Stat stat {};
        if (!ProcessTable::ReadStat(entry.pid, &stat) || stat.parent != getpid()) continue;
        // Adopted ones are forks of the job layer's command, or have ended already (a zombie has no name).
        if (stat.state != 'Z' && entry.name != Qor::kLaunchctlProgram) continue;
        WaitForProcessEnd(entry.pid);
        int status = 0;
        waitpid(entry.pid, &status, WNOHANG);
    }
    // Switches adoption off instead of restoring the earlier setting, so an inner reaper would end
    // an outer one's adoption.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace ToolsRig
