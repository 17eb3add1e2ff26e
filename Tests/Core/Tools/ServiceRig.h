#pragma once
// The real service as the service tools meet it: Qor-Kal with the test guest kernel and its helpers, run as the job
// com.Tervalonix.Orvanta.Service. The job file is made from the service job's template the way the first-run setup
// installs it (its program lies in "~/Library/Tervalonix Orvanta/Runtime", here a link to the built runtime
// directory), and the job runs under the job layer, detached from the test.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "Tests/Core/Kal/KalRig.h"
#include "Tests/Core/Tools/ToolsRig.h"

namespace ServiceRig {

using namespace TestSupport;

// The service's helpers as its log names them ("Spawning <description> helper process").
inline const char* const kHelperDescriptions[] = {"block device", "network", "shared folder"};

// The process ids of the log lines that contain text.
inline std::set<pid_t> PidsOfLines(const std::string& log, const std::string& text) {
    std::set<pid_t> pids;
    for (const std::string& line : LinesContaining(log, text)) pids.insert(KalRig::LineIds(line).first);
    return pids;
}

class ServiceTools : public KalRig::KalService {
protected:
    void SetUp() override {
        KalService::SetUp();
        configure(QOR_TEST_GUEST_KERNEL, "boot");
        installServiceJob();
    }
    void TearDown() override { ToolsRig::KillAllJobs(); }

    // The first-run setup's steps for a job: the template with "@@HOME@@" replaced goes into the launch agents
    // folder (mode 0644), then the job is unloaded (whatever the result) and loaded with -wF.
    void installServiceJob() {
        const std::string runtimeLink = Qor::StandardizePath(Qor::kRuntimeFolder);
        std::filesystem::create_directories(std::filesystem::path(runtimeLink).parent_path());
        std::filesystem::create_directory_symlink(QOR_RUNTIME_DIR, runtimeLink);

        std::string job = ReadFile(QOR_SERVICE_JOB_TEMPLATE);
        for (size_t at; (at = job.find("@@HOME@@")) != std::string::npos;) job.replace(at, 8, sandbox_.home());
        const std::string agents = Qor::StandardizePath(Qor::kLaunchAgentsFolder);
        std::filesystem::create_directories(agents);
        jobFile_ = agents + "/" + Qor::kServiceJobLabel + ".plist";
        WriteFile(jobFile_, job, 0644);
        ToolsRig::Launchctl({"unload", jobFile_});
        const RunResult loaded = ToolsRig::Launchctl({"load", "-wF", jobFile_});
        ASSERT_EQ(loaded.status, 0) << loaded.err;
    }

    // Starts the job as "Qor-Control start" does, and waits until the guest runs (the helpers are up by then).
    pid_t startService() {
        EXPECT_EQ(ToolsRig::Launchctl({"start", Qor::kServiceJobLabel}).status, 0);
        EXPECT_TRUE(WaitForFileText(Qor::InstancePidFile(), "\n"));
        const pid_t service = static_cast<pid_t>(std::stol(ReadFile(Qor::InstancePidFile())));
        waitUntilServing(service);
        return service;
    }
    void waitUntilServing(pid_t service) { EXPECT_TRUE(logShowsFrom(service, "guest: Clock started")) << log(); }

    // Waits until a line of that process contains text (the log may hold the lines of earlier services).
    bool logShowsFrom(pid_t pid, const std::string& text) {
        for (size_t count = 1;; ++count) {
            if (!WaitForFileTextCount(sandbox_.coreLog(), text, count)) return false;
            if (PidsOfLines(log(), text).contains(pid)) return true;
        }
    }

    // The service and its helpers, from the log that recorded its start (among the lines of earlier services).
    std::vector<pid_t> serviceProcesses(pid_t service, const std::string& logText) {
        std::string own;
        for (const std::string& line : LinesContaining(logText, "")) {
            if (KalRig::LineIds(line).first == service) own += line + "\n";
        }
        std::vector<pid_t> processes = {service};
        for (const char* helper : kHelperDescriptions) processes.push_back(KalRig::HelperPid(own, helper));
        return processes;
    }

    // After the service's process group was told to reopen the log while oldLog holds what was the log: every
    // process of the service got the signal, and what each of them writes next lands in the new log. The signal
    // thread logs each signal before it acts on it, so the reopen's own line is the last one in the old file, and a
    // state-dump signal sent after that line is handled with the log reopened.
    void expectReopened(const std::vector<pid_t>& processes, const std::string& oldLog) {
        for (pid_t pid : processes) ASSERT_GT(pid, 0);  // kill(-1, ...) would reach every process of the user
        const std::set<pid_t> all(processes.begin(), processes.end());
        ASSERT_TRUE(WaitForFileTextCount(oldLog, "received signal: Hangup", processes.size())) << ReadFile(oldLog);
        EXPECT_EQ(PidsOfLines(ReadFile(oldLog), "received signal: Hangup"), all);
        for (pid_t pid : processes) kill(pid, Qor::kSigInfo);
        ASSERT_TRUE(WaitForFileTextCount(sandbox_.coreLog(), "received signal: Information request", processes.size()))
            << log();
        EXPECT_EQ(PidsOfLines(log(), "received signal: Information request"), all);
        EXPECT_TRUE(logShows("guest: Clock tick"));
        EXPECT_EQ(ReadFile(oldLog).find("received signal: Information request"), std::string::npos);
    }

    ToolsRig::OrphanReaper reaper_;
    std::string jobFile_;
};

}  // namespace ServiceRig
