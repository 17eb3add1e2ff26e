// The one way the system starts a program, judged by what the kernel shows of the started process (/proc/PID):
// its signal state, descriptors, session, working directory and environment, whatever the caller had set up.

#include "Platform/ProcessSpawn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

std::string Probe() { return TestProgram("qor-start-probe"); }

// For a descriptor under /proc the link text names what is open, such as a path or pipe:[inode],
// so descriptors of two processes can be compared as strings. Throws when the link cannot be read.
std::string LinkOf(const std::string& path) { return std::filesystem::read_symlink(path).string(); }

// A pipe whose ends are not close-on-exec: a start must keep them out of the program all the same.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (pipe(ends) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        close(read);
        // A test that closes the write end early sets it to -1, because by now the same number
        // could belong to another file.
        if (write != -1) close(write);
    }
    // Both ends of a pipe carry the same link text, but the write end must still be open when this
    // is called.
    std::string name() const { return LinkOf("/proc/self/fd/" + std::to_string(write)); }
};

// A started probe that is killed and reaped when the test is done with it.
struct Started {
    ProcessSpawn::Child child;
    ~Started() {
        // A failed start leaves the pid at -1, and kill with -1 would signal every process this
        // user may signal.
        if (child.pid <= 0) return;
        kill(child.pid, SIGKILL);
        // Reaping matters beyond this test: another one in the same process expects to have no
        // children at all.
        waitpid(child.pid, nullptr, 0);
        close(child.pidfd);
    }
};

// Starts the probe with its standard output on the pipe and waits until it runs its main.
void StartProbe(ProcessSpawn::Request request, const Pipe& output, Started* started) {
    // The request is a copy, so the added descriptor does not show up in the caller's.
    request.descriptors.push_back({STDOUT_FILENO, output.write});
    ASSERT_EQ(ProcessSpawn::Start(request, &started->child), 0);
    // The length is given because the NUL belongs to the expected text; built from the literal
    // alone, the string would end after "OK".
    ASSERT_EQ(ReadBytes(output.read, 3), std::string("OK\0", 3));
}

std::vector<std::string> EnvironmentOf(pid_t pid) {
    std::vector<std::string> entries;
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    for (size_t start = 0; start < text.size();) {
        // The kernel ends every entry with a NUL, the last one included. For "A=1\0B=2\0" the ends
        // are 3 and 7, and the next start, 8, is the size and ends the loop.
        const size_t end = text.find('\0', start);
        entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

}  // namespace

TEST(ProcessSpawn, TheProgramStartsCleanWhateverTheCallerHas) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGUSR1);
    // A blocked signal and SIG_IGN both survive fork and exec, so the probe would inherit them
    // unless the start resets them. A handler, as for SIGUSR2 below, falls back to the default at
    // exec by itself.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    struct sigaction ignore {}, handle {}, oldPipe {}, oldPower {}, oldUser2 {};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = [](int) {};
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigaction(SIGPWR, &ignore, &oldPower);
    sigaction(SIGUSR2, &handle, &oldUser2);
    const Pipe output;
    // Not named in the request: if it leaked, its two ends would be extra entries in the
    // descriptor list below.
    const Pipe unrelated;

    Started started;
    StartProbe({Probe(), {"probe"}}, output, &started);
    ExpectCleanSignals(started.child.pid);
    // Standard input and error are not in the request either, yet they are expected to be the
    // caller's own.
    EXPECT_EQ(ProcessDescriptors(started.child.pid),
              (std::vector<std::string> {"0:" + LinkOf("/proc/self/fd/0"), "1:" + output.name(),
                                         "2:" + LinkOf("/proc/self/fd/2")}));
    EXPECT_EQ(getsid(started.child.pid), getsid(0));
    // A request without an environment gets the caller's, the same list as EnvironmentWith without
    // changes.
    EXPECT_EQ(EnvironmentOf(started.child.pid), ProcessSpawn::EnvironmentWith({}));

    // Signal actions and the mask outlast the test, so they are put back for the tests that run
    // after it in this process.
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGPWR, &oldPower, nullptr);
    sigaction(SIGUSR2, &oldUser2, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(ProcessSpawn, DescriptorsAreExactlyTheOnesGiven) {
    Sandbox sandbox;
    const std::string a = sandbox.root() + "/a", b = sandbox.root() + "/b", out = sandbox.root() + "/out";
    WriteFile(out, "earlier\n");
    // Two sources that are each other's targets: placing one must not overwrite the other first.
    const int fileA = open(a.c_str(), O_RDWR | O_CREAT, 0600);
    const int fileB = open(b.c_str(), O_RDWR | O_CREAT, 0600);
    // The swap needs numbers known in advance, hence 40 and 41. fileA and fileB stay open beside
    // them and must not reach the probe.
    ASSERT_EQ(dup2(fileA, 40), 40);
    ASSERT_EQ(dup2(fileB, 41), 41);
    const Pipe output;
    const std::string inFolder = sandbox.root() + "/folder";
    std::filesystem::create_directory(inFolder);

    ProcessSpawn::Request request {Probe(), {"probe"}};
    // An entry is the target followed by the source, or by -1 with a path and open flags. {40, 41}
    // therefore puts file b, open here on 41, at the probe's 40.
    request.descriptors = {{STDIN_FILENO, -1, "/dev/null", O_RDONLY},
                           {STDERR_FILENO, -1, "out", O_WRONLY | O_APPEND | O_CREAT},
                           {40, 41},
                           {41, 40}};
    request.workingDirectory = inFolder;  // a relative path is opened where the caller is, before the change
    const std::string callerFolder = std::filesystem::current_path();
    std::filesystem::current_path(sandbox.root());
    Started started;
    StartProbe(request, output, &started);
    // A failed ASSERT in StartProbe returns from that helper only, so the folder is restored then
    // as well; the working directory belongs to the whole process.
    std::filesystem::current_path(callerFolder);

    EXPECT_EQ(ProcessDescriptors(started.child.pid),
              (std::vector<std::string> {"0:/dev/null", "1:" + output.name(), "2:" + out, "40:" + b, "41:" + a}));
    EXPECT_EQ(LinkOf("/proc/" + std::to_string(started.child.pid) + "/cwd"), inFolder);
    EXPECT_EQ(ReadFile(out), "earlier\n");  // opened for appending, not truncated
    for (int fd : {fileA, fileB, 40, 41}) close(fd);
}

TEST(ProcessSpawn, ANewSessionAndTheEnvironmentGiven) {
    Sandbox sandbox;
    const std::string bin = sandbox.root() + "/bin";
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(Probe(), bin + "/found-probe");
    // The search has to pass a folder that does not exist and an empty entry, which stands for the
    // current directory, before it reaches bin.
    const std::vector<std::string> environment = {"PATH=/nonexistent::" + bin, "GREETING=hello"};

    // The program is looked up in the PATH it gets, not in the caller's.
    ProcessSpawn::Request request {"found-probe", {"found-probe"}, true, environment};
    request.newSession = true;
    const Pipe output;
    Started started;
    StartProbe(request, output, &started);
    // A new session makes its creator the leader of the session and of a new process group, so
    // both ids equal the pid.
    EXPECT_EQ(getsid(started.child.pid), started.child.pid);
    EXPECT_EQ(getpgid(started.child.pid), started.child.pid);
    EXPECT_EQ(EnvironmentOf(started.child.pid), environment);
    // The exe link shows the file behind the symbolic link, so it is compared with the resolved
    // path of the probe.
    EXPECT_EQ(LinkOf("/proc/" + std::to_string(started.child.pid) + "/exe"),
              std::filesystem::canonical(Probe()).string());

    // Changes replace an entry of the same name, wherever it stood, and come last.
    std::vector<std::string> expected;
    for (const std::string& entry : ProcessSpawn::EnvironmentWith({})) {
        // rfind from position 0 can match only at the start, which makes it a prefix test. The '='
        // keeps a longer name such as HOMEDIR from counting as HOME.
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("GREETING=", 0) != 0) expected.push_back(entry);
    }
    expected.insert(expected.end(), {"GREETING=hi", "HOME=/x"});
    EXPECT_EQ(ProcessSpawn::EnvironmentWith({{"GREETING", "hi"}, {"HOME", "/x"}}), expected);
}

// As execvp does, a looked-up file that is no executable format is a script for /bin/sh; a program named by its
// path is executed as it is.
TEST(ProcessSpawn, AScriptWithoutItsLineRunsInTheShellWhenLookedUp) {
    Sandbox sandbox;
    const std::string bin = sandbox.root() + "/bin";
    std::filesystem::create_directory(bin);
    // Without a #! line the kernel refuses the file with ENOEXEC. The script prints its $0 and $1,
    // which shows that the shell gets the full path in place of the first argument, and then the
    // rest.
    WriteFile(bin + "/lineless", "printf '%s|%s' \"$0\" \"$1\"\n", 0755);
    Pipe output;
    ProcessSpawn::Request request {"lineless", {"lineless", "first"}, true, std::vector<std::string> {"PATH=" + bin}};
    request.descriptors = {{STDOUT_FILENO, output.write}};
    ProcessSpawn::Child child;
    ASSERT_EQ(ProcessSpawn::Start(request, &child), 0);
    int status = -1;
    // Waiting before reading works because these few bytes fit into the pipe; a script that filled
    // it would block with nobody reading.
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    close(child.pidfd);
    EXPECT_EQ(status, 0);
    // ReadAll can reach the end of the pipe only once no write end is open, and this process still
    // holds one.
    close(output.write);
    output.write = -1;
    EXPECT_EQ(ReadAll(output.read), bin + "/lineless|first");

    ProcessSpawn::Request byPath {bin + "/lineless", {"lineless"}};
    EXPECT_EQ(ProcessSpawn::Start(byPath, &child), ENOEXEC);
}

TEST(ProcessSpawn, WhatKeepsTheProgramFromStartingComesBackAsAnError) {
    Sandbox sandbox;
    const std::string plain = sandbox.root() + "/plain";
    WriteFile(plain, "#!/bin/sh\n", 0644);
    const std::string bin = sandbox.root() + "/bin";
    std::filesystem::create_directory(bin);
    WriteFile(bin + "/not-executable", "#!/bin/sh\n", 0644);
    // The PATH cases differ as with execvp: a name found nowhere is ENOENT, one found only without
    // execute permission is EACCES. Target 5 with two sources is EINVAL, since only one could end
    // up there.
    const struct {
        const char* name;
        ProcessSpawn::Request request;
        int error;
    } cases[] = {
        {"missing program", {sandbox.root() + "/missing", {"missing"}}, ENOENT},
        {"file that cannot be executed", {plain, {"plain"}}, EACCES},
        {"folder", {sandbox.root(), {"folder"}}, EACCES},
        {"not in the PATH", {"no-such-program-here", {"x"}, true, std::vector<std::string> {"PATH=" + bin}}, ENOENT},
        {"in the PATH, not executable", {"not-executable", {"x"}, true, std::vector<std::string> {"PATH=" + bin}},
         EACCES},
        {"missing working directory", {Probe(), {"probe"}, false, {}, {}, sandbox.root() + "/gone"}, ENOENT},
        {"output into a missing folder",
         {Probe(), {"probe"}, false, {}, {{STDOUT_FILENO, -1, sandbox.root() + "/gone/out", O_WRONLY | O_CREAT}}},
         ENOENT},
        {"a target given twice", {Probe(), {"probe"}, false, {}, {{5, 0}, {5, 1}}}, EINVAL},
        {"a source that is not open", {Probe(), {"probe"}, false, {}, {{5, 900}}}, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSpawn::Child child;
        EXPECT_EQ(ProcessSpawn::Start(c.request, &child), c.error);
        EXPECT_EQ(child.pid, -1);
        // False for every error in the table, but true below for EAGAIN, which fork gives when no
        // further process can be made.
        EXPECT_FALSE(ProcessSpawn::NotCreated(c.error));
    }
    // Nothing was left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // A child still running would have made waitpid return 0, and an unreaped one its pid; ECHILD
    // means there is neither.
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(ProcessSpawn::NotCreated(EAGAIN));
}

TEST(ProcessSpawn, ThePidfdFollowsTheProgramToItsEnd) {
    const Pipe output;
    Started started;
    StartProbe({Probe(), {"probe"}}, output, &started);
    pollfd entry {started.child.pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends. The timeout of 0 only asks, and the probe is
    // still running.
    EXPECT_EQ(poll(&entry, 1, 0), 0);
    ASSERT_EQ(kill(started.child.pid, SIGTERM), 0);  // its default action, whatever the caller does with it
    EXPECT_EQ(poll(&entry, 1, 60000), 1);
    siginfo_t info {};
    ASSERT_EQ(waitid(P_PIDFD, static_cast<id_t>(started.child.pidfd), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM);
    // waitid has reaped the process, so its pid may be given to another one. With -1 the
    // destructor kills nothing, but it also skips the pidfd, which is therefore closed here.
    started.child.pid = -1;
    close(started.child.pidfd);
}

// Threads starting programs at the same time as others open descriptors: each program gets its own pipe and
// nothing of another thread's.
TEST(ProcessSpawn, ThreadsStartProgramsAtOnce) {
    constexpr int kThreads = 4, kStarts = 6;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, with one element for each thread, so the
    // writes need no lock.
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kStarts; ++i) {
                const Pipe output;
                ProcessSpawn::Child child;
                ProcessSpawn::Request request {Probe(), {"probe"}};
                request.descriptors = {{STDIN_FILENO, -1, "/dev/null"}, {STDOUT_FILENO, output.write},
                                       {STDERR_FILENO, -1, "/dev/null", O_WRONLY}};
                if (ProcessSpawn::Start(request, &child) != 0) {
                    failures[t] = "start failed";
                    return;
                }
                const std::string ready = ReadBytes(output.read, 3);
                const std::vector<std::string> expected = {"0:/dev/null", "1:" + output.name(), "2:/dev/null"};
                // The list must match exactly: a pipe that another thread has open at this moment
                // would appear as one more entry.
                if (ready != std::string("OK\0", 3) || ProcessDescriptors(child.pid) != expected) {
                    failures[t] = "descriptors of another start";
                }
                // Reached after a mismatch too, since the failure is only noted and the child must
                // still be killed and reaped.
                kill(child.pid, SIGKILL);
                waitpid(child.pid, nullptr, 0);
                close(child.pidfd);
            }
        });
    }
    // The failures may be read only after every thread has been joined.
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(ProcessSpawn, AForkedChildKeepsOnlyTheDescriptorsItNames) {
    Pipe report;
    const Pipe other;
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The list is unsorted and names the pipe twice, and both have to be accepted.
        ProcessSpawn::KeepOnlyDescriptors({report.write, STDERR_FILENO, report.write});
        std::string open;
        for (int fd = 0; fd < 1024; ++fd) {
            // F_GETFD fails on a number that is not open, so the loop finds the open ones without
            // relying on /proc, whose listing would itself open a descriptor.
            if (fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + " ";
        }
        const ssize_t written = write(report.write, open.data(), open.size());
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // program.
        _exit(written == static_cast<ssize_t>(open.size()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    // Kept for the comparison, because the field is set to -1 below. Descriptor numbers are the
    // same on both sides of a fork, so with the pipe on 6 the child reports "2 6 ".
    const int written = report.write;
    close(report.write);
    report.write = -1;
    EXPECT_EQ(ReadAll(report.read), "2 " + std::to_string(written) + " ");
}
