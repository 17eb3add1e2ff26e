/*
 * Writes known lines through the logger, then checks the text they left in a log. Writers and
 * checkers form pairs that must change together: each call in WriteLineForms has its row, in the
 * same order, in the table of ExpectLineForms, and the formula for a numbered line's length stands
 * in both functions of that pair. The checkers split the content at line feeds and match each line
 * whole, with a prefix expression such as LogPrefix builds.
 */
#include "Tests/Support/LogLines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <vector>

#include "Core/Shared/LoggerBase.h"
#include "Tests/Support/TestSupport.h"

namespace TestSupport {

std::string LogPrefix(const std::string& program) {
    // The program name enters the expression unescaped, so one with regex characters must come
    // escaped. Each number may have up to four blanks before it.
    return R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} UTC )" + program + R"(\( {0,4}\d+: {0,4}\d+\): )";
}

void WriteLineForms() {
    LoggerPrint("plain %d", 42);
    LoggerPrintErrno(ENOENT, "with errno %s", "text");
    LoggerPrintCFError("the parser's message", "with error object");
    LoggerPrint("first part\nsecond part");
    LoggerPrint("carriage\rreturn\nline feed");
    LoggerPrint("%s", std::string(3000, 'x').c_str());
    LoggerPrintCFError(std::string(1000, 'e').c_str(), "long error text");
    LoggerPrint("after the long lines");
}

void ExpectLineForms(const std::string& content, const std::string& prefix, bool coreForm) {
    const struct {
        const char* core;
        const char* application;
        size_t coreSize;  // of the line without its line feed; 0: not checked
        size_t applicationSize;
    } forms[] = {
        {"plain 42", "plain 42", 0, 0},
        {"with errno text: No such file or directory", "with errno text: No such file or directory", 0, 0},
        {"with error object: the parser's message", "with error object: the parser's message", 0, 0},
        {"first part", "first part", 0, 0},
        {"carriage", "carriage\rreturn", 0, 0},
        // A cut line keeps its line feed: 1023 or 767 bytes with it.
        {"x+", "x{511}", 1022, 0},
        {"long error text: e+", "long error text: e+", 1022, 766},
        {"after the long lines", "after the long lines", 0, 0},
    };
    const std::vector<std::string> lines = SplitLines(content);
    // Stops the check here on a wrong count, since the loop would otherwise index past the table.
    ASSERT_EQ(lines.size(), std::size(forms)) << content;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string text = coreForm ? forms[i].core : forms[i].application;
        // Only dots and apostrophes are escaped, so that x+ and x{511} keep their meaning as
        // repetitions.
        const std::string escaped = std::regex_replace(text, std::regex(R"([.'])"), R"(\$&)");
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(prefix + escaped))) << lines[i];
        const size_t size = coreForm ? forms[i].coreSize : forms[i].applicationSize;
        if (size != 0) {
            EXPECT_EQ(lines[i].size(), size) << lines[i];
        }
    }
}

void WriteNumberedLines(int thread, int count, int spread) {
    const char letter = static_cast<char>('a' + thread % 26);
    for (int i = 0; i < count; ++i) {
        const std::string body(static_cast<size_t>(1 + (i * 37 + thread * 11) % spread), letter);
        LoggerPrint("T%d L%d %s END", thread, i, body.c_str());
    }
}

void ExpectNumberedLines(const std::string& content, const std::string& prefix, int spread,
                         std::set<std::pair<int, int>>* seen) {
    const std::regex form(prefix + R"(T(\d+) L(\d+) ([a-z]+) END)");
    for (const std::string& line : SplitLines(content)) {
        std::smatch match;
        // The first bad line ends the function, and seen then holds only the lines before it.
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        const int thread = std::stoi(match[1]);
        const int index = std::stoi(match[2]);
        EXPECT_EQ(match[3].length(), 1 + (index * 37 + thread * 11) % spread);
        EXPECT_EQ(match[3].str().find_first_not_of(static_cast<char>('a' + thread % 26)), std::string::npos);
        seen->insert({thread, index});
    }
}

}  // namespace TestSupport
