#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "Core/Shared/Logger.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

const std::string kPrefix = LogPrefix("LoggerProbe");

RunResult Probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TestProgram("LoggerProbe")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

}  // namespace

TEST(LoggerProgramName, TakesTheLastPartOfThePath) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/a/b/Qor-Kal", "Qor-Kal"},
        {"C:\\tools\\TOOL.EXE", "TOOL"},
        {"dir:name.exe", "name"},
        {"/bin/.exe", ".exe"},
        {"Qor-Pal", "Qor-Pal"},
        {"/x/Program.Exe", "Program"},
        {"/leading", "/leading"},  // index 0 is never a separator
        {"/", "/"},
        {"/x/0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        char name[32];
        LoggerProgramName(c.path, name, sizeof(name));
        EXPECT_STREQ(name, c.name) << c.path;
    }
}

TEST(Logger, WritesPrefixedSingleLinesToTheCoreLog) {
    Sandbox sandbox;
    const RunResult result = Probe({"lines"});
    ASSERT_EQ(result.status, 0) << result.err;
    ExpectLineForms(ReadFile(sandbox.coreLog()), kPrefix, true);
}

TEST(Logger, StderrOnlyUsesTheSameLineForms) {
    Sandbox sandbox;
    const RunResult result = Probe({"stderr"});
    ASSERT_EQ(result.status, 0);
    ExpectLineForms(result.err, kPrefix, true);
    EXPECT_FALSE(FileExists(sandbox.coreLog()));
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    Sandbox sandbox;
    ASSERT_EQ(Probe({"threads", "8", "2000"}).status, 0);
    const std::string log = ReadFile(sandbox.coreLog());
    EXPECT_EQ(SplitLines(log).size(), 16000u);
    std::set<std::pair<int, int>> seen;
    ExpectNumberedLines(log, kPrefix, kCoreFormSpread, &seen);
    EXPECT_EQ(seen.size(), 16000u);
}

TEST(Logger, ReopenAfterMoveLosesNoLine) {
    Sandbox sandbox;
    const RunResult result = Probe({"rotate", "50"});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "descriptor 3 open\n");
    size_t total = 0;
    std::set<std::pair<int, int>> seen;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.logFolder())) {
        const std::string log = ReadFile(entry.path());
        total += SplitLines(log).size();
        ExpectNumberedLines(log, kPrefix, kCoreFormSpread, &seen);
    }
    EXPECT_EQ(total, 8000u);
    EXPECT_EQ(seen.size(), 8000u);
    EXPECT_TRUE(FileExists(sandbox.coreLog()));
}

TEST(Logger, FatalExitRunsTheHookOnceAndEndsWithTheTerminationLine) {
    Sandbox sandbox;
    EXPECT_EQ(Probe({"die-twice"}).status, 1);
    const std::vector<std::string> lines = SplitLines(ReadFile(sandbox.coreLog()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kPrefix + "First fatal error 1")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kPrefix + "Exit hook died as well")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(kPrefix + "Process terminating due to fatal error")));

    EXPECT_EQ(Probe({"die-errno"}).status, 1);
    EXPECT_EQ(LinesContaining(ReadFile(sandbox.coreLog()), "Cannot do the thing: Permission denied").size(), 1u);
}

TEST(Logger, ForkedChildLogsWithoutTheLock) {
    Sandbox sandbox;
    ASSERT_EQ(Probe({"fork"}).status, 0);
    const std::string log = ReadFile(sandbox.coreLog());
    EXPECT_EQ(LinesContaining(log, "from the forked child").size(), 1u);
    EXPECT_EQ(LinesContaining(log, "parent after fork").size(), 1u);
}

TEST(Logger, MissingLogFolderIsFatal) {
    Sandbox sandbox;
    RemoveTree(sandbox.logFolder());
    const RunResult result = Probe({"lines"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Cannot open log file '" + sandbox.coreLog() + "': No such file or directory"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Process terminating due to fatal error"), std::string::npos);
}
