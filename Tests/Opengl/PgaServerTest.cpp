// The renderer's connections: one that connects and closes leaves no trace; one killed in the middle of its frames
// takes only its own objects along (their ids are refused from then on), and the other goes on presenting.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "Tests/Opengl/DrivenProgram.h"
#include "Opengl/Host/PgaCtl.h"
#include "Tests/Opengl/PgaRendererRig.h"
#include "Opengl/Host/PgaServer.h"
#include "Opengl/Common/PgaPacket.h"
#include "Opengl/Common/PgaSocket.h"
#include "Tests/Support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(60);  // only bounds a hang

bool AwaitConnections(int count) {
    const auto deadline = Clock::now() + kLimit;
    while (PgaServerActiveConnections() != count && Clock::now() < deadline) usleep(1000);
    return PgaServerActiveConnections() == count;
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
    // One thread accepts, in order: once a later connection is answered, the three were accepted; once it alone is
    // counted, their threads have cleaned up (the count is 0 before any of them is accepted, so it proves nothing).
    PgaSocket last;
    ASSERT_EQ(PgaSocketInit(&last), 0);
    ASSERT_EQ(PgaSocketInitClient(&last), 0);
    const PgaPacketHeader getError {3000, kPgaHeaderSize};  // eglGetError
    ASSERT_EQ(PgaSocketWriteAll(&last, &getError, sizeof(getError)), 0);
    int32_t error = 0;
    ASSERT_EQ(PgaSocketReadAll(&last, &error, sizeof(error)), 0);
    EXPECT_EQ(error, 0x3000);  // EGL_SUCCESS
    EXPECT_TRUE(AwaitConnections(1));
    PgaSocketDestroy(&last);
    EXPECT_TRUE(AwaitConnections(0));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "");
}

TEST(PgaServerTest, AKilledConnectionTakesOnlyItsOwnObjects) {
    ASSERT_TRUE(PgaRendererRig::Start());
    ASSERT_TRUE(AwaitConnections(0));
    DrivenProgram survivor({TestSupport::TestProgram("EglGuest"), "present", "0", "255", "0"});
    DrivenProgram victim({TestSupport::TestProgram("EglGuest"), "present", "255", "0", "0"});
    ASSERT_FALSE(survivor.Expect("ids ").empty());
    const std::string victimIds = victim.Expect("ids ");
    ASSERT_FALSE(victimIds.empty());
    // Both present: each colour shows at some point.
    auto deadline = Clock::now() + kLimit;
    bool red = false;
    while (!(red = Presented() == 0xFF0000) && Clock::now() < deadline) {
    }
    ASSERT_TRUE(red);

    ASSERT_EQ(kill(victim.Pid(), SIGKILL), 0);
    ASSERT_TRUE(TestSupport::WaitExit(victim.Child()).has_value());
    ASSERT_TRUE(AwaitConnections(1));
    ASSERT_TRUE(survivor.Send("probe " + victimIds.substr(4)));
    EXPECT_EQ(survivor.Expect("probe "), "probe 0");
    // The survivor alone presents now.
    deadline = Clock::now() + kLimit;
    bool green = false;
    while (!(green = Presented() == 0x00FF00) && Clock::now() < deadline) {
    }
    EXPECT_TRUE(green);
    EXPECT_EQ(Presented(), 0x00FF00u);
    ASSERT_TRUE(survivor.Send("quit"));
    EXPECT_TRUE(TestSupport::WaitExit(survivor.Child()).has_value());
}

}  // namespace
