#pragma once
// What the tests of the service tools and the job layer share: running the commands, job files written by Python's
// plistlib, the processes of a group, and a reaper for the job layer's detached processes.

#include <sys/types.h>

#include <string>
#include <vector>

#include "Tests/Support/TestSupport.h"

namespace ToolsRig {

TestSupport::RunResult Launchctl(const std::vector<std::string>& args);
TestSupport::RunResult Control(const std::vector<std::string>& args, const TestSupport::SpawnOptions& options = {});

// The members of a process group.
std::vector<pid_t> GroupMembers(pid_t group);
// The job layer's monitors of the current sandbox: one for every run that has not ended (they are forks of the
// command, so their names are there from the start).
size_t RunningJobs();

// Kills (SIGKILL, whole process group) every job that the current sandbox's job layer runs, and waits for each.
void KillAllJobs();

// The job layer's monitors and scheduler outlive the command that started them and are adopted by init, which
// need not reap them. While this object lives, this process adopts them instead; at its end it waits for the
// adopted ones to end (their jobs must have been stopped) and reaps them.
class OrphanReaper {
public:
    OrphanReaper();
    ~OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
};

}  // namespace ToolsRig
