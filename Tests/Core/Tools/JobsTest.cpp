/*
 * Drives the job layer through its command, Qor-Launchctl, and checks what it prints, the records
 * it keeps in the jobs directory and the processes it starts. The fixture writes job files into a
 * sandbox, which the tests then load, start, stop and unload. A started job is the child of a
 * monitor that records how the job ended, so a test waits for both before it looks at the result.
 * The first command in a sandbox also starts a session, so tests about that prepare their files
 * beforehand.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "Core/Tools/Jobs/JobDirectory.h"
#include "Platform/Constants.h"
#include "Platform/ProcessTable.h"
#include "Tests/Core/Tools/ToolsRig.h"

using namespace TestSupport;
using namespace ToolsRig;

namespace {

// Reports how it was started, one "key=value" line each on standard output, says something on standard error,
// then waits for a signal.
const char kProbe[] = R"(
import os, signal, sys
fds = []
for name in sorted(os.listdir('/proc/self/fd')):
    try:
        fds.append(name + ':' + os.readlink('/proc/self/fd/' + name))
    except OSError:
        pass  # the listing's own descriptor, closed by now
report = {'pid': os.getpid(), 'parent': os.getppid(), 'session': os.getsid(0), 'group': os.getpgrp(),
          'cwd': os.getcwd(), 'greeting': os.environ.get('JOB_GREETING'), 'home': os.environ.get('HOME'),
          'fds': ' '.join(fds), 'info': signal.getsignal(signal.SIGPWR) == signal.SIG_DFL,
          'blocked': len(signal.pthread_sigmask(signal.SIG_BLOCK, []))}
print(''.join('%s=%s\n' % item for item in report.items()), end='', flush=True)
print('to standard error', file=sys.stderr, flush=True)
signal.pause()
)";

// Runs until a signal ends it, so a test can count on the job being there for as long as it looks.
const char kWaitForSignal[] = "import signal; signal.pause()";

// Splits each line at its first "=", so a value may contain more of them: "fds=0:/dev/null" gives
// the key fds with 0:/dev/null. Lines without "=" are left out, which is how the "earlier run"
// line in the same file is passed over. A key that comes twice keeps its last value.
std::map<std::string, std::string> Report(const std::string& text) {
    std::map<std::string, std::string> report;
    for (const std::string& line : LinesContaining(text, "=")) {
        report[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return report;
}

// Gives each test a sandbox of its own, with helpers that write job files and read run records.
class JobLayer : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the jobs have been dealt with while their sandbox
    // still exists.
    void TearDown() override { KillAllJobs(); }

    // Writes <label>.plist and returns its path. The entries are put straight after the label, so
    // they must begin with a comma, as in ", 'Program': '/bin/true'". The label goes in unescaped
    // and must not contain a quote.
    std::string jobFile(const std::string& label, const std::string& entries, const std::string& folder = "") {
        const std::string path = (folder.empty() ? sandbox_.root() : folder) + "/" + label + ".plist";
        WritePlist(path, "{'Label': '" + label + "'" + entries + "}");
        return path;
    }
    // A job that runs Python code; extra: more entries of the job's dictionary.
    std::string pythonJob(const std::string& label, const std::string& code, const std::string& extra = "",
                          const std::string& folder = "") {
        // The code holds quotes and line breaks of its own, so it has to go in as a Python literal
        // and not between plain quotes.
        return jobFile(label, ", 'ProgramArguments': [" + PythonLiteral(QOR_PYTHON) + ", '-c', " + PythonLiteral(code) +
                                  "]" + extra,
                       folder);
    }
    // Reads the record directly, because a Qor-Launchctl command could itself start a session and
    // its jobs.
    Jobs::RunRecord run(const std::string& label) { return Jobs::ReadRunRecord(Qor::JobsDir(), label); }
    // The end of a run is recorded by its monitor (the job's parent) once it has reaped the job.
    void waitForRecordedEnd(pid_t job, pid_t monitor) {
        // Waiting for the job alone would leave a moment in which its end is not yet recorded. A
        // failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(WaitForProcessEnd(job));
        ASSERT_TRUE(WaitForProcessEnd(monitor));
    }

    OrphanReaper reaper_;  // declared first: it reaps once the sandbox is gone
    Sandbox sandbox_;
};

}  // namespace

TEST_F(JobLayer, AStartedJobIsDetachedWithItsOutputWhereTheJobFileSays) {
    const std::string out = sandbox_.root() + "/out.txt";
    const std::string err = sandbox_.root() + "/err.txt";
    // Text from before, to show below that the job's output is added to the file.
    WriteFile(out, "earlier run\n");
    const std::string file = pythonJob("com.example.Probe", kProbe,
                                       ", 'StandardOutPath': '" + out + "', 'StandardErrorPath': '" + err +
                                           "', 'WorkingDirectory': '" + sandbox_.root() +
                                           "', 'EnvironmentVariables': {'JOB_GREETING': 'hello'}");
    RunResult result = Launchctl({"load", file});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    ASSERT_EQ(Launchctl({"start", "com.example.Probe"}).status, 0);
    // The probe writes this line last, after it has flushed its report, so the report is complete
    // once the line is there.
    ASSERT_TRUE(WaitForFileText(err, "to standard error\n"));
    EXPECT_EQ(ReadFile(out).rfind("earlier run\npid=", 0), 0u);  // appended, not truncated
    std::map<std::string, std::string> report = Report(ReadFile(out));

    // A missing key would give an empty string here, and stoi would throw, which fails the test.
    const pid_t pid = std::stoi(report["pid"]);
    const pid_t monitor = std::stoi(report["parent"]);
    // Session and group both equal the pid: the job leads its own session and is cut off from the
    // terminal and process group of whoever started it.
    EXPECT_EQ(report["session"], report["pid"]);
    EXPECT_EQ(report["group"], report["pid"]);
    // The parent is a Qor-Launchctl process that stays behind to wait for the job, not the start
    // command, which has returned.
    EXPECT_EQ(ProcessTable::NameOf(monitor), Qor::kLaunchctlProgram);
    EXPECT_EQ(report["cwd"], sandbox_.root());
    EXPECT_EQ(report["greeting"], "hello");
    EXPECT_EQ(report["home"], sandbox_.home());  // what the starter had, plus what the job adds
    // Nothing else may be open in the job: a descriptor inherited from the starter would appear as
    // a further entry.
    EXPECT_EQ(report["fds"], "0:/dev/null 1:" + out + " 2:" + err);
    EXPECT_EQ(report["info"], "True");
    EXPECT_EQ(report["blocked"], "0");

    result = Launchctl({"list", "com.example.Probe"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(LinesContaining(result.out, "\"PID\" = ").at(0), "\t\"PID\" = " + std::to_string(pid) + ";");
    // The Status column has a dash because there is no end to report yet.
    EXPECT_EQ(Launchctl({"list"}).out, "PID\tStatus\tLabel\n" + std::to_string(pid) + "\t-\tcom.example.Probe\n");

    ASSERT_EQ(Launchctl({"stop", "com.example.Probe"}).status, 0);
    waitForRecordedEnd(pid, monitor);
    // An end by a signal is shown as the negative signal number, so SIGTERM gives -15; an exit
    // code is shown as it is, like the 127 in CommandLineErrors.
    EXPECT_EQ(Launchctl({"list"}).out, "PID\tStatus\tLabel\n-\t-15\tcom.example.Probe\n");
    result = Launchctl({"list", "com.example.Probe"});
    // The same end has no sign in this form: 15 here, -15 in the table.
    EXPECT_EQ(LinesContaining(result.out, "\"LastExitStatus\"").at(0), "\t\"LastExitStatus\" = 15;");
    EXPECT_TRUE(LinesContaining(result.out, "\"PID\"").empty());

    // unload takes the job file, while start, stop and list take the label.
    EXPECT_EQ(Launchctl({"unload", file}).status, 0);
    result = Launchctl({"list", "com.example.Probe"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Qor-Launchctl: com.example.Probe: no job of this label is loaded\n");
}

// What the job sees of its start from inside (above) is also what the kernel shows of it from outside: no signal
// blocked, ignored or caught, and only the three standard descriptors the job file names.
TEST_F(JobLayer, AJobStartsCleanWithOnlyItsStandardDescriptors) {
    const std::string out = sandbox_.root() + "/out.txt";
    ASSERT_EQ(Launchctl({"load", jobFile("com.example.Clean", ", 'ProgramArguments': [" +
                                                                 PythonLiteral(TestProgram("qor-start-probe")) +
                                                                 "], 'StandardOutPath': '" + out + "'")})
                  .status,
              0);
    ASSERT_EQ(Launchctl({"start", "com.example.Clean"}).status, 0);
    // The length of 3 is given because the text ends with a NUL byte, which a string made from the
    // bare literal would lose.
    ASSERT_TRUE(WaitForFileText(out, std::string("OK\0", 3)));
    const pid_t pid = run("com.example.Clean").pid;
    // A pid of 0 or less would turn the checks below into checks of nothing.
    ASSERT_GT(pid, 0);
    ExpectCleanSignals(pid);
    // The job file names no StandardErrorPath, so descriptor 2 leads to /dev/null, like the input.
    EXPECT_EQ(ProcessDescriptors(pid), (std::vector<std::string> {"0:/dev/null", "1:" + out, "2:/dev/null"}));
}

TEST_F(JobLayer, RacingStartsMakeOneRun) {
    ASSERT_EQ(Launchctl({"load", pythonJob("com.example.Racer", kWaitForSignal)}).status, 0);
    std::vector<Child> starters;
    for (int i = 0; i < 8; ++i) {
        // All eight are under way before the first is waited for, so that they compete.
        starters.push_back(Spawn({RuntimeProgram(Qor::kLaunchctlProgram), "start", "com.example.Racer"}));
    }
    for (Child& starter : starters) {
        // A start that loses the race is no error: it prints nothing and returns 0 like the one
        // that wins.
        EXPECT_EQ(ReadAll(starter.stderrFd), "");
        const std::optional<int> status = WaitExit(starter);
        EXPECT_TRUE(ExitCode(status) == 0);
        Dispose(starter);
    }
    // Every start has returned, so every run it began has its monitor by now.
    EXPECT_EQ(RunningJobs(), 1u);
    const Jobs::RunRecord first = run("com.example.Racer");
    EXPECT_TRUE(Jobs::IsRunning(first));
    // A start that comes late must behave like one that lost the race, and the pid below shows
    // that the first run was kept and not replaced.
    ASSERT_EQ(Launchctl({"start", "com.example.Racer"}).status, 0);
    EXPECT_EQ(RunningJobs(), 1u);
    EXPECT_EQ(run("com.example.Racer").pid, first.pid);
}

TEST_F(JobLayer, PeriodicJobsRunAtLoadAndEveryIntervalUntilUnloaded) {
    // Each run adds one line to this file, so the number of lines is the number of runs.
    const std::string ticks = sandbox_.root() + "/ticks";
    const std::string file = jobFile("com.example.Tick", ", 'ProgramArguments': ['/bin/sh', '-c', 'echo tick >> " +
                                                             ticks + "'], 'StartInterval': 1, 'RunAtLoad': True");
    ASSERT_EQ(Launchctl({"load", file}).status, 0);
    EXPECT_TRUE(WaitForFileText(ticks, "tick\ntick\n"));  // at load, then a second later
    // This file holds the pid of the process that starts the periodic jobs.
    const pid_t scheduler = std::stoi(ReadFile(Qor::JobsDir() + "/scheduler"));
    EXPECT_TRUE(ProcessTable::IsLive(scheduler));

    // Loading a second periodic job leaves the one scheduler in charge.
    ASSERT_EQ(Launchctl({"load", jobFile("com.example.Idle", ", 'Program': '/bin/true', 'StartInterval': 3600")}).status,
              0);
    // The same pid as before: the scheduler was neither replaced nor joined by a second one that
    // would run the jobs twice.
    EXPECT_EQ(std::stoi(ReadFile(Qor::JobsDir() + "/scheduler")), scheduler);

    // Both periodic jobs go in one command, since the scheduler has work for as long as one of
    // them is loaded.
    ASSERT_EQ(Launchctl({"unload", file, sandbox_.root() + "/com.example.Idle.plist"}).status, 0);
    EXPECT_TRUE(WaitForProcessEnd(scheduler));  // nothing periodic is left
}

TEST_F(JobLayer, TheFirstUseAfterABootLoadsTheLaunchAgentsAndForgetsTheEarlierBoot) {
    const std::string agents = sandbox_.home() + "/Library/LaunchAgents";
    ASSERT_EQ(mkdir(agents.c_str(), 0755), 0);
    // Of the three files in this folder just this one may be loaded. The disabled job and the
    // unreadable file must be passed over without keeping it from starting.
    pythonJob("com.example.AtLogin", kWaitForSignal, ", 'RunAtLoad': True", agents);
    jobFile("com.example.Off", ", 'Program': '/bin/true', 'Disabled': True", agents);
    WriteFile(agents + "/broken.plist", "not a property list");
    // What an earlier boot left: a loaded job and its run, recorded in a session of another boot.
    const std::string jobs = Qor::JobsDir();
    ASSERT_EQ(mkdir(jobs.c_str(), 0700), 0);
    // The layer compares this text with the current boot, which it cannot match, so everything
    // recorded beside it counts as old.
    WriteFile(jobs + "/session", "another boot\n");
    WriteFile(jobs + "/com.example.Old.job", ReadFile(jobFile("com.example.Old", ", 'Program': '/bin/true'")));
    // The record names this test's own pid, which is alive, with a start time of 1. The run can
    // therefore not be dropped merely because its process is dead.
    WriteFile(jobs + "/com.example.Old.run", "running " + std::to_string(getpid()) + " 1\n");

    const RunResult list = Launchctl({"list"});
    const Jobs::RunRecord atLogin = run("com.example.AtLogin");
    EXPECT_TRUE(Jobs::IsRunning(atLogin));
    // The whole table is compared, so the old, the disabled and the broken job must all be absent
    // from it.
    EXPECT_EQ(list.out, "PID\tStatus\tLabel\n" + std::to_string(atLogin.pid) + "\t-\tcom.example.AtLogin\n");
    EXPECT_FALSE(FileExists(jobs + "/com.example.Old.run"));
    // The session has started: nothing is loaded or run a second time.
    EXPECT_EQ(Launchctl({"list"}).out, list.out);
    EXPECT_EQ(RunningJobs(), 1u);
}

TEST_F(JobLayer, LoadingALaunchAgentAsTheFirstUseAfterABootSucceedsWithOneRun) {
    const std::string agents = sandbox_.home() + "/Library/LaunchAgents";
    ASSERT_EQ(mkdir(agents.c_str(), 0755), 0);
    // The job lies in the folder that the session's start loads by itself, which makes the
    // explicit load below the second one.
    const std::string file = pythonJob("com.example.AtLogin", kWaitForSignal, ", 'RunAtLoad': True", agents);
    // The session's start loads the folder, this job included, before the verb loads the same file.
    const RunResult loaded = Launchctl({"load", "-wF", file});
    // Loading the very file that a job was loaded from succeeds quietly; another file with the
    // same label is an error, as CommandLineErrors shows.
    EXPECT_EQ(loaded.status, 0);
    EXPECT_EQ(loaded.err, "");
    const Jobs::RunRecord first = run("com.example.AtLogin");
    EXPECT_TRUE(Jobs::IsRunning(first));
    EXPECT_EQ(Launchctl({"load", file}).status, 0);
    // RunAtLoad must not start a second run when the load finds the job loaded.
    EXPECT_EQ(run("com.example.AtLogin").pid, first.pid);
    EXPECT_EQ(RunningJobs(), 1u);
}

TEST_F(JobLayer, ARecordedRunWhosePidNowNamesAnotherProcessIsNotThatProcess) {
    ASSERT_EQ(Launchctl({"load", jobFile("com.example.Reused", ", 'ProgramArguments': ['/bin/sleep', '1000']")}).status,
              0);
    // A process that took over the pid of the recorded run: it echoes its input until it is signalled.
    int input[2];
    // cat lives until its input ends, so the test holds the write end until it is done with the
    // process.
    ASSERT_EQ(pipe(input), 0);
    SpawnOptions options;
    options.stdinFd = input[0];
    Child other = Spawn({"/bin/cat"}, options);
    close(input[0]);
    ProcessTable::Stat stat {};
    EXPECT_TRUE(ProcessTable::ReadStat(other.pid, &stat));
    // A run is recognised by its pid together with its start time. One tick more than the true
    // value makes the record look like that of an earlier process: if cat started at tick 5000,
    // the record says 5001.
    EXPECT_TRUE(Jobs::WriteRunRecord(Qor::JobsDir(), "com.example.Reused",
                                     {Jobs::RunRecord::kRunning, other.pid, stat.startTime + 1, 0}));

    EXPECT_TRUE(LinesContaining(Launchctl({"list", "com.example.Reused"}).out, "PID").empty());
    // The job is loaded but not running, and stopping it then is a success that signals nobody.
    EXPECT_EQ(Launchctl({"stop", "com.example.Reused"}).status, 0);
    EXPECT_EQ(write(input[1], "still here\n", 11), 11);
    EXPECT_EQ(ReadBytes(other.stdoutFd, 11), "still here\n");  // not signalled
    // The false record must not pass for a running job either, or this start would do nothing and
    // leave the other pid in place.
    EXPECT_EQ(Launchctl({"start", "com.example.Reused"}).status, 0);
    const Jobs::RunRecord started = run("com.example.Reused");
    EXPECT_TRUE(Jobs::IsRunning(started));
    EXPECT_NE(started.pid, other.pid);
    // Ends cat by the end of its input before it is disposed of.
    close(input[1]);
    Dispose(other);
}

// Compares status, output and error text exactly, so each command must be silent where nothing is
// expected.
TEST_F(JobLayer, CommandLineErrors) {
    const std::string usage =
        "Usage: Qor-Launchctl load [-w] [-F] <job file>...\n"
        "       Qor-Launchctl unload <job file>...\n"
        "       Qor-Launchctl start <label>\n"
        "       Qor-Launchctl stop <label>\n"
        "       Qor-Launchctl list [<label>]\n";
    const std::string disabled = jobFile("com.example.Disabled", ", 'Program': '/bin/true', 'Disabled': True");
    const std::string missing = jobFile("com.example.Missing", ", 'Program': '/nonexistent/program'");
    // The backslashes pass through two languages: this source gives Python 'a\\b', which is the
    // value a\b, and list escapes it again to a\\b.
    const std::string quoted =
        jobFile("com.example.Quoted", ", 'Program': '/bin/echo', 'ProgramArguments': ['echo', 'say \"hi\"', 'a\\\\b']");
    const std::string noLabel = sandbox_.root() + "/nolabel.plist";
    WritePlist(noLabel, "{'Program': '/bin/true'}");
    // Another file whose job has a loaded job's label, and the loaded file reached through a link.
    ASSERT_EQ(mkdir((sandbox_.root() + "/other").c_str(), 0755), 0);
    const std::string sameLabel =
        jobFile("com.example.Disabled", ", 'Program': '/bin/true'", sandbox_.root() + "/other");
    const std::string linked = sandbox_.root() + "/linked.plist";
    // The path differs but the file is the same, so loading through the link must be taken as
    // loading the same job again.
    ASSERT_EQ(symlink(disabled.c_str(), linked.c_str()), 0);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The cases run in order on one jobs directory and build on each other: sameLabel fails only
    // because the disabled job was loaded with -F or -w before, and the second unload fails
    // because of the first. The table printed by list holds just the Missing job, as the other has
    // been unloaded by then. Its 127 records a program that could not be run. "../lock" is
    // answered like any unknown label and not followed as a path.
    const std::vector<Case> cases = {
        {{}, 1, "", usage},
        {{"bootstrap", "gui/0"}, 1, "", usage},
        {{"load"}, 1, "", usage},
        {{"load", "-x", disabled}, 1, "", usage},
        {{"start"}, 1, "", usage},
        {{"stop", "a", "b"}, 1, "", usage},
        {{"list", "a", "b"}, 1, "", usage},
        {{"unload"}, 1, "", usage},
        {{"load", noLabel}, 1, "", "Qor-Launchctl: " + noLabel + ": the job file has no Label string\n"},
        {{"load", sandbox_.root() + "/none.plist"}, 1, "",
         "Qor-Launchctl: " + sandbox_.root() + "/none.plist: cannot read the job file\n"},
        {{"load", disabled}, 1, "", "Qor-Launchctl: " + disabled + ": the job is disabled\n"},
        {{"load", "-wF", disabled}, 0, "", ""},
        {{"load", "-F", disabled}, 0, "", ""},
        {{"load", "-F", linked}, 0, "", ""},
        {{"load", sameLabel}, 1, "", "Qor-Launchctl: com.example.Disabled: a job of this label is loaded already\n"},
        {{"unload", disabled}, 0, "", ""},
        {{"load", "-w", disabled}, 0, "", ""},
        {{"unload", disabled}, 0, "", ""},
        {{"unload", disabled}, 1, "", "Qor-Launchctl: com.example.Disabled: no job of this label is loaded\n"},
        {{"start", "com.example.Unknown"}, 1, "", "Qor-Launchctl: com.example.Unknown: no job of this label is loaded\n"},
        {{"start", "../lock"}, 1, "", "Qor-Launchctl: ../lock: no job of this label is loaded\n"},
        {{"stop", "com.example.Unknown"}, 1, "", "Qor-Launchctl: com.example.Unknown: no job of this label is loaded\n"},
        {{"load", missing}, 0, "", ""},
        {{"start", "com.example.Missing"}, 1, "",
         "Qor-Launchctl: com.example.Missing: cannot run /nonexistent/program: No such file or directory\n"},
        {{"list"}, 0, "PID\tStatus\tLabel\n-\t127\tcom.example.Missing\n", ""},
        {{"load", quoted}, 0, "", ""},
        {{"list", "com.example.Quoted"}, 0,
         "{\n\t\"Label\" = \"com.example.Quoted\";\n\t\"Program\" = \"/bin/echo\";\n\t\"ProgramArguments\" = (\n"
         "\t\t\"echo\";\n\t\t\"say \\\"hi\\\"\";\n\t\t\"a\\\\b\";\n\t);\n};\n",
         ""},
    };
    for (const Case& c : cases) {
        std::string line;
        // The command line becomes the trace, which identifies the failing row.
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        const RunResult result = Launchctl(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(JobLayer, AJobsDirectoryOthersCanReachIsRefused) {
    const std::string jobs = Qor::JobsDir();
    ASSERT_EQ(mkdir(jobs.c_str(), 0755), 0);
    // The umask may have taken bits away from the mode given to mkdir; with a umask of 077 the
    // directory would be 0700 and would be accepted.
    ASSERT_EQ(chmod(jobs.c_str(), 0755), 0);
    const RunResult result = Launchctl({"list"});
    EXPECT_EQ(result.status, 1);
    // The message ends with the system's text for EACCES, although the test's user owns the
    // directory and could use it: the refusal comes from the mode alone.
    EXPECT_EQ(result.err, "Qor-Launchctl: cannot use the jobs directory " + jobs + ": Permission denied\n");
}
