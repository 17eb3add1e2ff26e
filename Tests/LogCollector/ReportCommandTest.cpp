// The collector's commands: outcomes, output files, and the bound that ends a command that does not end by itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "LogCollector/ReportCommand.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

TEST(ReportCommandTest, OutcomesAndOutput) {
    const Sandbox sandbox;
    const std::string out = sandbox.root() + "/out.txt";
    EXPECT_EQ(ReportCommand({"/bin/sh", "-c", "echo hello; echo noise >&2"}, out).run(60s),
              ReportCommand::Outcome::Succeeded);
    EXPECT_EQ(ReadFile(out), "hello\n");
    EXPECT_EQ(ReportCommand({"/bin/sh", "-c", "exit 3"}).run(60s), ReportCommand::Outcome::Failed);
    EXPECT_EQ(ReportCommand({sandbox.root() + "/missing"}).run(60s), ReportCommand::Outcome::NotStarted);
    EXPECT_EQ(ReportCommand({"/bin/pwd"}, out, sandbox.home()).run(60s), ReportCommand::Outcome::Succeeded);
    EXPECT_EQ(ReadFile(out), sandbox.home() + "\n");
    // An output name that another hand made a link is not followed.
    WriteFile(sandbox.root() + "/target", "kept\n");
    symlink((sandbox.root() + "/target").c_str(), (sandbox.root() + "/linked.txt").c_str());
    EXPECT_NE(ReportCommand({"/bin/echo", "x"}, sandbox.root() + "/linked.txt").run(60s),
              ReportCommand::Outcome::Succeeded);
    EXPECT_EQ(ReadFile(sandbox.root() + "/target"), "kept\n");
}

TEST(ReportCommandTest, CommandPastItsBoundIsEnded) {
    const Sandbox sandbox;
    // Each leaves the pids that must end: the command's own, and those of what it started.
    const char* const scripts[] = {
        // ends on SIGTERM
        "echo $$ > \"$0\"; exec sleep 600",
        // ignores it and must be killed
        "trap '' TERM; echo $$ > \"$0\"; while :; do sleep 1; done",
        // waits on a child of its own, which would outlive it
        "sleep 600 & echo $$ $! > \"$0\"; wait",
        // whose child ignores SIGTERM and outlives its parent's end
        "(trap '' TERM; while :; do sleep 1; done) & echo $$ $! > \"$0\"; wait",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        const std::string pidFile = sandbox.root() + "/pid";
        RemoveTree(pidFile);
        ReportCommand command({"/bin/sh", "-c", script, pidFile});
        ASSERT_TRUE(command.start());
        ASSERT_TRUE(WaitForFileText(pidFile, "\n", 60s));
        EXPECT_EQ(command.wait(1s), ReportCommand::Outcome::TimedOut);
        std::istringstream pids(ReadFile(pidFile));
        for (pid_t pid = 0; pids >> pid;) EXPECT_TRUE(WaitForProcessEnd(pid, 60s)) << pid << " still running";
    }
}

}  // namespace
