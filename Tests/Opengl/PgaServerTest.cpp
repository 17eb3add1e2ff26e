// The renderer's connections: one that connects and closes leaves no trace; one killed in the middle of its frames
// takes only its own objects along (their ids are refused from then on), and the other goes on presenting.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "PgaCtl.h"
#include "PgaRendererRig.h"
#include "PgaServer.h"
#include "PgaSocket.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(60);  // only bounds a hang

bool AwaitConnections(int count) {
    const auto deadline = Clock::now() + kLimit;
    while (PgaServerActiveConnections() != count && Clock::now() < deadline) usleep(1000);
    return PgaServerActiveConnections() == count;
}

// The first line of the child's output that starts with prefix.
std::string LineOf(TestSupport::Child& child, const std::string& prefix) {
    std::string line;
    for (;;) {
        const std::string byte = TestSupport::ReadBytes(child.stdoutFd, 1, kLimit);
        if (byte.empty()) return {};
        if (byte != "\n") {
            line += byte;
        } else if (line.rfind(prefix, 0) == 0) {
            return line;
        } else {
            line.clear();
        }
    }
}

// The colour the GL view shows at its centre.
uint32_t Presented() {
    uint8_t rgba[4] = {};
    PgaCtlReadPixels(32, 32, 1, 1, rgba);
    return uint32_t {rgba[0]} << 16 | uint32_t {rgba[1]} << 8 | rgba[2];
}

TEST(PgaServerTest, ConnectAndCloseLogsNothing) {
    ASSERT_TRUE(PgaRendererRig::Start());
    ASSERT_TRUE(AwaitConnections(0));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        PgaSocket socket;
        ASSERT_EQ(PgaSocketInit(&socket), 0);
        ASSERT_EQ(PgaSocketInitClient(&socket), 0);
        PgaSocketDestroy(&socket);
    }
    // Served and gone (the server counts a connection until its thread has cleaned up).
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline && !AwaitConnections(0)) {
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "");
}

TEST(PgaServerTest, AKilledConnectionTakesOnlyItsOwnObjects) {
    ASSERT_TRUE(PgaRendererRig::Start());
    ASSERT_TRUE(AwaitConnections(0));
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    TestSupport::SpawnOptions options;
    options.stdinFd = input[0];
    options.captureStderr = false;
    TestSupport::Child survivor = TestSupport::Spawn({TestSupport::TestProgram("EglGuest"), "present", "0", "255", "0"}, options);
    close(input[0]);
    int victimInput[2];
    ASSERT_EQ(pipe(victimInput), 0);
    options.stdinFd = victimInput[0];
    TestSupport::Child victim = TestSupport::Spawn({TestSupport::TestProgram("EglGuest"), "present", "255", "0", "0"},
                                                   options);
    close(victimInput[0]);
    ASSERT_FALSE(LineOf(survivor, "ids ").empty());
    const std::string victimIds = LineOf(victim, "ids ");
    ASSERT_FALSE(victimIds.empty());
    // Both present: each colour shows at some point.
    auto deadline = Clock::now() + kLimit;
    bool red = false;
    while (!(red = Presented() == 0xFF0000) && Clock::now() < deadline) {
    }
    ASSERT_TRUE(red);

    ASSERT_EQ(kill(victim.pid, SIGKILL), 0);
    ASSERT_TRUE(TestSupport::WaitExit(victim).has_value());
    close(victimInput[1]);
    ASSERT_TRUE(AwaitConnections(1));
    const std::string probe = "probe " + victimIds.substr(4) + "\n";
    ASSERT_EQ(write(input[1], probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    EXPECT_EQ(LineOf(survivor, "probe "), "probe 0");
    // The survivor alone presents now.
    deadline = Clock::now() + kLimit;
    bool green = false;
    while (!(green = Presented() == 0x00FF00) && Clock::now() < deadline) {
    }
    EXPECT_TRUE(green);
    EXPECT_EQ(Presented(), 0x00FF00u);
    const std::string quit = "quit\n";
    ASSERT_EQ(write(input[1], quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
    EXPECT_TRUE(TestSupport::WaitExit(survivor).has_value());
    close(input[1]);
}

}  // namespace
