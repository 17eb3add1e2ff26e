// Qor-Agent itself on an X display of its own: first with no tray host (it runs on, logs why, installs its login
// item, runs the job layer's list, reopens its log on SIGHUP, and a newer agent ends it), then docked in trayer, a
// real XEmbed tray: xdotool opens its menu, with and without Alt held, and quits the product from it. Screenshots
// (xwd) are left in the working directory as AgentTray-*.png.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"
#include "Tests/Support/WindowSupport.h"

namespace {

using namespace TestSupport;
using namespace WindowSupport;
namespace fs = std::filesystem;

class AgentTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A product tree's Runtime folder: the agent finds the other agents of the product by their program files.
        runtime_ = sandbox_.root() + "/tree/" + Qor::kTreeRuntimeFolder;
        fs::create_directories(runtime_);
        fs::copy_file(RuntimeProgram(Qor::kAgentProgram), runtime_ + "/" + Qor::kAgentProgram);
        chmod((runtime_ + "/" + Qor::kAgentProgram).c_str(), 0755);
        // Stand-ins that say how they were run.
        for (const char* program : {Qor::kControlProgram, Qor::kLaunchctlProgram}) {
            WriteFile(runtime_ + "/" + program,
                      std::string("#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/") + program + ".runs\"\n", 0755);
        }
        sandbox_.writePreferences("{'RuntimeDir': " + PythonLiteral(runtime_) + ", 'Version': '1.2.3'}");
        sandbox_.writeGuid("GUID-1");
    }

    std::string log() const { return ReadFile(sandbox_.logFolder() + "/Agent.log"); }
    std::string runs(const char* program) const { return ReadFile(runtime_ + "/" + program + ".runs"); }
    Child startAgent(bool defaultDescriptorLimit = false) {
        const std::vector<std::string> agent = {runtime_ + "/" + Qor::kAgentProgram};
        return Spawn(defaultDescriptorLimit ? WithDefaultDescriptorLimit(agent) : agent);
    }

    // The visible windows of the agent's process (the tray icon, the menu), one id a line.
    std::vector<std::string> agentWindows(pid_t pid) {
        const RunResult result =
            RunProgram({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        return SplitLines(result.out);
    }
    Sandbox sandbox_;
    std::string runtime_;
};

TEST_F(AgentTrayTest, RunsWithoutATrayAndGivesWayToANewerAgent) {
    // Started with the common default soft descriptor limit (1024), which it raises to the hard one at start, as
    // the front-end does: a local user's idle connections to its command port cannot take all its descriptors.
    Child first = startAgent(true);
    ASSERT_TRUE(WaitForFileText(sandbox_.logFolder() + "/Agent.log", "Using HTTP port")) << log();
    const std::pair<std::string, std::string> limits = DescriptorLimits(first.pid);
    EXPECT_EQ(limits.first, limits.second);
    EXPECT_EQ(limits.second, DescriptorLimits(getpid()).second);
    EXPECT_NE(log().find("No system tray is available: the agent runs on without its menu"), std::string::npos);
    EXPECT_TRUE(WaitForFileText(runtime_ + "/Qor-Launchctl.runs", "list\n"));
    // The login item names the agent of the runtime directory.
    const std::string entry = sandbox_.home() + "/.config/autostart/com.Tervalonix.Orvanta.Agent.desktop";
    EXPECT_EQ(LinesContaining(ReadFile(entry), "Exec="),
              std::vector<std::string> {"Exec=\"" + runtime_ + "/Qor-Agent\""});

    // SIGHUP reopens the log: after a rotation the lines go to a new file.
    fs::rename(sandbox_.logFolder() + "/Agent.log", sandbox_.logFolder() + "/Agent.log.0");
    kill(first.pid, SIGHUP);
    ASSERT_TRUE(WaitForFileText(sandbox_.logFolder() + "/Agent.log", "Log reopened"));
    EXPECT_EQ(ReadFile(sandbox_.logFolder() + "/Agent.log.0").find("Log reopened"), std::string::npos);

    // A newer agent ends this one.
    const pid_t firstPid = first.pid;
    Child second = startAgent();
    const std::optional<int> ended = WaitExit(first, 60s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << *ended;
    ASSERT_TRUE(WaitForFileText(sandbox_.logFolder() + "/Agent.log", "Terminating agent PID " +
                                                                        std::to_string(firstPid)));
    EXPECT_EQ(LinesContaining(ReadFile(entry), "Exec=").size(), 1u);
    kill(second.pid, SIGTERM);
    ASSERT_TRUE(WaitExit(second, 60s).has_value());
}

TEST_F(AgentTrayTest, MenuInATrayWithTheServiceSubmenuWhileAltIsHeld) {
    Child tray = Spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                        "32", "--tint", "0x203040", "--transparent", "false", "--SetDockType", "false"});
    Xdotool({"search", "--sync", "--onlyvisible", "--class", "trayer"});

    Child agent = startAgent();
    ASSERT_TRUE(WaitForFileText(sandbox_.logFolder() + "/Agent.log", "Using HTTP port")) << log();
    EXPECT_EQ(log().find("No system tray is available"), std::string::npos);
    // Docked: the icon is drawn inside trayer's window.
    Box icon;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    do {
        for (const std::string& id : agentWindows(agent.pid)) icon = Geometry(id);
    } while (icon.width == 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_GT(icon.width, 0);
    ScreenBox("AgentTray-docked.png");

    // A click opens the menu below the icon; Alt held as it opens adds the Service submenu, one item more.
    auto openMenu = [&](bool alt) {
        std::vector<std::string> args = {"mousemove", std::to_string(icon.x + icon.width / 2),
                                         std::to_string(icon.y + icon.height / 2)};
        if (alt) args.insert(args.end(), {"keydown", "alt"});
        args.insert(args.end(), {"click", "1"});
        Xdotool(args);
        Box menu;
        const auto until = std::chrono::steady_clock::now() + 60s;
        do {
            for (const std::string& id : agentWindows(agent.pid)) {
                const Box window = Geometry(id);
                if (window.height > icon.height * 2) menu = window;
            }
        } while (menu.height == 0 && std::chrono::steady_clock::now() < until);
        // Held until the menu is up: the agent looks at the keys as it opens the menu, however late that is.
        if (alt) Xdotool({"keyup", "alt"});
        return menu;
    };
    const Box plain = openMenu(false);
    ASSERT_GT(plain.height, 0);
    EXPECT_GE(plain.y, icon.y + icon.height - 1);
    ScreenBox("AgentTray-menu.png");
    Xdotool({"key", "Escape"});
    const Box withService = openMenu(true);
    ScreenBox("AgentTray-menu-alt.png");
    EXPECT_GT(withService.height, plain.height);
    Xdotool({"key", "Escape"});

    // The last item quits the product: the service is stopped through the control tool and the agent ends.
    openMenu(false);
    Xdotool({"key", "Up", "Return"});
    const std::optional<int> ended = WaitExit(agent, 60s);
    ASSERT_TRUE(ended.has_value()) << log();
    EXPECT_EQ(*ended, 0);
    EXPECT_EQ(runs(Qor::kControlProgram), "stop\n");
    EXPECT_NE(log().find("Terminating..."), std::string::npos);
    Dispose(tray);
}

}  // namespace
