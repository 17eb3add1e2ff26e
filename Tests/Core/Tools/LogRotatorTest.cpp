/*
 * Runs the log rotator program against a sandboxed log folder and checks which files exist
 * afterwards, what they hold, and what the program reports. A test writes a preferences file, lays
 * out log files, starts the rotator as a separate process and compares the folder with an expected
 * map. The two table-driven tests share one sandbox across their cases, so each case has to
 * restore its starting files before the rotator runs. The last test keeps a live writer running
 * and uses signals and log text to tell when that writer has moved to the new file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "Platform/Constants.h"
#include "Tests/Support/FakeBus.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// The ull suffix keeps the arithmetic in 64 bits: 4 * kGiB is 4294967296, one more than a 32-bit
// value can hold.
constexpr uint64_t kGiB = 1ull << 30;

// Every item is followed by a comma, even the last, which a Python list literal accepts: two rules
// give "['a', 'b', ]" and none gives "[]". Items are not escaped, so a rule must not contain a
// single quote or a backslash.
std::string PythonList(const std::vector<std::string>& items) {
    std::string list = "[";
    for (const std::string& item : items) list += "'" + item + "', ";
    return list + "]";
}

class LogRotator : public ::testing::Test {
protected:
    void SetUp() override { sandbox_.writeGuid("guid"); }

    // The two numbers are strings pasted in unquoted, so the preferences hold Python integers and
    // a case can state its limit exactly as it appears in the file. This replaces the whole
    // preferences file.
    void configure(const std::string& maximumSize, const std::string& backlogCount,
                   const std::vector<std::string>& rules) {
        sandbox_.writePreferences("{'Version': '1', 'LogRotator': {'MaximumSize': " + maximumSize +
                                  ", 'BacklogCount': " + backlogCount + ", 'Rules': " + PythonList(rules) + "}}");
    }
    // With "debug" the rotator's messages arrive in result.err and stay out of the log folder,
    // where they would otherwise add a file to what folder() returns.
    RunResult rotate(bool debug = true) {
        std::vector<std::string> argv = {RuntimeProgram(Qor::kLogRotatorProgram)};
        if (debug) argv.push_back("debug");
        return RunProgram(argv);
    }
    std::string path(const std::string& name) const { return sandbox_.logFolder() + "/" + name; }
    // The log folder's files and their contents (a size for the large ones).
    std::map<std::string, std::string> folder() const {
        std::map<std::string, std::string> files;
        // Names are relative to the log folder, so a file in a subfolder appears as "old/A.0".
        // Directories themselves are left out, so an empty one goes unnoticed.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox_.logFolder())) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().string().substr(sandbox_.logFolder().size() + 1);
            // Above 4096 bytes only the size is kept, so a 4 GiB file is never read into memory.
            // The text must match what the bytes lambda in the size test builds.
            files[name] = entry.file_size() > 4096 ? "<" + std::to_string(entry.file_size()) + " bytes>"
                                                   : ReadFile(entry.path());
        }
        return files;
    }
    // Appends, as the writers that hold the log open do.
    void grow(const std::string& name, size_t bytes) {
        // The temporary stream is flushed and closed at the end of the statement, so the size is
        // on disk when grow returns. The newline makes the file grow by bytes + 1.
        std::ofstream(path(name), std::ios::app) << std::string(bytes, '.') << "\n";
    }
    void sized(const std::string& name, uint64_t size) {
        WriteFile(path(name), "");
        std::filesystem::resize_file(path(name), size);  // sparse: 4 GiB take no room
    }

    Sandbox sandbox_;
};

}  // namespace

TEST_F(LogRotator, SizeLimitsAndBacklogs) {
    struct Case {
        std::string name;
        std::string maximumSize, backlogCount;
        std::vector<std::string> rules;
        std::map<std::string, std::string> before;  // file contents; "<N bytes>" makes a sparse file of N bytes
        std::map<std::string, std::string> after;
    };
    const std::string kib = std::string(1024, 'x');
    const auto bytes = [](uint64_t n) { return "<" + std::to_string(n) + " bytes>"; };
    // The limit is in KiB and is reached at equality: 1024 bytes rotate at limit 1, 1023 do not.
    // The large cases catch 32-bit arithmetic: 4194304 * 1024 is 2^32, which would wrap to 0 and
    // rotate the file that is a byte short. With count 3 the highest backlog is number 2, so b2 is
    // dropped. A gap is kept, as 0 moves to 1 and 2 to 3. Count 0 acts on backlog 0 alone and
    // leaves 1 as it was.
    const std::vector<Case> cases = {
        {"exactly the limit", "1", "2", {"A.log|A.log.%NUM%|"}, {{"A.log", kib}}, {{"A.log.0", kib}}},
        {"a byte short", "1", "2", {"A.log|A.log.%NUM%|"}, {{"A.log", kib.substr(1)}}, {{"A.log", kib.substr(1)}}},
        {"limit 0 rotates even an empty log", "0", "2", {"A.log|A.log.%NUM%|"}, {{"A.log", ""}}, {{"A.log.0", ""}}},
        {"4 GiB limit, a byte short", "4194304", "1", {"A.log|A.log.%NUM%|"}, {{"A.log", bytes(4 * kGiB - 1)}},
         {{"A.log", bytes(4 * kGiB - 1)}}},
        {"4 GiB limit, 4 GiB", "4194304", "1", {"A.log|A.log.%NUM%|"}, {{"A.log", bytes(4 * kGiB)}},
         {{"A.log.0", bytes(4 * kGiB)}}},
        {"largest limit, 4 GiB", "4294967295", "1", {"A.log|A.log.%NUM%|"}, {{"A.log", bytes(4 * kGiB)}},
         {{"A.log", bytes(4 * kGiB)}}},
        {"full backlog shifts, the oldest goes", "0", "3", {"A.log|A.log.%NUM%|"},
         {{"A.log", "new"}, {"A.log.0", "b0"}, {"A.log.1", "b1"}, {"A.log.2", "b2"}},
         {{"A.log.0", "new"}, {"A.log.1", "b0"}, {"A.log.2", "b1"}}},
        {"gap in the backlog", "0", "4", {"A.log|A.log.%NUM%|"},
         {{"A.log", "new"}, {"A.log.0", "b0"}, {"A.log.2", "b2"}},
         {{"A.log.0", "new"}, {"A.log.1", "b0"}, {"A.log.3", "b2"}}},
        {"backlog count 0 replaces backlog 0", "0", "0", {"A.log|A.log.%NUM%|"},
         {{"A.log", "new"}, {"A.log.0", "b0"}, {"A.log.1", "b1"}}, {{"A.log.0", "new"}, {"A.log.1", "b1"}}},
        {"backlog count 1", "0", "1", {"A.log|A.log.%NUM%|"}, {{"A.log", "new"}, {"A.log.0", "b0"}},
         {{"A.log.0", "new"}}},
        {"every placeholder of the pattern, text after a third bar", "0", "2", {"A.log|A.%NUM%.log.%NUM%|||ignored"},
         {{"A.log", "new"}, {"A.0.log.0", "b0"}}, {{"A.0.log.0", "new"}, {"A.1.log.1", "b0"}}},
        {"rules in order, a missing log skipped", "1", "1", {"None.log|None.%NUM%|", "A.log|old/A.%NUM%|", "B.log|B.%NUM%|"},
         {{"A.log", kib}, {"B.log", "small"}, {"old/keep", ""}}, {{"old/A.0", kib}, {"B.log", "small"}, {"old/keep", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Backlogs left by the previous case would be shifted along with this one's and show up in
        // the comparison.
        RemoveTree(sandbox_.logFolder());
        std::filesystem::create_directories(sandbox_.logFolder());
        for (const auto& [name, content] : c.before) {
            std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
            // stoull stops at the first character that is not a digit, so "<4294967296 bytes>"
            // without its bracket yields 4294967296. Ordinary contents therefore must not start
            // with "<".
            if (content.starts_with("<")) {
                sized(name, std::stoull(content.substr(1)));
            } else {
                WriteFile(path(name), content);
            }
        }
        configure(c.maximumSize, c.backlogCount, c.rules);
        const RunResult result = rotate();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // Comparing whole maps also fails on a leftover or unexpected file, not just on a missing
        // one.
        EXPECT_EQ(folder(), c.after);
    }
}

TEST_F(LogRotator, ConfigurationAndFileSystemFailures) {
    struct Case {
        std::string name;
        std::string preferences;        // the LogRotator node, a Python expression
        int status;
        std::vector<std::string> lines;  // the messages, in order, after the logger's prefix
        std::map<std::string, std::string> after;
    };
    // A regular file used as a folder makes stat fail with "Not a directory". A log that simply
    // does not exist would be skipped without a message.
    WriteFile(path("plain"), "");
    const std::string folderPath = sandbox_.logFolder();
    const std::map<std::string, std::string> untouched = {{"A.log", "a"}, {"B.log", "b"}, {"C.log", "c"}};
    // A rule of the wrong type stops the run before any file moves, even though the rule ahead of
    // it is good. A malformed string is noticed only when its turn comes, so A.log has already
    // become A.0 while B.log and C.log stay.
    const std::vector<Case> cases = {
        {"no node", "None", 1, {"Cannot get maximum log size: Path not found"}, untouched},
        {"no MaximumSize", "{'BacklogCount': 1, 'Rules': []}", 1, {"Cannot get maximum log size: Knob not found"}, untouched},
        {"MaximumSize a string", "{'MaximumSize': '1', 'BacklogCount': 1, 'Rules': []}", 1,
         {"Cannot get maximum log size: Invalid type"}, untouched},
        {"no BacklogCount", "{'MaximumSize': 1, 'Rules': []}", 1, {"Cannot get backlog count: Knob not found"}, untouched},
        {"no Rules", "{'MaximumSize': 1, 'BacklogCount': 1}", 1, {"Cannot get rules: Knob not found"}, untouched},
        {"a rule not a string", "{'MaximumSize': 0, 'BacklogCount': 1, 'Rules': ['A.log|A.%NUM%|', 5]}", 1,
         {"Cannot get rules: Invalid type"}, untouched},
        {"a malformed rule after a good one", "{'MaximumSize': 0, 'BacklogCount': 1, 'Rules': ['A.log|A.%NUM%|', "
                                              "'B.log|B.%NUM%', 'C.log|C.%NUM%|']}",
         1, {"Malformed rule"}, {{"A.0", "a"}, {"B.log", "b"}, {"C.log", "c"}}},
        {"stat and rename failures are logged and passed", "{'MaximumSize': 0, 'BacklogCount': 1, 'Rules': "
                                                          "['plain/A.log|A.%NUM%|', 'A.log|gone/A.%NUM%|', 'B.log|B.%NUM%|']}",
         0,
         {"Cannot stat '" + folderPath + "/plain/A.log': Not a directory",
          "Cannot move log file '" + folderPath + "/A.log' -> '" + folderPath + "/gone/A.0': No such file or directory"},
         {{"A.log", "a"}, {"B.0", "b"}, {"C.log", "c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Adding 32 turns an ASCII capital into its small letter, so A.log holds "a". Rewriting
        // the logs and removing the backlogs undoes the previous case.
        for (const char* name : {"A.log", "B.log", "C.log"}) WriteFile(path(name), std::string(1, name[0] + 32));
        for (const char* name : {"A.0", "B.0", "C.0"}) unlink(path(name).c_str());
        // "None" leaves the node out altogether instead of storing a Python None.
        sandbox_.writePreferences(c.preferences == "None" ? "{'Version': '1'}"
                                                          : "{'Version': '1', 'LogRotator': " + c.preferences + "}");
        const RunResult result = rotate();
        EXPECT_EQ(result.status, c.status);
        std::vector<std::string> lines;
        // Only the text after "): " is compared, since the prefix varies from run to run.
        for (const std::string& line : LinesContaining(result.err, "Qor-LogRotator(")) {
            lines.push_back(line.substr(line.find("): ") + 3));
        }
        std::vector<std::string> expected = c.lines;
        if (c.status != 0) expected.push_back("Process terminating due to fatal error");
        EXPECT_EQ(lines, expected);
        std::map<std::string, std::string> after = folder();
        after.erase("plain");
        EXPECT_EQ(after, c.after);
    }
    // Without "debug" the messages go to the shared log.
    sandbox_.writePreferences("{'Version': '1'}");
    const RunResult result = rotate(false);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    // The two lines are the missing maximum size and the termination message that follows a fatal
    // error.
    EXPECT_EQ(LinesContaining(ReadFile(sandbox_.coreLog()), "Qor-LogRotator(").size(), 2u);
}

// The writer named by the rule reopens its log: the sample helper of the core runtime as a program of a product tree,
// whose name is longer than the kernel's 15-character process names, started through a link of another name (as
// the installed command starts the front-end). (The service's whole process group: LogRotatorServiceTest.)
TEST_F(LogRotator, AWriterNamedByARuleReopensItsLog) {
    const std::string moved = sandbox_.coreLog() + ".0";
    configure("1", "1", {"Core.log|Core.log.%NUM%|Qor-SampleHelper"});
    FakeBus bus("ok");
    SpawnOptions options;
    options.captureStderr = false;
    const std::string link = sandbox_.root() + "/sample-helper";
    std::filesystem::create_symlink(
        StandInProgram(sandbox_.root() + "/tree", "Qor-SampleHelper", TestProgram("Qor-SampleHelper")), link);
    Child helper = Spawn({link}, options);
    // The helper reports that it is up before the log is rotated. The explicit length 3 keeps the
    // NUL byte in the expected string.
    ASSERT_EQ(ReadBytes(helper.stdoutFd, 3), std::string("OK\0", 3));
    // This alone passes the 1 KiB limit, however little the helper has logged so far.
    grow("Core.log", 1024);

    const RunResult result = rotate();
    EXPECT_EQ(result.status, 0) << result.err;
    // The signal's own line still reaches the old file; everything after the reopen goes to the new one.
    EXPECT_TRUE(WaitForFileText(moved, "Process control signal thread received signal: Hangup"));
    // Sent only after the hangup line has appeared in the old file. Sent earlier, its output could
    // still land there.
    kill(helper.pid, SIGPWR);
    EXPECT_TRUE(WaitForFileText(sandbox_.coreLog(), "Sample helper tables: 0 messages received"));
    EXPECT_EQ(ReadFile(moved).find("Sample helper tables"), std::string::npos);
    kill(helper.pid, SIGUSR1);
    // Waits for the helper to end, so the stop signal has to come first.
    WaitExit(helper);
    Dispose(helper);
}
