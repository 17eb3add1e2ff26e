#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "Common/GuestNetwork.h"
#include "Common/Kal.h"
#include "Common/Process.h"
#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// The service's private directory as the service makes it (0700, owned).
std::string MakePrivateDir() {
    const std::string dir = Qor::InstancePrivateDir();
    std::filesystem::create_directory(dir);
    chmod(dir.c_str(), 0700);
    return dir;
}

// The id of a process that has ended and been reaped.
pid_t EndedProcess() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

std::vector<pid_t> Sorted(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<pid_t> PidsOf(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream in(text);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return Sorted(pids);
}

// Children that run under a name of their own: a link to the shell named name, waiting on a pipe that the object
// holds open.
class NamedChildren {
public:
    NamedChildren(const std::string& folder, const std::string& name, int count, std::optional<uid_t> user = {})
        : link_(folder + "/" + name) {
        std::filesystem::create_symlink("/bin/sh", link_);
        if (pipe2(stdin_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        for (int i = 0; i < count; ++i) {
            SpawnOptions options;
            options.stdinFd = stdin_[0];
            options.user = user;
            children_.push_back(Spawn({link_, "-c", "echo ready; read line"}, options));
            // Once it speaks it runs the shell: its command line is the link's, not the test's.
            if (ReadBytes(children_.back().stdoutFd, 6) != "ready\n") throw std::runtime_error("child not ready");
            pids_.push_back(children_.back().pid);
        }
    }
    ~NamedChildren() {
        for (Child& child : children_) Dispose(child);
        close(stdin_[0]);
        close(stdin_[1]);
    }
    std::vector<pid_t> pids() const { return Sorted(pids_); }

private:
    std::string link_;
    int stdin_[2] = {-1, -1};
    std::vector<Child> children_;
    std::vector<pid_t> pids_;
};

}  // namespace

TEST(KalGetPid, ReadsTheServicesPidFromThePrivatePidFile) {
    Sandbox sandbox;
    EXPECT_EQ(KalGetPid(), -1);  // no private directory
    const std::string dir = MakePrivateDir();
    const std::string pidFile = Qor::InstancePidFile();
    EXPECT_EQ(KalGetPid(), -1);  // no pid file
    const NamedChildren service(sandbox.root(), Qor::kKalProgram, 1);
    const pid_t kal = service.pids().front();
    // A service that ended without removing its pid file: its pid names a zombie until it is reaped.
    std::filesystem::create_directory(sandbox.root() + "/ended");
    NamedChildren dead(sandbox.root() + "/ended", Qor::kKalProgram, 1);
    const pid_t zombie = dead.pids().front();
    kill(zombie, SIGKILL);
    ASSERT_TRUE(WaitForProcessEnd(zombie));
    const struct {
        std::string content;
        int expected;
    } cases[] = {
        {std::to_string(kal) + "\n", kal},
        {"  " + std::to_string(kal), kal},
        {std::to_string(getpid()) + "\n", -1},  // alive, but not the service
        {std::to_string(zombie) + "\n", -1},
        {std::to_string(EndedProcess()) + "\n", -1},
        {"0\n", -1},
        {"-1\n", -1},
        {"-" + std::to_string(getpgrp()) + "\n", -1},
        {"abc\n", -1},
        {"", -1},
        {"99999999999999\n", -1},
    };
    for (const auto& c : cases) {
        WriteFile(pidFile, c.content);
        EXPECT_EQ(KalGetPid(), c.expected) << "'" << c.content << "'";
    }

    // Numbers from a place another user could have prepared are not taken.
    WriteFile(pidFile, std::to_string(kal) + "\n");
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(KalGetPid(), -1);
    chmod(dir.c_str(), 0700);
    std::filesystem::rename(pidFile, dir + "/elsewhere");
    std::filesystem::create_symlink(dir + "/elsewhere", pidFile);
    EXPECT_EQ(KalGetPid(), -1);
}

// Out of descriptors (another program's flood of connections, say), neither the pid file nor the process's command
// line can be read: that tells nothing about the service, and is never taken for its end.
TEST(KalGetPid, ALookUpWithoutDescriptorsTellsNothing) {
    Sandbox sandbox;
    MakePrivateDir();
    const NamedChildren service(sandbox.root(), Qor::kKalProgram, 1);
    const pid_t kal = service.pids().front();
    WriteFile(Qor::InstancePidFile(), std::to_string(kal) + "\n");
    int pid = 0;
    ASSERT_EQ(KalFindPid(&pid), 0);
    EXPECT_EQ(pid, kal);

    // Every descriptor up to the limit taken.
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) held.push_back(fd);
    const int error = KalFindPid(&pid);
    for (const int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(KalFindPid(&pid), 0);
    EXPECT_EQ(pid, kal);
    WriteFile(Qor::InstancePidFile(), "");
    EXPECT_EQ(KalFindPid(&pid), 0);
    EXPECT_EQ(pid, -1);
}

// A pid file left behind may name another user's process by now, even one called Qor-Kal: that is never the
// service.
TEST(KalGetPid, AnotherUsersQorKalIsNotTheService) {
    Sandbox sandbox;
    const std::optional<uid_t> stranger = StrangerUid();
    if (!stranger) GTEST_SKIP() << kNeedsRootToActAsAnotherUser;
    sandbox.openRendezvousToEveryone();  // the stranger passes through the sandbox to the program's link
    MakePrivateDir();
    const std::string folder = sandbox.root() + "/theirs";
    std::filesystem::create_directory(folder);
    chmod(folder.c_str(), 0755);
    const NamedChildren theirs(folder, Qor::kKalProgram, 1, stranger);
    WriteFile(Qor::InstancePidFile(), std::to_string(theirs.pids().front()) + "\n");
    EXPECT_EQ(KalGetPid(), -1);
}

TEST(GuestNetworkGetHostPort, ReadsTheRedirectFileOfTheProtocol) {
    Sandbox sandbox;
    EXPECT_EQ(GuestNetworkGetHostPort(0, Qor::kGuestAgentPort), -1);
    MakePrivateDir();
    WriteFile(Qor::NetworkRedirectFile("tcp", 9999), "12345\n");
    WriteFile(Qor::NetworkRedirectFile("udp", 9999), "23456\n");
    WriteFile(Qor::NetworkRedirectFile("tcp", 5555), "oops\n");
    EXPECT_EQ(Qor::NetworkRedirectFile("tcp", 9999), sandbox.rendezvous() + "/Qor-Instance-" + Qor::LoginName() +
                                                         "-Private/network-redirect-tcp-9999");
    EXPECT_EQ(GuestNetworkGetHostPort(0, 9999), 12345);
    EXPECT_EQ(GuestNetworkGetHostPort(1, 9999), 23456);
    EXPECT_EQ(GuestNetworkGetHostPort(7, 9999), 23456);
    EXPECT_EQ(GuestNetworkGetHostPort(0, 9900), -1);
    EXPECT_EQ(GuestNetworkGetHostPort(0, 5555), -1);
}

TEST(ProcessIdsForName, AgreesWithPgrep) {
    Sandbox sandbox;
    const std::string name = "QorPN" + std::to_string(getpid());  // within the kernel's 15 characters
    NamedChildren named(sandbox.root(), name, 3);
    NamedChildren others(sandbox.root(), name + "x", 1);

    const RunResult pgrep = RunProgram({"/usr/bin/pgrep", "-x", name});
    ASSERT_EQ(pgrep.status, 0) << pgrep.err;
    EXPECT_EQ(PidsOf(pgrep.out), named.pids());
    EXPECT_EQ(Sorted(ProcessIdsForName(name)), named.pids());
    EXPECT_EQ(Sorted(ProcessIdsForName(name + "x")), others.pids());
    EXPECT_TRUE(ProcessIdsForName(name.substr(1)).empty());
    EXPECT_TRUE(ProcessIdsForName("").empty());
}

TEST(ProcessIdsForName, MatchesNamesLongerThanTheKernelCommandName) {
    Sandbox sandbox;
    const std::string name = "Qor-Long-Process-Name-" + std::to_string(getpid());
    NamedChildren named(sandbox.root(), name, 2);

    // pgrep -x compares the kernel's 15-character name; its -f form matches the whole command line.
    const RunResult pgrep = RunProgram({"/usr/bin/pgrep", "-f", "^(\\S*/)?" + name + "( |$)"});
    ASSERT_EQ(pgrep.status, 0) << pgrep.err;
    EXPECT_EQ(PidsOf(pgrep.out), named.pids());
    EXPECT_EQ(Sorted(ProcessIdsForName(name)), named.pids());
    EXPECT_TRUE(ProcessIdsForName(name.substr(0, 15)).empty());
}

// A process that ends between the listing of /proc and the look at its entry is left out, and the table is still
// read. The listing is made to show exactly that: a /proc of its own (in a mount namespace of its own) whose
// numbered entry leads nowhere.
TEST(ProcessIdsForName, AProcessEndingWhileTheTableIsReadIsLeftOut) {
    if (geteuid() != 0) GTEST_SKIP() << "a /proc of its own needs root";
    Sandbox sandbox;
    const std::string fake = sandbox.root() + "/proc";
    std::filesystem::create_directory(fake);
    std::filesystem::create_symlink(fake + "/ended", fake + "/4194000");
    const auto listWithEndedProcess = [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(fake.c_str(), "/proc", nullptr, MS_BIND, nullptr) != 0) {
            _exit(2);
        }
        _exit(ProcessIdsForName("anything").empty() ? 0 : 1);
    };
    EXPECT_EXIT(listWithEndedProcess(), testing::ExitedWithCode(0), "");
}
