/*
 * Compares what QnLogPrint writes to standard output and to the application log with the line each
 * call should give. The output is caught by swapping descriptor 1 for a file, and the log is read
 * only after LoggerFini has ended the logger.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "QnLog/QnLog.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Runs the body with standard output sent to a file, and answers what it wrote there.
template <typename Body>
std::string CaptureStdout(const std::string& path, Body body) {
    // Text buffered earlier must leave before the swap, or it would land in the file; the second
    // flush, before the swap back, keeps the body's text from missing it.
    fflush(stdout);
    const int saved = dup(1);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, 1);
    close(file);
    body();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return ReadFile(path);
}

}  // namespace

TEST(QnLog, LinesGoToTheApplicationLogAndStandardOutput) {
    Sandbox sandbox;
    LoggerInit(Qor::kFrontendLogName);
    struct Case {
        int priority;
        const char* tag;
        std::string text;
        std::string line;
    };
    // A null tag prints as NONE, and priorities outside 1 to 5 print as UNKNOWN.
    const Case cases[] = {
        {3, nullptr, "x\n", "NONE: INFO: x"},
        {1, "PGA", "Failed to create server thread\n", "PGA: ERROR: Failed to create server thread"},
        {2, "QnIpc", "no line feed", "QnIpc: WARNING: no line feed"},
        {4, "PGA", "d", "PGA: DEBUG: d"},
        {5, "PGA", "v", "PGA: VERBOSE: v"},
        {0, "PGA", "zero", "PGA: UNKNOWN: zero"},
        {9, "PGA", "nine", "PGA: UNKNOWN: nine"},
        // Only one line feed goes.
        {3, "PGA", "two\n\n", "PGA: INFO: two\n"},
    };
    std::string expectedOut;
    const std::string out = CaptureStdout(sandbox.root() + "/stdout", [&] {
        for (const Case& c : cases) {
            QnLogPrint(c.priority, c.tag, "%s", c.text.c_str());
            expectedOut += c.line + "\n";
        }
    });
    LoggerFini();
    EXPECT_EQ(out, expectedOut);
    const std::string log = ReadFile(sandbox.logFolder() + "/FrontendApp.log");
    for (const Case& c : cases) {
        // The log is searched line by line, so only the part before a line feed is looked up:
        // "PGA: INFO: two\n" is sought as "PGA: INFO: two".
        const std::string firstLine = c.line.substr(0, c.line.find('\n'));
        EXPECT_EQ(LinesContaining(log, "): " + firstLine).size(), 1u) << firstLine;
    }
}

TEST(QnLog, TextIsCutAt1023Characters) {
    Sandbox sandbox;
    const std::string text(3000, 'y');
    const std::string out =
        CaptureStdout(sandbox.root() + "/stdout", [&] { QnLogPrint(QN_LOG_INFO, "PGA", "%s", text.c_str()); });
    // The limit counts the text alone. The 11 characters of the prefix and the line feed come on
    // top, so 3000 characters in give 1035 out.
    EXPECT_EQ(out, "PGA: INFO: " + std::string(1023, 'y') + "\n");
}
