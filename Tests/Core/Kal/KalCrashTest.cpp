// The service's crash diagnostics while the test guest kernel runs: a fault in guest kernel code, DebugError, and a
// fatal error with QOR_CORE_PAUSE_ON_TERMINATE, which keeps the process for a debugger with every guest thread
// parked.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "Core/Shared/MessageProtocol.h"
#include "Tests/Core/Kal/KalRig.h"
#include "Tests/Guest/GuestBus.h"

namespace {

using namespace KalRig;

constexpr long kPauseSystemCall = 34;  // x86-64

class KalCrash : public KalService {};

// The number of the system call the thread is blocked in, or -1 while it runs.
long SystemCallOf(pid_t pid, pid_t thread) {
    const std::string text =
        ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/syscall");
    if (text.empty() || text.starts_with("running")) return -1;
    return std::stol(text);
}

// /proc cannot be waited on, so this looks every few milliseconds.
bool WaitForSystemCall(pid_t pid, pid_t thread, long number) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (SystemCallOf(pid, thread) != number) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST_F(KalCrash, SegmentationFaultInGuestCodeNamesTheGuestFrames) {
    configure(QOR_TEST_GUEST_KERNEL, "segfault");
    EXPECT_EQ(runToEnd(), 1);
    const std::string text = log();
    const std::vector<std::string> details = {
        "Kernel Thread:",
        "    Guest Comm:         crash/crasher",
        "    Guest Pid:          7/9",
        "    Host Pid:           0",
        "    Interrupts Enabled: 1",
        "    CPU Acquire Count:  1",
        "    Stack:              ",
        "FRAME    IP       ARG0     ARG1     ARG2     ARG3     ARG4     ARG5",
    };
    std::vector<std::string> lines = details;  // DebugDumpStack on the way in
    lines.insert(lines.end(), {" G kernel Crasher+0x", "Caught Fatal Signal: Segmentation fault", "    ADDR = 00000008",
                               "    RAX = ", "    RSI = ", "    RIP = 10", "    R8 = ", "    R12 = ", "    CS = 0033",
                               "    DS = ", "Kernel Thread Stack: "});
    lines.insert(lines.end(), details.begin(), details.end());
    lines.insert(lines.end(), {" G kernel CrashInner+0x", " G kernel CrashOuter+0x", " G kernel Crasher+0x",
                               "Terminating due to fatal error"});
    ExpectInOrder(text, lines);
    EXPECT_EQ(logLine("Process terminating due to fatal error"), "");

    // Every guest frame the walk shows lies on the kernel thread's stack.
    std::smatch range;
    ASSERT_TRUE(std::regex_search(text, range, std::regex("Kernel Thread Stack: ([0-9a-f]+) - ([0-9a-f]+)")));
    EXPECT_NE(logLine("    Stack:              " + range[1].str() + " - " + range[2].str()), "");
    const unsigned long low = std::stoul(range[1], nullptr, 16);
    const unsigned long high = std::stoul(range[2], nullptr, 16);
    const std::vector<std::string> guestFrames = LinesContaining(text, " G kernel ");
    ASSERT_GE(guestFrames.size(), 4u);
    for (const std::string& line : guestFrames) {
        const unsigned long frame = std::stoul(line.substr(line.find("): ") + 3), nullptr, 16);
        EXPECT_TRUE(frame >= low && frame < high) << line;
    }
}

TEST_F(KalCrash, DebugErrorLogsTheBugAndTheWalkThroughHostAndGuest) {
    configure(QOR_TEST_GUEST_KERNEL, "bug");
    EXPECT_EQ(runToEnd(), 1);
    // The main thread has no kernel-thread record: no details.
    ExpectInOrder(log(), {"BUG: guest/faults.c:42", "FRAME    IP", " H Qor-Kal DebugError(char const*, int)+0x",
                          " G kernel Bug+0x", " G kernel qor_EntryPoint+0x", " H Qor-Kal main+0x",
                          "Terminating due to fatal error"});
    EXPECT_EQ(logLine("Kernel Thread:"), "");
    EXPECT_EQ(logLine("Guest kernel returned"), "");
}

TEST_F(KalCrash, PauseOnTerminateKeepsTheProcessWithEveryGuestThreadParked) {
    configure(QOR_TEST_GUEST_KERNEL, "freeze");
    Child kal = start({}, {{"QOR_CORE_PAUSE_ON_TERMINATE", "1"}});
    ASSERT_TRUE(logShows("Waiting for debugger")) << log();
    // The guest kernel's bus thread may log its start after the terminating thread began to wait.
    ASSERT_TRUE(WaitForFileTextCount(sandbox_.coreLog(), "Starting host message thread", 2)) << log();
    const std::string text = log();
    ExpectInOrder(text, {"BUG: guest/crash.c:77", "Terminating due to fatal error", "Waiting for debugger"});

    // The bus thread rests in poll until something arrives; a datagram wakes it and it parks before receiving.
    const std::vector<std::string> busStarts = LinesContaining(text, "Starting host message thread");
    ASSERT_EQ(busStarts.size(), 2u);
    const int datagram = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un bus {};
    bus.sun_family = AF_UNIX;
    snprintf(bus.sun_path, sizeof(bus.sun_path), "%s", Qor::InstanceSocketPath().c_str());
    const QOR_MESG_HEADER sink {{kEndpointHost, 0}, {GUEST_BUS_SINK, 0}, 0, 0};
    ASSERT_EQ(sendto(datagram, &sink, sizeof(sink), 0, reinterpret_cast<sockaddr*>(&bus), sizeof(bus)),
              static_cast<ssize_t>(sizeof(sink)));
    close(datagram);

    const struct {
        const char* name;
        std::string line;
    } threads[] = {
        {"terminating thread", logLine("Waiting for debugger")},
        {"clock", logLine("guest: Clock running")},
        {"sleeper", logLine("guest: Sleeper running")},
        {"bus", busStarts[1]},
    };
    for (const auto& thread : threads) {
        SCOPED_TRACE(thread.name);
        const std::pair<pid_t, pid_t> ids = LineIds(thread.line);
        ASSERT_EQ(ids.first, kal.pid) << thread.line;
        EXPECT_TRUE(WaitForSystemCall(kal.pid, ids.second, kPauseSystemCall));
    }
    EXPECT_FALSE(WaitExit(kal, std::chrono::milliseconds(0)).has_value());
    Dispose(kal);
}
