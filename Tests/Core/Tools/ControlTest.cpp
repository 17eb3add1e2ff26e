// Qor-Control against the real service: Qor-Kal with the test guest kernel and its helpers, started as its job
// through the job layer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Platform/ProcessTable.h"
#include "Tests/Core/Tools/ServiceRig.h"

using namespace TestSupport;
using namespace ToolsRig;

namespace {

// Compared with the whole of standard error in UsageAndStrictPids, so a changed word, space or
// line in the tool's usage text has to be changed here too.
const char kUsage[] =
    "Usage: Qor-Control start\n"
    "       Qor-Control stop\n"
    "       Qor-Control kill\n"
    "       Qor-Control status\n"
    "       Qor-Control info <pid>\n"
    "       Qor-Control reopen-logs\n";

// In kStopped there is no pid file. The three kStale states have one that names no running
// service: its process is dead, or the pid belongs to a program the test itself runs.
enum class State { kRunning, kStopped, kStaleGone, kStaleOther, kStaleStranger };

// Used for the trace of a failing case, since one test goes through many states.
const char* StateName(State state) {
    switch (state) {
        case State::kRunning: return "running";
        case State::kStopped: return "stopped";
        case State::kStaleGone: return "stale, the service was killed";
        case State::kStaleOther: return "stale, pid taken by another program";
        case State::kStaleStranger: return "stale, pid taken by another user's program called Qor-Kal";
    }
    return "";
}

// The pid of a process that has ended and been reaped.
pid_t EndedProcess() {
    Child child = Spawn({"/bin/true"});
    const pid_t pid = child.pid;
    // An ended process keeps its pid until it is reaped, and a signal to it still succeeds, so the
    // wait is what makes the pid unknown to the kernel.
    WaitExit(child);
    Dispose(child);
    return pid;
}

// Replaces each occurrence. A placeholder must be exactly two characters long, because replace()
// cuts out two, and the loop ends because the digits put in cannot form a new placeholder. With
// pid 4711, "Running PID %p\n" becomes "Running PID 4711\n"; a text without the placeholder comes
// back unchanged, whatever the pid.
std::string Substitute(std::string text, const std::string& placeholder, pid_t pid) {
    for (size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, 2, std::to_string(pid));
    return text;
}

pid_t PidFilePid() {
    const std::string text = ReadFile(Qor::InstancePidFile());
    // stol stops at the newline, so "4711\n" gives 4711. Empty text gives 0, which is no process's
    // pid here; text that does not begin with a number would throw.
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Runs one Qor-Control command against a service brought into a chosen state. prepare() sets the
// state up, run() does a whole case and clears up after it, and other_ is the program that holds a
// stale pid in the states that need one.
class ServiceControl : public ServiceRig::ServiceTools {
protected:
    void TearDown() override {
        ServiceTools::TearDown();
        // Ends the other program if the test did not get as far as doing so itself.
        disposeOther();
    }

    // Brings the service into the state; the pid that the pid file names (0 for none).
    pid_t prepare(State state) {
        switch (state) {
            case State::kRunning: return startService();
            case State::kStopped: return 0;
            case State::kStaleGone: {
                // As a crash leaves it: the service and its helpers are gone, the pid file stays.
                const pid_t pid = startService();
                // The jobs are killed rather than stopped, since an orderly stop removes the pid
                // file and would leave the kStopped state instead.
                KillAllJobs();
                EXPECT_EQ(PidFilePid(), pid);
                return pid;
            }
            case State::kStaleOther:
            case State::kStaleStranger: {
                // The pipe becomes the input of cat, which repeats what it reads. cat ends at the
                // end of its input, so the test keeps the write end open for as long as the
                // program has to live.
                int input[2];
                EXPECT_EQ(pipe(input), 0);
                SpawnOptions options;
                options.stdinFd = input[0];
                std::string program = "/bin/cat";
                if (state == State::kStaleStranger) {
                    // Another user's program that even calls itself Qor-Kal.
                    sandbox_.openRendezvousToEveryone();
                    const std::string folder = sandbox_.root() + "/stranger";
                    std::filesystem::create_directories(folder);
                    // Sets the mode regardless of the umask, because the other user must be able
                    // to search the folder to run the program in it.
                    chmod(folder.c_str(), 0755);
                    program = folder + "/" + Qor::kKalProgram;
                    // Linux names a process after the last part of the path it was started by, so
                    // cat run through this link is called Qor-Kal. The link outlives a case, as
                    // run() removes just the private directory, and creating it a second time
                    // would throw.
                    if (!FileExists(program)) std::filesystem::create_symlink("/bin/cat", program);
                    options.user = StrangerUid();
                }
                other_ = Spawn({program}, options);
                // The child has its own copy of the read end; the test needs only the write end.
                close(input[0]);
                otherInput_ = input[1];
                EXPECT_TRUE(otherAnswers());  // it runs the program now, as whom it should
                // The result is not checked, so a directory that is there already does no harm.
                // The file then gets the pid and a newline, the form PidFilePid() reads.
                mkdir(Qor::InstancePrivateDir().c_str(), 0700);
                WriteFile(Qor::InstancePidFile(), std::to_string(other_.pid) + "\n");
                return other_.pid;
            }
        }
        return 0;
    }
    // The other program still answers: no signal has reached it.
    bool otherAnswers() {
        // Reads back exactly the five bytes it wrote, so it can be called again and again on the
        // same process. A signal such as SIGTERM or SIGKILL would have ended cat, and no echo
        // would come.
        return write(otherInput_, "ping\n", 5) == 5 && ReadBytes(other_.stdoutFd, 5) == "ping\n";
    }
    void disposeOther() {
        // Resetting other_ below makes a second call return here, for example the one in
        // TearDown() after run() has cleaned up, so the descriptor is not closed twice.
        if (other_.pid <= 0) return;
        close(otherInput_);
        Dispose(other_);
        other_ = Child();
    }
    // Every process of the service has ended.
    void expectAllEnded(const std::vector<pid_t>& processes) {
        for (pid_t pid : processes) EXPECT_TRUE(WaitForProcessEnd(pid)) << pid;
    }

    // One command in one state with its expected exit status and output. check runs after the
    // output has been compared and before the jobs are killed, and gets the pid that prepare()
    // returned.
    struct Case {
        State state;
        std::vector<std::string> args;  // "%p": the pid in the pid file
        int status;
        std::string out;                // "%p": that pid, "%n": the pid of the service started
        std::function<void(pid_t)> check;
    };

    // The commands where the service does not run (the pid file, if any, names something else).
    void appendStoppedCases(State state, const std::function<void(pid_t)>& check, std::vector<Case>* cases) {
        // Ignores its argument, which is the stale pid or 0, and takes the new pid from the file
        // that the started service has written. The process list must hold that pid alone, so a
        // stranger's process of the same name must not turn up in it.
        const auto newServiceRuns = [this](pid_t) {
            const pid_t started = PidFilePid();
            waitUntilServing(started);
            EXPECT_EQ(RunningJobs(), 1u);
            EXPECT_EQ(ProcessTable::InstanceProcesses(Qor::kKalProgram), std::vector<pid_t>{started});
        };
        // To stop or kill what does not run counts as success, with 0 and "Stopped", whereas
        // status and reopen-logs return 1 with the same text. A caller can therefore tell the
        // cases apart by the exit status.
        cases->push_back({state, {"status"}, 1, "Stopped\n", check});
        cases->push_back({state, {"stop"}, 0, "Stopped\n", check});
        cases->push_back({state, {"kill"}, 0, "Stopped\n", check});
        cases->push_back({state, {"reopen-logs"}, 1, "Stopped\n", check});
        cases->push_back({state, {"start"}, 0, "Starting\nRunning PID %n\n", newServiceRuns});
    }

    // Takes a case from setup to cleanup, so that the next one starts with no job, no other
    // program and no pid file. The steps keep their order: the check needs the processes and files
    // that the last three lines remove.
    void run(const Case& c) {
        const std::string movedLog = sandbox_.coreLog() + ".0";
        const pid_t pid = prepare(c.state);
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) arg = Substitute(arg, "%p", pid);
        // Reads args[0], so a case must have at least the command.
        SCOPED_TRACE(std::string(StateName(c.state)) + ": " + args[0]);
        // A rotated log: what the service writes after a reopen goes to a new file.
        if (args[0] == "reopen-logs") rename(sandbox_.coreLog().c_str(), movedLog.c_str());
        const RunResult result = Control(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        // %n is looked up only now, because the start command has just replaced the pid file.
        // Where the file is gone it gives 0, which does no harm, as those expected texts contain
        // no %n.
        EXPECT_EQ(result.out, Substitute(Substitute(c.out, "%p", pid), "%n", PidFilePid()));
        c.check(pid);
        KillAllJobs();
        disposeOther();
        // Takes a leftover pid file with it; otherwise a following kStopped case would find a
        // stale one.
        RemoveTree(Qor::InstancePrivateDir());
    }

    Child other_;
    int otherInput_ = -1;
};

}  // namespace

// Covers the states that need no second user; kStaleStranger has a test of its own, which can be
// skipped.
TEST_F(ServiceControl, EveryCommandInEveryState) {
    const std::string movedLog = sandbox_.coreLog() + ".0";
    // An orderly stop shows in three ways: the last log line, the end of the service and its
    // helpers, and the removed pid file.
    const auto stoppedInOrder = [this](pid_t pid) {
        EXPECT_TRUE(logShowsFrom(pid, "Shutdown complete, exiting"));
        expectAllEnded(serviceProcesses(pid, log()));
        EXPECT_FALSE(FileExists(Qor::InstancePidFile()));
    };
    // Checks just the processes, since a killed service gets no chance to write its last line or
    // remove its file.
    const auto killed = [this](pid_t pid) { expectAllEnded(serviceProcesses(pid, log())); };
    // The lines that tell the service's processes were written before the rename, so they are
    // looked up in the moved log. The path is the one run() renames to, and the two must stay the
    // same.
    const auto reopened = [&](pid_t pid) { expectReopened(serviceProcesses(pid, ReadFile(movedLog)), movedLog); };
    const auto dumped = [this](pid_t pid) { EXPECT_TRUE(logShowsFrom(pid, "received signal: Information request")); };
    // Compares with the pid from before the command, so a start that replaced the running service
    // would fail too.
    const auto stillOneService = [](pid_t pid) {
        EXPECT_EQ(RunningJobs(), 1u);
        EXPECT_EQ(ProcessTable::InstanceProcesses(Qor::kKalProgram), std::vector<pid_t>{pid});
    };
    // A std::function rather than a lambda, so that the choice between this and otherUntouched
    // below has one type.
    const std::function<void(pid_t)> nothing = [](pid_t) {};
    const std::function<void(pid_t)> otherUntouched = [this](pid_t) { EXPECT_TRUE(otherAnswers()); };

    std::vector<Case> cases = {
        {State::kRunning, {"status"}, 0, "Running PID %p\n", nothing},
        {State::kRunning, {"stop"}, 0, "Stopping PID %p\nStopped\n", stoppedInOrder},
        {State::kRunning, {"kill"}, 0, "Killing PID %p\nKilled\n", killed},
        {State::kRunning, {"reopen-logs"}, 0, "", reopened},
        {State::kRunning, {"info", "%p"}, 0, "", dumped},
        {State::kRunning, {"start"}, 0, "Running PID %p\n", stillOneService},
    };
    for (State state : {State::kStopped, State::kStaleGone, State::kStaleOther}) {
        // Of these three states only kStaleOther has another program running that can be asked for
        // an answer.
        appendStoppedCases(state, state == State::kStaleOther ? otherUntouched : nothing, &cases);
    }
    for (const Case& c : cases) run(c);
}

// A pid file left behind may name another user's process by now, even one that calls itself Qor-Kal: that is never
// the service. Every command treats the service as stopped, nothing signals that process, and start starts.
TEST_F(ServiceControl, AnotherUsersProcessIsNeverTheService) {
    // A StrangerUid() of 0 means that there is no other user to act as; GTEST_SKIP then leaves the
    // test here.
    if (!StrangerUid()) GTEST_SKIP() << kNeedsRootToActAsAnotherUser;
    std::vector<Case> cases;
    appendStoppedCases(State::kStaleStranger, [this](pid_t) { EXPECT_TRUE(otherAnswers()); }, &cases);
    for (const Case& c : cases) run(c);
}

TEST_F(ServiceControl, StartWhileRunningNeedsNoConfiguration) {
    const pid_t pid = startService();
    // Without a configuration there is no runtime directory, and so no job layer to run.
    ASSERT_EQ(unlink(sandbox_.preferencesFile().c_str()), 0);
    // The lookup alone must answer. Had start gone on to the job layer, it would have printed
    // "Starting" and failed on the missing directory, as in StartFailures.
    const RunResult result = Control({"start"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Running PID " + std::to_string(pid) + "\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(ServiceControl, AServiceThatEndsBetweenLookupAndSignalCountsAsStopped) {
    SpawnOptions options;
    // The library replaces pidfd_open in Qor-Control alone, as the service was started without
    // these options. It kills the target, waits for the monitor to end and only then calls the
    // real function, which finds no such process.
    options.environment["LD_PRELOAD"] = TestProgram("libEndBeforeSignal.so");
    for (const std::string command : {"stop", "kill"}) {
        SCOPED_TRACE(command);
        const pid_t pid = startService();
        const RunResult result = Control({command}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        // Both commands end with "Stopped". "Killed" would claim an end that this command did not
        // bring about.
        EXPECT_EQ(result.out, (command == "stop" ? "Stopping PID " : "Killing PID ") + std::to_string(pid) + "\nStopped\n");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(WaitForProcessEnd(pid));
        // The killed service had no chance to remove its pid file, so it is cleared before the
        // next round starts a service.
        RemoveTree(Qor::InstancePrivateDir());
    }
}

// A service that hangs (stopped by SIGSTOP, its stop request stays pending) times "stop" out; the callers' next
// step, "kill", ends it, and its helpers follow it.
TEST_F(ServiceControl, AStopThatTimesOutIsFollowedByAKill) {
    const pid_t pid = startService();
    const std::vector<pid_t> processes = serviceProcesses(pid, log());
    // SIGSTOP cannot be caught or ignored, so the service is sure to hang.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    RunResult result = Control({"stop"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Stopping PID " + std::to_string(pid) + "\nTimeout\n");
    // SIGKILL ends a stopped process as well, while the earlier stop request would wait until the
    // process is continued.
    result = Control({"kill"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Killing PID " + std::to_string(pid) + "\nKilled\n");
    expectAllEnded(processes);
}

TEST_F(ServiceControl, TwoRacingStartsMakeOneService) {
    // Both are started before any output is read, so that they run side by side.
    Child first = Spawn({RuntimeProgram(Qor::kControlProgram), "start"});
    Child second = Spawn({RuntimeProgram(Qor::kControlProgram), "start"});
    const std::string firstOut = ReadAll(first.stdoutFd);
    const std::string secondOut = ReadAll(second.stdoutFd);
    for (Child* child : {&first, &second}) {
        const std::optional<int> status = WaitExit(*child);
        EXPECT_TRUE(ExitCode(status) == 0);
        Dispose(*child);
    }
    const pid_t pid = PidFilePid();
    const std::string running = "Running PID " + std::to_string(pid) + "\n";
    // Either may win. The other finds the service running and prints one line, or has announced
    // "Starting" itself and then reports the winner's pid. What may not happen is that the two
    // name different pids.
    for (const std::string& out : {firstOut, secondOut}) {
        EXPECT_TRUE(out == running || out == "Starting\n" + running) << out;
    }
    waitUntilServing(pid);
    EXPECT_EQ(RunningJobs(), 1u);
    EXPECT_EQ(ProcessTable::InstanceProcesses(Qor::kKalProgram), std::vector<pid_t>{pid});
}

// No service is started first, so each start goes past the lookup and prints "Starting" before it
// fails. The cases share the sandbox, and each one writes the preferences it needs.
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
             // The cases before this one left unusable preferences. With the real directory back,
             // the job layer is found and just the missing job can fail.
             sandbox_.writePreferences("{'RuntimeDir': '" QOR_RUNTIME_DIR "'}");
             // Starting a label that is not loaded makes Qor-Launchctl exit with 1. The 256 in the
             // expected message is that exit code as a wait status holds it, in the second byte: 1
             // << 8.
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
        // The end of the logger's prefix and the newline enclose the message, so it must match as
        // a whole and not just in part.
        EXPECT_NE(result.err.find("): " + c.error + "\n"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("): Process terminating due to fatal error\n"), std::string::npos);
    }
    EXPECT_TRUE(ProcessTable::InstanceProcesses(Qor::kKalProgram).empty());
}

TEST_F(ServiceControl, UsageAndStrictPids) {
    // 0 and negative numbers would reach whole process groups, this test's among them.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> {
             {}, {"bogus"}, {"info"}, {"info", "1", "2"}, {"start", "now"}, {"status", "x"}, {"reopen-logs", "x"},
             {"info", "0"}, {"info", "-1"}, {"info", "-0"}, {"info", "+5"}, {"info", " 5"}, {"info", "12abc"},
             {"info", ""}, {"info", "2147483648"}, {"info", "99999999999999999999"}}) {
        // The brackets make blanks visible in a failure: " 5" shows as [ 5] and the empty argument
        // as [].
        std::string line;
        for (const std::string& arg : args) line += " [" + arg + "]";
        SCOPED_TRACE(line);
        // 2147483648 is 2^31, one more than a 32-bit pid_t can hold, and the twenty-digit number
        // does not fit into 64 bits either. Both must be refused, not cut down to some other pid.
        const RunResult result = Control(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kUsage);
    }
    const pid_t gone = EndedProcess();
    // A well-formed pid passes the parser, so this failure comes from sending the signal, and the
    // message names the system's reason in place of the usage text.
    const RunResult result = Control({"info", std::to_string(gone)});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Cannot send SIGINFO to PID " + std::to_string(gone) + ": No such process\n"),
              std::string::npos)
        << result.err;
}
