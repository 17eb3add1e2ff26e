/*
 * Checks the configuration reader against property lists written into a sandbox. The parameterised
 * tests load the same preferences as XML and as binary and read them in this process, by path and
 * key. Failures to load end the process, so those cases run the ConfigProbe program and look at
 * its exit status and error output. The last test feeds damaged files straight to the reader
 * underneath, which must return a dictionary or an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "Core/Shared/Config.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// The preferences every case reads, written by Python's plistlib.
const char kPreferences[] = R"({
    'Version': '1.2.3',
    'RuntimeDir': '~/Runtime/./bin//../bin/',
    'Enabled': True,
    'Disabled': False,
    'Ratio': 2.75,
    'Negative': -1,
    'Name': 'Qor',
    'Guests': {'Android': {
        'FrameBuffer': {'0': {'Width': 1280, 'Height': 720, 'Depth': 16}},
        'Listed': ['/a', '~/b', ''],
        'Empty': [],
        'Mixed': ['/a', '/b', 3],
        'Array': [{'Width': 1}],
    }},
})";

// The parameter picks the file format, true for binary. Both files are written before ConfigInit,
// which reads them, and each test loads its own sandbox afresh.
class ConfigFromPlist : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        sandbox_.writePreferences(kPreferences, GetParam());
        sandbox_.writeGuid("5b2f0c1e-guid", GetParam());
        ConfigInit();
    }
    Sandbox sandbox_;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The string belongs
// to the caller, so it is copied and then freed; after a failure the pointer handed to
// ConfigStringFree may still be null.
std::string Expanded(const char* path, const char* key) {
    char* value = nullptr;
    EXPECT_EQ(ConfigGetStringExpand(&value, path, key), 0u);
    std::string result = value != nullptr ? value : "";
    ConfigStringFree(value);
    return result;
}

}  // namespace

TEST(ConfigStatus, Texts) {
    // The position in the list is the status number that the other tests compare with: 2 is a
    // missing path, 3 a missing key, 4 a path through something that is not a dictionary, 5 a
    // value of the wrong type. From 6 up the text is "Unknown error".
    const char* texts[] = {"Success", "Out of memory", "Path not found", "Knob not found", "Invalid path",
                           "Invalid type", "Unknown error"};
    for (unsigned status = 0; status < 7; ++status) EXPECT_STREQ(ConfigStatusString(status), texts[status]);
    EXPECT_STREQ(ConfigStatusString(0xFFFFFFFFu), "Unknown error");
}

TEST_P(ConfigFromPlist, NumbersAndStatuses) {
    // A null path means the root dictionary. Booleans read as 1 and 0, 2.75 loses its fraction and
    // gives 2, and -1 wraps to 0xFFFFFFFF. Empty path parts are not skipped: a double, leading or
    // trailing slash makes the path not found (2), while stepping into an array or a string is an
    // invalid path (4).
    const struct {
        const char* path;
        const char* key;
        unsigned status;
        uint32_t value;
    } cases[] = {
        {"Guests/Android/FrameBuffer/0", "Width", 0, 1280},
        {"Guests/Android/FrameBuffer/0", "Depth", 0, 16},
        {nullptr, "Enabled", 0, 1},
        {nullptr, "Disabled", 0, 0},
        {nullptr, "Ratio", 0, 2},
        {nullptr, "Negative", 0, 0xFFFFFFFFu},
        {nullptr, "Name", 5, 0},
        {nullptr, "Missing", 3, 0},
        {"Guests/Android/FrameBuffer/1", "Width", 2, 0},
        {"Guests/Nothing", "Width", 2, 0},
        {"Guests/Android/Array/0", "Width", 4, 0},
        {"Version", "x", 4, 0},
        {"Guests//Android", "x", 2, 0},
        {"/Guests", "x", 2, 0},
        {"Guests/Android/", "x", 2, 0},
        {"Guests/Android/FrameBuffer/0", "Missing", 3, 0},
    };
    for (const auto& c : cases) {
        // A value no case expects, so a call that reports success without storing anything is
        // caught.
        uint32_t value = 0xDEAD;
        EXPECT_EQ(ConfigGetUInt32(&value, c.path, c.key), c.status) << (c.path ? c.path : "(root)") << " " << c.key;
        if (c.status == 0) {
            EXPECT_EQ(value, c.value) << c.key;
        }
    }
}

TEST_P(ConfigFromPlist, Strings) {
    char* value = nullptr;
    ASSERT_EQ(ConfigGetString(&value, nullptr, "Version"), 0u);
    EXPECT_STREQ(value, "1.2.3");
    ConfigStringFree(value);
    EXPECT_EQ(ConfigGetString(&value, nullptr, "Enabled"), 5u);
    EXPECT_EQ(ConfigGetString(&value, "Guests/Android", "Missing"), 3u);

    // From '~/Runtime/./bin//../bin/' the tilde becomes the home folder, '.' and the empty part
    // drop out, '..' takes back the first 'bin', and the closing slash goes, which leaves
    // Runtime/bin.
    EXPECT_EQ(Expanded(nullptr, "RuntimeDir"), sandbox_.home() + "/Runtime/bin");
    // A value without a tilde comes back as it is, not joined to a folder.
    EXPECT_EQ(Expanded(nullptr, "Name"), "Qor");
    EXPECT_STREQ(ConfigGetGuid(), "5b2f0c1e-guid");
}

TEST_P(ConfigFromPlist, StringLists) {
    CONFIG_STRING_LIST* list = nullptr;
    ASSERT_EQ(ConfigGetStringList(&list, "Guests/Android", "Listed"), 0u);
    ASSERT_EQ(ConfigStringListCount(list), 3);
    EXPECT_STREQ(ConfigStringListGet(list, 0), "/a");
    // Entries of a list are returned as written: the tilde is not expanded here, and the empty
    // string keeps its place in the count.
    EXPECT_STREQ(ConfigStringListGet(list, 1), "~/b");
    EXPECT_STREQ(ConfigStringListGet(list, 2), "");
    // An index past the end or below zero gives null, so a caller can walk the list until null.
    EXPECT_EQ(ConfigStringListGet(list, 3), nullptr);
    EXPECT_EQ(ConfigStringListGet(list, -1), nullptr);
    ConfigStringListFree(list);

    // An empty array is a success with a count of zero, not a missing key, and its list is freed
    // like any other.
    ASSERT_EQ(ConfigGetStringList(&list, "Guests/Android", "Empty"), 0u);
    EXPECT_EQ(ConfigStringListCount(list), 0);
    ConfigStringListFree(list);

    // Reset because the pointer still holds the list just freed; only then does the null check
    // below show that a failing call stores nothing.
    list = nullptr;
    // One entry that is not a string fails the whole list; the two good entries before it are not
    // handed out.
    EXPECT_EQ(ConfigGetStringList(&list, "Guests/Android", "Mixed"), 5u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ConfigGetStringList(&list, nullptr, "Name"), 5u);
    ConfigStringListFree(nullptr);
}

INSTANTIATE_TEST_SUITE_P(XmlAndBinary, ConfigFromPlist, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Binary" : "Xml"; });

TEST(ConfigInit, FailuresEndWithTheirFatalLines) {
    // Starts from the shared list of file failures and adds two that concern the user identifier:
    // a file without the key, and one where it is a number. Both end with the same message.
    std::vector<ConfigFailure> failures = ConfigFileFailures();
    failures.push_back({"no UserGuid",
                        [](const Sandbox& s) {
                            s.writePreferences("{}");
                            WriteFile(s.guidFile(),
                                      "<plist version=\"1.0\"><dict><key>Other</key><string>x</string></dict></plist>");
                        },
                        "User GUID is not set"});
    failures.push_back({"UserGuid is a number",
                        [](const Sandbox& s) {
                            s.writePreferences("{}");
                            WriteFile(s.guidFile(),
                                      "<plist version=\"1.0\"><dict><key>UserGuid</key><integer>7</integer></dict></plist>");
                        },
                        "User GUID is not set"});
    for (const ConfigFailure& failure : failures) {
        // A new sandbox for each failure, so that nothing prepared for one case is left for the
        // next.
        Sandbox sandbox;
        failure.prepare(sandbox);
        // Run as a child because the fatal error ends the process that loads the configuration;
        // here it would take the test program with it.
        const RunResult result = RunProgram({TestProgram("ConfigProbe")});
        const std::string expected = ConfigFailureLine(failure, sandbox);
        EXPECT_EQ(result.status, 1) << failure.name;
        EXPECT_NE(result.err.find(expected), std::string::npos) << failure.name << ": " << result.err;
        EXPECT_NE(result.err.find("Process terminating due to fatal error"), std::string::npos) << failure.name;
    }
}

TEST(ConfigInit, ReadsTheGuidWrittenByPlistlib) {
    Sandbox sandbox;
    sandbox.writePreferences("{'Version': '1'}", true);
    sandbox.writeGuid("ABCDEF01-2345-6789-ABCD-EF0123456789", true);
    const RunResult result = RunProgram({TestProgram("ConfigProbe")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "OK ABCDEF01-2345-6789-ABCD-EF0123456789\n");
}

// Property lists are outside input: truncated and mutated files must be refused or read, never crash the reader.
TEST(PlistReadDictionary, SurvivesGarbage) {
    Sandbox sandbox;
    std::vector<std::string> seeds;
    for (bool binary : {false, true}) {
        sandbox.writePreferences(kPreferences, binary);
        seeds.push_back(ReadFile(sandbox.preferencesFile()));
    }
    // The fixed seed makes each run damage the files in the same way, so a crash can be repeated.
    std::mt19937 random(1234);
    const std::string path = sandbox.root() + "/fuzz.plist";
    int parsed = 0;
    for (const std::string& seed : seeds) {
        // Cuts at 0, 7, 14 and so on, starting with an empty file. Whether a cut file is accepted
        // is left open; the calls only have to return.
        for (size_t cut = 0; cut < seed.size(); cut += 7) {
            WriteFile(path, seed.substr(0, cut));
            bool readFailed = false;
            std::string error;
            plist_t root = PlistReadDictionary(path, &readFailed, &error);
            if (root != nullptr) plist_free(root);
        }
        for (int round = 0; round < 3000; ++round) {
            std::string mutated = seed;
            // Between one and eight bytes are overwritten. Two may fall on the same place or leave
            // the byte as it was, so some rounds change less than that.
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int f = 0; f < flips; ++f) mutated[random() % mutated.size()] = static_cast<char>(random());
            WriteFile(path, mutated);
            bool readFailed = false;
            std::string error;
            plist_t root = PlistReadDictionary(path, &readFailed, &error);
            if (root != nullptr) {
                ++parsed;
                plist_t value = nullptr;
                // Walks into the damaged tree, since damage may show only when the nodes are used.
                // The status is ignored because any answer will do.
                PlistResolve(root, "Guests/Android/FrameBuffer/0", "Width", &value);
                plist_free(root);
            } else {
                // A refusal must come with a reason, as callers have nothing else to report.
                EXPECT_FALSE(error.empty());
            }
        }
    }
    // Shows that some damaged files were still accepted, so the lookup above was really exercised.
    EXPECT_GT(parsed, 0);
}
