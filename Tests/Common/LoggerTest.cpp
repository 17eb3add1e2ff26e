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
#include "Constants.h"
#include "TestSupport.h"

using namespace TestSupport;

// Stands in for the system log, which this machine may not run: what the logger sends there goes to standard error,
// where the death tests read it.
extern "C" void vsyslog(int, const char* format, va_list args) {
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

namespace {

const std::string kPrefix = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} UTC CommonLoggerTest\( {0,4}\d+: {0,4}\d+\))";

// Each thread writes lines whose text repeats the thread's letter to a length that varies per line, so a torn or
// interleaved line cannot pass for a whole one.
void WriteLines(int thread, int count) {
    const char letter = static_cast<char>('a' + thread % 26);
    for (int i = 0; i < count; ++i) {
        const std::string body(static_cast<size_t>(1 + (i * 37 + thread * 11) % 450), letter);
        LoggerPrint("T%d L%d %s END", thread, i, body.c_str());
    }
}

void ExpectWholeLines(const std::string& content, std::set<std::pair<int, int>>* seen) {
    const std::regex form(kPrefix + R"(: T(\d+) L(\d+) ([a-z]+) END)");
    for (const std::string& line : SplitLines(content)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        const int thread = std::stoi(match[1]);
        const int index = std::stoi(match[2]);
        EXPECT_EQ(match[3].length(), 1 + (index * 37 + thread * 11) % 450);
        EXPECT_EQ(match[3].str().find_first_not_of(static_cast<char>('a' + thread)), std::string::npos);
        seen->insert({thread, index});
    }
}

class CommonLogger : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    void TearDown() override { LoggerFini(); }
    std::string log(const std::string& name) const { return ReadFile(sandbox_.logFolder() + "/" + name + ".log"); }

    Sandbox sandbox_;
};

}  // namespace

TEST_F(CommonLogger, LineForms) {
    LoggerInit("FrontendApp");
    LoggerPrint("plain %d", 42);
    LoggerPrintErrno(ENOENT, "with errno %s", "text");
    LoggerPrintCFError("the error's description", "with error object");
    LoggerPrint("first part\nsecond part");
    LoggerPrint("carriage\rreturn kept\nline feed not");
    LoggerPrint("%s", std::string(600, 'x').c_str());
    LoggerPrintCFError(std::string(1000, 'e').c_str(), "long error text");
    LoggerPrint("after the long lines");
    const std::string prefix = LoggerMakePrefix();

    const std::vector<std::string> lines = SplitLines(log("FrontendApp"));
    ASSERT_EQ(lines.size(), 8u);
    const std::vector<std::string> texts = {
        "plain 42",
        "with errno text: No such file or directory",
        "with error object: the error's description",
        "first part",
        "carriage\rreturn kept",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string escaped = std::regex_replace(texts[i], std::regex(R"([.'])"), R"(\$&)");
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(kPrefix + ": " + escaped))) << lines[i];
    }
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(kPrefix + ": x{511}"))) << lines[5];
    // 767 characters and the line feed: the cut line still ends its line.
    EXPECT_EQ(lines[6].size(), 766u);
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(kPrefix + ": long error text: e+"))) << lines[6];
    EXPECT_TRUE(std::regex_match(lines[7], std::regex(kPrefix + ": after the long lines")));
    EXPECT_TRUE(std::regex_match(prefix, std::regex(kPrefix))) << prefix;
}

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
    EXPECT_EQ(seen.size(), 16000u);
}

TEST_F(CommonLogger, ReopenAfterMoveLosesNoLine) {
    LoggerInit("Updater");
    const std::string path = sandbox_.logFolder() + "/Updater.log";
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) workers.emplace_back(WriteLines, t, 2000);
    for (int round = 0; round < 50; ++round) {
        std::filesystem::rename(path, path + "." + std::to_string(round));
        LoggerReopen();
    }
    for (auto& worker : workers) worker.join();
    std::set<std::pair<int, int>> seen;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.logFolder())) {
        ExpectWholeLines(ReadFile(entry.path()), &seen);
    }
    EXPECT_EQ(seen.size(), 8000u);
    EXPECT_TRUE(FileExists(path));
}

TEST_F(CommonLogger, DieWritesItsLineAndAborts) {
    LoggerInit("Uninstall");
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
    EXPECT_EXIT(LoggerInit("Setup"), ::testing::ExitedWithCode(1),
                "Cannot create log directory '" + folder + "': .+\nCannot open log file '" + folder +
                    "/Setup.log': Not a directory\n");
}
