// Guest user processes end to end: Qor-Kal with the launcher Qor-Pal and the test guest kernel, whose process
// manager runs the test user program in guest processes. The guest kernel logs what its handler saw; the service
// logs what it hands over; the test reads both from the shared log and looks at the processes from outside.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "Platform/ProcessTable.h"
#include "Tests/Core/Kal/KalRig.h"

namespace {

using namespace KalRig;

// Room for the kernel threads' stacks of a few dozen user threads.
constexpr uint32_t kUserGuestMemory = 256 << 20;

// The number that follows text in the log (the first time it appears), or -1.
long NumberAfter(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    return at == std::string::npos ? -1 : strtol(log.c_str() + at + text.size(), nullptr, 10);
}

// The memory map of a guest process: every range below the end of the trampoline page with its permissions.
std::map<std::string, std::string> GuestRanges(pid_t pid) {
    std::map<std::string, std::string> ranges;
    for (const std::string& line : SplitLines(ReadFile("/proc/" + std::to_string(pid) + "/maps"))) {
        if (std::stoull(line, nullptr, 16) < 0x80002000ULL) ranges[line.substr(0, 17)] = line.substr(18, 4);
    }
    return ranges;
}

class UserProcesses : public KalService {
protected:
    // The test guest kernel's scenario with its options.
    void configureGuest(const std::string& scenario, const std::string& runtimeDirectory = QOR_RUNTIME_DIR) {
        configure(QOR_TEST_GUEST_KERNEL, scenario, kUserGuestMemory, runtimeDirectory);
    }

    // A fresh log, a service that runs the user programs and ends by itself; its exit code.
    int run(const std::string& scenario, const std::map<std::string, std::string>& environment = {}) {
        RemoveTree(sandbox_.coreLog());
        configureGuest(scenario);
        Child kal = start({}, environment);
        const int code = ExitCode(WaitExit(kal));
        Dispose(kal);
        return code;
    }
};

void ExpectTrampolinePage(pid_t pid) {
    const auto ranges = GuestRanges(pid);
    auto it = ranges.find("80001000-80002000");
    ASSERT_NE(it, ranges.end()) << pid;
    EXPECT_EQ(it->second, "r-xp") << pid;
}

}  // namespace

TEST_F(UserProcesses, SystemCallsReachTheHandlerAndResumeAfterTheInstruction) {
    ASSERT_EQ(run("user qor.programs=hello,registers,thread-pointer,fpu,fork,signals,unknown"), 0)
        << log();
    const std::string text = log();
    ExpectInOrder(text, {
        "process 1000 (hello) started, host pid ",
        "console: Hello from user space",
        "process 1000 (hello) exited with status 0",
        "console: registers: every register arrived at the handler and came back",
        "(registers) exited with status 0",
        "console: thread-pointer: set through the handler, read back without it, FS base follows",
        "(thread-pointer) exited with status 0",
        "console: fpu: the handler read xmm0, xmm1 and MXCSR and its change of xmm1 came back alone",
        "(fpu) exited with status 0",
        "(fork) forked from ",
        "(fork) exited with status 7",
        "console: fork: the child had a snapshot, the shared page showed its write",
        "(fork) exited with status 0",
        "console: signals: 10 and 12 ran their handlers and returned through the trampolines",
        "(signals) exited with status 0",
        "console: unknown: call 400 returned -38",
        "(unknown) exited with status 0",
        "guest: User programs done",
        "Guest kernel returned 0",
    });
    // Without the switches the service logs no system call.
    EXPECT_EQ(LinesContaining(text, "SYSCALL").size(), 0u);
    EXPECT_EQ(LinesContaining(text, "Signal on").size(), 0u);
}

// Faults reach the handler as signals with the guest's numbers and codes; a host system call made directly is
// stopped at its instruction. Without a handler of its own the process dies of the signal.
TEST_F(UserProcesses, FaultsArriveAsSignals) {
    const struct {
        const char* program;
        const char* seen;  // signal, code, fault address, trap number and error code, then the faulting bytes
        const char* instruction;
    } cases[] = {
        {"fault-read", "signal 11 code 1 address 1000 trap 14 error 4 ", "48 8b"},
        {"fault-write", "signal 11 code 2 address 4", "c6 00"},
        {"fault-ud2", "signal 4 code 1 ", "0f 0b"},
        {"fault-divide", "signal 8 code 1 address 4", "f7 f1"},
        {"fault-int3", "signal 5 code 1 ", "0f 0b"},
        {"fault-syscall", "signal 11 code 1 address 0 ", "0f 05"},
        // Not even the host's exit: the process does not end under the guest kernel's feet.
        {"fault-exit", "signal 11 code 1 address 0 ", "0f 05"},
        // A #GP (trap 13, error 0x402) where the host has no 32-bit system calls, else the filter's stop.
        {"fault-int80", "signal 11 code 1 address 0 ", "cd 80"},
    };
    std::string programs;
    for (const auto& c : cases) programs += std::string(programs.empty() ? "" : ",") + c.program;
    ASSERT_EQ(run("user qor.programs=" + programs), 0) << log();
    const std::string text = log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string who = "(" + std::string(c.program) + ")";
        const std::vector<std::string> lines = LinesContaining(text, who + ": signal");
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_NE(lines[0].find(c.seen), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("instruction " + std::string(c.instruction)), std::string::npos) << lines[0];
        const std::string signal = std::string(c.seen).substr(7, std::string(c.seen).find(' ', 7) - 7);
        EXPECT_EQ(LinesContaining(text, who + " ended by signal " + signal).size(), 1u);
        // What the service itself logs about every signal.
        ExpectInOrder(text, {"Signal on " + std::string(c.program) + "/main(", "    SignalNumber = " + signal});
    }
    // The stopped host call keeps its number in rax; the syscall instruction itself set rcx to the next one.
    std::smatch registers;
    const std::regex signalBlock(R"(Signal on fault-syscall/main\(\d+/\d+\)\n)"
                                 R"(.*EAX = 00000027 EBX = [0-9a-f]+ ECX = ([0-9a-f]+) .*\n.*\n.*EIP = ([0-9a-f]+) )");
    ASSERT_TRUE(std::regex_search(text, registers, signalBlock)) << text;
    EXPECT_EQ(std::stoull(registers[1], nullptr, 16), std::stoull(registers[2], nullptr, 16) + 2);
    // The write hit the first byte of the writing instruction's own page, which is read and execute only.
    const std::vector<std::string> write = LinesContaining(text, "(fault-write): signal");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(write[0], match, std::regex("address ([0-9a-f]+) trap 14 error 7 at ([0-9a-f]+)")));
    EXPECT_EQ(std::stoull(match[1], nullptr, 16) + 7, std::stoull(match[2], nullptr, 16));
}

TEST_F(UserProcesses, DiagnosticSwitchesLogTheirLines) {
    const struct {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* programs;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    } cases[] = {
        {"system calls and times",
         {{"QOR_CORE_PRINT_SYSCALL_INFO", ""}, {"QOR_CORE_PRINT_SYSCALL_TIMES", ""}},
         "hello,signals,thread-pointer,unknown,segv-handled",
         {"hello/main(1000/1001) SYSCALL 4 00000001 ", "hello/main(1000/1001) SYSCALL RESULT 22/00000016 EIP 004",
          "System calls for hello/main(1000/1001)",
          "    NUMBER          COUNT           TIME        AVERAGE        MINIMUM        MAXIMUM",
          "         4              1 ", "signals/main(1002/1003) SIGNAL HANDLER 10 EIP 004",
          "signals/main(1002/1003) SIGRETURN EIP 8000100b", "signals/main(1002/1003) RESUME AFTER SIGNAL EIP 004",
          "signals/main(1002/1003) SIGNAL HANDLER 12 EIP 004", "signals/main(1002/1003) SIGRETURN EIP 80001016",
          "thread-pointer/main(1004/1005) SYSCALL 243 ", "Internal calls for thread-pointer/main(1004/1005)",
          "         1              1 ", "         2              1 ",
          "UserThreadStatisticsUpdate: invalid system call 400",
          "segv-handled/main(1008/1009) SIGNAL HANDLER 11 EIP 004",
          "segv-handled/main(1008/1009) RESUME AFTER SIGNAL EIP 004",
          "SigSegv exceptions for for segv-handled/main(1008/1009)",
          "         COUNT           TIME        AVERAGE        MINIMUM        MAXIMUM", "              1 "},
         {"FRAME    IP"}},
        {"stacks alone also log the calls", {{"QOR_CORE_PRINT_SYSCALL_STACKS", ""}}, "hello",
         {"hello/main(1000/1001) SYSCALL 4 ", "FRAME    IP       ARG0     ARG1     ARG2     ARG3     ARG4     ARG5",
          "hello/main(1000/1001) SYSCALL RESULT 22/"},
         {"System calls for"}},
        {"signal stacks", {{"QOR_CORE_PRINT_SIGNAL_STACKS", ""}}, "fault-read",
         {"Signal on fault-read/main(1000/1001)", "FRAME    IP       ARG0"}, {"SYSCALL", "SIGNAL HANDLER"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run("user qor.programs=" + std::string(c.programs), c.environment), 0) << log();
        const std::string text = log();
        ExpectInOrder(text, c.shown);
        for (const std::string& absent : c.absent) EXPECT_EQ(text.find(absent), std::string::npos) << absent;
        if (c.shown[1].starts_with("FRAME")) {
            // A frame of the caller on the user stack, with its return address in the program's code.
            EXPECT_TRUE(std::regex_search(text, std::regex(R"(\): 7f[0-9a-f]{6} 004[0-9a-f]{5} [0-9a-f]{8})")))
                << text;
        }
    }
}

TEST_F(UserProcesses, FatalRequestsStopTheService) {
    const struct {
        const char* scenario;
        std::vector<std::string> lines;
    } cases[] = {
        {"user qor.programs=internal-3", {"Cannot handle internal command 3"}},
        {"allocate-over-mapped",
         {"Allocating again in host pid ", "Trying to dump vmmap for PID ", "10000000-10002000 rwxs",
          "80001000-80002000 r-xp", "Cannot allocate process memory, addr = 10001000, len = 00001000: File exists"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(run(c.scenario), 1);
        std::vector<std::string> lines = c.lines;
        lines.push_back("Terminating due to fatal error");
        ExpectInOrder(log(), lines);
        EXPECT_EQ(LinesContaining(log(), "Guest kernel returned").size(), 0u);
        const std::string text = log();
        if (c.lines.size() == 1) {
            // The crash report names the guest process whose thread the failing kernel thread served.
            EXPECT_EQ(NumberAfter(text, "    Host Pid:           "),
                      NumberAfter(text, "(internal-3) started, host pid "));
        } else {
            // The dump is of the guest process that the allocation was for.
            EXPECT_EQ(NumberAfter(text, "Trying to dump vmmap for PID "),
                      NumberAfter(text, "Allocating again in host pid "));
        }
    }
}

// Copies and refusals through the host calls; the service runs on after each refusal. From outside: every guest
// process has the trampoline page read and execute only, and the ranges with the protections asked for.
TEST_F(UserProcesses, GuestMemoryIsPlacedCopiedAndProtectedAsAsked) {
    configureGuest("memory");
    Child kal = start();
    ASSERT_TRUE(logShows("guest: Memory checks passed")) << log();
    std::smatch match;
    const std::string text = log();
    ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(host pids (\d+) (\d+))")));
    const pid_t source = std::stoi(match[1]);
    const pid_t target = std::stoi(match[2]);
    const std::map<std::string, std::string> sourceRanges = {
        {"10000000-10001000", "r-xs"}, {"80001000-80002000", "r-xp"}};
    const std::map<std::string, std::string> targetRanges = {
        {"30000000-30002000", "rwxs"}, {"40000000-40002000", "rwxs"}, {"60000000-60001000", "rwxs"},
        {"60010000-60011000", "r-xs"}, {"61000000-61001000", "rwxs"}, {"61010000-61011000", "r-xs"},
        {"80001000-80002000", "r-xp"}};
    EXPECT_EQ(GuestRanges(source), sourceRanges);
    EXPECT_EQ(GuestRanges(target), targetRanges);
    EXPECT_EQ(ProcessStatusField(source, "Seccomp"), "2");

    kill(kal.pid, SIGUSR1);
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0);
    Dispose(kal);
    EXPECT_TRUE(WaitForProcessEnd(source));
    EXPECT_TRUE(WaitForProcessEnd(target));
}

// A guest process killed from outside: the guest kernel hears of it once per thread, as signal 9 with code 0,
// ends each thread from inside its handler, and runs the next program.
TEST_F(UserProcesses, AProcessKilledFromOutsideReachesEachThreadOnce) {
    configureGuest("user qor.programs=spin,hello");
    Child kal = start();
    ASSERT_TRUE(WaitForFileText(sandbox_.coreLog(), "console: spin: thread 1 spinning")) << log();
    ASSERT_TRUE(WaitForFileText(sandbox_.coreLog(), "console: spin: thread 2 spinning")) << log();
    const pid_t guest = NumberAfter(log(), "process 1000 (spin) started, host pid ");
    ASSERT_GT(guest, 0);
    ExpectTrampolinePage(guest);
    ASSERT_EQ(kill(guest, SIGKILL), 0);
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0) << log();
    Dispose(kal);

    const std::string text = log();
    const std::vector<std::string> ended = LinesContaining(text, "of process 1000 (spin) ended by signal 9 code 0");
    ASSERT_EQ(ended.size(), 2u) << text;
    EXPECT_NE(ended[0].find("thread 1001 "), ended[1].find("thread 1001 ")) << "one line per thread";
    EXPECT_EQ(LinesContaining(text, "    SignalNumber = 9").size(), 2u);
    ExpectInOrder(text, {"process 1000 (spin) ended by signal 9", "console: Hello from user space",
                         "guest: User programs done"});
}

// The launcher and every guest process leave with the service, busy threads included.
TEST_F(UserProcesses, KillingTheServiceEndsTheLauncherAndItsProcesses) {
    configureGuest("user qor.programs=spin");
    Child kal = start();
    ASSERT_TRUE(WaitForFileText(sandbox_.coreLog(), "console: spin: thread 2 spinning")) << log();
    ASSERT_TRUE(WaitForFileText(sandbox_.coreLog(), "console: spin: thread 1 spinning")) << log();
    const pid_t guest = NumberAfter(log(), "process 1000 (spin) started, host pid ");
    ASSERT_GT(guest, 0);
    const pid_t launcher = std::stoi(ProcessStatusField(guest, "PPid"));
    EXPECT_EQ(ProcessStatusField(launcher, "PPid"), std::to_string(kal.pid));

    kill(kal.pid, SIGKILL);
    WaitExit(kal);
    Dispose(kal);
    EXPECT_TRUE(WaitForProcessEnd(launcher));
    EXPECT_TRUE(WaitForProcessEnd(guest));
    EXPECT_TRUE(WaitForFileText(sandbox_.coreLog(), "Parent process has died, terminating"));
}

// A launcher that cannot be started ends the service with the designed texts, not with a wait for its hello.
TEST_F(UserProcesses, AMissingLauncherStopsTheService) {
    const std::string runtime = sandbox_.root() + "/runtime";
    std::filesystem::create_directory(runtime);
    configureGuest("user qor.programs=hello", runtime);
    Child kal = start();
    EXPECT_EQ(ExitCode(WaitExit(kal)), 1);
    Dispose(kal);
    ExpectInOrder(log(), {"Using runtime directory " + runtime,
                          "Cannot execute process loader: No such file or directory",
                          "Cannot receive hello message from mother PAL: No such process",
                          "Process terminating due to fatal error"});
    EXPECT_EQ(LinesContaining(log(), "Calling entry point").size(), 0u);
}

// The launcher starts with a clean signal state and only the service's standard descriptors. A program in its place
// that never says hello is looked at from outside; once it is gone, the service stops as for any launcher that ends.
TEST_F(UserProcesses, TheLauncherStartsCleanWithOnlyTheStandardDescriptors) {
    const std::string runtime = sandbox_.root() + "/runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::create_symlink(TestProgram("qor-start-probe"), runtime + "/" + Qor::kPalProgram);
    configureGuest("user qor.programs=hello", runtime);
    // The probe in the launcher's place says it runs on its standard output, which is the service's.
    SpawnOptions options;
    options.captureStderr = false;
    Child kal = Spawn({RuntimeProgram(Qor::kKalProgram)}, options);
    ASSERT_EQ(ReadBytes(kal.stdoutFd, 3, std::chrono::seconds(60)), std::string("OK\0", 3)) << log();
    pid_t launcher = -1;
    std::vector<ProcessTable::Entry> entries;
    ProcessTable::List(&entries);
    for (const ProcessTable::Entry& entry : entries) {
        ProcessTable::Stat stat {};
        if (entry.name == Qor::kPalProgram && ProcessTable::ReadStat(entry.pid, &stat) && stat.parent == kal.pid) {
            launcher = entry.pid;
        }
    }
    ASSERT_GT(launcher, 0);
    ExpectCleanSignals(launcher);
    const std::string service = "/proc/" + std::to_string(kal.pid) + "/fd/";
    std::vector<std::string> expected;
    for (const char* fd : {"0", "1", "2"}) {
        expected.push_back(std::string(fd) + ":" + std::filesystem::read_symlink(service + fd).string());
    }
    EXPECT_EQ(ProcessDescriptors(launcher), expected);
    kill(launcher, SIGKILL);
    EXPECT_EQ(ExitCode(WaitExit(kal)), 1);
    Dispose(kal);
    ExpectInOrder(log(), {"Cannot receive hello message from mother PAL: No such process",
                          "Process terminating due to fatal error"});
}

// The launcher is a child of the service like its helpers: its end stops the service, and its guest processes go
// with it.
TEST_F(UserProcesses, ALauncherThatDiesStopsTheService) {
    configureGuest("memory");
    Child kal = start();
    ASSERT_TRUE(logShows("guest: Memory checks passed")) << log();
    const pid_t guest = NumberAfter(log(), "host pids ");
    ASSERT_GT(guest, 0);
    const pid_t launcher = std::stoi(ProcessStatusField(guest, "PPid"));
    ASSERT_EQ(kill(launcher, SIGKILL), 0);
    EXPECT_EQ(ExitCode(WaitExit(kal)), 1);
    Dispose(kal);
    ExpectInOrder(log(),
                  {"Child PID " + std::to_string(launcher) + " caught signal 9", "Terminating due to fatal error"});
    EXPECT_TRUE(WaitForProcessEnd(guest));
}
