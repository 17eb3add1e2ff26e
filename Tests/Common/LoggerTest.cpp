/*
 * Checks the logger against real files: the form of its lines, switching between logs, whole lines
 * from many threads, a log moved away while it is written, and the ways a fatal call ends the
 * process. The logger's state belongs to the whole process, so the tests share one fixture that
 * gives each test its own sandbox and closes the log afterwards. A test opens a log by name,
 * writes through the logger, and then reads the file of that name back from the sandbox's log
 * folder.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

// Stands in for the system log, which this machine may not run: what the logger sends there goes to standard error,
// where the death tests read it.
extern "C" void vsyslog(int, const char* format, va_list args) {
    vfprintf(stderr, format, args);
    // The messages come without a line end. The pattern in LogThatCannotBeOpenedEndsTheProcess
    // expects one after each message.
    fputc('\n', stderr);
}

namespace {

// The prefix carries the process's own short name.
const std::string kPrefix = LogPrefix("CommonLoggerTest");

void WriteLines(int thread, int count) { WriteNumberedLines(thread, count, kApplicationFormSpread); }

// Adds the (thread, number) pairs it finds to seen, so a caller can pass several files in turn and
// compare the total at the end. The spread must be the one WriteLines used.
void ExpectWholeLines(const std::string& content, std::set<std::pair<int, int>>* seen) {
    ExpectNumberedLines(content, kPrefix, kApplicationFormSpread, seen);
}

class CommonLogger : public ::testing::Test {
protected:
    // In the fast style the child is a plain fork that goes straight to the statement, with the
    // log the test has already opened. The threadsafe style would run the test again from its
    // start in a new process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    // Runs before sandbox_ is destroyed, so the log is closed while its folder is still there.
    void TearDown() override { LoggerFini(); }
    std::string log(const std::string& name) const { return ReadFile(sandbox_.logFolder() + "/" + name + ".log"); }

    Sandbox sandbox_;
};

}  // namespace

TEST_F(CommonLogger, LineForms) {
    LoggerInit("FrontendApp");
    WriteLineForms();
    const std::string prefix = LoggerMakePrefix();

    ExpectLineForms(log("FrontendApp"), kPrefix, false);
    EXPECT_TRUE(std::regex_match(prefix + ": ", std::regex(kPrefix))) << prefix;
}

// A second LoggerInit moves later lines to the other file, and coming back to a name appends:
// FrontendApp.log ends with two lines. The line printed after LoggerFini must be in neither file.
TEST_F(CommonLogger, SwitchesFilesAndLosesLinesWhenClosed) {
    RemoveTree(sandbox_.home() + "/Library/Logs");  // created again, with the folders above it
    LoggerInit(Qor::kFrontendLogName);
    LoggerPrint("console line");
    LoggerInit(Qor::kSetupLogName);
    LoggerPrint("setup line");
    LoggerFini();
    LoggerPrint("after fini");
    LoggerInit(Qor::kFrontendLogName);
    LoggerPrint("console again");

    const std::vector<std::string> console = SplitLines(log("FrontendApp"));
    ASSERT_EQ(console.size(), 2u);
    EXPECT_NE(console[0].find(": console line"), std::string::npos);
    EXPECT_NE(console[1].find(": console again"), std::string::npos);
    const std::vector<std::string> setup = SplitLines(log("Setup"));
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_NE(setup[0].find(": setup line"), std::string::npos);
}

TEST_F(CommonLogger, ConcurrentLinesNeverInterleave) {
    LoggerInit("Agent");
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) workers.emplace_back(WriteLines, t, 2000);
    for (auto& worker : workers) worker.join();
    std::set<std::pair<int, int>> seen;
    ExpectWholeLines(log("Agent"), &seen);
    // 8 threads of 2000 lines each. The set holds distinct pairs, so a lost line leaves it short
    // of 16000.
    EXPECT_EQ(seen.size(), 16000u);
}

TEST_F(CommonLogger, ReopenAfterMoveLosesNoLine) {
    LoggerInit("Updater");
    const std::string path = sandbox_.logFolder() + "/Updater.log";
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) workers.emplace_back(WriteLines, t, 2000);
    for (int round = 0; round < 50; ++round) {
        // Until LoggerReopen runs, the writers' lines still go to the moved file through the open
        // descriptor. The rename throws when path is missing, so each reopen must have created the
        // file again before the next round.
        std::filesystem::rename(path, path + "." + std::to_string(round));
        LoggerReopen();
    }
    for (auto& worker : workers) worker.join();
    std::set<std::pair<int, int>> seen;
    // The 8000 lines are spread over Updater.log and the files moved away as Updater.log.0 to
    // Updater.log.49, so they are counted over the whole folder.
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.logFolder())) {
        ExpectWholeLines(ReadFile(entry.path()), &seen);
    }
    EXPECT_EQ(seen.size(), 8000u);
    EXPECT_TRUE(FileExists(path));
}

TEST_F(CommonLogger, DieWritesItsLineAndAborts) {
    LoggerInit("Uninstall");
    // The statement runs in a forked child, which writes to the same log file. The parent lives on
    // and can read the lines of all three children below.
    EXPECT_EXIT(LoggerDie("Fatal %d", 1), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(LoggerDieErrno(EACCES, "Cannot do the thing"), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(LoggerDieCFError("bad data", "Cannot parse"), ::testing::KilledBySignal(SIGABRT), "");
    const std::string content = log("Uninstall");
    EXPECT_EQ(LinesContaining(content, ": Fatal 1").size(), 1u);
    EXPECT_EQ(LinesContaining(content, ": Cannot do the thing: Permission denied").size(), 1u);
    EXPECT_EQ(LinesContaining(content, ": Cannot parse: bad data").size(), 1u);
    // Without a log the fatal line goes to standard error: an abort never comes without its reason.
    LoggerFini();
    EXPECT_EXIT(LoggerDieErrno(ENOENT, "Cannot list"), ::testing::KilledBySignal(SIGABRT),
                ": Cannot list: No such file or directory");
}

TEST_F(CommonLogger, LogThatCannotBeOpenedEndsTheProcess) {
    // A file where the log folder should be: neither the folder nor the log can be made.
    RemoveTree(sandbox_.logFolder());
    WriteFile(sandbox_.logFolder(), "not a folder");
    const std::string folder = sandbox_.logFolder();
    // This end is an exit with code 1, not an abort. The reason for the failed folder is left
    // open, but opening a path that runs through a plain file fails with ENOTDIR, whose text is
    // expected.
    EXPECT_EXIT(LoggerInit("Setup"), ::testing::ExitedWithCode(1),
                "Cannot create log directory '" + folder + "': .+\nCannot open log file '" + folder +
                    "/Setup.log': Not a directory\n");
}
