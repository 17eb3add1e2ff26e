#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

struct ProbeProcesses {
    pid_t launcher = -1;
    std::vector<pid_t> guests;
};

// Reads the probe's three lines.
ProbeProcesses StartProbe(Child* probe) {
    *probe = Spawn({TestProgram("GuestServiceProbe")});
    ProbeProcesses processes;
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < 3) {
        const std::string more = ReadBytes(probe->stdoutFd, 1);
        if (more.empty()) break;
        text += more;
    }
    std::istringstream lines(text);
    std::string word;
    pid_t pid;
    while (lines >> word >> pid) {
        if (word == "launcher") processes.launcher = pid;
        if (word == "guest") processes.guests.push_back(pid);
    }
    return processes;
}

// How many of the process's descriptors are open on path.
size_t Links(pid_t pid, const std::string& path) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        count += std::filesystem::read_symlink(entry.path(), error) == path;
    }
    return count;
}

}  // namespace

TEST(Launcher, AnyArgumentIsAUsageError) {
    Sandbox sandbox;
    const RunResult result = RunProgram({RuntimeProgram("Qor-Pal"), "extra"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(LinesContaining(ReadFile(sandbox.coreLog()), "Usage: ").size(), 1u);
}

// The launcher and its guest processes leave with the service, also when a subreaper (here: this test) adopts
// them instead of init; before that, SIGHUP makes the launcher reopen its log while the guests ignore it.
TEST(Launcher, ReopensItsLogAndLeavesWithTheServiceUnderASubreaper) {
    Sandbox sandbox;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Child probe;
    const ProbeProcesses processes = StartProbe(&probe);
    ASSERT_GT(processes.launcher, 0);
    ASSERT_EQ(processes.guests.size(), 2u);

    const std::string moved = sandbox.coreLog() + ".0";
    ASSERT_EQ(rename(sandbox.coreLog().c_str(), moved.c_str()), 0);
    const size_t before = Links(processes.launcher, moved);
    ASSERT_GT(before, 0u);
    ASSERT_EQ(kill(processes.launcher, SIGHUP), 0);
    for (pid_t guest : processes.guests) ASSERT_EQ(kill(guest, SIGHUP), 0);
    // The reopen is done when the log's descriptor has been swapped onto the new file, which closes one on the
    // moved one: the new file's own descriptor shows first, and a line written before the swap still goes to the
    // moved file. /proc cannot be waited on: looked at every millisecond, never spinning against the launcher.
    const auto reopened = [&] {
        return Links(processes.launcher, moved) < before && Links(processes.launcher, sandbox.coreLog()) > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!reopened() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(reopened());
    for (pid_t guest : processes.guests) EXPECT_EQ(kill(guest, 0), 0) << "a guest process ended on SIGHUP";

    kill(probe.pid, SIGKILL);
    WaitExit(probe);
    int status = -1;
    EXPECT_EQ(waitpid(processes.launcher, &status, 0), processes.launcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(WaitForFileText(sandbox.coreLog(), "Parent process has died, terminating"));
    for (pid_t guest : processes.guests) {
        EXPECT_TRUE(WaitForProcessEnd(guest)) << guest;
        waitpid(guest, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    Dispose(probe);
}
