// The guest devices as the console runs them (DeviceHarness), against the real service and the test guest
// kernel's device drivers, with outside judges: SDL's disk driver writes and reads raw files, a PulseAudio daemon of
// the test's own with parec and sox measuring the sound, gst-launch-1.0 making the frames the camera must deliver.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "Tests/Frontend/Devices/DevicesRig.h"
#include "Tests/Core/Kal/KalRig.h"

namespace {

using namespace DevicesRig;

class GuestDevices : public KalRig::KalService {
protected:
    void SetUp() override {
        KalService::SetUp();
        androidSettings_ = "'Config': {'CameraSource': 'videotestsrc is-live=true pattern=ball'}";
        configure(QOR_TEST_GUEST_KERNEL, "bus");
        kal_ = start();
        ASSERT_TRUE(logShows("guest: Message receiver installed")) << log();
        guest_.emplace(sandbox_.rendezvous() + "/guest");
    }
    void TearDown() override {
        if (harness_) {
            EXPECT_EQ(KalRig::ExitCode(harness_->quit()), 0) << FrontendLog();
            harness_.reset();
        }
        if (guest_) guest_->command(GUEST_BUS_QUIT, 0, 0, 0, 0, "", false);
        EXPECT_EQ(KalRig::ExitCode(WaitExit(kal_)), 0) << log();
        Dispose(kal_);
        guest_.reset();
    }

    // The harness with the devices started, once the guest's drivers saw the sound and sensor attaches.
    Harness& startDevices(const std::map<std::string, std::string>& environment) {
        harness_.emplace(environment);
        EXPECT_EQ(harness_->command("start"), "done start");
        const uint32_t attaches = attaches_ + 1;
        EXPECT_TRUE(guest_->countersReach([&](const GUEST_DEVICE_COUNTERS& c) {
            return c.audioAttaches == attaches && c.sensorAttaches == attaches;
        })) << FrontendLog();
        attaches_ = attaches;
        return *harness_;
    }

    // SDL's disk driver: what is played goes to played.raw, what is recorded comes from recorded.raw (a second of
    // 0x11 bytes unless the test wrote its own).
    std::map<std::string, std::string> diskAudio() const {
        if (!FileExists(sandbox_.root() + "/recorded.raw")) {
            WriteFile(sandbox_.root() + "/recorded.raw", std::string(44100 * 4, '\x11'));
        }
        return {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", sandbox_.root() + "/played.raw"},
                {"SDL_DISKAUDIOFILEIN", sandbox_.root() + "/recorded.raw"}};
    }

    void play(const GUEST_DEVICE_PLAYBACK& playback) {
        guest_->command(GUEST_DEVICE_PLAY, 0, 0, 0, 0,
                        std::string(reinterpret_cast<const char*>(&playback), sizeof(playback)));
    }

    // Frame data of the capture packets the guest gets, until bytes have come, each packet checked for its size.
    std::string recordedByGuest(size_t bytes, uint32_t packetBytes) {
        std::string data;
        while (data.size() < bytes) {
            const std::optional<Relayed> packet = guest_->next(GUEST_DEVICE_AUDIO, AudioPacket);
            if (!packet) {
                ADD_FAILURE() << "capture packets stopped after " << data.size() << " bytes";
                break;
            }
            EXPECT_EQ(packet->body.size(), 8 + packetBytes);
            EXPECT_EQ(WordAt(packet->body, 4), packetBytes);
            data += packet->body.substr(8);
        }
        return data;
    }

    static constexpr uint32_t AudioPacket = 8;

    struct Frame {
        std::string bytes;
        std::vector<size_t> pieces;
    };
    // The next whole frame the camera sends: its pieces from the next one that begins a frame to the one with the
    // last flag. Pieces of a frame whose beginning went by before are skipped.
    Frame nextFrame() {
        Frame frame;
        for (;;) {
            const std::optional<Relayed> piece = guest_->next(GUEST_DEVICE_CAMERA, CameraPiece);
            if (!piece) {
                ADD_FAILURE() << "no more camera pieces";
                return frame;
            }
            EXPECT_EQ(piece->body.size(), 12 + WordAt(piece->body, 8));
            frame.pieces.push_back(WordAt(piece->body, 8));
            frame.bytes += piece->body.substr(12);
            if (WordAt(piece->body, 4) == 1) return frame;
        }
    }
    // The next frame of a size, and the frames of other sizes before it (after a restart at another size).
    Frame nextFrameOfSize(size_t bytes) {
        for (int skipped = 0; skipped < 100; ++skipped) {
            Frame frame = nextFrame();
            if (frame.bytes.size() == bytes || frame.pieces.empty()) return frame;
        }
        ADD_FAILURE() << "no frame of " << bytes << " bytes";
        return {};
    }
    // Whether every sensor report seen for a while keeps within limit of the count before.
    void expectNoReports(uint32_t before) {
        std::this_thread::sleep_for(300ms);
        EXPECT_LE(guest_->counters().sensorVectors, before + 1);
    }

    static constexpr uint32_t CameraPiece = 3;

    Child kal_;
    std::optional<GuestLink> guest_;
    std::optional<Harness> harness_;
    uint32_t attaches_ = 0;
};

// The 32-bit frames of raw audio that are not silence.
std::vector<uint32_t> SoundingFrames(const std::string& raw) {
    std::vector<uint32_t> frames;
    for (size_t at = 0; at + 4 <= raw.size(); at += 4) {
        const uint32_t frame = WordAt(raw, at);
        if (frame != 0) frames.push_back(frame);
    }
    return frames;
}

struct Sound {
    double frequency = 0;  // Hz, from the left channel's zero crossings
    double peak = 0;       // dBFS
    double rms = 0;        // dBFS
};

// sox's measures of raw 44100 Hz stereo s16 audio.
Sound MeasureOnce(const std::string& raw, const std::string& path) {
    WriteFile(path, raw);
    const std::vector<std::string> input = {"/usr/bin/sox", "-t", "raw", "-r", "44100", "-e", "signed",
                                            "-b", "16", "-c", "2", path, "-n"};
    std::vector<std::string> frequency = input;
    frequency.insert(frequency.end(), {"remix", "1", "stat"});
    std::vector<std::string> levels = input;
    levels.push_back("stats");
    Sound sound;
    std::smatch match;
    const std::string stat = RunProgram(frequency).err;
    if (std::regex_search(stat, match, std::regex(R"(Rough\s+frequency:\s+(-?\d+))"))) {
        sound.frequency = std::stod(match[1]);
    }
    const std::string stats = RunProgram(levels).err;
    if (std::regex_search(stats, match, std::regex(R"(Pk lev dB\s+(-?[\d.]+))"))) sound.peak = std::stod(match[1]);
    if (std::regex_search(stats, match, std::regex(R"(RMS lev dB\s+(-?[\d.]+))"))) sound.rms = std::stod(match[1]);
    return sound;
}

// The measures of the audio past its first skip seconds, as the median over quarter-second pieces: a machine so
// busy that the sound server runs dry now and then leaves a gap in one piece, which must not pass for a wrong pitch
// or level of the sound itself.
Sound Measure(const std::string& raw, const std::string& path, double skip) {
    constexpr size_t kFrameBytes = 4;
    constexpr size_t kPieceBytes = 44100 / 4 * kFrameBytes;
    std::vector<double> frequencies, peaks, levels;
    const size_t start = static_cast<size_t>(skip * 44100) * kFrameBytes;
    for (size_t at = start; at + kPieceBytes <= raw.size(); at += kPieceBytes) {
        const Sound piece = MeasureOnce(raw.substr(at, kPieceBytes), path);
        frequencies.push_back(piece.frequency);
        peaks.push_back(piece.peak);
        levels.push_back(piece.rms);
    }
    return {Median(frequencies), Median(peaks), Median(levels)};
}

// gst-launch-1.0's first count frames of the camera's test source at a size in YUY2, rows without their padding.
std::vector<std::string> GstreamerFrames(uint32_t width, uint32_t height, int count, const std::string& path) {
    const RunResult made = RunProgram({"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "pattern=ball",
                                       "num-buffers=" + std::to_string(count), "!",
                                       "video/x-raw,format=YUY2,width=" + std::to_string(width) +
                                           ",height=" + std::to_string(height),
                                       "!", "filesink", "location=" + path});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string all = ReadFile(path);
    const size_t row = width * 2;
    const size_t stride = (row + 3) & ~size_t {3};
    EXPECT_EQ(all.size(), stride * height * count);
    std::vector<std::string> frames;
    for (size_t at = 0; at + stride * height <= all.size(); at += stride * height) {
        std::string frame;
        for (size_t y = 0; y < height; ++y) frame += all.substr(at + y * stride, row);
        frames.push_back(frame);
    }
    return frames;
}

// The index of frame among frames at or after from, or -1.
int IndexOf(const std::vector<std::string>& frames, const std::string& frame, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < frames.size(); ++i) {
        if (frames[i] == frame) return static_cast<int>(i);
    }
    return -1;
}

std::vector<size_t> Pieces(size_t frameBytes) {
    std::vector<size_t> pieces(frameBytes / 32768, 32768);
    if (frameBytes % 32768 != 0) pieces.push_back(frameBytes % 32768);
    return pieces;
}

// The expected sensor report for a vector set with the display turned: the stored vector per the rotation table,
// negated, as doubles.
std::string ExpectedReport(bool portrait, bool rotated, float x, float y, float z) {
    float storedX = rotated ? x : -x;
    float storedY = rotated ? y : -y;
    if (portrait) {
        storedX = rotated ? y : -y;
        storedY = rotated ? -x : x;
    }
    const double vector[3] = {-static_cast<double>(storedX), -static_cast<double>(storedY), -static_cast<double>(z)};
    return Words({1, 0, 0}) + std::string(reinterpret_cast<const char*>(vector), sizeof(vector)) + Words({0});
}

std::string VectorCommand(float x, float y, float z) {
    char text[160];
    snprintf(text, sizeof(text), "vector %a %a %a", x, y, z);
    return text;
}

}  // namespace

TEST_F(GuestDevices, PlaybackLandsInTheOutputFileFrameForFrameAndTicksEndWithIt) {
    startDevices(diskAudio());
    EXPECT_TRUE(FrontendLogShows("SetupHostAudioOutput: Playback callback buffer size is 512 frames"))
        << FrontendLog();

    // Packets of 700 frames in chunks of 512, one packet for every tick of 441 frames after the first two.
    constexpr uint32_t kPackets = 60;
    play({GUEST_DEVICE_COUNTER, 0, 0, 700, 441, kPackets, 2});
    ASSERT_TRUE(guest_->countersReach([](const GUEST_DEVICE_COUNTERS& c) { return c.packetsSent == kPackets; }))
        << FrontendLog();
    EXPECT_GE(guest_->counters().ticks, kPackets - 2);

    std::vector<uint32_t> frames;
    const std::string output = sandbox_.root() + "/played.raw";
    ASSERT_TRUE(PollUntil([&] {
        frames = SoundingFrames(ReadFile(output));
        return frames.size() >= kPackets * 700;
    })) << frames.size();
    ASSERT_EQ(frames.size(), kPackets * 700);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i], i + 1) << "frame " << i << " of the output";
    }

    // A stop ends the ticks. The device goes on ticking until the stop reaches it, which on a busy machine may take
    // more than one period, so the count has to settle first (ticks that never end fail here); then none follows.
    guest_->command(GUEST_DEVICE_PLAY_STOP);
    uint32_t ticks = guest_->counters().ticks;
    ASSERT_TRUE(PollUntil([&] {
        std::this_thread::sleep_for(200ms);
        const uint32_t now = guest_->counters().ticks;
        const bool settled = now == ticks;
        ticks = now;
        return settled;
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(guest_->counters().ticks, ticks);
    EXPECT_EQ(harness_->command("stop"), "done stop");
}

TEST_F(GuestDevices, RecordedFileReachesTheGuestInPacketsOfTheSizeItAskedFor) {
    std::string input(24 * 4096, '\0');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 + i / 4096);
    WriteFile(sandbox_.root() + "/recorded.raw", input);
    startDevices(diskAudio());

    guest_->command(GUEST_DEVICE_RECORD, 0, 0, 1024);
    EXPECT_EQ(recordedByGuest(input.size(), 4096), input);
    guest_->command(GUEST_DEVICE_RECORD_STOP);
    EXPECT_TRUE(FrontendLogShows("Stopping audio input queue")) << FrontendLog();

    // Recording again starts from the file's beginning: the capture device is opened anew.
    guest_->drop();
    guest_->command(GUEST_DEVICE_RECORD, 0, 0, 2048);
    EXPECT_EQ(recordedByGuest(input.size(), 8192), input);
    guest_->command(GUEST_DEVICE_RECORD_STOP);
    EXPECT_TRUE(FrontendLogShows("Starting audio input queue", 2)) << FrontendLog();
}

TEST_F(GuestDevices, PulseAudioPlaysTheGuestsToneAndRecordsTheSourceForIt) {
    PulseDaemon pulse(sandbox_.root() + "/pulse");
    ASSERT_TRUE(pulse.ready());
    Harness& harness = startDevices(pulse.clientEnvironment());

    // The guest's 997 Hz tone at -12 dBFS, as parec hears it on the null sink's monitor.
    play({GUEST_DEVICE_SINE, 997000, 8231, 441, 441, 0, 20});
    SpawnOptions options;
    options.environment = pulse.clientEnvironment();
    Child parec = Spawn({"/usr/bin/parec", "-d", "guestsink.monitor", "--raw", "--format=s16le", "--rate=44100",
                         "--channels=2", "--latency-msec=20"},
                        options);
    const std::string played = ReadBytes(parec.stdoutFd, 2 * 44100 * 4);
    Dispose(parec);
    guest_->command(GUEST_DEVICE_PLAY_STOP);
    const Sound tone = Measure(played, sandbox_.root() + "/tone.raw", 0.5);
    EXPECT_NEAR(tone.frequency, 997, 9.97);
    EXPECT_NEAR(tone.peak, -12, 0.5);
    EXPECT_NEAR(tone.rms, -15.01, 0.5);

    // The 440 Hz source, as the guest records it and as parec does.
    EXPECT_FALSE(pulse.recording(harness.pid()));
    guest_->command(GUEST_DEVICE_RECORD, 0, 0, 1024);
    EXPECT_TRUE(PollUntil([&] { return pulse.recording(harness.pid()); }));
    const std::string recorded = recordedByGuest(2 * 44100 * 4, 4096);
    guest_->command(GUEST_DEVICE_RECORD_STOP);
    EXPECT_TRUE(PollUntil([&] { return !pulse.recording(harness.pid()); }));
    Child reference = Spawn({"/usr/bin/parec", "-d", "tone", "--raw", "--format=s16le", "--rate=44100", "--channels=2"},
                            options);
    const std::string direct = ReadBytes(reference.stdoutFd, 2 * 44100 * 4);
    Dispose(reference);
    const Sound source = Measure(recorded, sandbox_.root() + "/source.raw", 0.5);
    const Sound expected = Measure(direct, sandbox_.root() + "/direct.raw", 0.5);
    EXPECT_NEAR(source.frequency, 440, 4.4);
    EXPECT_NEAR(expected.frequency, 440, 4.4);
    EXPECT_NEAR(source.rms, expected.rms, 0.5);
    EXPECT_NEAR(source.peak, expected.peak, 0.5);
}

TEST_F(GuestDevices, CameraSendsGstreamersFramesAtTheRequestedSize) {
    startDevices(diskAudio());

    // 640x480: 614400 bytes in 18 pieces of 32768 and one of 24576 with the last flag, byte for byte one of
    // gst-launch's frames, and a moving pattern comes as an ordered run of them.
    const std::vector<std::string> vga = GstreamerFrames(640, 480, 90, sandbox_.root() + "/vga.yuv");
    guest_->command(GUEST_DEVICE_CAMERA_START, 0, 0, 640, 480);
    int index = -1;
    for (int i = 0; i < 4; ++i) {
        const Frame frame = nextFrame();
        ASSERT_EQ(frame.pieces, Pieces(614400));
        EXPECT_EQ(frame.pieces.back(), 24576u);
        const int found = IndexOf(vga, frame.bytes, index + 1);
        ASSERT_GT(found, index) << "frame " << i << " is no later frame of gst-launch-1.0's";
        index = found;
    }
    guest_->command(GUEST_DEVICE_CAMERA_STOP);
    EXPECT_TRUE(FrontendLogShows("Stopping camera capture")) << FrontendLog();

    // An odd width: GStreamer pads each row of 350 bytes to 352; the guest's rows are not sheared by that.
    const std::vector<std::string> odd = GstreamerFrames(175, 99, 60, sandbox_.root() + "/odd.yuv");
    guest_->drop();
    guest_->command(GUEST_DEVICE_CAMERA_START, 0, 0, 175, 99);
    const Frame oddFrame = nextFrame();
    EXPECT_EQ(oddFrame.pieces, Pieces(175 * 99 * 2));
    EXPECT_NE(IndexOf(odd, oddFrame.bytes), -1);

    // A start at another size while capturing: after the frames of the old size, only the new size comes.
    const std::vector<std::string> small = GstreamerFrames(320, 240, 60, sandbox_.root() + "/small.yuv");
    guest_->command(GUEST_DEVICE_CAMERA_START, 0, 0, 320, 240);
    Frame frame = nextFrameOfSize(153600);
    EXPECT_EQ(frame.pieces, Pieces(153600));
    EXPECT_NE(IndexOf(small, frame.bytes), -1);
    EXPECT_EQ(nextFrame().bytes.size(), 153600u);
    guest_->command(GUEST_DEVICE_CAMERA_STOP);

    // And after a stop.
    guest_->drop();
    guest_->command(GUEST_DEVICE_CAMERA_START, 0, 0, 640, 480);
    frame = nextFrame();
    EXPECT_EQ(frame.pieces, Pieces(614400));
    EXPECT_NE(IndexOf(vga, frame.bytes), -1);
    guest_->command(GUEST_DEVICE_CAMERA_STOP);
    EXPECT_GE(guest_->counters().cameraFrames, 7u);
}

TEST_F(GuestDevices, AccelerometerReportsTheTurnedVectorAtTheGuestsRate) {
    Harness& harness = startDevices(diskAudio());
    guest_->command(GUEST_DEVICE_SENSOR_START, 0, 0, 20);

    // The rotation table, and the doubles at their unaligned offsets, bit for bit.
    struct Turn {
        bool portrait;
        bool rotated;
        float x, y, z;
    };
    const Turn turns[] = {
        {false, false, 0.3f, -9.81f, 1.5f}, {false, true, 1.3f, -9.81f, 1.5f}, {true, false, 2.3f, -9.81f, 1.5f},
        {true, true, 3.3f, -9.81f, 1.5f},   {true, false, 1.0f, 0.0f, 0.0f},
    };
    for (const Turn& turn : turns) {
        SCOPED_TRACE(std::to_string(turn.portrait) + " " + std::to_string(turn.rotated) + " " +
                     std::to_string(turn.x));
        EXPECT_EQ(harness.command("display " + std::to_string(turn.portrait) + " " + std::to_string(turn.rotated)),
                  "done display");
        EXPECT_EQ(harness.command(VectorCommand(turn.x, turn.y, turn.z)), "done vector");
        const std::string expected = ExpectedReport(turn.portrait, turn.rotated, turn.x, turn.y, turn.z);
        EXPECT_TRUE(guest_->next([&](const Relayed& r) {
            return r.endpoint == GUEST_DEVICE_SENSORS && r.body == expected;
        })) << "no report of the turned vector";
    }

    // A new delay counts at once, also after one that put the next report off for an hour.
    guest_->raw(GUEST_DEVICE_SENSORS, Words({130, 0}));
    guest_->raw(GUEST_DEVICE_SENSORS, Words({131, 0, 3600000}));
    ASSERT_TRUE(FrontendLogShows("ProcessSetDelay() -> 0, 3600000")) << FrontendLog();
    const uint32_t slow = guest_->counters().sensorVectors;
    guest_->raw(GUEST_DEVICE_SENSORS, Words({129, 0}));
    ASSERT_TRUE(guest_->countersReach([&](const GUEST_DEVICE_COUNTERS& c) { return c.sensorVectors > slow; }));
    const uint32_t quickAgain = guest_->counters().sensorVectors;
    guest_->raw(GUEST_DEVICE_SENSORS, Words({131, 0, 20}));
    EXPECT_TRUE(guest_->countersReach([&](const GUEST_DEVICE_COUNTERS& c) {
        return c.sensorVectors >= quickAgain + 3;
    })) << "the hour-long delay still held the reports back";

    // Delay 0 ends the reports while the accelerometer stays enabled.
    guest_->raw(GUEST_DEVICE_SENSORS, Words({131, 0, 0}));
    ASSERT_TRUE(FrontendLogShows("ProcessSetDelay() -> 0, 0")) << FrontendLog();
    expectNoReports(guest_->counters().sensorVectors);

    // A start of sensor type 2 is logged and changes nothing.
    guest_->raw(GUEST_DEVICE_SENSORS, Words({130, 0}));
    guest_->raw(GUEST_DEVICE_SENSORS, Words({131, 0, 10}));
    guest_->raw(GUEST_DEVICE_SENSORS, Words({129, 2}));
    ASSERT_TRUE(FrontendLogShows("ProcessStart() -> 2")) << FrontendLog();
    expectNoReports(guest_->counters().sensorVectors);

    // Enabled and delay survive a stop and start of the devices.
    guest_->raw(GUEST_DEVICE_SENSORS, Words({129, 0}));
    const uint32_t before = guest_->counters().sensorVectors;
    ASSERT_TRUE(guest_->countersReach([&](const GUEST_DEVICE_COUNTERS& c) { return c.sensorVectors > before; }));
    EXPECT_EQ(harness.command("stop"), "done stop");
    EXPECT_EQ(harness.command("start"), "done start");
    const uint32_t restarted = guest_->counters().sensorVectors;
    EXPECT_TRUE(guest_->countersReach([&](const GUEST_DEVICE_COUNTERS& c) {
        return c.sensorAttaches == 2 && c.sensorVectors >= restarted + 5;
    }));

    // Controllers with their own accelerometer only show in the log.
    for (const char* line : {"attach 0", "attach 0", "detach 0", "detach 0", "detach 0", "attach 1"}) {
        EXPECT_EQ(harness.command(line), std::string("done ") + std::string(line).substr(0, 6));
    }
    EXPECT_EQ(harness.command("quit"), "bye");
    harness_.reset();
    const std::string log = FrontendLog();
    KalRig::ExpectInOrder(log, {"Sensor device sees 1 controllers",
                                "Switching from host accelerometer to controller accelerometer",
                                "Sensor device sees 2 controllers", "Sensor device sees 1 controllers",
                                "Sensor device sees 0 controllers",
                                "Switching from controller accelerometer to host accelerometer",
                                "Sensor device sees -1 controllers", "Bad sensor device controller count"});
    EXPECT_EQ(LinesContaining(log, "controllers").size(), 5u);
}

TEST_F(GuestDevices, MalformedBodiesAreLoggedAndDroppedUnknownTypesEndTheFrontend) {
    startDevices(diskAudio());
    struct Malformed {
        uint32_t endpoint;
        std::string body;
        const char* line;
    };
    const Malformed table[] = {
        {GUEST_DEVICE_AUDIO, "", "Dropping audio message with truncated header"},
        {GUEST_DEVICE_AUDIO, "\x04\0\0", "Dropping audio message with truncated header"},
        {GUEST_DEVICE_AUDIO, Words({4, 441}), "Truncated audio packet message"},
        {GUEST_DEVICE_AUDIO, Words({4, 441, 8, 7}), "Invalid audio packet length"},
        // n + 12 wraps to 0 in 32 bits
        {GUEST_DEVICE_AUDIO, Words({4, 441, 0xFFFFFFF4}), "Invalid audio packet length"},
        {GUEST_DEVICE_AUDIO, Words({6}), "Dropping audio capture start message with truncated body"},
        {GUEST_DEVICE_AUDIO, Words({6, 0}), "Dropping audio capture start message for 0 frames per packet"},
        {GUEST_DEVICE_AUDIO, Words({6, 16377}), "Dropping audio capture start message for 16377 frames per packet"},
        {GUEST_DEVICE_CAMERA, "\x01\0", "Dropping camera message with truncated header"},
        {GUEST_DEVICE_CAMERA, Words({1, 640, 480, 0}), "Dropping invalid camera capture start message"},
        {GUEST_DEVICE_CAMERA, Words({1, 640}), "Dropping invalid camera capture start message"},
        {GUEST_DEVICE_CAMERA, Words({1, 0, 480}), "Dropping invalid camera capture start message"},
        {GUEST_DEVICE_CAMERA, Words({1, 4097, 16}), "Dropping invalid camera capture start message"},
        {GUEST_DEVICE_CAMERA, Words({1, 16, 0xFFFFFFFF}), "Dropping invalid camera capture start message"},
        {GUEST_DEVICE_SENSORS, Words({129}), "Dropping sensor message with truncated header"},
        {GUEST_DEVICE_SENSORS, Words({129, 4}), "Dropping sensor message for invalid type 4"},
        {GUEST_DEVICE_SENSORS, Words({129, 0xFFFFFFFF}), "Dropping sensor message for invalid type -1"},
        {GUEST_DEVICE_SENSORS, Words({131, 0}), "Dropping truncated sensor set-delay message"},
    };
    for (const Malformed& row : table) {
        SCOPED_TRACE(row.line);
        const size_t seen = LinesContaining(FrontendLog(), row.line).size();
        guest_->raw(row.endpoint, row.body);
        EXPECT_TRUE(FrontendLogShows(row.line, seen + 1)) << FrontendLog();
    }
    // Nothing above started anything, and every device still serves.
    EXPECT_EQ(guest_->counters().sensorVectors, 0u);
    guest_->command(GUEST_DEVICE_RECORD, 0, 0, 64);
    guest_->command(GUEST_DEVICE_CAMERA_START, 0, 0, 64, 48);
    guest_->command(GUEST_DEVICE_SENSOR_START, 0, 0, 10);
    EXPECT_TRUE(guest_->countersReach([](const GUEST_DEVICE_COUNTERS& c) {
        return c.capturePackets > 0 && c.cameraFrames > 0 && c.sensorVectors > 0;
    })) << FrontendLog();
    guest_->command(GUEST_DEVICE_RECORD_STOP);
    guest_->command(GUEST_DEVICE_CAMERA_STOP);
    EXPECT_EQ(harness_->command("stop"), "done stop");
    EXPECT_EQ(KalRig::ExitCode(harness_->quit()), 0);
    harness_.reset();

    // Types outside the tables end the front-end with their line.
    const Malformed fatal[] = {
        {GUEST_DEVICE_AUDIO, Words({5}), "Audio message with unknown type 5"},
        {GUEST_DEVICE_AUDIO, Words({9, 0}), "Audio message with unknown type 9"},
        {GUEST_DEVICE_CAMERA, Words({3, 1, 0}), "Camera message with unknown type 3"},
        {GUEST_DEVICE_SENSORS, Words({1, 0}), "Sensor message with unknown type 1"},
    };
    for (const Malformed& row : fatal) {
        SCOPED_TRACE(row.line);
        Harness harness(diskAudio());
        EXPECT_EQ(harness.command("start"), "done start");
        guest_->raw(row.endpoint, row.body);
        const std::optional<int> status = harness.ended();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
        EXPECT_EQ(LinesContaining(FrontendLog(), row.line).size(), 1u) << FrontendLog();
    }
}
