// The input mapper's plain interface over recorded handlers: start-up, the fallback chain of mapping files, key
// presses through the current mapping, remote buttons, typed characters, emulated and trackpad gestures, and the
// log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Frontend/InputMapper/Recorder.h"

using InputMapperTest::Fixture;
using InputMapperTest::Recorder;
using Events = std::vector<std::string>;

namespace {

// The device lying flat: no sideways part and the full unit on z. The tests expect it from Init
// and at the head of the events of a load, even if nothing was tilted.
const char kLevel[] = "tilt 0.000,0.000,1.000";
const std::string kKeys = Fixture("Configs/keys_for_interface.cfg");
// The text lists button B although pressing it sends nothing, as RemoteButtonsPressTheirKeys
// shows.
const char kKeysMode[] = "mode Keys|A=Jump|B=Nothing|u=Tap";

// Scan codes of the mapped keys.
constexpr uint32_t kQ = 0x10, kW = 0x11, kE = 0x12, kR = 0x13, kT = 0x14;

class InterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { recorder_.Init(); }

    // Drops the level and mode events that the load reports. Its log lines stay in recorder_.log.
    void Load(const std::string& path) {
        InputMapperLoadConfig(path.c_str());
        recorder_.Take();
    }

    Recorder recorder_;
};

}  // namespace

TEST_F(InterfaceTest, StartsLevelWithKeysPassingThrough) {
    // SetUp has already initialized once and discarded the events, so this second call is what
    // makes them visible.
    EXPECT_EQ(recorder_.Init(), Events{kLevel});  // no mode text until the first load
    InputMapperHandleKey(0x10, 1);
    InputMapperHandleKey(0x10, 0);
    // A code above 0xFF goes out as two bytes, the prefix e0 and then 48.
    InputMapperHandleKey(0xE048, 1);
    EXPECT_EQ(recorder_.Take(), (Events{"key 10", "key 90", "key e0", "key 48"}));
    InputMapperFini();
    EXPECT_TRUE(recorder_.Logged("Finalizing InputMapper"));
}

TEST_F(InterfaceTest, LoadsFallBackToTheDefaultThenToNothing) {
    const std::string missing = Fixture("Configs/missing.cfg");
    const std::string rejected = Fixture("Configs/rule_before_section.cfg");
    const std::string example = Fixture("Configs/example.cfg");
    const struct {
        std::string file;
        std::string defaultFile;
        // Each case ends with a mode, whether it comes from the file, from the default file or
        // from the built-in name Default when both fail.
        const char* mode;
        Events logged;
    } cases[] = {
        {kKeys, example, kKeysMode, {"Loading config at " + kKeys, "Using slot 2 for action"}},
        {missing, example, "mode Racing|A=Jump|Area1=(0.10,0.20,0.30,0.40) Steer",
         {"Loading config at " + missing, "Cannot open configuration file " + missing,
          "Cannot load config, loading default config", "Processing line: '[pelloravin]'"}},
        {rejected, missing, "mode Default",
         {"Cannot process line: Q = Tap", "Cannot load config, loading default config",
          "Cannot open configuration file " + missing, "Cannot load default config " + missing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        recorder_.Init(c.defaultFile);
        // The result is 0 even if neither file can be used, so a caller learns of the failure from
        // the log or the mode text.
        EXPECT_EQ(InputMapperLoadConfig(c.file.c_str()), 0);
        EXPECT_EQ(recorder_.Take(), (Events{kLevel, c.mode}));
        size_t next = 0;
        for (const std::string& line : recorder_.log) {
            // Expected entries are prefixes to be found in this order, with other lines allowed
            // between them. next moves on only at a match, so an entry that appears too early is
            // not counted.
            if (next < c.logged.size() && line.compare(0, c.logged[next].size(), c.logged[next]) == 0) ++next;
        }
        // The message is evaluated only when the check fails. Then next is below the size, so the
        // index is valid.
        EXPECT_EQ(next, c.logged.size()) << "missing: " << c.logged[next];
    }
}

TEST_F(InterfaceTest, KeysPressTheirActions) {
    Load(kKeys);
    const struct {
        uint32_t code;
        int pressed;
        // The steps build on each other. A lifted tap stays in the report with Down = 0, so slot 2
        // still shows after Q is released. R tilts while held: sin 30 degrees = 0.500. T adds 10
        // degrees with each press and keeps them on release: sin 10 = 0.174, then sin 20 = 0.342.
        Events events;
    } steps[] = {
        // Taps hold slots in ascending scan-code order: Q before W.
        {kW, 1, {"touch 3:(0.200,0.300,1)"}},
        {kQ, 1, {"touch 2:(0.100,0.100,1) 3:(0.200,0.300,1)"}},
        {kQ, 0, {"touch 2:(0.100,0.100,0) 3:(0.200,0.300,1)"}},
        {kW, 0, {"touch 2:(0.100,0.100,0) 3:(0.200,0.300,0)"}},
        {kE, 0, {}},  // a swipe happens on the press only
        {kR, 1, {"tilt 0.500,0.000,0.866"}},
        {kR, 0, {kLevel}},
        {kT, 1, {"tilt 0.174,0.000,0.985"}},
        {kT, 0, {}},
        {kT, 1, {"tilt 0.342,0.000,0.940"}},
        {0x1E, 1, {"key 1e"}},  // not mapped
        {0x1E, 0, {"key 9e"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << step.code << " " << step.pressed);
        InputMapperHandleKey(step.code, step.pressed);
        EXPECT_EQ(recorder_.Take(), step.events);
    }
    InputMapperHandleKey(kE, 1);
    const Events swipe = recorder_.Take();
    // Reports sit at even indices and sleeps at odd ones. Index 12 is therefore the seventh
    // report, which reaches the end point, and index 14 the eighth, which lifts the finger there.
    ASSERT_EQ(swipe.size(), 16u);  // eight reports, each followed by a step of 12 ms
    EXPECT_EQ(swipe.front(), "touch 0:(0.100,0.500,1)");
    EXPECT_EQ(swipe[12], "touch 0:(0.300,0.500,1)");
    EXPECT_EQ(swipe[14], "touch 0:(0.300,0.500,0)");
    EXPECT_EQ(swipe.back(), "sleep 12000");
}

TEST_F(InterfaceTest, ReloadLiftsHeldTapsAndLevelsTheDevice) {
    Load(kKeys);
    InputMapperHandleKey(kW, 1);
    InputMapperHandleKey(kR, 1);
    recorder_.Take();
    InputMapperLoadConfig(kKeys.c_str());
    // The device is levelled first, then the held tap is lifted at its old position, and only then
    // is the new mode announced. Without the lift the touch would stay down across the change of
    // mapping.
    EXPECT_EQ(recorder_.Take(), (Events{kLevel, "touch 3:(0.200,0.300,0)", kKeysMode}));
    // The key's release after the reload finds the new mapping's tap in the same slot.
    InputMapperHandleKey(kW, 0);
    EXPECT_EQ(recorder_.Take(), Events{"touch 3:(0.200,0.300,0)"});
    InputMapperLoadConfig(kKeys.c_str());
    EXPECT_EQ(recorder_.Take(), (Events{kLevel, kKeysMode}));  // nothing was down
}

TEST_F(InterfaceTest, RemoteButtonsPressTheirKeys) {
    Load(kKeys);
    const struct {
        int button;
        Events events;
    } cases[] = {
        {'A', {"key 39", "key b9"}},
        {'B', {}},  // its key name is not a key
        {'C', {}},  // no rule
        {'u', {"touch 2:(0.100,0.100,1)", "touch 2:(0.100,0.100,0)"}},  // Q, whose own action is a tap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.button));
        InputMapperHandleController(2, c.button, 1);
        InputMapperHandleController(2, c.button, 0);
        // One Take covers press and release. A button stands for a key that goes through the
        // current mapping, so A, whose key has no action, passes as bytes 39 and b9, while u
        // becomes a touch.
        EXPECT_EQ(recorder_.Take(), c.events);
    }
}

TEST_F(InterfaceTest, TypedCharacters) {
    Load(kKeys);  // typing bypasses the mapping: 'q' stays a key although Q taps
    const struct {
        unsigned char character;
        // A character without a key gives -1 and sends nothing, not even the closing pause. 0xFF
        // types key 0e although KeyCode::FromChar has no code for it.
        int result;
        // Shift is wrapped around the key: 2a down, 1e down, 9e up, aa up. The pause of 10 ms
        // follows each typed character.
        Events events;
    } cases[] = {
        {'A', 0, {"key 2a", "key 1e", "key 9e", "key aa", "sleep 10000"}},
        {'a', 0, {"key 1e", "key 9e", "sleep 10000"}},
        {'q', 0, {"key 10", "key 90", "sleep 10000"}},
        {'!', 0, {"key 2a", "key 02", "key 82", "key aa", "sleep 10000"}},
        {'\n', 0, {"key 1c", "key 9c", "sleep 10000"}},
        {0xFF, 0, {"key 0e", "key 8e", "sleep 10000"}},
        {'`', -1, {}},
        {'\t', -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.character));
        EXPECT_EQ(InputMapperHandleCharacter(c.character), c.result);
        EXPECT_EQ(recorder_.Take(), c.events);
    }
}

TEST_F(InterfaceTest, EmulatedGesturesWaitForTheirSettings) {
    // These calls have to come before the knobs are set below. They are logged with their
    // arguments and then refused, without any touch.
    InputMapperEmulateSwipe(0.5f, 0.5f, INPUT_MAPPER_DIRECTION_UP);
    InputMapperEmulatePinch(0.5f, 0.5f, 1);
    EXPECT_EQ(recorder_.Take(), Events{});
    EXPECT_EQ(recorder_.log, (Events{"InputMapperEmulateSwipe(0.500000, 0.500000, 1)", "Emulated swipe knobs not set",
                                     "InputMapperEmulatePinch(0.500000, 0.500000, 1)", "Emulated pinch knobs not set"}));

    InputMapperSetEmulatedSwipeKnobs(0.3f, 80);
    InputMapperSetEmulatedPinchKnobs(0.2f, 0.2f, 0.1f, 50);
    EXPECT_TRUE(recorder_.Logged("Emulated swipe knobs: length=0.300000, duration=80"));
    EXPECT_TRUE(recorder_.Logged("Emulated pinch knobs: split=0.200000, lengthIn=0.200000, lengthOut=0.100000, "
                                 "duration=50"));

    // Without momentum the finger rests one more step before it lifts.
    InputMapperEmulateSwipe(0.5f, 0.5f, INPUT_MAPPER_DIRECTION_UP);
    const Events swipe = recorder_.Take();
    // Nine reports and nine sleeps, one pair more than a mapped swipe has. The finger goes up from
    // 0.5 by the length 0.3 to y = 0.2, so y grows downwards. The pause is 80 ms / 8 = 10 ms.
    ASSERT_EQ(swipe.size(), 18u);
    EXPECT_EQ(swipe[12], "touch 0:(0.500,0.200,1)");
    EXPECT_EQ(swipe[14], "touch 0:(0.500,0.200,1)");
    EXPECT_EQ(swipe[16], "touch 0:(0.500,0.200,0)");
    EXPECT_EQ(swipe[17], "sleep 10000");

    InputMapperEmulatePinch(0.5f, 0.5f, 0);
    const Events pinch = recorder_.Take();
    // The fingers start at 0.5 plus and minus the split of 0.2 and close by lengthOut = 0.1,
    // ending at 0.6 and 0.4. The pause is 50 ms / 8, cut to 6 whole milliseconds.
    ASSERT_EQ(pinch.size(), 16u);
    EXPECT_EQ(pinch[0], "touch 0:(0.700,0.500,1) 1:(0.300,0.500,1)");
    EXPECT_EQ(pinch[14], "touch 0:(0.600,0.500,0) 1:(0.400,0.500,0)");
    EXPECT_EQ(pinch[15], "sleep 6000");
}

TEST_F(InterfaceTest, TrackpadGesturesReachTheTouchHandler) {
    InputMapperScrollBegin(0.5f, 0.5f);
    InputMapperScrollUpdate(0.1f, 0.1f);
    // Refused because the scroll is still under way: it sends no touch and leaves the scroll
    // running. The same call succeeds once the scroll has ended.
    InputMapperZoomBegin(0.5f, 0.5f);
    InputMapperScrollEnd();
    InputMapperZoomBegin(0.5f, 0.5f);
    // A factor of 2 doubles each finger's distance from the centre, from 0.2 to 0.4, which puts
    // them at 0.9 and 0.1.
    InputMapperZoomUpdate(2);
    InputMapperZoomEnd();
    EXPECT_EQ(recorder_.Take(),
              (Events{"touch 0:(0.500,0.500,1)", "touch 0:(0.600,0.600,1)", "touch 0:(0.000,0.000,0)",
                      "touch 0:(0.700,0.500,1) 1:(0.300,0.500,1)", "touch 0:(0.900,0.500,1) 1:(0.100,0.500,1)",
                      "touch 0:(0.000,0.000,0) 1:(0.000,0.000,0)"}));
    EXPECT_TRUE(recorder_.Logged("Cannot begin zoom with current gesture = 1"));
}

TEST_F(InterfaceTest, CalibrationOfARejectedFileLastsUntilTheNextLoad) {
    const std::string tilt = Fixture("Configs/pad_tilt.cfg");
    recorder_.Init(tilt);
    // Attached once, before the loads: the pad stays attached while the mapping files change.
    InputMapperHandleGamePadAttach(0, 0x1234, 0x0001, Fixture("Databases/pads.db").c_str());
    const INPUT_MAPPER_GAMEPAD centred = {0, 0, 0, 0, 0, 0, -1, 0};
    const struct {
        std::string file;
        // The cases must run in this order. The first load falls back to the default file but
        // keeps the rejected file's 30 degrees (sin 30 = 0.500), and the second shows that a
        // further load drops them.
        const char* tilt;
    } cases[] = {
        {Fixture("Configs/calibration_then_error.cfg"), "tilt 0.500,0.000,0.866"},  // the default file tilts
        {tilt, kLevel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Load(c.file);
        InputMapperHandleGamePadUpdate(0, &centred);
        EXPECT_EQ(recorder_.Take(), Events{c.tilt});
    }
    InputMapperHandleGamePadDetach(0);
}

TEST_F(InterfaceTest, LogMessagesAreCutAt1022Characters) {
    const std::string longPath = "/" + std::string(1100, 'x');
    InputMapperLoadConfig(longPath.c_str());
    ASSERT_FALSE(recorder_.log.empty());
    // The prefix has 18 characters and the path 1101, 1119 together, so the last 97 are cut and
    // 1004 of the path remain.
    EXPECT_EQ(recorder_.log[0], ("Loading config at " + longPath).substr(0, 1022));
}

TEST_F(InterfaceTest, LocaleSelectsTheStrings) {
    // Set before the load, since the strings are checked in the mode text that the load sends. The
    // log shows the name in lower case with an underscore.
    InputMapperSetLocale("en-US");
    InputMapperLoadConfig(Fixture("Configs/strings.cfg").c_str());
    EXPECT_EQ(recorder_.Take(),
              (Events{kLevel, "mode Racing|A=Hop|Area1=(0.10,0.20,0.30,0.40) Steer (US)|Tilt=Tilt to steer"}));
    EXPECT_TRUE(recorder_.Logged("Using normalized locale en_us"));
    InputMapperSetLocale("");
}
