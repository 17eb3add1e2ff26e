// The encodings of the install statistics against their outside definitions: the analytics service's published
// domain hash transcribed in Python, Python's base64 and form parser, and its URL parser for the tracking query.

#include <gtest/gtest.h>

#include <random>

#include <QByteArray>

#include "InstallHelper/InstallStatistics.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace InstallStatistics;

namespace {

// Texts of every kind the hash meets: empty, one byte, domains, long texts whose hash would overflow a signed
// integer, bytes past ASCII.
std::vector<std::string> GeneratedTexts() {
    std::vector<std::string> texts = {"", "a", "https://stats.orvanta.tervalonix.example", "https://127.0.0.1:443",
                                      "\xc3\xa9t\xc3\xa9", std::string(300, '~')};
    // The seed is fixed, so every run hashes the same texts and a failing index leads back to the
    // same text.
    std::mt19937 generator(20261217);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 79 and bytes from 1 to 255, so a text holds no NUL but may hold
        // newlines or invalid UTF-8.
        std::string text(generator() % 80, ' ');
        for (char& ch : text) ch = static_cast<char>(1 + generator() % 255);
        texts.push_back(text);
    }
    return texts;
}

TEST(InstallStatisticsTest, DomainHashMatchesThePublishedHash) {
    EXPECT_EQ(DomainHash(""), 0u);
    // One byte shows the bare formula: 97 + (97 << 14) is 1589345, below 2^21, so the bits the
    // folding step looks at are all zero and the sum stays as it is.
    EXPECT_EQ(DomainHash("a"), 97u + (97u << 14));
    const std::vector<std::string> texts = GeneratedTexts();
    std::string input;
    // Hex keeps one text to a line whatever its bytes, newlines included. The empty text becomes
    // an empty line, for which the script still prints 0.
    for (const std::string& text : texts) input += QByteArray::fromStdString(text).toHex().toStdString() + "\n";
    const Sandbox sandbox;
    const std::string path = sandbox.root() + "/hash-input";
    WriteFile(path, input);
    const RunResult result = RunPython(
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    a = 0\n"
        "    for o in reversed(bytes.fromhex(line.strip())):\n"
        "        a = ((a << 6) & 268435455) + o + (o << 14)\n"
        "        c = a & 266338304\n"
        "        a = a ^ (c >> 21) if c != 0 else a\n"
        "    print(a)\n",
        {path});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> expected = SplitLines(result.out);
    // The sizes must agree before the loop uses a position in texts as an index into expected.
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(std::to_string(DomainHash(texts[i])), expected[i]) << i;
}

TEST(InstallStatisticsTest, FormValuesDecodeBackThroughAFormParser) {
    // "aa>aa?a" encodes to YWE+YWE/YQ==, which holds all three base64 characters that are neither
    // letters nor digits.
    const std::vector<std::string> values = {"", "ERROR", "a", "ab", "aa>aa?a", "\xff\xfe\xfd", "Intel(R) Core(TM) i7",
                                             "1 + 1 = 2 / 3 & 4", "\xc3\xa9t\xc3\xa9"};
    Pairs pairs;
    for (size_t i = 0; i < values.size(); ++i) pairs.emplace_back("k" + std::to_string(i), FormBase64(values[i]));
    EXPECT_EQ(FormBase64("ERROR"), "RVJST1I%3D");
    // A bare plus would be read as a space, which validate=True rejects instead of skipping.
    // Without keep_blank_values the empty first value would be dropped and the lookup of k0 would
    // fail.
    const RunResult result = RunPython(
        "import base64, sys, urllib.parse\n"
        "form = urllib.parse.parse_qs(sys.argv[1], keep_blank_values=True)\n"
        "for i in range(len(form)):\n"
        "    print(base64.b64decode(form['k%d' % i][0], validate=True).hex())\n",
        {JoinPairs(pairs)});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> decoded = SplitLines(result.out);
    ASSERT_EQ(decoded.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // The comparison is in hex because values such as \xff\xfe\xfd are not valid UTF-8 and
        // could not be printed as text.
        EXPECT_EQ(decoded[i], QByteArray::fromStdString(values[i]).toHex().toStdString()) << i;
    }
}

TEST(InstallStatisticsTest, TrackingQueryKeepsItsFieldsApart) {
    AnalyticsInput input;
    input.statisticsServer = "https://stats.example:8443";
    input.account = "UA-1|2";
    input.locale = "en_US";
    input.screen = "1920x1080";
    input.osName = "Debian GNU/Linux 12 (bookworm)";
    input.now = 1700000000;
    int next = 40;
    // The draws give 41, 42 and 43 in turn, so the expected list also fixes their order: utmn,
    // utmhid, then the second part of __utma.
    input.random = [&] { return ++next; };
    const std::string query = AnalyticsQuery(input, *FindEvent("uninstall-begin"));
    const RunResult result = RunPython(
        "import sys, urllib.parse\n"
        "for k, v in urllib.parse.parse_qsl(sys.argv[1], keep_blank_values=True, strict_parsing=True):\n"
        "    print(k + ' ' + v)\n",
        {query});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string h = std::to_string(DomainHash(input.statisticsServer));
    // Comparing the whole list catches a missing, extra or reordered field as well as a wrong
    // value. An unescaped ampersand inside a value would split it and fail here too.
    EXPECT_EQ(SplitLines(result.out),
              (std::vector<std::string> {
                  "utmwv 5.2.4", "utmn 41", "utmhn https://stats.example:8443", "utmcs UTF-8", "utmul en_US",
                  "utmsr 1920x1080", "utmsc Tervalonix", "utmje 0", "utmfl Debian GNU/Linux 12 (bookworm)",
                  "utmdt Installer", "utmhid 42", "utmr -", "utmp /Installer", "utmac UA-1|2",
                  "utmcc __utma=" + h + ".43.1700000000.1700000000.1700000000.2; __utmz=" + h +
                      ".1700000000.1.1.utmcsr=(direct)|utmccn=(direct)|utmcmd=(none)",
                  "utmt event", "utme 5(0.3.6.102*UnInstall*Started)(1)"}));
    // What a URL cannot carry is escaped; the reserved characters stay.
    EXPECT_NE(query.find("utmfl=Debian%20GNU/Linux%2012%20(bookworm)&"), std::string::npos) << query;
    EXPECT_EQ(FindEvent("install"), nullptr);
}

}  // namespace
