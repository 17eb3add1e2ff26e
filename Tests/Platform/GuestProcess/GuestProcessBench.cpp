// Prints what a guest system call costs on this machine, next to two references measured by the same program: a
// bare in-process trap (int 0x7e caught by a signal handler in one process) and a ptrace stop/resume of the same
// instruction. The call is measured twice: on the process layer alone (this program answers it), and through the
// whole service (Qor-Kal with the launcher and the test guest kernel, whose handler answers it; the guest kernel
// times the calls of the test user program). Then the time of one process creation and the copy rates. The
// system-call figures are measured again with only one core available (the run re-executes itself pinned to one
// core).
//
// Usage: GuestProcessBench [--calls N] [--one-core]. Ratios are rates over the reference's rate: higher is better, 1 is
// as fast as the reference.

#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Platform/GuestProcess/SpinPolicy.h"
#include "Tests/Platform/GuestProcess/GuestHarness.h"
#include "Tests/Support/BenchOptions.h"

using Clock = std::chrono::steady_clock;

namespace {

double MicrosecondsPer(Clock::time_point start, uint64_t count) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(count);
}

// One thread making `calls` system calls, each answered at once.
double GuestCallRoundTrip(GuestHarness::Harness& harness, uint64_t calls) {
    auto task = harness.NewLoadedProcess();
    USER_REGISTERS loop {};
    loop.rbx = calls + 1;
    auto thread = harness.StartThread(*task, "user_call_loop", loop);
    thread->Resume(thread->Wait().registers);  // not counted: the thread's start
    USER_REGISTERS registers = thread->Wait().registers;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < calls; ++i) {
        registers.rip += 2;
        thread->Resume(registers);
        registers = thread->Wait().registers;
    }
    const double result = MicrosecondsPer(start, calls);
    thread->Terminate();
    return result;
}

// The guest kernel's own figure for the round trip of the user program's calls, through its exception handler.
double ServiceCallRoundTrip(uint64_t calls) {
    TestSupport::Sandbox sandbox;
    sandbox.writeGuid("BENCH");
    TestSupport::WriteTestGuestPreferences(
        sandbox, {.kernel = QOR_TEST_GUEST_KERNEL,
                  .bootParameters = "qor.scenario=user qor.programs=calls:" + std::to_string(calls)});
    const TestSupport::RunResult run = TestSupport::RunProgram({TestSupport::RuntimeProgram("Qor-Kal")});
    const std::string log = TestSupport::ReadFile(sandbox.coreLog());
    std::smatch match;
    if (run.status != 0 || !std::regex_search(log, match, std::regex(R"(system calls: (\d+) ns each)"))) {
        fprintf(stderr, "The service did not time the calls:\n%s", log.c_str());
        return 0;
    }
    return std::stod(match[1]) / 1000.0;
}

void SkipTrap(int, siginfo_t*, void* context) { static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP] += 2; }

double BareTrap(uint64_t calls) {
    struct sigaction action {}, previous {};
    action.sa_sigaction = SkipTrap;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &previous);
    asm volatile("int $0x7e");
    const auto start = Clock::now();
    for (uint64_t i = 0; i < calls; ++i) asm volatile("int $0x7e");
    const double result = MicrosecondsPer(start, calls);
    sigaction(SIGSEGV, &previous, nullptr);
    return result;
}

double PtraceStopResume(uint64_t calls) {
    const pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        for (uint64_t i = 0; i <= calls; ++i) asm volatile("int $0x7e");
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    Clock::time_point start;
    for (uint64_t i = 0; i <= calls; ++i) {
        if (i == 1) start = Clock::now();  // the first stop is not counted
        waitpid(child, &status, 0);
        user_regs_struct registers;
        ptrace(PTRACE_GETREGS, child, nullptr, &registers);
        registers.rip += 2;
        ptrace(PTRACE_SETREGS, child, nullptr, &registers);
        ptrace(PTRACE_CONT, child, nullptr, nullptr);
    }
    const double result = MicrosecondsPer(start, calls);
    waitpid(child, &status, 0);
    return result;
}

int AvailableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return CPU_COUNT(&set);
}

void PrintCalls(GuestHarness::Harness& harness, uint64_t calls) {
    const double bare = BareTrap(calls);
    const double ptraced = PtraceStopResume(calls);
    const double guest = GuestCallRoundTrip(harness, calls);
    const double service = ServiceCallRoundTrip(calls);
    printf("  cores available:                  %d (the hand-off %s)\n", AvailableCores(),
           SpinPolicy::Enabled() ? "spins before it sleeps" : "sleeps at once: one core");
    printf("  system call through Qor-Kal:      %8.2f us  (rate %.2f of the bare trap's, %.2f of ptrace's)\n", service,
           bare / service, ptraced / service);
    printf("  system call, process layer only:  %8.2f us  (rate %.2f of the bare trap's, %.2f of ptrace's)\n",
           guest, bare / guest, ptraced / guest);
    printf("  bare in-process trap:             %8.2f us\n", bare);
    printf("  ptrace stop/resume:               %8.2f us\n", ptraced);
}

double MegabytesPerSecond(uint64_t bytes, Clock::time_point start) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    long callCount = 20000;
    bool oneCore = false;
    ParseBenchArguments(argc, argv, "GuestProcessBench",
                        "what a guest system call costs, next to a bare in-process trap and a ptrace stop/resume",
                        {{"--calls", "system calls of every measurement", &callCount, nullptr, 1},
                         {"--one-core", "measure the calls pinned to one core only", nullptr, &oneCore}});
    const auto calls = static_cast<uint64_t>(callCount);
    if (oneCore) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        sched_setaffinity(0, sizeof(set), &set);
    }
    GuestHarness::Harness harness;
    if (oneCore) {
        printf("With one core:\n");
        PrintCalls(harness, calls);
        return 0;
    }

    printf("With every core of this machine:\n");
    PrintCalls(harness, calls);

    constexpr int kProcesses = 50;
    std::vector<std::shared_ptr<GuestTask>> tasks;
    auto start = Clock::now();
    for (int i = 0; i < kProcesses; ++i) tasks.push_back(harness.NewProcess());
    printf("  ProcessCreate:                    %8.2f us\n", MicrosecondsPer(start, kProcesses));
    tasks.clear();

    constexpr uint64_t kBytes = 64 << 20;
    constexpr int kRounds = 8;
    auto task = harness.NewProcess();
    task->Allocate(0x10000000, kBytes, true);
    std::vector<char> buffer(kBytes, 'x');
    task->CopyOut(0x10000000, buffer.data(), kBytes);  // not counted: the pages' first touch
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) task->CopyOut(0x10000000, buffer.data(), kBytes);
    printf("  CopyOut:                          %8.0f MB/s\n", MegabytesPerSecond(kBytes * kRounds, start));
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) task->CopyIn(0x10000000, buffer.data(), kBytes);
    printf("  CopyIn:                           %8.0f MB/s\n", MegabytesPerSecond(kBytes * kRounds, start));
    fflush(stdout);

    const std::string self = "/proc/self/exe";
    const std::string count = std::to_string(calls);
    const TestSupport::RunResult pinned = TestSupport::RunProgram({self, "--calls", count, "--one-core"});
    printf("%s%s", pinned.out.c_str(), pinned.err.c_str());
    return pinned.status;
}
