// "tervalonix:" links as the desktop opens them: xdg-open, without a desktop environment, finds the product's
// desktop entry as the default handler of x-scheme-handler/tervalonix and runs Qor-Frontend with the URL. A launch
// that comes before the guest waits for it; one for a running front-end is handed over (the running one keeps its
// pid, the new one ends with status 0) and starts at once; names that need escaping arrive intact (Python's
// parse_qs); bad URLs log their lines; a front-end started without a URL ends the one that runs. Help opens its site
// in the desktop's browser, and says so when the desktop cannot.

#include <sys/wait.h>

#include "Common/Kal.h"
#include "Platform/ProcessTable.h"
#include "Tests/Core/Tools/ToolsRig.h"
#include "Tests/Frontend/Console/FrontendRig.h"

namespace {

using namespace FrontendRig;

class FrontendUrls : public FrontendService {
protected:
    void SetUp() override {
        FrontendService::SetUp();
        configureFrontend();
        // The desktop entry as an install writes it, naming the build's front-end, and the user's choice of handler.
        std::string entry = ReadFile(QOR_DESKTOP_TEMPLATE);
        for (const char* key : {"@QOR_FRONTEND_EXEC@", "@QOR_FRONTEND_LINK@"}) {
            for (size_t at; (at = entry.find(key)) != std::string::npos;) {
                entry.replace(at, strlen(key), RuntimeProgram(Qor::kFrontendProgram));
            }
        }
        const std::string data = sandbox_.home() + "/.local/share";
        const std::string config = sandbox_.home() + "/.config";
        std::filesystem::create_directories(data + "/applications");
        std::filesystem::create_directories(config);
        WriteFile(data + "/applications/" + Qor::kFrontendDesktopEntry, entry);
        // The browser, stood in for by a program that writes down the address it was given.
        WriteFile(sandbox_.root() + "/browser", "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/opened\"\n", 0755);
        WriteFile(data + "/applications/browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + sandbox_.root() + "/browser %u\n");
        WriteFile(config + "/mimeapps.list",
                  std::string("[Default Applications]\nx-scheme-handler/tervalonix=") + Qor::kFrontendDesktopEntry +
                      "\nx-scheme-handler/https=browser.desktop\n");
        desktop_ = environment({{"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", config}, {"XDG_CURRENT_DESKTOP", ""},
                                {"DESKTOP_SESSION", ""}, {"BROWSER", ""}});
    }
    void TearDown() override {
        // The front-ends that xdg-open started are no children of the test.
        for (pid_t pid : ProcessTable::InstanceProcesses(Qor::kFrontendProgram)) kill(pid, SIGKILL);
        FrontendService::TearDown();
    }

    Child open(const std::string& url) {
        SpawnOptions options;
        options.environment = desktop_;
        options.captureStdout = options.captureStderr = false;
        return Spawn({"/usr/bin/xdg-open", url}, options);
    }
    // xdg-open runs the front-end in the foreground: for a URL handed over, it ends with the front-end's status.
    int openAndWait(const std::string& url) {
        Child opener = open(url);
        const std::optional<int> status = WaitExit(opener, 120s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    bool frontendShows(const std::string& text, size_t count = 1) {
        return WaitForFileTextCount(Qor::LogFilePath("FrontendApp.log"), text, count, 120s);
    }
    pid_t pidFileValue() {
        const std::string text = ReadFile(Qor::FrontendPidFile());
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    std::map<std::string, std::string> desktop_;
};

}  // namespace

TEST_F(FrontendUrls, DeferredImmediateHandedOverAndBad) {
    Child opener = open("tervalonix:Android%20a%26b%3Dc%23d%25e%2Bf%20Act%231");
    ASSERT_TRUE(frontendShows("Entering state CONNECTED")) << FrontendLog();
    ASSERT_TRUE(agentGot("/controller_flush")) << log();
    std::vector<std::string> paths;
    for (const std::string& target : frontendRequests()) paths.push_back(target.substr(0, target.find('?')));
    EXPECT_EQ(paths, (std::vector<std::string> {"/settz", "/setwindowsfrontendaddr", "/powerrun", "/controller_flush"}));
    EXPECT_EQ(ParseQs(agentRequests("/powerrun").back()), "activity=\npackage=a&b=c#d%e+f/Act#1\n");
    EXPECT_TRUE(frontendShows("Got deferred launch request for package a&b=c#d%e+f, activity Act#1"));
    const pid_t first = pidFileValue();
    ASSERT_GT(first, 0);

    // A second link while the first front-end runs: handed over, launched at once.
    EXPECT_EQ(openAndWait("tervalonix:Android%20com.example.game%20com.example.game.Main"), 0);
    EXPECT_TRUE(frontendShows("Got immediate launch request for package com.example.game, activity "
                              "com.example.game.Main"));
    ASSERT_TRUE(agentGot("/powerrun", 2)) << log();
    EXPECT_EQ(ParseQs(agentRequests("/powerrun").back()),
              "activity=\npackage=com.example.game/com.example.game.Main\n");
    EXPECT_EQ(pidFileValue(), first);
    EXPECT_EQ(ProcessTable::InstanceProcesses(Qor::kFrontendProgram), std::vector<pid_t> {first});
    EXPECT_EQ(LinesContaining(FrontendLog(), "Handed the launch URL over to the running front-end").size(), 1u);

    // Bad links, handed over like any other, log their lines.
    EXPECT_EQ(openAndWait("tervalonix:Android%20com.example.game"), 0);
    EXPECT_TRUE(frontendShows("Got invalid app launch URL: Android com.example.game"));
    EXPECT_EQ(openAndWait("tervalonix:iOS%20com.example.game%20Main"), 0);
    EXPECT_TRUE(frontendShows("Got unsupported app launch URL: iOS com.example.game Main"));
    EXPECT_EQ(RunProgram({RuntimeProgram(Qor::kFrontendProgram), "mailto:someone@example.com"}).status, 0);
    EXPECT_TRUE(frontendShows("Got unsupported URL: mailto:someone@example.com"));
    EXPECT_EQ(agentRequests("/powerrun").size(), 2u);

    // A front-end started without a link ends the running one and takes its place.
    SpawnOptions options;
    options.environment = desktop_;
    options.captureStdout = options.captureStderr = false;
    Child second = Spawn({RuntimeProgram(Qor::kFrontendProgram)}, options);
    EXPECT_TRUE(frontendShows("Terminating frontend PID " + std::to_string(first)));
    EXPECT_TRUE(WaitForProcessEnd(first, 60s));
    const std::optional<int> ended = WaitExit(opener, 60s);  // xdg-open ends with the first front-end
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
    ASSERT_TRUE(frontendShows("Entering state CONNECTED", 2)) << FrontendLog();
    EXPECT_EQ(pidFileValue(), second.pid);
    kill(second.pid, SIGTERM);
    EXPECT_TRUE(WaitExit(second, 60s).has_value());
    EXPECT_GT(KalGetPid(), 0);
}

TEST_F(FrontendUrls, HelpOpensTheSiteOfTheSettingsInTheDefaultBrowser) {
    WritePlist(Qor::StandardizePath(Qor::kUserSettingsFile),
               "{'Services': {'HelpSite': 'https://help.example.test/orvanta?from=frontend'}}");
    {
        auto frontend = startDriver({}, desktop_);
        frontend->command("help");
        EXPECT_TRUE(
            WaitForFileText(sandbox_.home() + "/opened", "https://help.example.test/orvanta?from=frontend", 60s));
        EXPECT_NE(FrontendLog().find("showHelp"), std::string::npos);
    }
    EXPECT_EQ(FrontendLog().find("Cannot open help site"), std::string::npos) << FrontendLog();

    // A desktop that cannot open it (xdg-open, stood in for, finds no browser): the log says so, and why.
    const std::string bin = sandbox_.root() + "/bin";
    std::filesystem::create_directories(bin);
    WriteFile(bin + "/xdg-open", "#!/bin/sh\nexit 3\n", 0755);
    std::map<std::string, std::string> browserless = desktop_;
    browserless["PATH"] = bin + ":" + getenv("PATH");
    auto frontend = startDriver({}, browserless);
    frontend->command("help");
    EXPECT_TRUE(frontendShows("Cannot hand 'https://help.example.test/orvanta?from=frontend' to the desktop: "
                              "xdg-open ended with status 3\n"));
    EXPECT_TRUE(frontendShows("Cannot open help site 'https://help.example.test/orvanta?from=frontend'\n"));
}
