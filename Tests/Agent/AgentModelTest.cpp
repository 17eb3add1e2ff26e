// The menu-bar agent's model driven without a tray: the service chains over a stand-in Qor-Control (success,
// failure, a hang, no program at all), the update item against lock files, the announcement against a Python
// stand-in for the guest's agent reached through a redirect file, the guest's two commands through curl, and the
// login item checked by desktop-file-validate.

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <map>
#include <regex>

#include <QCoreApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include "Agent/AgentModel.h"
#include "Agent/LoginItem.h"
#include "Common/Config.h"
#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

namespace {

using namespace TestSupport;
namespace fs = std::filesystem;

// Built on first use and shared by the tests, since a process may have only one. QCoreApplication
// keeps references to argc and argv, so they are static as well.
QCoreApplication& Application() {
    static int argc = 1;
    static char name[] = "AgentModelTest";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

// Runs the event loop until done() holds; false when it still does not after a minute.
bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before the deadline, so one that already holds returns true without
    // running any events.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A pidfd becomes readable when its process ends. The zero timeout makes this a look, not a wait,
// and the process is not reaped, so WaitExit can still collect its status.
bool Ended(const Child& child) {
    pollfd ready = {child.pidfd, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

// A process running program (a shell: reading a pipe that nobody writes), in this test's instance.
Child WaitingProcess(const std::string& program) {
    // One pipe serves all the waiting processes. This test keeps the write end open and never
    // writes, so their read neither returns nor sees an end of file; close-on-exec keeps stray
    // copies out of the children.
    static int idle[2] = {-1, -1};
    if (idle[0] == -1 && pipe2(idle, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    SpawnOptions options;
    options.stdinFd = idle[0];
    // echo and read are built into the shell, so no other program takes over: the pid stays that
    // of a process whose executable is the given program.
    Child child = Spawn({program, "-c", "echo ready; read line"}, options);
    std::string seen;
    // Once it speaks it runs the program.
    if (!WaitForOutput(child.stdoutFd, &seen, "ready\n")) throw std::runtime_error("no " + program);
    return child;
}

// A stand-in of the product's program name in the tree at folder, running.
Child ProgramProcess(const std::string& folder, const std::string& name) {
    return WaitingProcess(StandInProgram(folder, name));
}

class AgentModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        Application();
        runtime_ = sandbox_.root() + "/runtime";
        fs::create_directories(runtime_);
        // The stand-in control tool: records each word, then does what outcome-<word> says (an exit status, or
        // "hang": it waits until killed, its pid in "hung").
        WriteFile(runtime_ + "/Qor-Control",
                  "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$1\" >> \"$d/words\"\n"
                  "o=$(cat \"$d/outcome-$1\" 2>/dev/null || echo 0)\n"
                  "if [ \"$o\" = hang ]; then echo $$ > \"$d/hung\"; exec sleep 1000; fi\nexit \"$o\"\n",
                  0755);
        // Written before ConfigInit and before the model is made, so that both start from the
        // sandbox's runtime folder and version.
        sandbox_.writePreferences("{'RuntimeDir': " + PythonLiteral(runtime_) + ", 'Version': '1.2.3'}");
        sandbox_.writeGuid("GUID-1234");
        LoggerInit(Qor::kAgentLogName);
        ConfigInit();
        model_ = std::make_unique<AgentModel>();
        model_->changed = [this] {
            // The callback may come without a new state. Repeats in a row are dropped, so a test
            // can compare the exact path, such as 4, 3, 2 for a restart.
            if (states_.empty() || states_.back() != model_->state()) states_.push_back(model_->state());
        };
        model_->alert = [this](const QString& text) { alerts_.push_back(text.toStdString()); };
    }
    void TearDown() override { LoggerFini(); }

    std::string log() const { return ReadFile(sandbox_.logFolder() + "/Agent.log"); }
    std::vector<std::string> words() const {
        // The tool creates the file on its first run, so a missing file means that it was not run.
        return FileExists(runtime_ + "/words") ? SplitLines(ReadFile(runtime_ + "/words")) : std::vector<std::string> {};
    }
    // A word without an outcome file makes the tool exit with 0, so an empty map means that
    // everything succeeds. The recorded states are cleared too, which keeps settled() false until
    // the next action reports one.
    void reset(const std::map<std::string, std::string>& outcomes) {
        for (const char* word : {"start", "stop", "kill"}) fs::remove(runtime_ + "/outcome-" + std::string(word));
        for (const auto& [word, outcome] : outcomes) WriteFile(runtime_ + "/outcome-" + word, outcome + "\n");
        fs::remove(runtime_ + "/words");
        states_.clear();
        alerts_.clear();
    }
    // No state yet counts as not settled, so a wait cannot end before the action has begun. A
    // restart goes straight from stopping to starting and so does not look settled halfway.
    bool settled() const {
        return !states_.empty() && states_.back() != AgentModel::kStarting && states_.back() != AgentModel::kStopping;
    }

    // Declared before model_ and so destroyed after it: the sandbox outlives the model that uses
    // its files.
    Sandbox sandbox_;
    std::string runtime_;
    std::unique_ptr<AgentModel> model_;
    std::vector<int> states_;
    std::vector<std::string> alerts_;
};

// In the expected states 3 is starting, 4 stopping, 2 running, 1 stopped, and 0 is where a failed
// action ends. For example, a restart whose stop exits with 1 goes on to kill; kill exits with 0,
// so start runs too, giving the words stop, kill, start and the states 4, 3, 2.
TEST_F(AgentModelTest, ServiceChainsFollowTheControlToolsOutcome) {
    enum Action { kStart, kStop, kRestart, kTerminate };
    const std::string control = runtime_ + "/Qor-Control";
    const std::string kept = sandbox_.root() + "/Qor-Control.kept";
    struct Case {
        const char* name;
        Action action;
        std::map<std::string, std::string> outcomes;  // "missing": no control tool at all
        std::vector<int> states;
        std::vector<std::string> words;
        // Set when the callback given to terminateOrvantaProcesses is expected to run. It and
        // alert exclude each other: a termination either completes or tells the user that it could
        // not.
        bool completed = false;
        bool alert = false;
    } cases[] = {
        {"start", kStart, {}, {3, 2}, {"start"}},
        {"start fails", kStart, {{"start", "1"}}, {3, 0}, {"start"}},
        {"start without a control tool", kStart, {{"missing", ""}}, {3, 0}, {}},
        {"stop", kStop, {}, {4, 1}, {"stop"}},
        {"stop fails, kill works", kStop, {{"stop", "1"}}, {4, 1}, {"stop", "kill"}},
        {"stop and kill fail", kStop, {{"stop", "1"}, {"kill", "2"}}, {4, 0}, {"stop", "kill"}},
        {"stop without a control tool", kStop, {{"missing", ""}}, {4, 0}, {}},
        {"restart", kRestart, {}, {4, 3, 2}, {"stop", "start"}},
        {"restart, stop times out, kill works", kRestart, {{"stop", "1"}}, {4, 3, 2}, {"stop", "kill", "start"}},
        {"restart, stop and kill fail", kRestart, {{"stop", "1"}, {"kill", "1"}}, {4, 0}, {"stop", "kill"}},
        {"restart, start fails", kRestart, {{"start", "1"}}, {4, 3, 0}, {"stop", "start"}},
        {"terminate", kTerminate, {}, {4, 1}, {"stop"}, true},
        {"terminate, stop fails, kill works", kTerminate, {{"stop", "1"}}, {4, 1}, {"stop", "kill"}, true},
        {"terminate, stop and kill fail", kTerminate, {{"stop", "1"}, {"kill", "1"}}, {4, 0}, {"stop", "kill"},
         false, true},
        {"terminate without a control tool", kTerminate, {{"missing", ""}}, {4, 0}, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.outcomes);
        const bool missing = c.outcomes.count("missing") > 0;
        // Moved aside instead of deleted, so that the same executable file can be put back for the
        // next case.
        if (missing) fs::rename(control, kept);
        bool completed = false;
        // The log grows across the cases; this offset limits the search below to the lines of the
        // current one.
        const size_t logged = log().size();
        switch (c.action) {
            case kStart: model_->orvantaDebugStart(); break;
            case kStop: model_->orvantaDebugStop(); break;
            case kRestart: model_->orvantaDebugRestart(); break;
            case kTerminate: model_->terminateOrvantaProcesses([&] { completed = true; }); break;
        }
        ASSERT_TRUE(RunUntil([&] { return settled(); }));
        if (missing) fs::rename(kept, control);
        EXPECT_EQ(states_, c.states);
        EXPECT_EQ(words(), c.words);
        if (!missing) {
            // Each run of the tool names its word and both of its outcomes' handlers, then the tool.
            const std::string lines = log().substr(logged);
            // The dot does not match a newline, so the pattern takes two adjacent log lines and
            // allows whatever prefix the second one has. Group 1 is the word, group 2 the path of
            // the tool.
            const std::regex run(R"(doOrvantaControlAsync\((\w+), 0x[0-9a-f]+, 0x[0-9a-f]+\)\n.*)"
                                 R"(doOrvantaControlAsync: using path (.*)\n)");
            std::vector<std::string> runs;
            for (auto match = std::sregex_iterator(lines.begin(), lines.end(), run); match != std::sregex_iterator();
                 ++match) {
                runs.push_back((*match)[1]);
                EXPECT_EQ((*match)[2], control);
            }
            EXPECT_EQ(runs, c.words) << lines;
        }
        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(alerts_, c.alert ? std::vector<std::string> {"Cannot stop Orvanta.  Please try again."}
                                   : std::vector<std::string> {});
        // Start is offered only when stopped, stop and restart only when running. After a failure,
        // state 0, none of the three is enabled.
        EXPECT_EQ(model_->startEnabled(), c.states.back() == 1);
        EXPECT_EQ(model_->stopEnabled(), c.states.back() == 2);
        EXPECT_EQ(model_->restartEnabled(), c.states.back() == 2);
    }
}

// A restart stops the product, then starts the front-end of the tree the per-user link names; without the link it
// starts none.
TEST_F(AgentModelTest, RestartStartsTheLinkedTreesFrontend) {
    const std::string tree = sandbox_.root() + "/tree";
    const std::string started = sandbox_.root() + "/frontend-started";
    fs::create_directories(tree + "/Runtime");
    WriteFile(tree + "/Runtime/" + Qor::kFrontendProgram, "#!/bin/sh\necho started >> '" + started + "'\n", 0755);
    const std::string link = Qor::StandardizePath(Qor::kAppBundleLink);
    fs::create_directories(fs::path(link).parent_path());
    // The case without a link has to come first: the link stays once it is made, and so does the
    // file that the front-end writes.
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "no link");
        reset({});
        if (linked) fs::create_symlink(tree, link);
        model_->orvantaRestart();
        ASSERT_TRUE(RunUntil([&] { return settled(); }));
        // Ends at stopped, unlike the debug restart: the control tool is asked only to stop, and
        // starting is left to the front-end.
        EXPECT_EQ(states_, (std::vector<int> {4, 1}));
        EXPECT_EQ(words(), (std::vector<std::string> {"stop"}));
        // The front-end is started (or not) in the same turn as the stop's success is taken.
        if (linked) {
            EXPECT_TRUE(WaitForFileText(started, "started\n")) << log();
        } else {
            // Matched letter for letter as the agent logs it, so a change to the message has to be
            // made here too.
            EXPECT_NE(log().find("Cannot resolve fontend path"), std::string::npos) << log();
            EXPECT_FALSE(FileExists(started));
        }
    }
}

TEST_F(AgentModelTest, AHungControlToolHoldsTheStateUntilItEnds) {
    reset({{"stop", "hang"}});
    model_->orvantaDebugRestart();
    // The newline shows that the whole pid has been written, so it can be read back below.
    ASSERT_TRUE(WaitForFileText(runtime_ + "/hung", "\n"));
    // The poll leaves a running action alone.
    model_->updateState();
    EXPECT_EQ(model_->state(), AgentModel::kStopping);
    EXPECT_EQ(model_->statusTitle().toStdString(), "Orvanta is Stopping");
    EXPECT_FALSE(model_->stopEnabled() || model_->startEnabled() || model_->restartEnabled());
    // Killed, the stop has failed: kill, then start.
    kill(std::atoi(ReadFile(runtime_ + "/hung").c_str()), SIGKILL);
    ASSERT_TRUE(RunUntil([&] { return settled(); }));
    EXPECT_EQ(states_, (std::vector<int> {4, 3, 2}));
    EXPECT_EQ(words(), (std::vector<std::string> {"stop", "kill", "start"}));
    // The running state came from the tool's exit status alone. With no action in progress the
    // poll looks for the service itself, finds none, and the title turns to stopped.
    model_->updateState();  // no service runs here
    EXPECT_EQ(model_->statusTitle().toStdString(), "Orvanta is Stopped");
}

// The product's programs are found by their executables: a front-end started as the installed command (a link of
// another name) ends too, and a program that only bears the name of one is left alone.
TEST_F(AgentModelTest, EndingTheProductSignalsOnlyThisUsersProgramsByTheirExecutables) {
    reset({});
    const std::string tree = sandbox_.root() + "/programs";
    fs::create_directories(sandbox_.root() + "/bin");
    const std::string command = sandbox_.root() + "/bin/tervalonix-orvanta";
    // The link has another name than the program it leads to, so a search by command name would
    // miss this process.
    fs::create_symlink(StandInProgram(tree, Qor::kFrontendProgram), command);
    Child frontend = WaitingProcess(command);
    Child kal = ProgramProcess(tree, Qor::kKalProgram);
    // Its name begins with the front-end's full name, so a comparison by prefix would end it by
    // mistake.
    Child bystander = ProgramProcess(tree, "Qor-Frontendx");
    // The reverse case: the command bears the front-end's name but the executable behind it is the
    // system shell, so a search by command name would end it.
    fs::create_symlink("/bin/sh", sandbox_.root() + "/" + Qor::kFrontendProgram);
    Child impostor = WaitingProcess(sandbox_.root() + "/" + Qor::kFrontendProgram);
    bool quit = false;
    // Stands in for leaving the application, so the test can wait until the model has finished and
    // then look at the processes.
    model_->quit = [&] { quit = true; };
    model_->orvantaQuit();
    ASSERT_TRUE(RunUntil([&] { return quit; }));
    for (Child* child : {&frontend, &kal}) {
        const std::optional<int> status = WaitExit(*child);
        ASSERT_TRUE(status.has_value());
        // Death by SIGTERM shows that the model ended them; a shell whose read had merely returned
        // would have exited with a status.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    }
    EXPECT_FALSE(Ended(bystander));
    EXPECT_FALSE(Ended(impostor));
    EXPECT_NE(log().find("Terminating..."), std::string::npos);
}

TEST_F(AgentModelTest, UpdateItemFollowsTheLockFile) {
    const std::string caches = sandbox_.home() + "/Library/Caches/Tervalonix Orvanta";
    fs::create_directories(caches);
    const std::string lock = caches + "/" + Qor::kUpdateLockName;
    WriteFile(runtime_ + "/Qor-UpdaterAgent", "#!/bin/sh\necho started >> \"$(dirname \"$0\")/updater-agent\"\n",
              0755);
    // Runs under the updater agent's program name, because its pid is the one that the lock file
    // must be accepted for.
    Child live = ProgramProcess(sandbox_.root() + "/programs", Qor::kUpdaterAgentProgram);
    Child dead = ProgramProcess(sandbox_.root() + "/programs", "ended");
    // Copied before the process is disposed of. The number is then one that the system really gave
    // out but whose process has ended, as in a lock file left behind.
    const pid_t deadPid = dead.pid;
    Dispose(dead);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool running;
    } cases[] = {
        {"no lock file", [&] { fs::remove(lock); }, false},
        {"a dead process", [&] { WriteFile(lock, std::to_string(deadPid) + "\n"); }, false},
        {"no number", [&] { WriteFile(lock, "agent\n"); }, false},
        {"a live process", [&] { WriteFile(lock, std::to_string(live.pid) + "\n"); }, true},
        {"gone again", [&] { fs::remove(lock); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // The title follows the poll, so it is run after each change to the lock file.
        model_->updateState();
        EXPECT_EQ(model_->updateTitle().toStdString(),
                  c.running ? "Downloading and Installing Updates" : "Check for Updates");
        EXPECT_EQ(model_->updateEnabled(), !c.running);
        // Removes the trace of the previous case, so a file seen below was written by this call.
        fs::remove(runtime_ + "/updater-agent");
        model_->checkForUpdates();
        if (c.running) {
            // While an update runs, the call must start no second agent even though the menu item,
            // which is disabled, is bypassed here.
            EXPECT_FALSE(FileExists(runtime_ + "/updater-agent"));
        } else {
            EXPECT_TRUE(WaitForFileText(runtime_ + "/updater-agent", "started\n"));
        }
    }
}

TEST_F(AgentModelTest, AnnouncesItsPortUntilTheGuestSaysOk) {
    model_->setupCommandProcessor();
    ASSERT_GE(model_->agentPort(), 10000);
    const std::string privateDir = Qor::InstancePrivateDir();
    fs::create_directories(privateDir);
    chmod(privateDir.c_str(), 0700);
    Child kal = ProgramProcess(sandbox_.root() + "/service", Qor::kKalProgram);
    WriteFile(Qor::InstancePidFile(), std::to_string(kal.pid) + "\n");

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    SpawnOptions options;
    options.stdinFd = fds[0];
    // The arguments are the answers in order: an HTTP error, a refusal in the body, then
    // acceptance. Only the last may end the announcing.
    Child guest = Spawn({QOR_PYTHON, QOR_TEST_AGENT_DIR "/guest_agent.py", "404", "not ok", "ok"}, options);
    // The child has its own copy. The write end stays open until the end of the test, so the guest
    // does not see its input end early.
    close(fds[0]);
    std::string seen;
    ASSERT_TRUE(WaitForOutput(guest.stdoutFd, &seen, "\n"));
    // The first line the guest prints is the port it listens on; the lines after it are the
    // requests it received.
    const std::string port = seen.substr(0, seen.find('\n'));

    // No redirect file yet: each tick says so and sends nothing.
    model_->kalCheckTick();
    EXPECT_TRUE(model_->advertising());
    ASSERT_TRUE(RunUntil([&] { return log().find("No network redirect rule for guest port 9999") != std::string::npos; }));
    EXPECT_NE(log().find("Advertising agent on port " + std::to_string(model_->agentPort()) + " to KAL " +
                         std::to_string(kal.pid)),
              std::string::npos);

    // The missing rule did not end the announcing, so a later attempt picks up the file without
    // another call from the test.
    WriteFile(Qor::NetworkRedirectFile("tcp", 9999), port + "\n");
    ASSERT_TRUE(RunUntil([&] { return !model_->advertising(); })) << log();
    const std::string request = "GET /setwindowsagentaddr?arg=10.0.2.2:" + std::to_string(model_->agentPort());
    // One request for each of the three answers, all carrying the same port: a refusal leads to a
    // repeat, not to a change.
    ASSERT_TRUE(WaitForOutput(guest.stdoutFd, &seen, request + "\n" + request + "\n" + request + "\n")) << seen;
    std::string text = log();
    // A message that is missing gives npos, the largest value, which fails the comparison that has
    // it on the left. Only the last position therefore needs a check of its own.
    const size_t notFound = text.find("Cannot advertise agent: Not Found");
    const size_t notOk = text.find("Advertise response: not ok");
    const size_t ok = text.find("Advertise response: ok\n");
    const size_t connected = text.find("Agent is connected with guest");
    ASSERT_NE(connected, std::string::npos) << text;
    EXPECT_LT(notFound, notOk);
    EXPECT_LT(notOk, ok);
    EXPECT_LT(ok, connected);
    EXPECT_EQ(LinesContaining(text, "Agent is connected with guest").size(), 1u);

    // The same service is not announced to again; a new one is.
    model_->kalCheckTick();
    EXPECT_FALSE(model_->advertising());
    // The first service keeps running, so what makes this one new is the different pid in the pid
    // file.
    Child restarted = ProgramProcess(sandbox_.root() + "/service", Qor::kKalProgram);
    WriteFile(Qor::InstancePidFile(), std::to_string(restarted.pid) + "\n");
    model_->kalCheckTick();
    EXPECT_TRUE(model_->advertising());
    ASSERT_TRUE(RunUntil([&] { return !model_->advertising(); })) << log();
    text = log();
    EXPECT_NE(text.find("to KAL " + std::to_string(restarted.pid)), std::string::npos);
    // The count covers the whole log: one connection for each service, and none added by the
    // repeated tick in between.
    EXPECT_EQ(LinesContaining(text, "Agent is connected with guest").size(), 2u);
    close(fds[1]);
}

TEST_F(AgentModelTest, AnswersTheGuestsCommands) {
    model_->setupCommandProcessor();
    const std::string base = "http://127.0.0.1:" + std::to_string(model_->agentPort());
    // Runs one curl command and returns what it printed.
    auto curl = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-S"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child = Spawn(argv);
        // The model answers from this same thread, so the event loop has to turn while curl waits.
        // A blocking wait here would leave the request unanswered.
        EXPECT_TRUE(RunUntil([&] { return Ended(child); }));
        const std::string out = ReadAll(child.stdoutFd);
        WaitExit(child);
        return out;
    };
    // %20 must arrive as a space and %2B as a plus sign, so the log line below shows that the form
    // values are decoded once.
    EXPECT_EQ(curl({"-d", "packageName=com.example%20app&activityName=Main%2B", base + "/topActivityInfo"}), "ok");
    EXPECT_NE(log().find("Top package com.example app, activity Main+"), std::string::npos);
    // The same command without a body is still answered with ok.
    EXPECT_EQ(curl({"-X", "POST", base + "/topActivityInfo"}), "ok");
    const std::string user = curl({base + "/getuserdata?email=x@example.com"});
    // The guid and the version come from the files written in SetUp. The email stays empty
    // although the request names one.
    EXPECT_EQ(user, "{'guid': 'GUID-1234', 'email': '', 'version': '1.2.3', 'culture': '" +
                        QLocale::system().name().toStdString() + "', 'success': true}");
    // An unknown path gets the body 0.
    EXPECT_EQ(curl({base + "/nothing"}), "0");
}

TEST(LoginItem, IsOneValidEntryUnlessTheUserDisabledIt) {
    Sandbox sandbox;
    LoggerInit(Qor::kAgentLogName);
    const std::string config = sandbox.root() + "/config";
    // Set before the path is first asked for, so that the entry lands in the sandbox and not in
    // the user's own configuration.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string entry = config + "/autostart/com.Tervalonix.Orvanta.Agent.desktop";
    EXPECT_EQ(LoginItemPath(), entry);
    // The quoted case shows two layers of escaping. Quoting the Exec argument turns $ into \$, and
    // the escaping of desktop file strings doubles that backslash, so the file holds \\$. A single
    // backslash becomes two and then four, and % becomes %%.
    struct Case {
        const char* name;
        std::string before;  // empty: no file
        std::string program;
        std::string exec;    // expected Exec line; empty: the file as it was before
    } cases[] = {
        {"none yet", "", "/opt/orvanta/Runtime/Qor-Agent", "Exec=\"/opt/orvanta/Runtime/Qor-Agent\""},
        {"characters to quote", "", "/home/a b/$x \"q\"/100%/back\\slash/Qor-Agent",
         "Exec=\"/home/a b/\\\\$x \\\\\"q\\\\\"/100%%/back\\\\\\\\slash/Qor-Agent\""},
        {"another program's path", "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/Qor-Agent\n",
         "/new/Qor-Agent", "Exec=\"/new/Qor-Agent\""},
        {"disabled by the user", "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/Qor-Agent\nHidden=true\n",
         "/new/Qor-Agent", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder, so the installer also has to create it when no
        // earlier entry exists.
        fs::remove_all(config);
        if (!c.before.empty()) {
            fs::create_directories(config + "/autostart");
            WriteFile(entry, c.before);
        }
        EXPECT_TRUE(LoginItemInstall(c.program));
        EXPECT_TRUE(LoginItemInstall(c.program));  // again: still one entry
        // The whole folder is compared, so a leftover temporary file or a second entry under
        // another name would fail too.
        EXPECT_EQ(std::vector<std::string> {entry},
                  [&] {
                      std::vector<std::string> files;
                      for (const auto& e : fs::directory_iterator(config + "/autostart")) files.push_back(e.path());
                      return files;
                  }());
        const std::string text = ReadFile(entry);
        if (c.exec.empty()) {
            // An entry the user has hidden must stay as it was, byte for byte, even though it
            // names another program.
            EXPECT_EQ(text, c.before);
            continue;
        }
        // One Exec line means that the old one was replaced; an appended line would leave two.
        EXPECT_EQ(LinesContaining(text, "Exec=").size(), 1u);
        EXPECT_EQ(LinesContaining(text, "Exec=")[0], c.exec);
        const RunResult valid = RunProgram({"/usr/bin/desktop-file-validate", entry});
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    }
    // The variable belongs to the whole process, so it is cleared to keep later tests from using
    // this sandbox's folder.
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
