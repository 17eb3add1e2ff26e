// From the update agent to the new tree's front-end, as the user meets it on an X display of its own: the agent
// fetches and verifies the payload, the updater's window asks (xdotool presses its default button), the front-end
// that runs is ended and awaited, the tree is swapped, and the new tree's front-end starts. A tree whose front-end
// cannot start is swapped back (diff -r), and the failure view offers the feedback tool. Screenshots (xwd) show
// each window, left in the working directory as UpdaterWindow-*.png.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "Platform/Constants.h"
#include "Tests/Support/WindowSupport.h"
#include "Tests/Updater/UpdateRig.h"

namespace {

using namespace UpdateRig;
using namespace WindowSupport;
namespace fs = std::filesystem;

class UpdaterWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefix_ = sandbox_.root() + "/prefix";
        tree_ = prefix_ + "/tervalonix-orvanta";
        MakeTree(tree_, "1.0", home("frontend-started"));
        for (const char* program : {Qor::kUpdaterAgentProgram, Qor::kUpdaterProgram}) {
            fs::copy_file(RuntimeProgram(program), tree_ + "/Runtime/" + program);
            chmod((tree_ + "/Runtime/" + program).c_str(), 0755);
        }
        WriteFile(tree_ + "/Runtime/Qor-LogCollector", "#!/bin/sh\necho reported > \"$HOME/feedback\"\n", 0755);
        // The links a first-run setup leaves.
        fs::create_directories(home("Library/Tervalonix Orvanta"));
        fs::create_symlink(tree_, home("Library/Tervalonix Orvanta/AppBundle"));
        fs::create_symlink("AppBundle/Runtime", home("Library/Tervalonix Orvanta/Runtime"));
        sandbox_.writeGuid("GUID-1");
        sandbox_.writePreferences("{'RuntimeDir': '~/Library/Tervalonix Orvanta/Runtime', 'Version': '1.0'}");
        pristine_ = sandbox_.root() + "/pristine";
        ASSERT_EQ(RunProgram({"/bin/cp", "-a", tree_, pristine_}).status, 0);
        docroot_ = sandbox_.root() + "/docroot";
        fs::create_directories(docroot_ + "/updates");
        server_ = std::make_unique<Server>(docroot_);
        WritePlist(home("Library/Preferences/com.Tervalonix.Orvanta.User.plist"),
                   "{'Services': {'UpdateServer': " + PythonLiteral(server_->url("")) +
                       ", 'CAFile': " + PythonLiteral(TestKeys().caCert) + "}}");
    }

    std::string home(const std::string& path) const { return sandbox_.home() + "/" + path; }
    std::string logPath() const { return sandbox_.logFolder() + "/Updater.log"; }
    std::string log() const { return ReadFile(logPath()); }

    // Serves a payload of the tree at folder as the update of version 1.0.
    void serveUpdate(const std::string& folder) {
        MakePayload(folder, docroot_ + "/payload.tar");
        WriteFile(docroot_ + "/updates/1.0.txt", server_->url("/payload.tar") + ";" + Sha1(docroot_ + "/payload.tar"));
    }

    // Return on the window's default button (no window manager gives it the focus: the pointer does).
    void pressReturn(const std::string& id) { Xdotool({"mousemove", "--window", id, "5", "5", "key", "Return"}); }

    // Screenshots until the window, the only thing on the black screen, has drawn itself where it is, in the middle of
    // the screen unless it is an alert (placed by Qt); the last one stays as UpdaterWindow-<name>.png.
    void expectShown(const std::string& name, const std::string& window, bool centred = true) {
        const Box box = Geometry(window);
        EXPECT_EQ(ScreenUntil("UpdaterWindow-" + name + ".png", "print(*image.box())", BoxText(box)), BoxText(box))
            << name;
        if (centred) {
            EXPECT_LE(std::abs(box.x + box.width / 2 - 640), 1) << name;
            EXPECT_LE(std::abs(box.y + box.height / 2 - 512), 1) << name;
        }
    }

    Sandbox sandbox_;
    std::string prefix_, tree_, pristine_, docroot_;
    std::unique_ptr<Server> server_;
};

TEST_F(UpdaterWindowTest, FromTheAgentToTheNewTreesFrontend) {
    const std::string newTree = sandbox_.root() + "/new";
    MakeTree(newTree, "2.0", home("frontend-started"));
    WriteFile(newTree + "/Runtime/Qor-Updater", "the new updater\n", 0755);
    serveUpdate(newTree);
    // A front-end runs, started as the installed command (a link of another name): it is ended, and its end
    // awaited, before the swap.
    const std::string command = sandbox_.root() + "/tervalonix-orvanta";
    fs::create_symlink(StandInProgram(sandbox_.root() + "/running", Qor::kFrontendProgram), command);
    Child running = Spawn({command, "-c",
                           "trap 'echo ended >> \"$HOME/old-frontend\"; exit 0' TERM; echo ready; "
                           "while :; do sleep 1; done"});
    std::string seen;
    ASSERT_TRUE(WaitForOutput(running.stdoutFd, &seen, "ready\n"));

    Child agent = Spawn({tree_ + "/Runtime/" + Qor::kUpdaterAgentProgram});
    const std::string id = WaitForWindow("Tervalonix Updater");
    ASSERT_TRUE(WaitForFileText(logPath(), "Offering the update to version 2.0\n")) << log();
    expectShown("confirm", id);
    EXPECT_FALSE(FileExists(home("frontend-started")));
    pressReturn(id);

    ASSERT_TRUE(WaitForFileText(home("frontend-started"), "2.0 \n", 120s)) << log();
    const std::optional<int> status = WaitExit(agent, 120s);
    ASSERT_TRUE(status.has_value()) << log();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(ReadFile(home("old-frontend")), "ended\n");
    WaitExit(running);
    const RunResult diff = RunProgram({"/usr/bin/diff", "-r", "--no-dereference", newTree, tree_});
    EXPECT_EQ(diff.status, 0) << diff.out;
    // No backup, no copy, no extracted payload left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(prefix_), fs::directory_iterator()), 1);
    for (const fs::directory_entry& entry : fs::directory_iterator(home("Library/Caches/Tervalonix Orvanta"))) {
        EXPECT_EQ(entry.path().filename().string().rfind("Update-", 0), std::string::npos) << entry.path();
    }
    const std::string text = log();
    for (const char* line : {"Checking for updates", "Starting updater", "Starting installer thread",
                             "Replacing orvanta at", "Starting orvanta at path", "Unmounting"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(UpdaterWindowTest, AFrontendThatCannotStartBringsTheOldTreeBack) {
    const std::string newTree = sandbox_.root() + "/new";
    MakeTree(newTree, "2.0", home("frontend-started"));
    WriteFile(newTree + "/Runtime/Qor-Frontend", std::string(64, '\x7f'), 0755);  // no program the kernel runs
    serveUpdate(newTree);

    Child agent = Spawn({tree_ + "/Runtime/" + Qor::kUpdaterAgentProgram});
    std::string id = WaitForWindow("Tervalonix Updater");
    ASSERT_TRUE(WaitForFileText(logPath(), "Offering the update to version 2.0\n")) << log();
    pressReturn(id);
    ASSERT_TRUE(WaitForFileText(sandbox_.logFolder() + "/Updater.log", "Reason: Cannot start orvanta", 120s)) << log();
    id = WaitForWindow("Tervalonix Updater");
    expectShown("failed", id);
    // The failure's report, complete before the view shows: where it was raised, down to the updater's own frames.
    const std::regex report(R"(Caught fatal exception\n.*    Name:   Fatal\n.*    Reason: Cannot start orvanta\n)"
                            R"(.*    UserInfo:\n.*    Call Stack:\n(.*        \S.*\n)+)");
    const std::string failed = log();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(failed, match, report)) << failed;
    EXPECT_NE(match.str().find(std::string(Qor::kUpdaterProgram) + "("), std::string::npos) << match.str();
    const RunResult diff = RunProgram({"/usr/bin/diff", "-r", "--no-dereference", pristine_, tree_});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(std::distance(fs::directory_iterator(prefix_), fs::directory_iterator()), 1);
    // The failure view's default button: the feedback tool, and the updater quits.
    pressReturn(id);
    EXPECT_TRUE(WaitForFileText(home("feedback"), "reported\n"));
    const std::optional<int> status = WaitExit(agent, 120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(log().find("Restoring orvanta from"), std::string::npos);
}

// A payload that fails a check is never offered: the window says so from the start, its button opens the feedback
// tool, and neither the running front-end nor the tree is touched. The updater is run as the agent runs it, with a
// payload the agent did not check (anyone may run it with any file).
TEST_F(UpdaterWindowTest, APayloadThatFailsItsChecksIsNeverOffered) {
    const std::string command = sandbox_.root() + "/tervalonix-orvanta";
    fs::create_symlink(StandInProgram(sandbox_.root() + "/running", Qor::kFrontendProgram), command);
    std::string seen;
    Child running = Spawn({command, "-c", "echo ready; while :; do sleep 1; done"});
    ASSERT_TRUE(WaitForOutput(running.stdoutFd, &seen, "ready\n"));
    const std::string newTree = sandbox_.root() + "/new";
    MakeTree(newTree, "2.0", home("frontend-started"));
    const std::string sameTree = sandbox_.root() + "/same";
    MakeTree(sameTree, "1.0", home("frontend-started"));
    const std::string payload = sandbox_.root() + "/payload.tar";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string why;  // the reason the log gives
    } cases[] = {
        {"signed by another key", [&] {
             MakePayload(newTree, payload);
             Sign(payload, TestKeys().otherKey);
         },
         "the signature is not one of the update keys'"},
        {"unsigned", [&] {
             MakePayload(newTree, payload);
             fs::remove(payload + ".sig");
         },
         "signature is not valid: cannot read " + payload + ".sig"},
        {"no newer", [&] { MakePayload(sameTree, payload); }, "is not newer than the installed version 1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(sandbox_.logFolder() + "/Updater.log");
        fs::remove(home("feedback"));
        c.make();
        Child updater = Spawn({tree_ + "/Runtime/" + Qor::kUpdaterProgram, "local", payload});
        const std::string id = WaitForWindow("Tervalonix Updater");
        ASSERT_TRUE(WaitForFileText(sandbox_.logFolder() + "/Updater.log", "Reason: Cannot mount disk image")) << log();
        expectShown(std::string("refused-") + c.name, id);
        pressReturn(id);
        EXPECT_TRUE(WaitForFileText(home("feedback"), "reported\n"));
        const std::optional<int> status = WaitExit(updater, 60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        const std::string text = log();
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_EQ(text.find("Offering the update"), std::string::npos) << text;
        EXPECT_EQ(text.find("Starting installer thread"), std::string::npos) << text;
        EXPECT_FALSE(WaitExit(running, 0s).has_value()) << "the running front-end was ended";
    }
    EXPECT_FALSE(FileExists(home("frontend-started")));
    EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", "--no-dereference", pristine_, tree_}).status, 0);
    for (const fs::directory_entry& entry : fs::directory_iterator(home("Library/Caches/Tervalonix Orvanta"))) {
        EXPECT_EQ(entry.path().filename().string().rfind("Update-", 0), std::string::npos) << entry.path();
    }
}

TEST_F(UpdaterWindowTest, RefusesToBeRunWithoutAnUpdate) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>> {{}, {"local"}, {"install", "x"},
                                                                                       {"local", "x", "y"}}) {
        std::vector<std::string> argv = {tree_ + "/Runtime/" + Qor::kUpdaterProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        Child updater = Spawn(argv);
        const std::string id = WaitForWindow("Tervalonix Updater");
        if (args.empty()) expectShown("bad-launch", id, false);
        pressReturn(id);
        const std::optional<int> status = WaitExit(updater, 60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
    }
    EXPECT_EQ(RunProgram({"/usr/bin/diff", "-r", "--no-dereference", pristine_, tree_}).status, 0);
}

// "remote": the update button opens the page in the browser (xdg-open, stood in for here: as without a desktop
// environment, it ends when the browser it ran ends; it finds no browser for one page), an https page only, and says
// so when the browser did not get it. The window goes as soon as the page is handed over.
TEST_F(UpdaterWindowTest, OpensOnlyHttpsPagesOfUpdates) {
    const std::string bin = sandbox_.root() + "/bin";
    fs::create_directories(bin);
    const std::string browser = home("browser");
    ASSERT_EQ(mkfifo(browser.c_str(), 0600), 0);
    WriteFile(bin + "/xdg-open",
              "#!/bin/sh\ncase \"$1\" in *nobrowser) exit 3;; esac\necho \"$1\" >> \"$HOME/opened\"\n"
              "read closed < \"$HOME/browser\"\n",
              0755);
    SpawnOptions options;
    options.environment["PATH"] = bin + ":" + getenv("PATH");
    for (const std::string url : {"http://updates.example/new", "file:///etc/passwd", "https://updates.example/new",
                                  "https://updates.example/nobrowser"}) {
        Child updater = Spawn({tree_ + "/Runtime/" + Qor::kUpdaterProgram, "remote", url}, options);
        pressReturn(WaitForWindow("Tervalonix Updater"));
        if (url == "https://updates.example/new") {
            EXPECT_TRUE(WaitForFileText(home("opened"), url + "\n"));
            EXPECT_EQ(WaitForWindowOwners("Tervalonix Updater", ""), "");
            EXPECT_FALSE(WaitExit(updater, 0s).has_value()) << "the updater ended before xdg-open";
            WriteFile(browser, "closed\n");
        }
        const std::optional<int> status = WaitExit(updater, 60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
    }
    EXPECT_TRUE(WaitForFileText(home("opened"), "https://updates.example/new\n"));
    EXPECT_EQ(ReadFile(home("opened")), "https://updates.example/new\n");
    EXPECT_EQ(LinesContaining(log(), "not an https address").size(), 2u);
    const std::string text = log();
    const size_t why = text.find("Cannot hand 'https://updates.example/nobrowser' to the desktop: xdg-open ended with "
                                 "status 3\n");
    ASSERT_NE(why, std::string::npos) << text;
    EXPECT_NE(text.find("Cannot open 'https://updates.example/nobrowser'\n", why), std::string::npos) << text;
    EXPECT_EQ(LinesContaining(text, "Cannot open 'https://updates.example/new'").size(), 0u) << text;
}

}  // namespace
