#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "Constants.h"
#include "ProcessTable.h"
#include "ToolsRig.h"

using namespace TestSupport;
using namespace ToolsRig;

namespace {

const char kUsage[] =
    "Usage: Qor-Control start\n"
    "       Qor-Control stop\n"
    "       Qor-Control kill\n"
    "       Qor-Control status\n"
    "       Qor-Control info <pid>\n"
    "       Qor-Control reopen-logs\n";

enum class State { kRunning, kStopped, kStaleGone, kStaleOther };

const char* StateName(State state) {
    switch (state) {
        case State::kRunning: return "running";
        case State::kStopped: return "stopped";
        case State::kStaleGone: return "stale, process gone";
        case State::kStaleOther: return "stale, pid taken by another program";
    }
    return "";
}

// The pid of a process that has ended and been reaped.
pid_t EndedProcess() {
    Child child = Spawn({"/bin/true"});
    const pid_t pid = child.pid;
    WaitExit(child);
    Dispose(child);
    return pid;
}

// The service job as the first-run setup installs it, with the stand-in in the service's place.
class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.writePreferences("{'Version': '1', 'RuntimeDir': '" QOR_RUNTIME_DIR "'}");
        sandbox_.writeGuid("guid");
        loadServiceJob("");
    }
    void TearDown() override {
        KillAllJobs();
        if (other_.pid > 0) {
            close(otherInput_);
            Dispose(other_);
        }
    }

    void loadServiceJob(const std::string& argument) {
        jobFile_ = sandbox_.root() + "/" + Qor::kServiceJobLabel + ".plist";
        WritePlist(jobFile_, std::string("{'Label': '") + Qor::kServiceJobLabel + "', 'Program': '" +
                                 TestProgram("ServiceStandIn") + "', 'ProgramArguments': ['Qor-Kal'" +
                                 (argument.empty() ? "" : ", '" + argument + "'") + "]}");
        const RunResult result = Launchctl({"load", "-wF", jobFile_});
        ASSERT_EQ(result.status, 0) << result.err;
    }
    // Started through the job layer, as "start" does; its pid once it has written the pid file.
    pid_t startService() {
        EXPECT_EQ(Launchctl({"start", Qor::kServiceJobLabel}).status, 0);
        EXPECT_TRUE(WaitForFileText(Qor::InstancePidFile(), "\n"));
        return std::stoi(ReadFile(Qor::InstancePidFile()));
    }
    void writePidFile(pid_t pid) {
        mkdir(Qor::InstancePrivateDir().c_str(), 0700);
        WriteFile(Qor::InstancePidFile(), std::to_string(pid) + "\n");
    }
    // Brings the service into the state; the pid that the pid file names (0 for none).
    pid_t prepare(State state) {
        switch (state) {
            case State::kRunning: return startService();
            case State::kStopped: RemoveTree(Qor::InstancePrivateDir()); return 0;
            case State::kStaleGone: {
                const pid_t pid = EndedProcess();
                writePidFile(pid);
                return pid;
            }
            case State::kStaleOther: {
                int input[2];
                EXPECT_EQ(pipe(input), 0);
                SpawnOptions options;
                options.stdinFd = input[0];
                other_ = Spawn({"/bin/cat"}, options);
                close(input[0]);
                otherInput_ = input[1];
                writePidFile(other_.pid);
                return other_.pid;
            }
        }
        return 0;
    }
    // The other program still answers: no signal has reached it.
    bool otherUntouched() {
        return write(otherInput_, "ping\n", 5) == 5 && ReadBytes(other_.stdoutFd, 5) == "ping\n";
    }
    bool logShows(const std::string& text) { return WaitForFileText(sandbox_.coreLog(), text); }

    OrphanReaper reaper_;  // declared first: it reaps once the sandbox is gone
    Sandbox sandbox_;
    std::string jobFile_;
    Child other_;
    int otherInput_ = -1;
};

std::string Substitute(std::string text, pid_t pid) {
    for (size_t at; (at = text.find("%p")) != std::string::npos;) text.replace(at, 2, std::to_string(pid));
    return text;
}

}  // namespace

TEST_F(ServiceControl, EveryCommandInEveryState) {
    struct Case {
        State state;
        std::vector<std::string> args;  // "%p": the pid in the pid file
        int status;
        std::string out;                // "%p": that pid, "%n": the pid of the service started
        std::function<void(pid_t)> check;
    };
    const auto serviceStopped = [](pid_t pid) {
        EXPECT_TRUE(WaitForProcessEnd(pid));
        EXPECT_FALSE(FileExists(Qor::InstancePidFile()));
    };
    const auto serviceKilled = [](pid_t pid) { EXPECT_TRUE(WaitForProcessEnd(pid)); };
    const auto wholeGroupReopened = [this](pid_t pid) {
        const std::vector<pid_t> group = GroupMembers(pid);
        EXPECT_EQ(group.size(), 2u);
        for (pid_t member : group) EXPECT_TRUE(logShows("Log reopened by PID " + std::to_string(member)));
    };
    const auto dumped = [this](pid_t pid) {
        EXPECT_TRUE(logShows("State dump by PID " + std::to_string(pid)));
    };
    const auto newServiceRuns = [](pid_t) { EXPECT_EQ(RunningJobs(), 1u); };
    const auto untouched = [this](pid_t) { EXPECT_TRUE(otherUntouched()); };
    const auto nothing = [](pid_t) {};

    std::vector<Case> cases = {
        {State::kRunning, {"status"}, 0, "Running PID %p\n", nothing},
        {State::kRunning, {"stop"}, 0, "Stopping PID %p\nStopped\n", serviceStopped},
        {State::kRunning, {"kill"}, 0, "Killing PID %p\nKilled\n", serviceKilled},
        {State::kRunning, {"reopen-logs"}, 0, "", wholeGroupReopened},
        {State::kRunning, {"info", "%p"}, 0, "", dumped},
        {State::kRunning, {"start"}, 0, "Running PID %p\n", newServiceRuns},
    };
    for (State state : {State::kStopped, State::kStaleGone, State::kStaleOther}) {
        const std::function<void(pid_t)> check = state == State::kStaleOther ? std::function<void(pid_t)>(untouched) : nothing;
        cases.push_back({state, {"status"}, 1, "Stopped\n", check});
        cases.push_back({state, {"stop"}, 0, "Stopped\n", check});
        cases.push_back({state, {"kill"}, 0, "Stopped\n", check});
        cases.push_back({state, {"reopen-logs"}, 1, "Stopped\n", check});
        cases.push_back({state, {"start"}, 0, "Starting\nRunning PID %n\n", newServiceRuns});
    }
    for (const Case& c : cases) {
        const pid_t pid = prepare(c.state);
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) arg = Substitute(arg, pid);
        SCOPED_TRACE(std::string(StateName(c.state)) + ": " + args[0]);
        const RunResult result = Control(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        std::string out = Substitute(c.out, pid);
        if (out.find("%n") != std::string::npos) {
            out.replace(out.find("%n"), 2, ReadFile(Qor::InstancePidFile()).substr(0, ReadFile(Qor::InstancePidFile()).find('\n')));
        }
        EXPECT_EQ(result.out, out);
        c.check(pid);
        if (c.state == State::kStaleOther) {
            close(otherInput_);
            Dispose(other_);
        }
        KillAllJobs();
        RemoveTree(Qor::InstancePrivateDir());
    }
}

TEST_F(ServiceControl, StartWhileRunningNeedsNoConfiguration) {
    const pid_t pid = startService();
    // Without a configuration there is no runtime directory, and so no job layer to run.
    ASSERT_EQ(unlink(sandbox_.preferencesFile().c_str()), 0);
    const RunResult result = Control({"start"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Running PID " + std::to_string(pid) + "\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(ServiceControl, AServiceThatEndsBetweenLookupAndSignalCountsAsStopped) {
    SpawnOptions options;
    options.environment["LD_PRELOAD"] = TestProgram("libEndBeforeSignal.so");
    for (const std::string command : {"stop", "kill"}) {
        SCOPED_TRACE(command);
        const pid_t pid = startService();
        const RunResult result = Control({command}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, (command == "stop" ? "Stopping PID " : "Killing PID ") + std::to_string(pid) + "\nStopped\n");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(WaitForProcessEnd(pid));
        RemoveTree(Qor::InstancePrivateDir());
    }
}

TEST_F(ServiceControl, AStopThatTimesOutIsFollowedByAKill) {
    ASSERT_EQ(Launchctl({"unload", jobFile_}).status, 0);
    loadServiceJob("ignore-stop");
    const pid_t pid = startService();
    RunResult result = Control({"stop"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Stopping PID " + std::to_string(pid) + "\nTimeout\n");
    EXPECT_TRUE(logShows("received signal: User defined signal 1"));
    result = Control({"kill"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Killing PID " + std::to_string(pid) + "\nKilled\n");
}

TEST_F(ServiceControl, TwoRacingStartsMakeOneService) {
    Child first = Spawn({RuntimeProgram(Qor::kControlProgram), "start"});
    Child second = Spawn({RuntimeProgram(Qor::kControlProgram), "start"});
    const std::string firstOut = ReadAll(first.stdoutFd);
    const std::string secondOut = ReadAll(second.stdoutFd);
    for (Child* child : {&first, &second}) {
        const std::optional<int> status = WaitExit(*child);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        Dispose(*child);
    }
    const std::string running = "Running PID " + ReadFile(Qor::InstancePidFile());
    for (const std::string& out : {firstOut, secondOut}) {
        EXPECT_TRUE(out == running || out == "Starting\n" + running) << out;
    }
    EXPECT_EQ(RunningJobs(), 1u);
}

TEST_F(ServiceControl, StartFailures) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string error;  // the fatal line's text after the logger's prefix
    };
    const std::vector<Case> cases = {
        {"no RuntimeDir", [this] { sandbox_.writePreferences("{'Version': '1'}"); },
         "Cannot get runtime directroy: Knob not found"},
        {"RuntimeDir not a string", [this] { sandbox_.writePreferences("{'RuntimeDir': 5}"); },
         "Cannot get runtime directroy: Invalid type"},
        {"no job layer in RuntimeDir",
         [this] { sandbox_.writePreferences("{'RuntimeDir': '" + sandbox_.root() + "'}"); },
         "Cannot run shell command: No such file or directory"},
        {"service job not loaded",
         [this] {
             sandbox_.writePreferences("{'RuntimeDir': '" QOR_RUNTIME_DIR "'}");
             Launchctl({"unload", jobFile_});
         },
         "Cannot start KAL: 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        const RunResult result = Control({"start"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Starting\n");
        ASSERT_EQ(LinesContaining(result.err, "Qor-Control(").size(), 2u) << result.err;
        EXPECT_NE(result.err.find("): " + c.error + "\n"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("): Process terminating due to fatal error\n"), std::string::npos);
    }
}

TEST_F(ServiceControl, UsageAndStrictPids) {
    // 0 and negative numbers would reach whole process groups, this test's among them.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> {
             {}, {"bogus"}, {"info"}, {"info", "1", "2"}, {"start", "now"}, {"status", "x"}, {"reopen-logs", "x"},
             {"info", "0"}, {"info", "-1"}, {"info", "-0"}, {"info", "+5"}, {"info", " 5"}, {"info", "12abc"},
             {"info", ""}, {"info", "2147483648"}, {"info", "99999999999999999999"}}) {
        std::string line;
        for (const std::string& arg : args) line += " [" + arg + "]";
        SCOPED_TRACE(line);
        const RunResult result = Control(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kUsage);
    }
    const pid_t gone = EndedProcess();
    const RunResult result = Control({"info", std::to_string(gone)});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Cannot send SIGINFO to PID " + std::to_string(gone) + ": No such process\n"),
              std::string::npos)
        << result.err;
}
