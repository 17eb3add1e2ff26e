// The Monitor with the real service: its private channel, what the test guest kernel receives on 'kbrd', 'mous' and
// 'tuch' (its log line, and the exact body it echoes to ('inpt', 0)), and the frame buffer, attached once the guest
// has one and equal to what Python maps through its own descriptor.

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <cstddef>

#include "Tests/Frontend/Connection/ConnectionRig.h"

namespace {

using namespace ConnectionRig;

class MonitorService : public Service {
protected:
    void TearDown() override {
        if (socket_ != -1) MonitorClose(socket_);
        Service::TearDown();
    }

    // Waits for the guest's echo of one input message and its log line; answers the echoed body.
    std::string echo(uint32_t type) {
        const std::string datagram = ReceiveDatagram(socket_);
        if (datagram.size() < sizeof(QOR_MESG_HEADER) + 4) return "no echo";
        uint32_t echoed = 0;
        memcpy(&echoed, datagram.data() + sizeof(QOR_MESG_HEADER), 4);
        if (echoed != type) return "echo of another type";
        return datagram.substr(sizeof(QOR_MESG_HEADER) + 4);
    }

    int socket_ = -1;
};

std::string Slots(const std::vector<std::pair<uint16_t, uint16_t>>& points) {
    std::string body;
    for (int slot = 0; slot < kMonitorTouchSlots; ++slot) {
        const auto [x, y] = slot < static_cast<int>(points.size()) ? points[slot] : std::pair<uint16_t, uint16_t> {
                                                                                       0xFFFF, 0xFFFF};
        body.append(reinterpret_cast<const char*>(&x), 2);
        body.append(reinterpret_cast<const char*>(&y), 2);
    }
    return body;
}

std::string Mouse(uint16_t x, uint16_t y, uint8_t buttons) {
    std::string body(reinterpret_cast<const char*>(&x), 2);
    body.append(reinterpret_cast<const char*>(&y), 2);
    return body + static_cast<char>(buttons);
}

}  // namespace

TEST_F(MonitorService, InputReachesTheGuestAsSentAndTheFrameBufferWhenItComes) {
    configureGuest("qor.framebuffer=late");
    startService();
    socket_ = MonitorConnect(Qor::FrontendRendezvousPath("Console").c_str());
    ASSERT_GE(socket_, 0) << FrontendLog();
    // The bus gave the Monitor a channel of its own: the descriptor no longer has the path it was bound at.
    sockaddr_un own {};
    socklen_t ownLength = sizeof(own);
    ASSERT_EQ(getsockname(socket_, reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
    EXPECT_TRUE(ownLength <= offsetof(sockaddr_un, sun_path) || own.sun_path[0] == '\0') << own.sun_path;
    ASSERT_EQ(MonitorSubscribe(socket_, GUEST_BUS_INPUT_ECHO), 0) << FrontendLog();

    int length = 0;
    EXPECT_EQ(MonitorVideoAttach(socket_, &length), nullptr);
    EXPECT_NE(FrontendLog().find("Video attach request returned -1"), std::string::npos);

    const float nan = std::nanf("");
    const MONITOR_TOUCH_POINT four[] = {{1.0f, 0.25f, 1}, {-0.2f, 0.5f, 1}, {0.5f, 1.0f, 1}, {nan, nan, 1}};
    const MONITOR_TOUCH_POINT two[] = {{0.5f, 0.5f, 1}, {0.75f, 0.25f, 1}};
    const MONITOR_TOUCH_POINT oneUp[] = {{0.5f, 0.5f, 1}, {0.75f, 0.25f, 0}};
    MONITOR_TOUCH_POINT twenty[20];
    std::vector<std::pair<uint16_t, uint16_t>> sixteen;
    for (int i = 0; i < 20; ++i) {
        twenty[i] = {static_cast<float>(i) / 32, 1.0f - static_cast<float>(i) / 32, 1};
        if (i < 16) sixteen.emplace_back(i * 1024, 32768 - i * 1024);
    }
    const std::string free = " - - - - - - - - - - - - - -";
    const struct {
        const char* what;
        std::function<int()> send;
        uint32_t type;
        std::string body;
        std::string line;
    } cases[] = {
        {"touches at 1.0, -0.2, 0.5, NaN", [&] { return MonitorSendTouchState(socket_, four, 4); }, kEndpointTouch,
         Slots({{0x8000, 0x2000}, {0, 0x4000}, {0x4000, 0x8000}, {0, 0}}),
         "Input tuch 8000,2000 0000,4000 4000,8000 0000,0000 - - - - - - - - - - - -"},
        {"count 2", [&] { return MonitorSendTouchState(socket_, two, 2); }, kEndpointTouch,
         Slots({{0x4000, 0x4000}, {0x6000, 0x2000}}), "Input tuch 4000,4000 6000,2000" + free},
        {"a point that is up", [&] { return MonitorSendTouchState(socket_, oneUp, 2); }, kEndpointTouch,
         Slots({{0x4000, 0x4000}}), "Input tuch 4000,4000 -" + free},
        {"count 0", [&] { return MonitorSendTouchState(socket_, nullptr, 0); }, kEndpointTouch, Slots({}),
         "Input tuch - -" + free},
        {"20 points", [&] { return MonitorSendTouchState(socket_, twenty, 20); }, kEndpointTouch, Slots(sixteen),
         "Input tuch 0000,8000 0400,7c00 0800,7800 0c00,7400 1000,7000 1400,6c00 1800,6800 1c00,6400 2000,6000 "
         "2400,5c00 2800,5800 2c00,5400 3000,5000 3400,4c00 3800,4800 3c00,4400"},
        {"left and middle", [&] { return MonitorSendMouseState(socket_, 0.25f, 1.0f, true, false, true); },
         kEndpointMouse, Mouse(0x2000, 0x8000, 5), "Input mous x=2000 y=8000 buttons=5"},
        {"right", [&] { return MonitorSendMouseState(socket_, -1.0f, nan, false, true, false); }, kEndpointMouse,
         Mouse(0, 0, 2), "Input mous x=0000 y=0000 buttons=2"},
        // Up (0xE048) pressed and released: each nonzero byte, the highest first, 0x80 set for the release.
        {"Up down, prefix", [&] { return MonitorSendScanCode(socket_, 0xE0); }, kEndpointKeyboard, "\xE0",
         "Input kbrd e0"},
        {"Up down", [&] { return MonitorSendScanCode(socket_, 0x48); }, kEndpointKeyboard, "\x48", "Input kbrd 48"},
        {"Up up, prefix", [&] { return MonitorSendScanCode(socket_, 0xE0); }, kEndpointKeyboard, "\xE0",
         "Input kbrd e0"},
        {"Up up", [&] { return MonitorSendScanCode(socket_, 0x48 | 0x80); }, kEndpointKeyboard, "\xC8",
         "Input kbrd c8"},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.send(), 0) << FrontendLog();
        EXPECT_EQ(echo(c.type), c.body);
        ++sent;
        // The log line comes before the echo.
        const std::vector<std::string> lines = LinesContaining(log(), "guest: Input ");
        ASSERT_EQ(lines.size(), sent);
        EXPECT_EQ(lines.back().substr(lines.back().find("guest: ") + 7), c.line);
    }

    control(GUEST_BUS_FRAME_BUFFER);
    void* memory = MonitorVideoAttach(socket_, &length);
    ASSERT_NE(memory, nullptr) << FrontendLog();
    const std::string dump = sandbox_.root() + "/python-mapping";
    const RunResult python = RunProgram({QOR_PYTHON, SupportFile("bus_peer.py"), "connect", "dump", dump});
    EXPECT_EQ(python.out, "CONNECTED\nDUMPED " + std::to_string(length) + "\n") << python.err;
    const std::string theirs = ReadFile(dump);
    ASSERT_EQ(theirs.size(), static_cast<size_t>(length));
    EXPECT_EQ(memcmp(memory, theirs.data(), theirs.size()), 0);
    // The colour bars: white at the left, black at the right of every row.
    MONITOR_FRAME_BUFFER_MODE mode;
    ASSERT_EQ(MonitorCheckFrameBuffer(memory, length, &mode), kMonitorFrameBufferValid);
    EXPECT_EQ(mode.width, 320u);
    EXPECT_EQ(mode.height, 200u);
    EXPECT_EQ(mode.depth, 16u);
    const auto* pixels = reinterpret_cast<const uint16_t*>(static_cast<const char*>(memory) + mode.pixelOffset);
    EXPECT_EQ(pixels[0], 0xFFFF);
    EXPECT_EQ(pixels[199 * 320 + 319], 0x0000);
    EXPECT_EQ(pixels[100 * 320 + 200], 0xF800);  // red, the sixth bar
    munmap(memory, static_cast<size_t>(length));
}
