// The front-end's start-up without the service: run from its installer image it only prompts (centred on its
// screen, as a screenshot shows it; nothing else starts, and Return quits); and the real log rotator moves its log
// away, after which its next lines land in a new FrontendApp.log.

#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "Common/ProductInfo.h"
#include "Platform/ProcessTable.h"
#include "Tests/Common/ListenerSupport.h"
#include "Tests/Frontend/Connection/ConnectionSupport.h"

namespace {

using namespace ConnectionRig;

std::string BuildTree() { return std::filesystem::path(QOR_RUNTIME_DIR).parent_path().string(); }

class FrontendStart : public ::testing::Test {
protected:
    void SetUp() override { ListenerSupport::EnsureQtApplication(); }
    bool frontendShows(const std::string& text, size_t count = 1) {
        return WaitForFileTextCount(Qor::LogFilePath("FrontendApp.log"), text, count, 120s);
    }
    Sandbox sandbox_;
};

}  // namespace

TEST_F(FrontendStart, FromItsInstallerImageItOnlyPromptsCentredOnItsScreen) {
    // A product tree of its own, with the installer image's marker beside it.
    const std::string tree = sandbox_.root() + "/image/Tervalonix Orvanta";
    std::filesystem::create_directories(tree + "/Runtime");
    std::filesystem::copy_file(RuntimeProgram(Qor::kFrontendProgram), tree + "/Runtime/Qor-Frontend");
    std::filesystem::copy_file(BuildTree() + "/Info.plist", tree + "/Info.plist");
    WriteFile(sandbox_.root() + "/image/.TervalonixOrvantaInstallDiskImage", "");

    SpawnOptions quiet;
    quiet.captureStdout = quiet.captureStderr = false;
    Child frontend = Spawn({tree + "/Runtime/Qor-Frontend"}, quiet);
    ASSERT_TRUE(frontendShows("Prompting user to copy and relaunch Orvanta"));
    // Where the window is, as the X server has it, and what the screen shows.
    RunResult geometry;
    ASSERT_TRUE(SpinUntil([&] {
        geometry = RunProgram({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tervalonix Orvanta$",
                               "getwindowgeometry", "--shell"});
        return geometry.status == 0 && geometry.out.find("WIDTH=") != std::string::npos;
    }));
    std::map<std::string, int> window;
    std::istringstream lines(geometry.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos && line.substr(0, equals) != "WINDOW") {
            window[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
        }
    }
    EXPECT_EQ(window["WIDTH"], 520);
    EXPECT_EQ(window["X"], (1280 - window["WIDTH"]) / 2);
    EXPECT_EQ(window["Y"], (1024 - window["HEIGHT"]) / 2);
    // The prompt is all that is on the black screen, in that box.
    const std::string box = std::to_string(window["X"]) + " " + std::to_string(window["Y"]) + " " +
                            std::to_string(window["X"] + window["WIDTH"]) + " " +
                            std::to_string(window["Y"] + window["HEIGHT"]) + "\n";
    std::string seen;
    ASSERT_TRUE(SpinUntil([&] {
        if (RunProgram({QOR_PYTHON, SupportFile("screenshot.py"), "FrontendPrompt.png"}).status != 0) return false;
        seen = RunPython("import sys\nsys.path.insert(0, sys.argv[2])\nimport screenshot\n"
                         "print(*screenshot.Screen.load(sys.argv[1]).box())",
                         {"FrontendPrompt.png", QOR_TEST_SUPPORT_DIR})
                   .out;
        return seen == box;
    })) << seen << " not " << box;

    // Nothing else started: no console, no pid file, no links.
    const std::string log = ReadFile(Qor::LogFilePath("FrontendApp.log"));
    EXPECT_EQ(log.find("Launching Orvanta UI"), std::string::npos);
    EXPECT_FALSE(FileExists(Qor::FrontendPidFile()));
    EXPECT_FALSE(std::filesystem::is_symlink(Qor::StandardizePath(Qor::kAppBundleLink)));

    // Return presses the prompt's button, which quits.
    ASSERT_EQ(RunProgram({"/usr/bin/xdotool", "mousemove", std::to_string(window["X"] + 10),
                          std::to_string(window["Y"] + 10), "key", "Return"})
                  .status,
              0);
    const std::optional<int> status = WaitExit(frontend, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(FrontendStart, NextLinesLandInTheNewLogOnceTheRotatorMovedIt) {
    // No service can start (no job): the front-end stays stopped, having logged why it cannot attach.
    const std::string version = ProductInfoString(BuildTree(), "CFBundleVersion").value_or("?");
    sandbox_.writePreferences("{'Version': '" + version + "', 'RuntimeDir': '" QOR_RUNTIME_DIR "', "
                              "'Guests': {'Android': {'Config': {}, 'FrameBuffer': {'0': {'Width': 320, 'Height': 200}}}}, "
                              "'LogRotator': {'MaximumSize': 1, 'BacklogCount': 2, "
                              "'Rules': ['FrontendApp.log|FrontendApp.log.%NUM%|Qor-Frontend']}}");
    sandbox_.writeGuid("GUID-1");
    const std::string record = Qor::StandardizePath(Qor::kInstalledVersionFile);
    std::filesystem::create_directories(std::filesystem::path(record).parent_path());
    WriteFile(record, version);

    SpawnOptions quiet;
    quiet.captureStdout = quiet.captureStderr = false;
    Child frontend = Spawn({RuntimeProgram(Qor::kFrontendProgram)}, quiet);
    ASSERT_TRUE(frontendShows("Entering state STOPPED"));
    ASSERT_TRUE(frontendShows("Cannot connect to peer"));
    const RunResult rotated = RunProgram({RuntimeProgram(Qor::kLogRotatorProgram), "debug"});
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    const std::string old = Qor::LogFilePath("FrontendApp.log.0");
    ASSERT_TRUE(FileExists(old)) << rotated.err;

    // The rotator's signal comes first, so the lines of the quit that follows land in the new log.
    kill(frontend.pid, SIGTERM);
    const std::optional<int> status = WaitExit(frontend, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(frontendShows("Quitting on signal 15")) << ReadFile(old);
    EXPECT_TRUE(frontendShows("applicationWillTerminate"));
    EXPECT_NE(ReadFile(old).find("Launching Orvanta UI"), std::string::npos);
    EXPECT_EQ(ReadFile(old).find("Quitting on signal"), std::string::npos);
    EXPECT_EQ(ReadFile(Qor::LogFilePath("FrontendApp.log")).find("Launching Orvanta UI"), std::string::npos);
}

TEST_F(FrontendStart, ANewUserGetsTheFirstRunSetupInsteadOfTheConsole) {
    SpawnOptions quiet;
    quiet.captureStdout = quiet.captureStderr = false;
    Child frontend = Spawn({RuntimeProgram(Qor::kFrontendProgram)}, quiet);
    ASSERT_TRUE(frontendShows("Launching Setup UI"));
    EXPECT_TRUE(frontendShows("Installed version information does not exist at " +
                              Qor::StandardizePath(Qor::kInstalledVersionFile)));
    EXPECT_TRUE(SpinUntil([] {
        return RunProgram({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tervalonix Orvanta Setup$"})
                   .status == 0;
    }));
    // The links point at the tree before setup runs; the console does not start.
    EXPECT_EQ(std::filesystem::read_symlink(Qor::StandardizePath(Qor::kAppBundleLink)), BuildTree());
    EXPECT_EQ(ReadFile(Qor::LogFilePath("FrontendApp.log")).find("Launching Orvanta UI"), std::string::npos);
    EXPECT_FALSE(FileExists(Qor::FrontendPidFile()));
    kill(frontend.pid, SIGTERM);
    const std::optional<int> status = WaitExit(frontend, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}
