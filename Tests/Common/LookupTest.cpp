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

#include "Common/GuestNetwork.h"
#include "Common/Kal.h"
#include "Common/RunningPrograms.h"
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

// Children that run program (a shell) with argv[0] argv0 (the program's path unless given), waiting on a pipe that
// the object holds open.
class WaitingChildren {
public:
    WaitingChildren(const std::string& program, int count, std::optional<uid_t> user = {}, std::string argv0 = "") {
        if (argv0.empty()) argv0 = program;
        if (pipe2(stdin_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        for (int i = 0; i < count; ++i) {
            SpawnOptions options;
            options.stdinFd = stdin_[0];
            options.user = user;
            // Bash's exec -a gives the program the argv[0] asked for.
            children_.push_back(
                Spawn({"/bin/bash", "-c", "exec -a \"$1\" \"$0\" -c 'echo ready; read line'", program, argv0},
                      options));
            // Once it speaks it runs the program, not bash.
            if (ReadBytes(children_.back().stdoutFd, 6) != "ready\n") throw std::runtime_error("child not ready");
            pids_.push_back(children_.back().pid);
        }
    }
    ~WaitingChildren() {
        for (Child& child : children_) Dispose(child);
        close(stdin_[0]);
        close(stdin_[1]);
    }
    std::vector<pid_t> pids() const { return Sorted(pids_); }

private:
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
    const WaitingChildren service(StandInProgram(sandbox.root(), Qor::kKalProgram), 1);
    const pid_t kal = service.pids().front();
    // A service that ended without removing its pid file: its pid names a zombie until it is reaped.
    std::filesystem::create_directory(sandbox.root() + "/ended");
    WaitingChildren dead(StandInProgram(sandbox.root() + "/ended", Qor::kKalProgram), 1);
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
    const WaitingChildren service(StandInProgram(sandbox.root(), Qor::kKalProgram), 1);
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
    sandbox.openRendezvousToEveryone();  // the stranger passes through the sandbox to the program
    MakePrivateDir();
    const std::string folder = sandbox.root() + "/theirs";
    std::filesystem::create_directory(folder);
    chmod(folder.c_str(), 0755);
    const WaitingChildren theirs(StandInProgram(folder, Qor::kKalProgram), 1, stranger);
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

// A program of the product is found by its executable, whatever name it was started by; a program that only
// bears the name is not one. The name is longer than the kernel's 15-character command name, and the program's own
// so that other tests' processes cannot answer.
TEST(ProcessIdsForName, FindsTheProductsProgramsByTheirExecutable) {
    Sandbox sandbox;
    const std::string name = "Qor-Lookup-Program-" + std::to_string(getpid());
    const std::string tree = sandbox.root() + "/tree";
    const std::string program = StandInProgram(tree, name);
    const WaitingChildren direct(program, 2);
    // As the installed command starts the front-end: a link of another name; and a launcher's argv[0].
    std::filesystem::create_directories(sandbox.root() + "/bin");
    const std::string link = sandbox.root() + "/bin/tervalonix-orvanta";
    std::filesystem::create_symlink(program, link);
    const WaitingChildren linked(link, 1);
    const WaitingChildren renamed(program, 1, {}, "something-else");
    // A program whose file an update has swapped away since it started still runs what it was started as.
    const std::string replacedProgram = StandInProgram(sandbox.root() + "/old", name);
    const WaitingChildren replaced(replacedProgram, 1);
    std::filesystem::remove(replacedProgram);
    // Bearing the name is not enough: a link of that name to another program, the program outside a Runtime
    // folder, and a program whose name only begins with it.
    std::filesystem::create_directories(sandbox.root() + "/other");
    std::filesystem::create_symlink("/bin/sh", sandbox.root() + "/other/" + name);
    const WaitingChildren impostor(sandbox.root() + "/other/" + name, 1);
    std::filesystem::create_directories(sandbox.root() + "/copies");
    std::filesystem::copy_file("/bin/sh", sandbox.root() + "/copies/" + name);
    const WaitingChildren outside(sandbox.root() + "/copies/" + name, 1);
    const WaitingChildren longer(StandInProgram(tree, name + "x"), 1);

    std::vector<pid_t> expected;
    for (const WaitingChildren* found : {&direct, &linked, &renamed, &replaced}) {
        const std::vector<pid_t> pids = found->pids();
        expected.insert(expected.end(), pids.begin(), pids.end());
    }
    EXPECT_EQ(Sorted(ProcessIdsForName(name)), Sorted(expected));
    EXPECT_EQ(Sorted(ProcessIdsForName(name + "x")), longer.pids());
    EXPECT_TRUE(ProcessIdsForName(name.substr(0, 15)).empty());
    EXPECT_TRUE(ProcessIdsForName("").empty());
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
