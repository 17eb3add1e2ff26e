// The input mapper's glue against a stand-in for the service's bus (BusRig): the 16-slot touch bodies it sends as
// the guest would receive them, the point transforms, package names becoming mapping files, and three sources of
// touches at once (the work queue through a mapped key, a remote device's thread, the main thread), each writing
// its own signature, of which every body sent must hold one consistent state; what remote devices may have waiting,
// and local keys ahead of it. The sanitized thread tree runs it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include <QApplication>

#include "Frontend/Console/InputMapperGlue.h"
#include "Platform/Constants.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

namespace {

using namespace TestSupport;
using Slots = std::vector<std::pair<int, int>>;  // the 16 slots as sent, (0xFFFF, 0xFFFF) free
using Bytes = std::vector<int>;

constexpr int kFree = 0xFFFF;

Slots Body(const BusMessage& message) {
    Slots state;
    for (int slot = 0; slot < 16 && message.body.size() == 64; ++slot) {
        uint16_t x = 0, y = 0;
        memcpy(&x, message.body.data() + 4 * slot, 2);
        memcpy(&y, message.body.data() + 4 * slot + 2, 2);
        state.push_back({x, y});
    }
    return state;
}

int Wire(float fraction) { return static_cast<int>(fraction * 32768); }

class InputMapperGlueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "InputMapperGlueTest";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }

    void SetUp() override {
        mapper_ = std::make_unique<InputMapper>();
        mapper_->setUserFolder(QString::fromStdString(sandbox_.root() + "/user"));
        mapper_->setupWithFolder(QOR_INPUT_MAPPER_FILES, 0, nullptr, nullptr, nullptr);
        bus_.serveWhile([this] {
            mapper_->connect();
            mapper_->sync();
        });
    }
    void TearDown() override { mapper_.reset(); }

    // The next touch body the bus got.
    Slots nextTouch() {
        for (;;) {
            const std::optional<BusMessage> message = bus_.receive(60s);
            if (!message) return {};
            if (message->header.target.type == kEndpointTouch) return Body(*message);
        }
    }

    static QApplication* app_;
    Sandbox sandbox_;
    BusRig bus_;
    std::unique_ptr<InputMapper> mapper_;
};

QApplication* InputMapperGlueTest::app_ = nullptr;

}  // namespace

TEST_F(InputMapperGlueTest, TouchSlotsAndTransformsAsTheGuestGetsThem) {
    const MONITOR_TOUCH_POINT four[4] = {{0.1f, 0.2f, 1}, {0.3f, 0.4f, 1}, {0.5f, 0.6f, 1}, {0.7f, 0.8f, 1}};
    Slots expected(16, {kFree, kFree});
    // Count 4 from slot 14: slots 14 and 15 only.
    mapper_->handleTouch(four, 4, 14);
    expected[14] = {Wire(0.1f), Wire(0.2f)};
    expected[15] = {Wire(0.3f), Wire(0.4f)};
    EXPECT_EQ(nextTouch(), expected);
    // First slot 16 or below 0, or no points: nothing written, the state still sent.
    for (const auto& [count, offset] : {std::pair {4, 16}, std::pair {1, -1}, std::pair {0, 3}}) {
        mapper_->handleTouch(four, count, offset);
        EXPECT_EQ(nextTouch(), expected) << count << " from " << offset;
    }
    // A point lifted frees its slot.
    const MONITOR_TOUCH_POINT up = {0.3f, 0.4f, 0};
    mapper_->handleTouch(&up, 1, 15);
    expected[15] = {kFree, kFree};
    EXPECT_EQ(nextTouch(), expected);

    // The transforms, and a mapper's point reaching the guest through denormalizePoint.
    struct Case {
        bool portrait, rotated;
        float viewX, viewY;    // a point of the view
        float mapX, mapY;      // the same in the mapper's coordinates
    };
    const Case cases[] = {
        {false, false, 0.2f, 0.3f, 0.2f, 0.3f},
        {true, false, 0.2f, 0.3f, 0.3f, 0.8f},
        {false, true, 0.2f, 0.3f, 0.8f, 0.7f},
        {true, true, 0.2f, 0.3f, 0.7f, 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.portrait) + " " + std::to_string(c.rotated));
        float x = c.viewX, y = c.viewY;
        InputSender::NormalizePoint(&x, &y, c.portrait, c.rotated);
        EXPECT_NEAR(x, c.mapX, 1e-6);
        EXPECT_NEAR(y, c.mapY, 1e-6);
        InputSender::DenormalizePoint(&x, &y, c.portrait, c.rotated);
        EXPECT_NEAR(x, c.viewX, 1e-6);
        EXPECT_NEAR(y, c.viewY, 1e-6);

        mapper_->setDisplayPortrait(c.portrait, c.rotated);
        const MONITOR_TOUCH_POINT point = {c.mapX, c.mapY, 1};
        mapper_->handleTouch(&point, 1, 0);
        const Slots body = nextTouch();
        ASSERT_EQ(body.size(), 16u);
        EXPECT_NEAR(body[0].first, c.viewX * 32768, 1.0);
        EXPECT_NEAR(body[0].second, c.viewY * 32768, 1.0);
    }
}

TEST_F(InputMapperGlueTest, PackageNamesPickTheUsersFileThenTheShippedOneAndNeverAPath) {
    std::vector<std::string> modes;
    std::mutex modesLock;
    mapper_->setModeHandler([&](const char* mode) {
        std::lock_guard<std::mutex> lock(modesLock);
        modes.push_back(mode);
    });
    std::filesystem::create_directories(sandbox_.root() + "/user");
    WriteFile(sandbox_.root() + "/user/com.example.mine.cfg", "[Pelloravin]\nMode = Mine\n");
    // Outside both folders, where "../" would lead.
    WriteFile(sandbox_.root() + "/evil.cfg", "[Pelloravin]\nMode = Evil\n");
    struct Case {
        const char* package;
        const char* mode;
        const char* current;
    };
    const Case cases[] = {
        {"com.example.mine", "Mine", "com.example.mine"},
        {"com.example.none", "Default", "com.example.none"},  // no file: the default mapping
        {"../evil", "Default", ""},
        {"..", "Default", ""},
        {"com.example.mine", "Mine", "com.example.mine"},
        {"", "Default", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        mapper_->setPackage(QString::fromUtf8(c.package));
        EXPECT_EQ(mapper_->currentPackage().toStdString(), c.current);
        mapper_->sync();
        std::lock_guard<std::mutex> lock(modesLock);
        ASSERT_FALSE(modes.empty());
        EXPECT_EQ(modes.back().substr(0, modes.back().find('|')), c.mode);
    }
    mapper_->setModeHandler({});
}

TEST_F(InputMapperGlueTest, ThreeSourcesAtOnceEachBodyIsOneConsistentState) {
    // The work queue taps through a mapped key (the library picks a slot below 4 for it); a remote device writes slots 4 to 7 and the main thread
    // slots 12 to 15, each call all four with one signature.
    std::filesystem::create_directories(sandbox_.root() + "/user");
    WriteFile(sandbox_.root() + "/user/com.example.tap.cfg", "[Keys]\nQ = Tap (25,50)\n");
    mapper_->setPackage(QStringLiteral("com.example.tap"));
    mapper_->sync();

    constexpr int kRounds = 2000;
    const auto signature = [](int source, int round) {
        // Distinct for every source and round: sources 1 and 2 write, 3 marks the end.
        const float value = static_cast<float>(source * 2500 + round) / 10000.0f;
        MONITOR_TOUCH_POINT points[4];
        for (MONITOR_TOUCH_POINT& point : points) point = {value, value, 1};
        return std::vector<MONITOR_TOUCH_POINT>(points, points + 4);
    };
    // The last body: the main thread's, after every other source is done.
    const std::vector<MONITOR_TOUCH_POINT> last = signature(3, 0);
    const std::pair<int, int> lastSlot = {Wire(last[0].X), Wire(last[0].Y)};
    std::atomic<int> bodies {0};
    std::atomic<int> taps {0};
    std::vector<std::string> faults;
    // The bus is read as the bodies come, so that no sender waits on a full socket.
    std::thread reader([&] {
        for (;;) {
            const std::optional<BusMessage> message = bus_.receive(60s);
            if (!message) {
                faults.push_back("the last body never came");
                return;
            }
            if (message->header.target.type != kEndpointTouch) continue;
            const Slots body = Body(*message);
            ++bodies;
            const auto sameFour = [&](int first) {
                for (int slot = first + 1; slot < first + 4; ++slot) {
                    if (body[slot] != body[first]) return false;
                }
                return true;
            };
            bool tapOk = true;
            for (int slot = 0; slot < 4; ++slot) {
                if (body[slot] == std::pair {8192, 16384}) {
                    ++taps;
                } else if (body[slot] != std::pair {kFree, kFree}) {
                    tapOk = false;
                }
            }
            if (!sameFour(4) || !sameFour(12) || !tapOk) {
                faults.push_back(std::to_string(body[0].first) + " " + std::to_string(body[4].first) + "/" +
                                 std::to_string(body[7].first) + " " + std::to_string(body[12].first) + "/" +
                                 std::to_string(body[15].first));
            }
            if (body[12] == lastSlot) return;
        }
    });
    std::thread remote([&] {
        for (int round = 0; round < kRounds; ++round) {
            const std::vector<MONITOR_TOUCH_POINT> points = signature(1, round);
            mapper_->handleTouch(points.data(), 4, 4);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        if (round % 50 == 0) mapper_->dispatchKeyboardEvent(0x10, round % 100 == 0);
        const std::vector<MONITOR_TOUCH_POINT> points = signature(2, round);
        mapper_->handleTouch(points.data(), 4, 12);
    }
    remote.join();
    mapper_->dispatchKeyboardEvent(0x10, false);
    mapper_->sync();
    mapper_->handleTouch(last.data(), 4, 12);
    reader.join();
    EXPECT_TRUE(faults.empty()) << faults.size() << " torn bodies, first " << faults.front();
    EXPECT_GE(bodies.load(), 2 * kRounds);
    EXPECT_GT(taps.load(), 0) << "the work queue's taps never reached the bus";
}

// While the work queue is busy, each remote device may have kRemoteQueueLimit calls waiting and no more; a button's
// release still goes in when its press did, and a local key queued after all of them runs before any.
TEST_F(InputMapperGlueTest, ARemoteDeviceQueuesItsShareAndLocalKeysGoFirst) {
    // The queue is held in the mode handler of a mapping load until every call is queued.
    std::mutex holdLock;
    std::condition_variable holdWake;
    bool held = false;
    bool release = false;
    mapper_->setModeHandler([&](const char*) {
        std::unique_lock<std::mutex> lock(holdLock);
        held = true;
        holdWake.notify_all();
        holdWake.wait(lock, [&] { return release; });
    });
    mapper_->setPackage(QStringLiteral("com.example.none"));
    {
        std::unique_lock<std::mutex> lock(holdLock);
        holdWake.wait(lock, [&] { return held; });
    }
    constexpr int kLimit = InputMapper::kRemoteQueueLimit;
    // Device 0: Up pressed, then characters to its limit and beyond, Down pressed beyond it, both released.
    mapper_->dispatchControllerEvent(0, 'u', true);
    for (int i = 0; i < kLimit + 9; ++i) mapper_->dispatchCharacter(0, 'b');
    mapper_->dispatchControllerEvent(0, 'd', true);
    mapper_->dispatchControllerEvent(0, 'u', false);
    mapper_->dispatchControllerEvent(0, 'd', false);
    // Device 1 has a share of its own.
    mapper_->dispatchCharacter(1, 'c');
    mapper_->dispatchKeyboardEvent(0x1E, true);
    mapper_->dispatchKeyboardEvent(0x1E, false);
    // The 10 characters beyond the limit, Down and its release.
    EXPECT_EQ(mapper_->remoteDropped(), 12u);
    {
        std::lock_guard<std::mutex> lock(holdLock);
        release = true;
    }
    holdWake.notify_all();

    Bytes expected = {0x1E, 0x9E, 0xE0, 0x48};
    for (int i = 0; i < kLimit - 1; ++i) expected.insert(expected.end(), {0x30, 0xB0});
    expected.insert(expected.end(), {0xE0, 0xC8, 0x2E, 0xAE});
    Bytes bytes;
    while (bytes.size() < expected.size()) {
        const std::optional<BusMessage> message = bus_.receive(60s);
        if (!message) break;
        if (message->header.target.type == kEndpointKeyboard) bytes.push_back(message->body.at(0) & 0xFF);
    }
    EXPECT_EQ(bytes, expected);
    mapper_->setModeHandler({});
}
