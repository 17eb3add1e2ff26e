// A program that links both runtimes, as the front-end does (libCommon, and the core bus client for its Qn IPC
// transport): one logging core serves the code of both, and the program's last LoggerInit decides the form.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Common/HttpListener.h"
#include "Common/Logger.h"
#include "Core/Shared/HelperChild.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/MessageClient.h"
#include "Core/Shared/StackDump.h"
#include "Platform/Constants.h"
#include "Tests/Support/FakeBus.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// The application form names the program as the system does; the core form after the path it is given.
const std::string kApplicationPrefix = LogPrefix("RuntimesTogetherTest");
const std::string kCorePrefix = LogPrefix("Qor-Frontend");

void ExpectLines(const std::string& content, const std::string& prefix, const std::vector<std::string>& texts) {
    const std::vector<std::string> lines = SplitLines(content);
    ASSERT_EQ(lines.size(), texts.size()) << content;
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(prefix + texts[i]))) << lines[i];
    }
}

void LogAndDie() {
    LoggerSetExitHook(HelperChildDumpStack);
    LoggerDie("Cannot go on");
}

class RuntimesTogether : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    void TearDown() override { LoggerFini(); }
    std::string log(const std::string& name) const { return ReadFile(sandbox_.logFolder() + "/" + name); }

    Sandbox sandbox_;
};

}  // namespace

TEST_F(RuntimesTogether, ApplicationFormCarriesTheLinesOfBothRuntimes) {
    FakeBus bus("ok");
    LoggerInit(Qor::kFrontendLogName);
    const MESSAGE_CLIENT_ENDPOINT endpoint = {FourCharCode("ipcd"), -1};
    const int socket = MessageClientConnectToKal("Frontend-QnIpc", &endpoint, 1);
    ASSERT_GE(socket, 0) << strerror(errno);
    EXPECT_EQ(bus.readLine(), "SUBSCRIBE ipcd -1");
    close(socket);

    HttpListenerRequest::parseParameters("a=b=c");  // libCommon
    StackDumpLogHeader();                           // the core runtime
    LoggerPrint("carriage\rreturn kept\nline feed not");
    // The core runtime's reopen follows the file the application chose.
    const std::string path = sandbox_.logFolder() + "/FrontendApp.log";
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    LoggerReinit();
    LoggerPrint("after the reopen");

    ExpectLines(log("FrontendApp.log.1"), kApplicationPrefix,
                {"Invalid URL parameter: a=b=c", "FRAME +IP +ARG0 +ARG1 +ARG2 +ARG3 +ARG4 +ARG5 *",
                 "carriage\rreturn kept"});
    ExpectLines(log("FrontendApp.log"), kApplicationPrefix, {"after the reopen"});
    EXPECT_FALSE(FileExists(sandbox_.coreLog()));
}

TEST_F(RuntimesTogether, LastInitChoosesTheForm) {
    LoggerInit("/opt/orvanta/Runtime/Qor-Frontend", 0);
    LoggerPrint("core line\rcut here");
    LoggerPrint("%s", std::string(600, 'x').c_str());
    LoggerInit(Qor::kFrontendLogName);
    LoggerPrint("application line\rkept");
    LoggerPrint("%s", std::string(600, 'y').c_str());

    ExpectLines(log("Core.log"), kCorePrefix, {"core line", "x{600}"});
    ExpectLines(log("FrontendApp.log"), kApplicationPrefix, {"application line\rkept", "y{511}"});
}

TEST_F(RuntimesTogether, FatalExitFollowsTheForm) {
    EXPECT_EXIT(
        {
            LoggerInit("Qor-Frontend", 0);
            LogAndDie();
        },
        ::testing::ExitedWithCode(1), "");
    const std::vector<std::string> core = SplitLines(log("Core.log"));
    ASSERT_GE(core.size(), 3u);
    EXPECT_TRUE(std::regex_match(core.front(), std::regex(kCorePrefix + "Cannot go on")));
    EXPECT_TRUE(std::regex_match(core[1], std::regex(kCorePrefix + "FRAME .*"))) << core[1];
    EXPECT_TRUE(std::regex_match(core.back(), std::regex(kCorePrefix + "Process terminating due to fatal error")));

    // The application form aborts at once: no hook, no closing line.
    EXPECT_EXIT(
        {
            LoggerInit(Qor::kFrontendLogName);
            LogAndDie();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    ExpectLines(log("FrontendApp.log"), kApplicationPrefix, {"Cannot go on"});
}
