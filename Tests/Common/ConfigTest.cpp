/*
 * Checks how configuration is read from property lists on disk: finding nodes by path, turning
 * values into text and integers, falling back to defaults, and failing at start-up. The
 * parameterised fixture writes one set of preferences and a GUID into a sandbox and then calls
 * ConfigInit, so its tests begin with a loaded configuration and run once for each file format.
 * The tests named ConfigInit prepare their own files and make that call themselves. In both, the
 * files have to be in place before ConfigInit reads them.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <climits>

#include "Common/Config.h"
#include "Common/Logger.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Written by Python's plistlib, as XML and as binary.
const char kPreferences[] = R"({
    'Version': '1.2.3',
    'Count': 42,
    'Negative': -7,
    'Huge': 99999999999,
    'Enabled': True,
    'Disabled': False,
    'Ratio': 2.75,
    'NegativeRatio': -2.5,
    'Decimal': '42',
    'Padded': ' -7x',
    'Word': 'abc',
    'HugeText': '99999999999',
    'Blob': b'data',
    'List': [1, 2],
    'Guests': {'Android': {
        'FrameBuffer': {'0': {'Width': 1280, 'Height': 720}},
        'Config': {'RestartGuestOnFrontendLaunch': True},
    }},
})";

// The parameter is the file format: true writes both files as binary, false as XML.
class ConfigFromPlist : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        sandbox_.writePreferences(kPreferences, GetParam());
        sandbox_.writeGuid("5b2f0c1e-guid", GetParam());
        ConfigInit();
    }
    Sandbox sandbox_;
};

}  // namespace

TEST_P(ConfigFromPlist, Nodes) {
    ConfigNode root = ConfigGetDictionary();
    ASSERT_NE(root, nullptr);
    // A null path stands for the root, not for a failed lookup.
    EXPECT_EQ(ConfigGetNode(nullptr), root);
    ConfigNode frame = ConfigGetNode("Guests/Android/FrameBuffer/0");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(ConfigGetInt(frame, "Width", 0), 1280);
    EXPECT_EQ(ConfigGetInt(ConfigGetNode("Guests/Android/Config"), "RestartGuestOnFrontendLaunch", 0), 1);
    // None of these may yield a nearby node: Version, List and Width exist but are no
    // dictionaries, others are absent, and a doubled or trailing slash makes an empty component
    // that matches nothing.
    for (const char* path : {"Version", "Guests/Android/FrameBuffer/1", "Guests/Nothing/Deeper", "List",
                             "Guests//Android", "Guests/Android/", "Guests/Android/FrameBuffer/0/Width"}) {
        EXPECT_EQ(ConfigGetNode(path), nullptr) << path;
    }
}

TEST_P(ConfigFromPlist, Strings) {
    ConfigNode root = ConfigGetDictionary();
    const struct {
        ConfigNode node;
        const char* key;
        QString expected;
    } cases[] = {
        {root, "Version", "1.2.3"},
        {root, "Count", "42"},
        {root, "Negative", "-7"},
        {root, "Enabled", "1"},
        {root, "Disabled", "0"},
        {root, "Ratio", "2.75"},
        {root, "Blob", "default"},
        {root, "List", "default"},
        {root, "Guests", "default"},
        {root, "Missing", "default"},
        {nullptr, "Version", "default"},
    };
    // Numbers and booleans have a text form, with True as "1". Data, arrays and dictionaries have
    // none and give the default, just as a missing key or a null node does.
    for (const auto& c : cases) EXPECT_EQ(ConfigGetString(c.node, c.key, "default"), c.expected) << c.key;
    // A null default comes back null and not as an empty string, so a caller can tell a missing
    // value.
    EXPECT_TRUE(ConfigGetString(root, "Missing", QString()).isNull());
    EXPECT_EQ(ConfigGetGuid(), "5b2f0c1e-guid");
}

TEST_P(ConfigFromPlist, Integers) {
    ConfigNode root = ConfigGetDictionary();
    const struct {
        ConfigNode node;
        const char* key;
        int expected;
    } cases[] = {
        {root, "Count", 42},         {root, "Negative", -7},        {root, "Huge", INT_MAX},
        {root, "Enabled", 1},        {root, "Disabled", 0},         {root, "Ratio", 2},
        {root, "NegativeRatio", -2}, {root, "Decimal", 42},         {root, "Padded", -7},
        {root, "Word", 0},           {root, "HugeText", INT_MAX},   {root, "Blob", -99},
        {root, "Guests", -99},       {root, "Missing", -99},        {nullptr, "Count", -99},
    };
    // The default -99 is no value in the file, so it shows up only where nothing could be
    // converted. Text without a leading number gives 0 instead, " -7x" gives -7, 99999999999 stops
    // at INT_MAX, and -2.5 is cut towards zero to -2.
    for (const auto& c : cases) EXPECT_EQ(ConfigGetInt(c.node, c.key, -99), c.expected) << c.key;
}

INSTANTIATE_TEST_SUITE_P(XmlAndBinary, ConfigFromPlist, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Binary" : "Xml"; });

// The file is a valid property list with another key in it, so the start goes on and the GUID is
// null.
TEST(ConfigInit, MissingUserGuidIsNoFailure) {
    Sandbox sandbox;
    sandbox.writePreferences("{}");
    WriteFile(sandbox.guidFile(), "<plist version=\"1.0\"><dict><key>Other</key><string>x</string></dict></plist>");
    ConfigInit();
    EXPECT_TRUE(ConfigGetGuid().isNull());
}

TEST(ConfigInit, FailuresAbortWithTheirLines) {
    // In this style the child is a plain fork that goes straight on to the statement, with the
    // sandbox and the open logger set up here.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const ConfigFailure& failure : ConfigFileFailures()) {
        Sandbox sandbox;
        LoggerInit("Setup");
        failure.prepare(sandbox);
        // The abort ends the child alone. The empty pattern accepts any error output, since the
        // line is looked for in the log file below.
        EXPECT_EXIT(ConfigInit(), ::testing::KilledBySignal(SIGABRT), "") << failure.name;
        // A line naming a file ends there; a parse failure goes on with the parser's message.
        std::string expected = ": " + ConfigFailureLine(failure, sandbox);
        if (expected.back() != ' ') expected += '\n';
        const std::string log = ReadFile(sandbox.logFolder() + "/Setup.log");
        EXPECT_NE(log.find(expected), std::string::npos) << failure.name << ": " << log;
        LoggerFini();
    }
}
