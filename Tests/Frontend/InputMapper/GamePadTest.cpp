// Game pads through the input mapper's interface: the database's hardware lines and model rules, and the events
// that sequences of raw states produce over recorded handlers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Frontend/InputMapper/Recorder.h"

using InputMapperTest::Fixture;
using InputMapperTest::Recorder;
using Events = std::vector<std::string>;

namespace {

// A raw state with the hat centred unless a case says otherwise.
struct Raw {
    // A step names just the members it changes and the rest take these defaults, so each step is a
    // complete pad state and not a change to the one before: an empty step releases everything.
    int32_t X = 0, Y = 0, Z = 0, Rx = 0, Ry = 0, Rz = 0, Hat = -1;
    uint32_t Buttons = 0;
    // The values are listed by position, so this order must stay that of the fields of
    // INPUT_MAPPER_GAMEPAD.
    INPUT_MAPPER_GAMEPAD State() const { return {X, Y, Z, Rx, Ry, Rz, Hat, Buttons}; }
};

// One update and exactly the events it must cause, in order. An empty list demands silence.
struct Step {
    Raw raw;
    Events events;
};

const std::string kPads = Fixture("Databases/pads.db");

class GamePadTest : public ::testing::Test {
protected:
    void SetUp() override { recorder_.Init(); }

    // Loads a mapping file and attaches a pad, forgetting what that reports.
    void Start(const char* config, int vendor, int product, const std::string& database = kPads) {
        // The mapping is loaded before the pad attaches, and the Take below drops the events of
        // both, so a test's first comparison sees its own updates alone. Take leaves the log as it
        // is.
        InputMapperLoadConfig(Fixture(std::string("Configs/") + config).c_str());
        InputMapperHandleGamePadAttach(0, vendor, product, database.c_str());
        recorder_.Take();
    }

    Recorder recorder_;
};

}  // namespace

// Expected key bytes are set-1 codes: a release is the press with 0x80 added (1f, then 9f), and
// arrows carry an e0 prefix. Tilt vectors follow from the angles: with 1000 as a quarter turn, X =
// -500 and Y = 500 are 45 degrees each, so x and y are -0.707 and z is 0.707 * 0.707 = 0.500.
TEST_F(GamePadTest, EventSequences) {
    const struct {
        const char* name;
        int product;
        const char* config;
        // The steps of a case share one attached pad, so keys held after one step are released by
        // a later one. Directions report in the order up, down, left, right, whether pressed or
        // released: going from left to up gives the press 11 before the release 90.
        std::vector<Step> steps;
    } cases[] = {
        {"left stick down: 500 itself is not held", 0x0001, "pad_keys.cfg",
         {{{.Y = 400}, {}}, {{.Y = 600}, {"key 1f"}}, {{.Y = 500}, {"key 9f"}}}},
        {"left stick from left to up", 0x0001, "pad_keys.cfg",
         {{{.X = -1000}, {"key 10"}}, {{.Y = -1000}, {"key 11", "key 90"}}, {{}, {"key 91"}}}},
        {"hat from 45 to 135 degrees keeps right held", 0x0001, "pad_keys.cfg",
         {{{.Hat = 45}, {"key e0", "key 48", "key e0", "key 4d"}},
          {{.Hat = 135}, {"key e0", "key c8", "key e0", "key 50"}},
          {{.Hat = -1}, {"key e0", "key d0", "key e0", "key cd"}}}},
        {"a hat direction without a rule sends nothing", 0x0001, "pad_keys.cfg",
         {{{.Hat = 270}, {}}, {{.Hat = -1}, {}}}},
        {"mapped buttons press their keys", 0x0001, "pad_keys.cfg",
         {{{.Buttons = 0x1}, {"key 1e"}},
          {{.Buttons = 0x1 | 0x10}, {"key 26"}},
          {{.Buttons = 0x2 | 0x80000000u}, {"key 9e", "key 30", "key a6"}},  // RC has no rule
          {{}, {"key b0"}}}},
        {"select is guidance and start is home", 0x0001, "pad_keys.cfg",
         {{{.Buttons = 0x100}, {"pad 0 3 Test Layout"}},
          {{}, {"pad 0 4 Test Layout"}},
          {{.Buttons = 0x200}, {"special Home"}},
          {{}, {}}}},
        {"left trigger clicks, right trigger is back", 0x0001, "pad_keys.cfg",
         {{{.Z = 1000}, {"click 0 1"}}, {{.Z = -1000}, {"click 0 0"}}, {{.Rz = 1000}, {"special Back"}}, {{}, {}}}},
        {"the right stick moves the cursor on every update", 0x0001, "pad_keys.cfg",
         {{{.Rx = 1000, .Ry = -500}, {"move 0 1000,-500"}}, {{.Rx = 1000, .Ry = -500}, {"move 0 1000,-500"}}}},
        {"buttons to hat: the later rule of a direction wins", 0x0003, "pad_keys.cfg",
         {{{.Buttons = 0x1}, {}},
          {{.Buttons = 0x2}, {"key e0", "key 48"}},
          {{.Buttons = 0x2 | 0x4}, {"key e0", "key c8"}},  // up and down together: neither
          {{.Buttons = 0x10}, {"key e0", "key 4d"}},
          {{}, {"key e0", "key cd"}}}},
        {"axes to hat and one axis for both triggers", 0x00a4, "pad_keys.cfg",
         {{{.X = 600}, {"key e0", "key 4d"}},
          {{.X = 400, .Y = -501}, {"key e0", "key 48", "key e0", "key cd"}},
          {{.Z = 600}, {"key e0", "key c8", "click 0 1"}},
          {{.Z = -600}, {"click 0 0", "special Back"}},
          {{.Z = 500}, {}}}},
        {"a pad the database does not know maps nothing", 0x0999, "pad_keys.cfg",
         {{{.X = 1000, .Hat = 90, .Buttons = 0xFFFF}, {}}}},
        {"the other systems' hardware lines are not read", 0x0002, "pad_keys.cfg",
         {{{.Hat = 0, .Buttons = 0x1}, {}}}},
        {"left stick as tilt, full deflection is a quarter turn", 0x0001, "pad_tilt.cfg",
         {{{}, {"tilt 0.000,0.000,1.000"}},
          {{.X = 1000}, {"tilt 1.000,0.000,0.000"}},
          {{.Y = -1000}, {"tilt 0.000,1.000,0.000"}},
          {{.X = -500, .Y = 500}, {"tilt -0.707,-0.707,0.500"}}}},
        {"calibrated tilt", 0x0001, "pad_tilt_calibrated.cfg",
         {{{}, {"tilt 0.174,0.000,0.985"}}, {{.Y = -1000}, {"tilt 0.174,0.707,0.696"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.config, 0x1234, c.product);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            const INPUT_MAPPER_GAMEPAD state = c.steps[i].raw.State();
            InputMapperHandleGamePadUpdate(0, &state);
            // Take empties the list, so a step that sends too much fails by itself and does not
            // spill into the next one.
            EXPECT_EQ(recorder_.Take(), c.steps[i].events);
        }
        // Leaves id 0 free. Otherwise the next attach would first report the old pad as detached.
        // The event sent here is dropped by the Take in the next Start.
        InputMapperHandleGamePadDetach(0);
    }
}

TEST_F(GamePadTest, AttachAndDetach) {
    const struct {
        int vendor;
        int product;
        const char* database;
        // Event 1 is the attach, followed by the name of the layout. A pad without a usable model
        // still attaches, with an empty name, which leaves the trailing space. Swapping vendor and
        // product finds nothing, so the pair is matched in order.
        Events attached;
    } cases[] = {
        {0x1234, 0x0001, "pads.db", {"pad 0 1 Test Layout"}},
        {0x1234, 0x0003, "pads.db", {"pad 0 1 Buttons"}},
        {0x1234, 0x0002, "pads.db", {"pad 0 1 "}},
        {0x0001, 0x1234, "pads.db", {"pad 0 1 "}},
        {0x1234, 0x0001, "late_hardware.db", {"pad 0 1 "}},  // the model section came before the hardware line
    };
    for (const auto& c : cases) {
        // The ids print in decimal: 0x1234 shows as 4660.
        SCOPED_TRACE(testing::Message() << c.database << " " << c.vendor << ":" << c.product);
        InputMapperHandleGamePadAttach(0, c.vendor, c.product, Fixture(std::string("Databases/") + c.database).c_str());
        EXPECT_EQ(recorder_.Take(), c.attached);
        InputMapperHandleGamePadDetach(0);
        // Drops the detach event, which would otherwise head the next case's list.
        recorder_.Take();
    }
    // A model read late maps nothing.
    Start("pad_keys.cfg", 0x1234, 0x0001, Fixture("Databases/late_hardware.db"));
    // With pads.db and the same mapping file this button presses key 1e, so silence here comes
    // from the database and not from the mapping.
    const INPUT_MAPPER_GAMEPAD pressed = Raw{.Buttons = 0x1}.State();
    InputMapperHandleGamePadUpdate(0, &pressed);
    EXPECT_EQ(recorder_.Take(), Events{});

    // Attaching an id again replaces its pad; ids of other pads are their own.
    InputMapperHandleGamePadAttach(0, 0x1234, 0x0001, kPads.c_str());
    InputMapperHandleGamePadAttach(3, 0x1234, 0x0003, kPads.c_str());
    // The pad replaced on id 0 came from late_hardware.db, so its detach, event 2, carries an
    // empty name. The parentheses keep the preprocessor from splitting the braced list at its
    // commas.
    EXPECT_EQ(recorder_.Take(), (Events{"pad 0 2 ", "pad 0 1 Test Layout", "pad 3 1 Buttons"}));
    InputMapperHandleGamePadDetach(3);
    // The second detach of the same id must add no event: the list below holds a single one.
    InputMapperHandleGamePadDetach(3);
    EXPECT_EQ(recorder_.Take(), Events{"pad 3 2 Buttons"});
    // Take does not touch the log, and the whole log is compared below, so the messages of the
    // attaches have to go first.
    recorder_.log.clear();
    InputMapperHandleGamePadUpdate(3, &pressed);
    EXPECT_EQ(recorder_.Take(), Events{});
    EXPECT_EQ(recorder_.log, Events{"Cannot update GamePad ID 3: GamePad not found"});
    InputMapperHandleGamePadDetach(0);
}

TEST_F(GamePadTest, DatabaseErrorsPreventTheAttach) {
    // The mapper logs the cause first and then two general lines, so a case names just its cause.
    // The products of model_errors.db each select a model with a different bad rule.
    const struct {
        const char* database;
        int product;
        std::string cause;  // empty: the pad attaches
    } cases[] = {
        {"model_errors.db", 0x0001, ""},  // the bad rules of other models go unread
        {"model_errors.db", 0x0010, "Cannot parse button rule 'B_0 = A'"},
        {"model_errors.db", 0x0011, "Cannot parse button rule 'B_33 = A'"},
        {"model_errors.db", 0x0012, "Cannot parse button rule 'B_1 = Z'"},
        {"model_errors.db", 0x0013, "Cannot parse hat rule 'H = A'"},
        {"model_errors.db", 0x0014, "Cannot parse axis rule 'A_W = LS_X'"},
        {"model_errors.db", 0x0015, "Unknown rule source: Q_1"},
        {"model_errors.db", 0x0016, "Rule missing target: B_1 ="},
        {"model_errors.db", 0x0017, "Rule missing assignment operator: B_1 A"},
        {"hardware_value.db", 0x0001, "Rule missing value: 1234:0001 ="},
        {"hardware_assignment.db", 0x0001, "Rule missing assignment operator: 1234:0001 Test Pad"},
        {"rule_before_section.db", 0x0001, "No section specifier for rule '1234:0001 = Test Pad'"},
        {"section_unclosed.db", 0x0001, "Invalid section specifier: [Hardware"},
        {"long_line.db", 0x0001, "Cannot read line from database file"},
        {"missing.db", 0x0001, "Cannot open database file " + Fixture("Databases/missing.db")},
    };
    const INPUT_MAPPER_GAMEPAD rest = Raw{}.State();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.database << " " << c.product);
        // The closing messages are the same for each failing case, so a line left from the case
        // before could satisfy the checks below.
        recorder_.log.clear();
        InputMapperHandleGamePadAttach(0, 0x1234, c.product, Fixture(std::string("Databases/") + c.database).c_str());
        if (c.cause.empty()) {
            EXPECT_EQ(recorder_.Take(), Events{"pad 0 1 Good"});
            InputMapperHandleGamePadDetach(0);
            recorder_.Take();
            continue;
        }
        EXPECT_EQ(recorder_.Take(), Events{});
        EXPECT_TRUE(recorder_.Logged(c.cause));
        // Guards the iterator arithmetic below, as end() - 2 is invalid on a shorter log. Being an
        // ASSERT, it ends the whole test and not just this case.
        ASSERT_GE(recorder_.log.size(), 2u);
        // Compared before the update below, which adds a line of its own to the log.
        EXPECT_EQ(Events(recorder_.log.end() - 2, recorder_.log.end()),
                  (Events{"Cannot parse GamePad database", "Cannot attach GamePad"}));
        // No pad was registered.
        InputMapperHandleGamePadUpdate(0, &rest);
        EXPECT_TRUE(recorder_.Logged("Cannot update GamePad ID 0: GamePad not found"));
    }
}

TEST_F(GamePadTest, VerboseParsingNamesEachTransform) {
    // Initializes a second time to turn verbose logging on. This also clears the log, so it holds
    // only what the attach writes.
    recorder_.Init("", true);
    InputMapperHandleGamePadAttach(0, 0x1234, 0x0003, kPads.c_str());
    // Both rules for up are logged, although EventSequences shows that just the later one, button
    // 2, takes effect. No mapping file is loaded, so these lines come from reading the database
    // alone.
    const Events expected = {"Found matching hardware 'Buttons Hat Pad'", "Mapping buttons to hat",
                             "Mapping button 00000001 to hat up", "Mapping button 00000002 to hat up",
                             "Mapping button 00000004 to hat down", "Mapping button 00000008 to hat left",
                             "Mapping button 00000010 to hat right"};
    Events logged;
    for (const std::string& line : recorder_.log) {
        // rfind with position 0 matches at the start of the line only, so this is a prefix test.
        // Lines of other kinds may lie between the expected ones, but their order still counts.
        if (line.rfind("Found", 0) == 0 || line.rfind("Mapping", 0) == 0) logged.push_back(line);
    }
    EXPECT_EQ(logged, expected);
    InputMapperHandleGamePadDetach(0);
}
