// The mapping-file grammar as a table of fixture files: whether each is accepted, what it maps, the mode text it
// gives and the log lines that explain it.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Frontend/InputMapper/Native/Config.h"
#include "Frontend/InputMapper/Native/GamePad.h"
#include "Frontend/InputMapper/Native/KeyCode.h"
#include "Tests/Frontend/InputMapper/Recorder.h"

using namespace InputMapping;
using InputMapperTest::Fixture;
using InputMapperTest::Recorder;
using InputMapperTest::ShippedFile;
using Lines = std::vector<std::string>;

namespace {

// Dump looks up these names and no others. An action on a key missing from this list gets no line
// of its own, but still shows up as a mismatch if GetActions returns it.
const char* const kKeyNames[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "Q", "W", "E", "R",
                                 "T", "Y", "U", "I", "O", "P", "A", "S", "D", "F", "G", "H", "J", "K",
                                 "L", "Z", "X", "C", "V", "B", "N", "M", "Space", "Enter", "Up", "Down", "Left", "Right"};
// The order here is the order of the "pad" lines in the expected lists, as in gamepad.cfg: A, B,
// RightClick, Select, Hat_Up, LeftStick_Left.
const char* const kInputNames[] = {"A", "B", "X", "Y", "LeftButton", "RightButton", "LeftClick", "RightClick",
                                   "Select", "Start", "Hat_Up", "Hat_Down", "Hat_Left", "Hat_Right", "LeftStick_Up",
                                   "LeftStick_Down", "LeftStick_Left", "LeftStick_Right"};
// Walked up to its terminating zero, and its order fixes that of the "button" lines. For
// pelloravin_buttons.cfg u comes before r here, while the mode text of the same row has r before
// u.
const char kButtonIds[] = "ABCDEFGHudlr";

// The format must contain exactly two conversions for doubles, since nothing checks it against the
// arguments. Text beyond 63 characters would be cut off.
std::string Format(const char* format, double a, double b) {
    char text[64];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

// Lower case without padding or prefix, so 0x1c gives "1c" and 0xe048 gives "e048". Expected lines
// must be spelled the same way. Eight digits at most fit the buffer easily.
std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return text;
}

// Turns an action into text so that a table row can state it and a failed comparison can be read.
// The casts are unchecked and rely on GetType naming the object's real class.
std::string Describe(const Action& action) {
    // Indexed directly by GetDirection, so the order must follow the direction values: 1 is Up and
    // 4 is Right. Index 0 prints "?", which no expected line contains.
    static const char* const kDirections[] = {"?", "Up", "Down", "Left", "Right"};
    switch (action.GetType()) {
        case kTapAction: {
            // Points are held as fractions of the percentages in the file: Tap (50,90) becomes
            // (0.50,0.90). Two decimals keep float rounding out of the comparison.
            const Point p = static_cast<const TapAction&>(action).GetPoint();
            return "Tap " + Format("(%.2f,%.2f)", p.x, p.y);
        }
        case kSwipeAction: {
            const auto& swipe = static_cast<const SwipeAction&>(action);
            const Point p = swipe.GetPoint();
            // Duration, length and momentum stay out of the text while they have these values,
            // which keeps the rows short; any other value adds a suffix that makes the row fail.
            // The length is compared exactly with 0.2f, a different number from the double 0.2.
            const std::string defaults = swipe.GetDuration() == 100 && swipe.GetLength() == 0.2f && swipe.GetMomentum()
                                             ? ""
                                             : " not the defaults";
            return std::string("Swipe ") + kDirections[swipe.GetDirection()] + " " + Format("(%.2f,%.2f)", p.x, p.y) +
                   defaults;
        }
        // %g prints whole degrees without decimals. The expected text shows angles reduced by full
        // turns: (370,-400) in the file is reported as (10,-40), from 370 - 360 and -400 + 360.
        case kAbsoluteTiltAction: {
            const auto& tilt = static_cast<const AbsoluteTiltAction&>(action);
            const Point v = tilt.GetVector();
            return "Tilt Absolute " + Format("(%g,%g)", v.x, v.y) + (tilt.GetReturn() ? " Return" : "");
        }
        case kRelativeTiltAction: {
            const Point v = static_cast<const RelativeTiltAction&>(action).GetVector();
            return "Tilt Relative " + Format("(%g,%g)", v.x, v.y);
        }
        // An unexpected type becomes text that matches no row, so the failure message shows its
        // number.
        default: return "type " + std::to_string(action.GetType());
    }
}

// Everything a configuration maps, one line per rule: "Q = Tap (0.50,0.50)", "pad A = 39",
// "pad LeftStick = Tilt", "button A = 39".
Lines Dump(const Config& config) {
    // Keyed by scan code, so the lines come out in ascending code order whatever the order of
    // kKeyNames. The expected lists must follow that order, which is why Up, with code e048, comes
    // last in the keys_actions.cfg row.
    std::map<uint32_t, std::string> keys;
    for (const char* name : kKeyNames) {
        const Action* action = config.LookupActionForKey(KeyCode::FromName(name));
        if (action != nullptr) keys[KeyCode::FromName(name)] = std::string(name) + " = " + Describe(*action);
    }
    Lines lines;
    // Filled in the same ascending order as the lines, to be compared with the configuration's own
    // list.
    std::vector<const Action*> inOrder;
    for (const auto& [code, line] : keys) {
        lines.push_back(line);
        inOrder.push_back(config.LookupActionForKey(code));
    }
    // Compares pointers, so both ways of access must yield the same objects, not just equal ones.
    // An action missing from the list, repeated or out of order fails here. The check is an EXPECT
    // because ASSERT macros need a function that returns void.
    EXPECT_EQ(config.GetActions(), inOrder) << "actions in ascending scan-code order";
    for (const char* name : kInputNames) {
        const uint32_t key = config.LookupKeyForGamePadInput(GamePad::GetInputFromName(name));
        // kNoScanCode stands for an input without a rule, so unmapped inputs leave no line.
        if (key != kNoScanCode) lines.push_back(std::string("pad ") + name + " = " + Hex(key));
    }
    // Tilt on the left stick has no scan code to print, so it is asked for separately. Its line
    // falls after the other "pad" lines and before the "button" lines.
    if (config.IsGamePadLeftStickMappedToTilt()) lines.push_back("pad LeftStick = Tilt");
    for (const char* id = kButtonIds; *id != '\0'; ++id) {
        const uint32_t key = config.LookupKeyForPelloravinButton(static_cast<unsigned char>(*id));
        if (key != kNoScanCode) lines.push_back(std::string("button ") + *id + " = " + Hex(key));
    }
    return lines;
}

// True when every expected line appears in the log, in this order.
::testing::AssertionResult LoggedInOrder(const Lines& log, const Lines& expected) {
    // Index of the next expected line to find. Other log lines may lie between matches, and each
    // log line satisfies at most one expected line, so the three "Started [keys] section" entries
    // of section_names.cfg need three separate log lines. An empty list succeeds at once.
    size_t next = 0;
    for (const std::string& line : log) {
        if (next < expected.size() && line == expected[next]) ++next;
    }
    if (next == expected.size()) return ::testing::AssertionSuccess();
    std::string text;
    for (const std::string& line : log) text += "\n  " + line;
    // Here next is still below the size, so it names the first expected line that was not found
    // after its predecessors. The whole log follows, since the line may be present but in the
    // wrong place.
    return ::testing::AssertionFailure() << "missing \"" << expected[next] << "\" in the log:" << text;
}

// One row of the table. For a rejected file mapped and mode are not looked at and stay empty,
// while logged is checked either way. An empty logged list asks nothing of the log.
struct FileCase {
    const char* file;
    const char* locale;
    bool accepted;
    Lines mapped;
    const char* mode;
    Lines logged;
};

// googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FileCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << '"' << c.file << "\" locale \"" << c.locale << '"'; }

class ConfigTest : public ::testing::TestWithParam<FileCase> {
protected:
    void SetUp() override { recorder_.Init(); }
    // The locale is static state of Config and outlives the test. Left set, it could change the
    // mode text that a later test reads.
    void TearDown() override { Config::SetLocale(""); }
    Recorder recorder_;
};

}  // namespace

// A row runs in a fixed order: locale, load, contents, log. The log is compared last, and for
// rejected files it is what tells one reason for rejection from another.
TEST_P(ConfigTest, Parses) {
    const FileCase& c = GetParam();
    // Has to precede Load, because the locale's strings are selected while the file is parsed. It
    // also follows the recorder's Init, so that "Using normalized locale en_us" is in the log.
    Config::SetLocale(c.locale);
    const std::string path = Fixture(std::string("Configs/") + c.file);
    const std::unique_ptr<Config> config = Config::Load(path);
    // Fatal on a mismatch, so a wrongly accepted or rejected file stops here without comparing the
    // log.
    ASSERT_EQ(config != nullptr, c.accepted);
    if (config) {
        EXPECT_EQ(Dump(*config), c.mapped);
        EXPECT_EQ(config->GetMode(), c.mode);
    }
    EXPECT_TRUE(LoggedInOrder(recorder_.log, c.logged));
}

// Several rows pin a limit from both sides. Lines of 255 and 256 characters straddle the longest
// one that can be read. An area may end exactly at 100, as 50 + 50 does, but (1,0,100,100) ends at
// 101 and is refused. In (50,0,2147483647,10) the sum of left edge and width exceeds a 32-bit int,
// so a plain addition could not be relied on to refuse it. The strings.cfg rows show the fallback
// per string: "de" replaces Jump but keeps the default text for Steer.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigTest,
    ::testing::Values(
        FileCase{"comments_only.cfg", "", true, {}, "Default", {"Processing line: ''", "Started [keys] section"}},
        FileCase{"rule_before_section.cfg", "", false, {}, "",
                 {"No section specifier for rule 'Q = Tap'", "Cannot process line: Q = Tap"}},
        FileCase{"section_names.cfg", "", true,
                 {"Q = Tap (0.50,0.50)", "W = Tap (0.00,1.00)", "E = Swipe Up (0.50,0.50)", "pad A = 39"}, "Default",
                 {"Started [keys] section", "Started [keys] section", "Started [keys] section",
                  "Started [origin] section", "Started [guidance] section", "Started [gamepad] section",
                  "Started [strings] section"}},
        FileCase{"section_unclosed.cfg", "", false, {}, "",
                 {"Invalid section specifier: [keys", "Cannot process line: [keys"}},
        FileCase{"section_unknown.cfg", "", false, {}, "", {"Invalid section name: Mouse"}},
        FileCase{"keys_actions.cfg", "", true,
                 {"Q = Tap (0.50,0.50)", "W = Tap (0.00,1.00)", "E = Swipe Up (0.50,0.50)",
                  "R = Swipe Left (0.80,0.20)", "T = Tilt Absolute (10,-40) Return", "Y = Tilt Absolute (0,30)",
                  "U = Tilt Relative (0,-10)", "I = Tap (0.20,0.20)", "Up = Tap (0.50,0.90)"},
                 "Default",
                 {"ParseTiltAction(Absolute (370,-400) Return)", "ParseAbsoluteTiltAction((370,-400) Return)",
                  "ParseRelativeTiltAction((0,-10))", "Processing line: 'I = Tap (10,10)'", "ParseTapAction((10,10))",
                  "Processing line: 'Up\t=\tTap (50,90)'"}},
        FileCase{"key_without_blanks.cfg", "", false, {}, "", {"Rule with invalid key: Q=Tap"}},
        FileCase{"key_lower_case.cfg", "", false, {}, "", {"Rule with invalid key: q = Tap"}},
        FileCase{"key_missing_assignment.cfg", "", false, {}, "", {"Rule missing assignment operator: Q : Tap"}},
        FileCase{"key_action_unknown.cfg", "", false, {}, "", {"Rule with invalid action: Q = Jump"}},
        FileCase{"key_action_key.cfg", "", false, {}, "", {"ParseKeyAction(W)", "Cannot process line: Q = Key W"}},
        FileCase{"tap_point_outside.cfg", "", false, {}, "", {"Cannot parse point: (101,5)"}},
        FileCase{"tap_trailing_junk.cfg", "", false, {}, "", {"Cannot parse trailing junk: x"}},
        FileCase{"tap_point_with_blank.cfg", "", false, {}, "", {"Cannot parse point: (5, 5)"}},
        FileCase{"swipe_direction.cfg", "", false, {}, "", {"Cannot parse direction: Sideways"}},
        FileCase{"swipe_point.cfg", "", false, {}, "", {"Cannot parse point: (50,-1)"}},
        FileCase{"tilt_type.cfg", "", false, {}, "", {"Cannot parse tilt type: Forward"}},
        FileCase{"tilt_vector.cfg", "", false, {}, "", {"Cannot parse tilt vector: (1;2)"}},
        FileCase{"tilt_trait.cfg", "", false, {}, "", {"Cannot parse tilt trait: Stay"}},
        FileCase{"line_255.cfg", "", true, {"Q = Tap (0.50,0.50)"}, "Default", {}},
        FileCase{"line_256.cfg", "", false, {}, "",
                 {"Processing line: 'Q = Tap'", "Cannot read line from configuration file"}},
        FileCase{"crlf.cfg", "", true, {"Q = Tap (0.10,0.20)", "button A = 39"}, "Racing|A=Jump",
                 {"Processing line: 'Mode = Racing'"}},
        FileCase{"no_final_line_feed.cfg", "", true, {"Q = Tap (0.50,0.50)"}, "Default", {}},
        FileCase{"strings.cfg", "", true, {"button A = 39"},
                 "Racing|A=Jump!|Area1=(0.10,0.20,0.30,0.40) Steer here|Tilt=Tilt to steer",
                 {"Adding Jump -> Jump! to default locale map", "Adding TiltHelp -> Tilt to steer to default locale map"}},
        FileCase{"strings.cfg", "en-US", true, {"button A = 39"},
                 "Racing|A=Hop|Area1=(0.10,0.20,0.30,0.40) Steer (US)|Tilt=Tilt to steer",
                 {"Using normalized locale en_us", "Started [strings.en_us] section",
                  "Adding Jump -> Hop to selected locale map", "Started [strings.en_us] section",
                  "Adding Steer -> Steer (US) to selected locale map", "Started [strings.de] section"}},
        FileCase{"strings.cfg", "de", true, {"button A = 39"},
                 "Racing|A=Springen|Area1=(0.10,0.20,0.30,0.40) Steer here|Tilt=Tilt to steer",
                 {"Adding Jump -> Springen to selected locale map"}},
        FileCase{"example.cfg", "", true, {"button A = 39"}, "Racing|A=Jump|Area1=(0.10,0.20,0.30,0.40) Steer", {}},
        FileCase{"pelloravin_areas.cfg", "", true, {},
                 "Default|Area1=(0.00,0.00,1.00,1.00) Whole|Area2=(0.50,0.50,0.50,0.50) ", {}},
        FileCase{"area_too_wide.cfg", "", false, {}, "", {"Bad area definition: (1,0,100,100)"}},
        FileCase{"area_empty.cfg", "", false, {}, "", {"Bad area definition: (0,0,0,10)"}},
        FileCase{"area_huge.cfg", "", false, {}, "", {"Bad area definition: (50,0,2147483647,10)"}},
        FileCase{"area_unreadable.cfg", "", false, {}, "", {"Cannot parse area: (0,0,10)"}},
        FileCase{"pelloravin_buttons.cfg", "", true,
                 {"button A = 39", "button H = 1c", "button u = e048", "button r = e04d"},
                 "Buttons|A=Jump|C=Leap|H=|r=Go right|u=|Tilt=Lean to steer|SwipeTap=Swipe or tap", {}},
        FileCase{"pelloravin_button_unknown.cfg", "", false, {}, "", {"Bad Pelloravin button Z"}},
        FileCase{"pelloravin_button_empty.cfg", "", false, {}, "", {"Bad Pelloravin button rule: A"}},
        FileCase{"pelloravin_mode_junk.cfg", "", false, {}, "", {"Cannot parse trailing junk: words"}},
        FileCase{"gamepad.cfg", "", true,
                 {"pad A = 11", "pad B = 1c", "pad RightClick = 2d", "pad Select = 1c", "pad Hat_Up = e048",
                  "pad LeftStick_Left = e04b", "pad LeftStick = Tilt"},
                 "Default", {}},
        FileCase{"gamepad_tilt_on_hat.cfg", "", false, {}, "", {"Cannot apply Tilt action to input: Hat_Up = Tilt"}},
        FileCase{"gamepad_input_unknown.cfg", "", false, {}, "", {"Cannot parse input for line: Trigger = Space"}},
        FileCase{"gamepad_key_unknown.cfg", "", false, {}, "", {"Rule with invalid key: A = Jump"}},
        FileCase{"gamepad_angle.cfg", "", false, {}, "", {"Cannot parse angle: steep"}},
        FileCase{"gamepad_angle_junk.cfg", "", false, {}, "", {"Rule has trailing junk: Tilt_RollMax = 45 degrees"}},
        FileCase{"gamepad_tilt_rule.cfg", "", false, {}, "", {"Cannot handle GamePad tilt rule: Tilt_Yaw = 5"}},
        FileCase{"strings_missing_assignment.cfg", "", false, {}, "",
                 {"Rule missing assignment operator: Jump Hop"}},
        // A folder opens but cannot be read.
        FileCase{"", "", false, {}, "", {"Cannot read line from configuration file"}}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
        // The index keeps names unique, which googletest requires: strings.cfg appears three
        // times, and the folder row has no file name at all. The en-US row, at index 24, becomes
        // "24_strings_cfgen_US".
        std::string name = std::to_string(info.index) + "_" + info.param.file + info.param.locale;
        for (char& c : name) {
            // Test names may hold only letters, digits and underscores. The cast is needed because
            // isalnum is undefined for negative char values.
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(ConfigFiles, MissingFileIsNamedInTheLog) {
    Recorder recorder;
    recorder.Init();
    const std::string path = Fixture("Configs/missing.cfg");
    EXPECT_EQ(Config::Load(path), nullptr);
    // Compares the entire log, unlike the table's ordered search, so any additional line fails
    // too.
    EXPECT_EQ(recorder.log, Lines{"Cannot open configuration file " + path});
}

TEST(ConfigFiles, ShippedFilesAreAccepted) {
    Recorder recorder;
    recorder.Init();
    const std::unique_ptr<Config> empty = Config::LoadEmpty();
    EXPECT_EQ(empty->GetMode(), "Default");
    EXPECT_TRUE(Dump(*empty).empty());

    const std::unique_ptr<Config> fromTemplate = Config::Load(ShippedFile("TEMPLATE.cfg"));
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(fromTemplate, nullptr);
    EXPECT_TRUE(Dump(*fromTemplate).empty()) << "the template maps nothing until its rules are uncommented";
    EXPECT_EQ(fromTemplate->GetMode(), "Default");

    // Buttons with an empty label still appear in the mode text, as "d=" does, and the ids are in
    // ascending character order, capitals first. The umlaut is compared as encoded, so this source
    // and the shipped file must use the same encoding.
    const struct {
        const char* locale;
        const char* mode;
    } locales[] = {{"", "Default|A=Select|B=Space|d=|l=|r=|u="},
                   {"de", "Default|A=Auswählen|B=Leertaste|d=|l=|r=|u="},
                   {"fr", "Default|A=Choisir|B=Espace|d=|l=|r=|u="}};
    for (const auto& locale : locales) {
        // The file is loaded anew for each locale, since a configuration takes its texts from the
        // locale in force during Load.
        Config::SetLocale(locale.locale);
        const std::unique_ptr<Config> fallback = Config::Load(ShippedFile("DEFAULT.cfg"));
        ASSERT_NE(fallback, nullptr);
        EXPECT_EQ(fallback->GetMode(), locale.mode);
        // Checked on every pass because a locale may change only the texts, never the keys.
        EXPECT_EQ(fallback->LookupKeyForGamePadInput(GamePad::kInputHatUp), KeyCode::FromName("Up"));
        EXPECT_EQ(fallback->LookupKeyForGamePadInput(GamePad::kButtonA), KeyCode::FromName("Enter"));
    }
    // A plain TEST has no ConfigTest::TearDown to reset the shared locale, so it is done by hand.
    Config::SetLocale("");
}
