// The README's demo as a person runs it, from this checkout's build tree: without a display from a clone reached by a
// path of 150 characters (the guest's agent answers /ping through the network helper's forward), and with a display
// (the console connects, remote devices stay off; or, its service unable to start, the demo says why once). The
// rendezvous folder is in the user's runtime folder where the socket paths fit there, else in /tmp. SIGINT to
// the demo's own process stops, in order, everything the demo started, the menu-bar agent too, and the demo's
// rendezvous folder goes; during the build, it ends the demo before it starts anything.
//
// The long path is a link to this checkout: the build tree stays the one built (scripts/build resolves links before
// it runs CMake, so nothing is built again), while the demo takes its folders, its home and the paths it hands to
// the programs from the path it was started by.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// The processes of the tree's programs that run for a home: what the demo started for its user.
std::vector<pid_t> ProcessesOf(const std::string& home) {
    const std::filesystem::path runtime = std::filesystem::canonical(QOR_RUNTIME_DIR);
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (error || exe.parent_path() != runtime) continue;
        std::string environment;
        try {
            environment = ReadFile(entry.path() / "environ");
        } catch (...) {
            continue;
        }
        if (environment.find(std::string(1, '\0') + "HOME=" + home + '\0') != std::string::npos ||
            environment.starts_with("HOME=" + home + '\0')) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// A folder for the user's runtime folder (XDG_RUNTIME_DIR) whose path is exactly length bytes long, removed after;
// no path when it cannot be that short.
class RuntimeFolder {
public:
    explicit RuntimeFolder(size_t length) {
        const std::string fixed = "/tmp/-XXXXXX";
        if (length <= fixed.size()) return;
        std::string pattern = "/tmp/" + std::string(length - fixed.size(), 'q') + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~RuntimeFolder() {
        if (!path_.empty()) RemoveTree(path_);
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    const std::string& path() const { return path_; }

    // The longest of the user's runtime folders in which the demo's socket paths fit: the longest of them is a
    // launcher's name for a fork's reply, in the service's folder in the demo's rendezvous folder.
    static size_t Fitting() {
        const std::string below = "/qor-demo-XXXXXX/Qor-Instance-" + Qor::LoginName() + "-Private/" +
                                  Qor::LauncherForkReplyName(4194304, UINT32_MAX);
        return Qor::kSocketPathLimit - below.size();
    }

private:
    std::string path_;
};

// What outlived the demo: this process is the subreaper of the demo's descendants, so each one the demo left
// behind is a child of this one. Those that have ended are reaped; the pids of those that still run.
std::vector<pid_t> LeftRunning() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> running;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::istringstream children(ReadFile(task.path() / "children"));
        for (pid_t pid = 0; children >> pid;) running.push_back(pid);
    }
    return running;
}

class Demo : public ::testing::Test {
protected:
    // A demo that a failed step left running is stopped as a person would stop it, not killed: it cleans up.
    void TearDown() override {
        if (demo_.pid == -1 || WaitExit(demo_, 0ms).has_value()) return;
        kill(demo_.pid, SIGINT);
        // Its output is read meanwhile: a full pipe would hold it up.
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        while (!WaitExit(demo_, 100ms).has_value() && std::chrono::steady_clock::now() < deadline) {
            ReadAll(demo_.stdoutFd, 100ms);
        }
    }

    void SetUp() override {
        // The demo builds and runs the tree in the checkout's build/ folder: only that tree can be tested this way.
        std::error_code error;
        if (!std::filesystem::equivalent(QOR_SOURCE_DIR "/build", QOR_BUILD_DIR, error)) {
            GTEST_SKIP() << "the demo runs the tree in " QOR_SOURCE_DIR "/build, and this tree is " QOR_BUILD_DIR;
        }
        // A demo that a person runs from this checkout keeps its home: the test's would have to wait for it.
        const int lock = open(QOR_SOURCE_DIR "/build/demo.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_NE(lock, -1);
        const bool free = flock(lock, LOCK_EX | LOCK_NB) == 0;
        close(lock);
        if (!free) GTEST_SKIP() << "a demo runs from this checkout";
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    // Starts the demo on the test's display, or with none (the demo takes empty variables for none), with the
    // user's runtime folder given or none.
    void start(const std::string& checkout, bool display, const std::string& runtimeFolder = "") {
        SpawnOptions options;
        options.captureStderr = false;  // setup, build and Qt say what they say in the test's output
        options.environment["XDG_RUNTIME_DIR"] = runtimeFolder;
        if (!display) options.environment.insert({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        demo_ = Spawn({checkout + "/scripts/demo"}, options);
        demo_folder_ = checkout + "/build/demo";
        home_ = demo_folder_ + "/home";
    }
    bool prints(const std::string& text) { return WaitForOutput(demo_.stdoutFd, &output_, text); }

    // SIGINT to the demo's process alone, as kill(1) sends it: the demo stops what it started and ends.
    void interrupt() {
        ASSERT_EQ(kill(demo_.pid, SIGINT), 0);
        const std::optional<int> status = WaitExit(demo_);
        output_ += ReadAll(demo_.stdoutFd);
        ASSERT_TRUE(status.has_value()) << output_;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << output_;
        EXPECT_EQ(LeftRunning(), std::vector<pid_t> {}) << output_;
        EXPECT_EQ(ProcessesOf(home_), std::vector<pid_t> {});
    }

    // The rendezvous folder the demo chose (it notes it for the next demo, which removes what a killed one left):
    // short and private, wherever the checkout lies.
    std::string rendezvous() {
        std::string folder = ReadFile(demo_folder_ + "/rendezvous");
        if (folder.ends_with('\n')) folder.pop_back();
        EXPECT_FALSE(folder.empty()) << output_;
        EXPECT_FALSE(folder.starts_with(QOR_SOURCE_DIR)) << folder;
        EXPECT_LE(folder.size(), 40u) << folder;
        struct stat st {};
        EXPECT_EQ(lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == geteuid()) << folder;
        return folder;
    }

    std::string coreLog() const { return home_ + "/Library/Logs/Tervalonix Orvanta/Core.log"; }
    std::string frontendLog() const { return home_ + "/Library/Logs/Tervalonix Orvanta/FrontendApp.log"; }

    Child demo_;
    std::string output_;
    std::string demo_folder_;
    std::string home_;
};

}  // namespace

TEST_F(Demo, WithoutADisplayFromADeepCloneTheAgentAnswersAndSigintStopsTheService) {
    Sandbox sandbox;
    std::string checkout = sandbox.root() + "/";
    checkout += std::string(150 - checkout.size() - std::string("/orvanta").size(), 'c') + "/orvanta";
    ASSERT_EQ(checkout.size(), 150u);
    std::filesystem::create_directories(std::filesystem::path(checkout).parent_path());
    std::filesystem::create_directory_symlink(QOR_SOURCE_DIR, checkout);
    // A runtime folder in which the longest socket path would take one byte too many: the demo uses /tmp.
    const RuntimeFolder runtimeFolder(RuntimeFolder::Fitting() + 1);

    start(checkout, false, runtimeFolder.path());
    ASSERT_TRUE(prints("answers /ping: pong\n")) << output_;
    ASSERT_TRUE(prints("Qor-Control' stop\n")) << output_;
    EXPECT_NE(output_.find("Configuring the build in build/ (CMake)\n"), std::string::npos) << output_;
    const std::string folder = rendezvous();
    EXPECT_TRUE(folder.starts_with("/tmp/qor-demo-")) << folder;
    // The forward the demo used, asked again here as a user would.
    const std::string port = std::to_string(
        std::stoi(ReadFile(folder + "/Qor-Instance-" + Qor::LoginName() + "-Private/network-redirect-tcp-9999")));
    const RunResult ping = RunProgram({"/usr/bin/curl", "-sS", "-m", HangLimitSeconds(), "http://127.0.0.1:" + port + "/ping"});
    EXPECT_EQ(ping.out, "pong") << ping.err;
    ASSERT_TRUE(prints("guest: Clock tick")) << output_;

    interrupt();
    EXPECT_NE(output_.find("$ Qor-Control stop\n"), std::string::npos) << output_;
    EXPECT_TRUE(WaitForFileText(coreLog(), "Shutdown complete, exiting")) << ReadFile(coreLog());
    EXPECT_EQ(ReadFile(coreLog()).find("File name too long"), std::string::npos) << ReadFile(coreLog());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Demo, WithADisplayTheConsoleConnectsWithoutRemoteDevicesAndSigintStopsAllItStarted) {
    // The switch for remote devices is in the usage line, and the usage is all an unknown argument gets.
    const RunResult help = RunProgram({QOR_SOURCE_DIR "/scripts/demo", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: scripts/demo [--remote-devices]\n")) << help.out;
    const RunResult wrong = RunProgram({QOR_SOURCE_DIR "/scripts/demo", "--remote"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, help.out);

    // A runtime folder in which the longest socket path just fits: the demo uses it.
    const RuntimeFolder runtimeFolder(RuntimeFolder::Fitting());

    start(QOR_SOURCE_DIR, true, runtimeFolder.path());
    ASSERT_TRUE(prints("Close the window (or press Ctrl-C) to quit it.\n")) << output_;
    EXPECT_NE(output_.find("The console runs (PID "), std::string::npos) << output_;
    EXPECT_EQ(output_.find("did not connect"), std::string::npos) << output_;
    const std::string folder = rendezvous();
    if (!runtimeFolder.path().empty()) EXPECT_TRUE(folder.starts_with(runtimeFolder.path() + "/qor-demo-")) << folder;
    EXPECT_NE(ReadFile(frontendLog()).find("Pelloravin is off (PelloravinEnabled is 0)"), std::string::npos);
    // The console starts the menu-bar agent, which is no child of the demo's.
    ASSERT_TRUE(WaitForFileText(home_ + "/Library/Logs/Tervalonix Orvanta/Agent.log", "*** Starting Agent ***"));
    EXPECT_GE(ProcessesOf(home_).size(), 4u);  // the console, the agent, the service and its helpers

    interrupt();
    EXPECT_TRUE(WaitForFileText(coreLog(), "Shutdown complete, exiting")) << ReadFile(coreLog());
    EXPECT_TRUE(WaitForFileText(frontendLog(), "applicationWillTerminate"));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The console's service cannot start (the checkout's build tree lacks the guest kernel): the demo says once that the
// console did not connect, with the console's log and the service's reason, and never that it connected.
TEST_F(Demo, WhenTheConsoleDoesNotConnectItSaysSoOnceWithBothLogs) {
    Sandbox sandbox;
    // This checkout's scripts, sources and programs, without the guest kernel.
    const std::string checkout = sandbox.root() + "/checkout";
    std::filesystem::create_directories(checkout + "/build/Tests/bin");
    std::filesystem::create_directory_symlink(QOR_SOURCE_DIR "/scripts", checkout + "/scripts");
    std::filesystem::create_directory_symlink(QOR_SOURCE_DIR "/Source", checkout + "/Source");
    std::filesystem::create_directory_symlink(QOR_BUILD_DIR "/Runtime", checkout + "/build/Runtime");
    std::filesystem::create_symlink(QOR_BUILD_DIR "/Info.plist", checkout + "/build/Info.plist");

    start(checkout, true);
    ASSERT_TRUE(prints("Close the window (or press Ctrl-C) to quit it.\n")) << output_;
    const std::string kernel = checkout + "/build/Tests/bin/qor-test-kernel";
    const std::string said = "The console did not connect to the guest; its log is\n    " + frontendLog() +
                             "\nThe service's log (" + coreLog() + ") ends with:\n";
    const size_t at = output_.find(said);
    ASSERT_NE(at, std::string::npos) << output_;
    EXPECT_NE(output_.find("Cannot open " + kernel + ": No such file or directory\n", at), std::string::npos)
        << output_;
    EXPECT_EQ(output_.find("did not connect", at + said.size()), std::string::npos) << output_;
    EXPECT_EQ(output_.find("connected to the guest"), std::string::npos) << output_;
    const std::string folder = rendezvous();

    interrupt();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// SIGINT while the demo builds ends it once the build is done: it configures no user and starts nothing.
TEST_F(Demo, SigintDuringTheBuildEndsItBeforeItStartsAnything) {
    start(QOR_SOURCE_DIR, false);
    ASSERT_TRUE(prints("Configuring the build in build/ (CMake)\n")) << output_;
    interrupt();
    EXPECT_EQ(output_.find("Configuring the demo user"), std::string::npos) << output_;
}
