/*
 * Checks the logger mainly from outside: a probe program runs one scenario per process, and its
 * exit status, output and log files are examined afterwards. That way a scenario can take the
 * fatal path without ending the test run. Program names, the suppression rules and the flood test
 * run in the test process itself. The suppression rules get their time as an argument, so seconds
 * of flooding are replayed without waiting. Wherever lines could be lost, the tests compare exact
 * totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "Core/Shared/LogSuppression.h"
#include "Core/Shared/Logger.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Used as the start of regular expressions, for lines logged under the probe's program name.
const std::string kPrefix = LogPrefix("LoggerProbe");

// Starts a new probe process for each call; the first argument names the scenario and the rest are
// its parameters.
RunResult Probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TestProgram("LoggerProbe")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

}  // namespace

TEST(LoggerProgramName, TakesTheLastPartOfThePath) {
    // Slash, backslash and colon all separate, and an .exe ending goes in any mix of case, unless
    // nothing would be left, as with "/bin/.exe".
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
        // Room for 31 characters and the NUL, so the 40-digit name comes back as its first 31
        // digits.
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
    // In this mode no log file may even be created.
    EXPECT_FALSE(FileExists(sandbox.coreLog()));
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    Sandbox sandbox;
    ASSERT_EQ(Probe({"threads", "8", "2000"}).status, 0);
    const std::string log = ReadFile(sandbox.coreLog());
    EXPECT_EQ(SplitLines(log).size(), 16000u);
    // The line total alone could hide one lost line behind one written twice. The set of thread
    // and line number pairs must reach 8 x 2000 = 16000 as well.
    std::set<std::pair<int, int>> seen;
    ExpectNumberedLines(log, kPrefix, kCoreFormSpread, &seen);
    EXPECT_EQ(seen.size(), 16000u);
}

TEST(Logger, ReopenAfterMoveLosesNoLine) {
    Sandbox sandbox;
    const RunResult result = Probe({"rotate", "50"});
    ASSERT_EQ(result.status, 0);
    // The probe looks at descriptor 3 after 50 reopens; it must still be open, as the log keeps
    // the number it got first.
    EXPECT_EQ(result.out, "descriptor 3 open\n");
    size_t total = 0;
    // One set for all files: the four writers' 4 x 2000 lines are spread over the moved files and
    // the current one, and only together do they make 8000.
    std::set<std::pair<int, int>> seen;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.logFolder())) {
        const std::string log = ReadFile(entry.path());
        total += SplitLines(log).size();
        ExpectNumberedLines(log, kPrefix, kCoreFormSpread, &seen);
    }
    EXPECT_EQ(total, 8000u);
    EXPECT_EQ(seen.size(), 8000u);
    // The last round moved the file away too, so its reopen must have created the path again.
    EXPECT_TRUE(FileExists(sandbox.coreLog()));
}

TEST(Logger, FatalExitRunsTheHookOnceAndEndsWithTheTerminationLine) {
    Sandbox sandbox;
    EXPECT_EQ(Probe({"die-twice"}).status, 1);
    const std::vector<std::string> lines = SplitLines(ReadFile(sandbox.coreLog()));
    // The probe's exit hook calls LoggerDie itself. Three lines mean that this second call was
    // logged but did not run the hook again, which would add more. The check must stop the test
    // here, as the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kPrefix + "First fatal error 1")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kPrefix + "Exit hook died as well")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(kPrefix + "Process terminating due to fatal error")));

    EXPECT_EQ(Probe({"die-errno"}).status, 1);
    EXPECT_EQ(LinesContaining(ReadFile(sandbox.coreLog()), "Cannot do the thing: Permission denied").size(), 1u);
}

TEST(Logger, ForkedChildLogsWithoutTheLock) {
    Sandbox sandbox;
    // The probe's parent waits for its child, so a child stuck while logging would hang the
    // scenario instead of ending it with 0.
    ASSERT_EQ(Probe({"fork"}).status, 0);
    const std::string log = ReadFile(sandbox.coreLog());
    EXPECT_EQ(LinesContaining(log, "from the forked child").size(), 1u);
    EXPECT_EQ(LinesContaining(log, "parent after fork").size(), 1u);
}

TEST(Logger, MissingLogFolderIsFatal) {
    Sandbox sandbox;
    // With the folder gone the log cannot be opened, so the reason and the termination line are
    // looked for on standard error.
    RemoveTree(sandbox.logFolder());
    const RunResult result = Probe({"lines"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Cannot open log file '" + sandbox.coreLog() + "': No such file or directory"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Process terminating due to fatal error"), std::string::npos);
}

namespace {

// What a LogSuppression decides for a scripted series of lines: "w" written, "-" left out, and each summary as
// "[N]" where it is written.
std::string Script(LogSuppression& suppression, const std::vector<std::pair<const void*, int64_t>>& lines) {
    std::string out;
    // Captures nothing and reaches the output through the context pointer that Admit passes on.
    const auto emit = [](void* context, const char* text, uint64_t suppressed) {
        *static_cast<std::string*>(context) += "[" + std::string(text) + ":" + std::to_string(suppressed) + "]";
    };
    for (const auto& [kind, ms] : lines) {
        // Scripts are written in milliseconds, while Admit takes nanoseconds.
        const int64_t now = ms * 1'000'000;
        // Admit may emit summaries before it returns, so a count stands in the output ahead of the
        // "w" or "-" of the line that triggered it.
        if (suppression.Admit(kind, now, emit, &out)) {
            out += "w";
            // Stores the text that later summaries quote, and only for lines that were written.
            // The kind pointer doubles as that text, so a kind passed to this function must point
            // to a C string.
            suppression.Remember(kind, static_cast<const char*>(kind));
        } else {
            out += "-";
        }
    }
    return out;
}

// Makes count lines of one kind; with the default step of 0 they all fall on the same instant.
std::vector<std::pair<const void*, int64_t>> Burst(const void* kind, int count, int64_t fromMs, int64_t stepMs = 0) {
    std::vector<std::pair<const void*, int64_t>> lines;
    for (int i = 0; i < count; ++i) lines.emplace_back(kind, fromMs + i * stepMs);
    return lines;
}

// Appends the parts in the order given without sorting them, so callers list them by rising time.
template <typename... Parts>
std::vector<std::pair<const void*, int64_t>> Join(const Parts&... parts) {
    std::vector<std::pair<const void*, int64_t>> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

}  // namespace

TEST(LogSuppression, AFewLinesASecondThenACountOncePerSecond) {
    // Kinds are told apart by address; the letters are only the text shown in summaries.
    static const char a[] = "A", b[] = "B";
    const std::string ten(LogSuppression::kBurst, 'w');
    // The lasting flood, traced: of 12 lines at 0 ms ten pass and two are counted. The first line
    // at 1000 ms brings [A:2] but is left out itself, as are the next two, and the line at 2000 ms
    // reports them as [A:3]. The trickle, with a line every 150 ms, has at most seven in a second,
    // so it never fills the burst of ten.
    const struct {
        const char* name;
        std::vector<std::pair<const void*, int64_t>> lines;
        std::string decided;
    } cases[] = {
        {"a few pass", Burst(a, 3, 0), "www"},
        {"the burst, then counted", Burst(a, 13, 0), ten + "---"},
        // The count comes with the first line after the second, of any kind.
        {"count with the next line", Join(Burst(a, 12, 0), Burst(b, 1, 1000)), ten + "--[A:2]w"},
        // While the flood goes on, each second brings its count and no line of its own.
        {"a lasting flood", Join(Burst(a, 12, 0), Burst(a, 3, 1000), Burst(a, 1, 2000)), ten + "--[A:2]---[A:3]-"},
        // Quiet for a whole second after the flood: the burst again.
        {"after a quiet second", Join(Burst(a, 11, 0), Burst(a, 2, 2500)), ten + "-[A:1]ww"},
        {"kinds apart", Join(Burst(a, 11, 0), Burst(b, 11, 10)), ten + "-" + ten + "-"},
        {"a steady trickle stays whole", Burst(a, 30, 0, 150), std::string(30, 'w')},
    };
    for (const auto& c : cases) {
        // A new object for each case, since counts and times carry over from line to line.
        LogSuppression suppression;
        EXPECT_EQ(Script(suppression, c.lines), c.decided) << c.name;
    }
}

TEST(LogSuppression, MoreKindsThanItFollowsLoseNoCount) {
    // The kind seen longest ago gives way; its count is written first.
    static char kinds[LogSuppression::kKinds + 1];
    LogSuppression suppression;
    // Four lines more than the burst, so this kind holds a count of 4 when the others arrive.
    std::string out = Script(suppression, Burst(&kinds[0], LogSuppression::kBurst + 4, 0));
    // These kinds bring one line each; the last makes one kind more than can be followed and
    // pushes out the first.
    for (int i = 1; i <= LogSuppression::kKinds; ++i) out += Script(suppression, Burst(&kinds[i], 1, 10 + i));
    uint64_t total = 0;
    suppression.FlushAll([](void* context, const char*, uint64_t n) { *static_cast<uint64_t*>(context) += n; },
                         &total);
    // The 4 was written when its kind gave way, so the final flush has nothing left to add: the
    // count is neither lost nor reported twice.
    EXPECT_NE(out.find(":4]"), std::string::npos) << out;
    EXPECT_EQ(total, 0u);
}

// Threads flooding one kind through the logger: a few lines, and when the log closes one count that, with them,
// makes up every line.
TEST(Logger, AFloodOfOneKindWritesAFewLinesAndItsCount) {
    Sandbox sandbox;
    // Runs the logger inside the test process, so the sandbox has to exist first.
    LoggerInit("LoggerTest", 0);
    constexpr int kThreads = 8, kLines = 25000;
    std::vector<std::thread> threads;
    std::atomic<int> written {0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&written, t] {
            for (int i = 0; i < kLines; ++i) {
                // True means the line was written; the tally is atomic because all the threads add
                // to it.
                if (LoggerPrintLimited("Rejected datagram %d of thread %d", i, t)) ++written;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Closing writes the count still held back, so it comes after the joins and before the log is
    // read.
    LoggerCloseFile();
    const std::string log = ReadFile(sandbox.coreLog());
    EXPECT_LT(log.size(), 64u * 1024) << "the flood reached the log";
    uint64_t lines = 0, counted = 0;
    // Summaries quote the text of a written line, so this finds both sorts, and the loop tells
    // them apart.
    for (const std::string& line : LinesContaining(log, ": Rejected datagram ")) {
        const size_t at = line.find("... suppressed ");
        if (at == std::string::npos) {
            ++lines;
        } else {
            EXPECT_TRUE(line.ends_with(" similar lines")) << line;
            // "... suppressed " is 15 characters long; the number follows it, and stoull stops at
            // the space after the digits.
            counted += std::stoull(line.substr(at + 15));
        }
    }
    EXPECT_EQ(lines, static_cast<uint64_t>(written.load()));
    EXPECT_GT(counted, 0u);
    // Written and counted lines together must give 8 x 25000 = 200000.
    EXPECT_EQ(lines + counted, static_cast<uint64_t>(kThreads) * kLines);
}
