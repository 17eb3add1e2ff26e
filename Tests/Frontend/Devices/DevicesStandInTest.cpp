// The guest devices as the console runs them (DeviceHarness) against a stand-in for the service's bus that plays
// the guest (BusRig), so that they can run in the sanitized trees: datagrams no guest kernel could send, and the
// console's stops and starts while sound plays, the microphone records and the camera captures, and signals that
// cut the devices' sleeps short.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <iostream>

#include "Tests/Support/BusRig.h"
#include "Tests/Frontend/Devices/DevicesRig.h"

namespace {

using namespace DevicesRig;

// GStreamer's threads hand frames over through GLib's own futex locks, which ThreadSanitizer cannot see: under it,
// every frame looks like a race inside GStreamer. The ThreadSanitizer tree leaves the camera's capture out.
#ifdef __SANITIZE_THREAD__
constexpr bool kCapture = false;
#else
constexpr bool kCapture = true;
#endif

constexpr uint32_t kAudioTick = 5;
constexpr uint32_t kCapturePacket = 8;
constexpr uint32_t kCameraPiece = 3;
constexpr uint32_t kSensorVector = 1;

class GuestDevicesStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.writeGuid("GUID-1");
        WriteFile(sandbox_.root() + "/recorded.raw", std::string(44100 * 4, '\x11'));
        bus_.emplace();
        launch("videotestsrc is-live=true");
    }
    // A harness whose camera takes frames from the given source.
    void launch(const std::string& cameraSource) {
        sandbox_.writePreferences("{'Guests': {'Android': {'Config': {'CameraSource': '" + cameraSource + "'}}}}");
        // The sanitized trees' reports of leaks that GStreamer, GLib and SDL keep for the process life are not ours.
        harness_.emplace(std::map<std::string, std::string> {
            {"SDL_AUDIODRIVER", "disk"},
            {"SDL_DISKAUDIOFILE", "/dev/null"},
            {"SDL_DISKAUDIOFILEIN", sandbox_.root() + "/recorded.raw"},
            {"LSAN_OPTIONS", "suppressions=" QOR_TEST_DEVICES_DIR "/lsan.supp:print_suppressions=0"}});
    }
    void quit() {
        harness_->post("quit");
        // Whatever the devices still send while they stop is read, so no send of theirs waits on a full bus.
        pumpUntilAnswer("bye");
        const std::optional<int> status = harness_->ended();
        EXPECT_EQ(KalRig_ExitCode(status), 0) << harness_->errors() << FrontendLog();
        harness_.reset();
    }
    void TearDown() override {
        if (harness_) quit();
    }

    static int KalRig_ExitCode(const std::optional<int>& status) {
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // Reads the bus (answering subscriptions) until the harness answers; the answer must be expected.
    void pumpUntilAnswer(const std::string& expected) {
        const auto deadline = Clock::now() + kHangLimit;
        for (;;) {
            const std::string answer = harness_->answer(0ms);
            if (!answer.empty()) {
                EXPECT_EQ(answer, expected);
                return;
            }
            if (Clock::now() >= deadline) {
                ADD_FAILURE() << "no answer " << expected;
                return;
            }
            bus_->receive(20ms);
        }
    }
    // The next message a device sends to the guest of an endpoint whose first word is type.
    std::optional<BusMessage> next(uint32_t endpoint, uint32_t type) {
        const auto deadline = Clock::now() + kHangLimit;
        while (Clock::now() < deadline) {
            std::optional<BusMessage> message = bus_->receive(1s);
            if (message && message->header.target.type == endpoint && WordAt(message->body, 0) == type) {
                return message;
            }
        }
        return std::nullopt;
    }
    void start() {
        harness_->post("start");
        pumpUntilAnswer("done start");
    }
    void stop() {
        harness_->post("stop");
        pumpUntilAnswer("done stop");
    }

    Sandbox sandbox_;
    std::optional<BusRig> bus_;
    std::optional<Harness> harness_;
};

// Sends sig to every thread of the process, count times.
void SignalEveryThread(pid_t pid, int sig, int count) {
    for (int round = 0; round < count; ++round) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            syscall(SYS_tgkill, pid, std::stoi(task.path().filename().string()), sig);
        }
    }
}

std::string Header(uint32_t type, uint32_t length) {
    const QOR_MESG_HEADER header {{kEndpointGuest, 0}, {type, 0}, length, 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

}  // namespace

TEST_F(GuestDevicesStandIn, DatagramsWhoseLengthDisagreesAreDroppedAndTheDevicesServeOn) {
    start();
    struct Framing {
        std::string datagram;
        const char* line;
    };
    const Framing table[] = {
        {std::string(10, '\x01'), "Read message with truncated header, 10 bytes"},
        {Header(kEndpointAudio, 8) + Words({6}), "Read message with invalid length 28 != 32"},
        {Header(kEndpointAudio, 0) + Words({6, 64}), "Read message with invalid length 32 != 24"},
        // A length that wraps to 4 when 24 is added in 32 bits.
        {Header(kEndpointAudio, 0xFFFFFFEC) + Words({4, 441, 0xFFFFFFEC}),
         "Read message with invalid length 36 != 4294967300"},
        // Longer than a device reads at once, with a header that agrees.
        {Header(kEndpointAudio, 70000) + Words({4, 441, 69988}) + std::string(69988, '\0'),
         "Read message with invalid length 70024 != 70024"},
    };
    for (const uint32_t endpoint : {kEndpointAudio, kEndpointCamera, kEndpointSensors}) {
        for (const Framing& row : table) {
            SCOPED_TRACE(row.line);
            std::string datagram = row.datagram;
            if (datagram.size() >= sizeof(QOR_MESG_HEADER)) memcpy(&datagram[8], &endpoint, 4);
            const size_t seen = LinesContaining(FrontendLog(), row.line).size();
            ASSERT_TRUE(bus_->sendRaw(endpoint, 0, datagram));
            EXPECT_TRUE(FrontendLogShows(row.line, seen + 1)) << FrontendLog();
        }
    }
    // Each device still serves.
    ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({6, 1024})));
    const std::optional<BusMessage> packet = next(kEndpointAudio, kCapturePacket);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->body, Words({8, 4096}) + std::string(4096, '\x11'));
    if (kCapture) {
        ASSERT_TRUE(bus_->send(kEndpointCamera, 0, Words({1, 32, 16})));
        const std::optional<BusMessage> piece = next(kEndpointCamera, kCameraPiece);
        ASSERT_TRUE(piece);
        EXPECT_EQ(piece->body.size(), 12u + 32 * 16 * 2);
    }
    ASSERT_TRUE(bus_->send(kEndpointSensors, 0, Words({129, 0})));
    ASSERT_TRUE(bus_->send(kEndpointSensors, 0, Words({131, 0, 5})));
    EXPECT_TRUE(next(kEndpointSensors, kSensorVector));
    ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({7})));
    ASSERT_TRUE(bus_->send(kEndpointCamera, 0, Words({2})));
    stop();
}

// Between ticks the audio device answers the guest's other messages at once when the period is long, and a stop
// does not wait for a tick an hour away.
TEST_F(GuestDevicesStandIn, AnHourLongPeriodHoldsNeitherMessagesNorAStopBack) {
    start();
    ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({4, 44100 * 3600, 16}) + std::string(16, '\x22')));
    ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({6, 1024})));
    const std::optional<BusMessage> packet = next(kEndpointAudio, kCapturePacket);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->body, Words({8, 4096}) + std::string(4096, '\x11'));
    stop();
}

TEST_F(GuestDevicesStandIn, StopAndStartWhilePlayingRecordingAndCapturing) {
    std::string packet = Words({4, 441, 700 * 4});
    for (uint32_t frame = 1; frame <= 700; ++frame) packet += Words({frame});
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        start();
        ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({2})));
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(bus_->send(kEndpointAudio, 0, packet));
        ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({6, 256})));
        if (kCapture) {
            ASSERT_TRUE(bus_->send(kEndpointCamera, 0, Words({1, 64, 48})));
        }
        ASSERT_TRUE(bus_->send(kEndpointSensors, 0, Words({129, 0})));
        ASSERT_TRUE(bus_->send(kEndpointSensors, 0, Words({131, 0, 5})));
        EXPECT_TRUE(next(kEndpointAudio, kAudioTick));
        EXPECT_TRUE(next(kEndpointAudio, kCapturePacket));
        if (kCapture) {
            EXPECT_TRUE(next(kEndpointCamera, kCameraPiece));
        }
        EXPECT_TRUE(next(kEndpointSensors, kSensorVector));
        // Signals that cut the threads' sleeps and waits short change nothing: the ticks and reports go on.
        SignalEveryThread(harness_->pid(), SIGUSR2, 20);
        EXPECT_TRUE(next(kEndpointAudio, kAudioTick));
        EXPECT_TRUE(next(kEndpointSensors, kSensorVector));
        // Every second cycle stops with everything still running, the others after the guest's stops.
        if (cycle % 2 == 1) {
            ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({3})));
            ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({7})));
            ASSERT_TRUE(bus_->send(kEndpointCamera, 0, Words({2})));
        }
        stop();
        // A capture ends once, said once: by the guest's stop or by the device's.
        if (kCapture) EXPECT_EQ(LinesContaining(FrontendLog(), "Stopping camera capture").size(), size_t(cycle + 1));
    }
}

// A guest that sends sound far faster than it plays: a second of it waits, the rest is dropped and counted, and the
// harness's memory stays put however long the burst (2000 packets of the largest size, 131 MB of sound).
TEST_F(GuestDevicesStandIn, ABurstOfSoundBeyondASecondIsDroppedNotHeld) {
    start();
    const auto resident = [this] { return std::stol(ProcessStatusField(harness_->pid(), "VmRSS")); };  // kB
    const long before = resident();
    constexpr uint32_t kFrames = 16375;  // the most one message carries
    ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({2})));
    const std::vector<std::string> burst(2000, Words({4, kFrames, kFrames * 4}) + std::string(kFrames * 4, '\x22'));
    ASSERT_TRUE(bus_->sendAll(kEndpointAudio, 0, burst));
    // A capture start behind the burst: its first packet shows the burst was taken in.
    ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({6, 1024})));
    EXPECT_TRUE(next(kEndpointAudio, kCapturePacket));
    const long grown = resident() - before;
    std::cout << "The harness grew by " << grown << " kB\n";
    EXPECT_LT(grown, 50 * 1024);
    const std::vector<std::string> drops = LinesContaining(FrontendLog(), " audio frames beyond the 44100 the playback queue holds (");
    ASSERT_FALSE(drops.empty()) << FrontendLog();
    EXPECT_NE(drops.front().find("Dropping "), std::string::npos) << drops.front();
    EXPECT_NE(drops.front().find(" dropped since it started)"), std::string::npos) << drops.front();
    ASSERT_TRUE(bus_->send(kEndpointAudio, 0, Words({3})));
    stop();
}

// A source whose output no video conversion takes: the capture is not wired, and there is none to stop.
TEST_F(GuestDevicesStandIn, ACameraSourceThatCannotBeLinkedIsRefused) {
    if (!kCapture) GTEST_SKIP() << "the ThreadSanitizer tree leaves the camera's capture out";
    quit();
    launch("audiotestsrc is-live=true");
    start();
    ASSERT_TRUE(bus_->send(kEndpointCamera, 0, Words({1, 32, 16})));
    EXPECT_TRUE(FrontendLogShows("Cannot add camera input")) << FrontendLog();
    EXPECT_EQ(FrontendLog().find("Wiring up camera output"), std::string::npos);
    stop();
    EXPECT_EQ(FrontendLog().find("Stopping camera capture"), std::string::npos);
}
