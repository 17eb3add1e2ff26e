// Seeded random datagrams through the server's dispatch, from more senders than it serves, with the clock moving
// on: whatever arrives, every callback stays within the protocol's bounds and the server within four clients of
// sixteen queued datagrams. Run under AddressSanitizer and UndefinedBehaviorSanitizer as well.

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Frontend/Pelloravin/Native/Host.h"
#include "Frontend/Pelloravin/Native/Log.h"
#include "Frontend/Pelloravin/Native/Server.h"

namespace {

// Gathers the outcome of each callback check over the whole run. The faults are a set, so one
// mistake made thousands of times still prints as one name, and the call count lets the test tell
// a passing run from one in which nothing was called.
struct Bounds {
    int calls = 0;
    std::set<std::string> faults;
    void Check(bool good, const char* what) {
        ++calls;
        if (!good) faults.insert(what);
    }
};

Bounds* Of(void* context) { return static_cast<Bounds*>(context); }
bool GoodIdentity(int id) { return id >= 0 && id < Pelloravin::Server::kMaxClients; }

// The lambdas capture nothing, which lets them convert to plain function pointers, so the bounds
// reach them only through the context pointers set at the end. The Bounds object must therefore
// outlive the server that holds these callbacks.
PELLORAVIN_CALLBACKS CheckingCallbacks(Bounds* bounds) {
    PELLORAVIN_CALLBACKS c {};
    c.connect = [](void* b, int id, int connected, int count) {
        Of(b)->Check(GoodIdentity(id) && (connected == 0 || connected == 1) && count >= 0 && count <= 4, "connect");
    };
    c.trackPadMove = [](void* b, int id, float dx, float dy, int absolute) {
        // The deltas come from signed 16-bit fields and are passed on unscaled, hence the range of
        // that type. A NaN fails these comparisons too.
        Of(b)->Check(GoodIdentity(id) && absolute == 0 && dx >= -32768 && dx <= 32767 && dy >= -32768 && dy <= 32767,
                     "move");
    };
    c.trackPadClick = [](void* b, int id, int down) {
        Of(b)->Check(GoodIdentity(id) && (down == 0 || down == 1), "click");
    };
    c.trackPadScroll = [](void* b, int id, float, float, int event) {
        Of(b)->Check(GoodIdentity(id) && event >= 0 && event <= 2, "scroll");
    };
    c.trackPadZoom = [](void* b, int id, float dz, int event) {
        // The zoom is a signed 16-bit field in thousandths: -32768 becomes -32.768 and 32767
        // becomes 32.767.
        Of(b)->Check(GoodIdentity(id) && event >= 0 && event <= 2 && dz >= -32.768f && dz <= 32.767f, "zoom");
    };
    c.touch = [](void* b, int id, const PELLORAVIN_TOUCH_POINT* points, int count) {
        bool good = GoodIdentity(id) && count == 4;
        // Testing good first means no point is read when the count is not 4, and the first bad
        // point ends the loop.
        for (int i = 0; good && i < count; ++i) {
            good = points[i].down <= 1 && points[i].x >= 0 && points[i].x <= 65.535f;
        }
        Of(b)->Check(good, "touch");
    };
    c.keyboard = [](void* b, int id, char) { Of(b)->Check(GoodIdentity(id), "keyboard"); };
    c.controller = [](void* b, int id, int code, int pressed) {
        // strchr also finds the terminating zero of its string, so code 0 would pass without the
        // separate test.
        Of(b)->Check(GoodIdentity(id) && strchr("udlrABCDEFGH", code) != nullptr && code != 0 &&
                         (pressed == 0 || pressed == 1),
                     "controller");
    };
    c.accelerometer = [](void* b, int id, float, float, float) { Of(b)->Check(GoodIdentity(id), "accelerometer"); };
    c.special = [](void* b, int id, const char* command) {
        const std::string text = command;
        Of(b)->Check(GoodIdentity(id) && (text == "Back" || text == "Menu" || text == "Home"), "special");
    };
    c.connectContext = c.trackPadMoveContext = c.trackPadClickContext = c.trackPadScrollContext = bounds;
    c.trackPadZoomContext = c.touchContext = c.keyboardContext = c.controllerContext = bounds;
    c.accelerometerContext = c.specialContext = bounds;
    return c;
}

TEST(ServerFuzzTest, RandomDatagramsStayWithinBounds) {
    uint64_t now = 100000;
    Pelloravin::Host::SetClock([&now] { return now; });
    // Static because the log function carries no context and its lambda cannot capture a local.
    static std::vector<std::string> log;
    Pelloravin::LogInit([](const char* text) { log.emplace_back(text); }, false);
    Bounds bounds;
    Pelloravin::Server server(CheckingCallbacks(&bounds));

    std::vector<sockaddr_in> senders(6);
    for (size_t i = 0; i < senders.size(); ++i) {
        senders[i].sin_family = AF_INET;
        // Three addresses for six senders: 0 and 3 share one and differ only by port, so a server
        // that told peers apart by address alone would mix them up.
        senders[i].sin_addr.s_addr = htonl(0xC0A80000 + static_cast<uint32_t>(i % 3));
        senders[i].sin_port = htons(static_cast<uint16_t>(5000 + i));
    }
    // Lengths at and next to the limits: the 8-byte header, the 12-byte ModeAck, the 84-byte
    // Input, the 276-byte Notify and the 1500-byte read size.
    static const size_t kSizes[] = {0, 1, 7, 8, 9, 11, 12, 13, 83, 84, 85, 276, 1500};
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data;
    for (int round = 0; round < 200000; ++round) {
        const sockaddr_in& sender = senders[random() % senders.size()];
        const int shape = static_cast<int>(random() % 10);
        // Mostly well-framed messages with random fields, so the deep paths are reached; some raw noise.
        const size_t size = shape < 8 ? kSizes[random() % std::size(kSizes)] : random() % 1501;
        data.assign(size, '\0');
        for (char& c : data) c = static_cast<char>(byte(random));
        if (shape < 8 && size >= 8) {
            memcpy(data.data(), "PLVN", 4);
            // Shapes 0 to 6 get one of the five message types, shape 7 any 32-bit type, and 8 and
            // 9 stay noise.
            const uint32_t type = shape < 7 ? 1 + random() % 5 : static_cast<uint32_t>(random());
            for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<char>(type >> (24 - 8 * i));
            // Small sequence steps and few cursor types, as real devices send them.
            if (size == 84 && random() % 2 == 0) data[12] = 0, data[13] = static_cast<char>(random() % 5);
        }
        server.DispatchMessage(reinterpret_cast<const uint8_t*>(data.data()), data.size(), sender);
        if (round % 50 == 0) {
            now += random() % 3000;
            ASSERT_TRUE(server.RunOnce(0));  // no socket: the timer and the expiry only
        }
        ASSERT_LE(server.ClientCount(), 4u);
        // A sender that is not a client answers -1, which also passes.
        for (const sockaddr_in& address : senders) ASSERT_LE(server.QueuedDatagrams(address), 16);
        if (log.size() > 10000) log.clear();
    }
    EXPECT_EQ(bounds.faults, std::set<std::string> {});
    EXPECT_GT(bounds.calls, 1000);  // the deep paths were reached
    // The clock refers to a local of this test, so it must be taken back before the test returns.
    Pelloravin::Host::SetClock({});
    Pelloravin::LogInit(nullptr, false);
}

}  // namespace
