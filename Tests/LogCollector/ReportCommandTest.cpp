// The collector's commands: outcomes, output files, and the bound that ends a command that does not end by itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
    // One that ends on SIGTERM, and one that ignores it and must be killed; each leaves its pid.
    for (const char* script : {"echo $$ > \"$0\"; exec sleep 600", "trap '' TERM; echo $$ > \"$0\"; while :; do sleep 1; done"}) {
        SCOPED_TRACE(script);
        const std::string pidFile = sandbox.root() + "/pid";
        RemoveTree(pidFile);
        ReportCommand command({"/bin/sh", "-c", script, pidFile});
        ASSERT_TRUE(command.start());
        ASSERT_TRUE(WaitForFileText(pidFile, "\n", 60s));
        const pid_t pid = std::stoi(ReadFile(pidFile));
        EXPECT_EQ(command.wait(1s), ReportCommand::Outcome::TimedOut);
        EXPECT_NE(kill(pid, 0), 0) << "still running";
    }
}

}  // namespace
