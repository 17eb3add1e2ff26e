// The user's own settings file, written and read back by Python's plistlib.

#include <gtest/gtest.h>

#include <filesystem>

#include "Common/Config.h"
#include "Common/Logger.h"
#include "Common/UserSettings.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Gives each test service defaults in the preferences, and a Setup log in which complaints about
// the user's file can be counted. The user's file itself is left to the test to write.
class UserSettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.writePreferences(
            "{'Services': {'UpdateServer': 'https://updates.default.example', "
            "'StatisticsServer': 'https://stats.default.example', 'CAFile': ''}}");
        sandbox_.writeGuid("GUID");
        ConfigInit();
        LoggerInit("Setup");
    }
    void TearDown() override { LoggerFini(); }
    std::string file() const { return sandbox_.home() + "/Library/Preferences/com.Tervalonix.Orvanta.User.plist"; }
    // Evaluates a Python expression over the user's file, with data as its raw bytes and value as
    // the parsed property list. Two expressions joined by a comma print as one line with a space
    // between them, such as "True True".
    std::string read(const std::string& expression) {
        return RunPython("import plistlib, sys\ndata = open(sys.argv[1], 'rb').read()\nvalue = plistlib.loads(data)\n"
                         "print(" + expression + ")",
                         {file()})
            .out;
    }

    Sandbox sandbox_;
};

}  // namespace

// The cases run one after another in one process, so they also show that UserSettingsInit drops
// what the case before had set: after "choices", the update server is the default again.
TEST_F(UserSettingsFile, TheUsersChoicesOverrideThePreferencesServicesKeyByKey) {
    struct Case {
        const char* name;
        std::string content;  // a plistlib dictionary, "" for no file, or raw text after "raw:"
        bool binary;
        bool send;
        const char* update;
        std::string caFile;
        // Whether loading the file must add exactly one line to Setup.log.
        bool logged;
    };
    // A value of the wrong type counts as not set and is not logged: the number 7 as UpdateServer,
    // or a list as Services, leaves the default in force. The number 1 does count as yes, and a
    // leading ~ in CAFile becomes the home folder. Only a file that cannot be parsed is logged.
    const std::vector<Case> cases = {
        {"no file", "", false, false, "https://updates.default.example", "", false},
        {"choices", "{'SendStatistics': True, 'Services': {'UpdateServer': 'https://u.example', 'CAFile': '~/ca.pem'}}",
         true, true, "https://u.example", sandbox_.home() + "/ca.pem", false},
        {"a number for yes", "{'SendStatistics': 1}", false, true, "https://updates.default.example", "", false},
        {"no", "{'SendStatistics': False, 'Services': {'UpdateServer': 7}}", false, false,
         "https://updates.default.example", "", false},
        {"services that are no dictionary", "{'Services': ['https://u.example']}", false, false,
         "https://updates.default.example", "", false},
        {"a broken file", "raw:not a property list", false, false, "https://updates.default.example", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Does nothing when there is no file, as in the first case.
        std::filesystem::remove(file());
        if (c.content.starts_with("raw:")) {
            WriteFile(file(), c.content.substr(4));
        } else if (!c.content.empty()) {
            WritePlist(file(), c.content, c.binary);
        }
        // Setup.log grows through the whole loop, so a case is judged by the lines it adds, not by
        // the total.
        const size_t linesBefore = LinesContaining(ReadFile(sandbox_.logFolder() + "/Setup.log"), "").size();
        UserSettingsInit();
        EXPECT_EQ(UserSettingsSendStatistics(), c.send);
        EXPECT_EQ(UserSettingsService(kServiceUpdateServer).toStdString(), c.update);
        // No case sets this key, so the default must show through even where the user's Services
        // dictionary sets others. A dictionary that replaced the defaults as a whole would fail
        // here.
        EXPECT_EQ(UserSettingsService(kServiceStatisticsServer).toStdString(), "https://stats.default.example");
        EXPECT_EQ(UserSettingsService(kServiceCAFile).toStdString(), c.caFile);
        EXPECT_EQ(UserSettingsService(kServiceReportServer).toStdString(), "");
        const std::vector<std::string> lines = LinesContaining(ReadFile(sandbox_.logFolder() + "/Setup.log"), "");
        EXPECT_EQ(lines.size() - linesBefore, c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_NE(lines.back().find("Cannot load user settings at '" + file() + "'"), std::string::npos);
        }
    }
}

// Stores into three kinds of file in turn: none, a binary one with other keys, and one that is no
// property list.
TEST_F(UserSettingsFile, StoringTheChoiceKeepsEverythingElseOfTheFileAndItsFormat) {
    std::string error;
    // No file yet, nor the folder: both are made, as XML.
    std::filesystem::remove_all(sandbox_.home() + "/Library/Preferences");
    ASSERT_TRUE(UserSettingsStoreSendStatistics(true, &error)) << error;
    EXPECT_EQ(read("data.startswith(b'<?xml'), value"), "True {'SendStatistics': True}\n");
    // UserSettingsInit is not called in this test: storing must itself change what the getter
    // answers.
    EXPECT_TRUE(UserSettingsSendStatistics());

    // Written behind the back of the settings code, so the other keys can survive only if the
    // store reads the file afresh. Later stands for a key the code does not know.
    WritePlist(file(), "{'SendStatistics': True, 'Services': {'CAFile': '/etc/ca.pem'}, 'Later': [1, 2]}", true);
    ASSERT_TRUE(UserSettingsStoreSendStatistics(false, &error)) << error;
    // The first True shows that the file is still binary, the second that only SendStatistics has
    // changed. Dictionaries compare without regard to the order of their keys.
    EXPECT_EQ(read("data.startswith(b'bplist00'), value == {'SendStatistics': False, 'Services': {'CAFile': "
                   "'/etc/ca.pem'}, 'Later': [1, 2]}"),
              "True True\n");
    EXPECT_FALSE(UserSettingsSendStatistics());

    // A file that cannot be parsed is the user's: it is never replaced.
    WriteFile(file(), "the user's notes");
    // The refusal must come with a reason that names the file, and must leave its bytes as they
    // were.
    EXPECT_FALSE(UserSettingsStoreSendStatistics(true, &error));
    EXPECT_EQ(error, file() + ": The data is not a property list in XML or binary format");
    EXPECT_EQ(ReadFile(file()), "the user's notes");
}
