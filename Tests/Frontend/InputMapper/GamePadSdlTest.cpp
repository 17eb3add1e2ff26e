// The shipped game-pad database against SDL's own controller database. For every pad of the [Hardware.Linux]
// section, each control that SDL's Linux mapping names is driven through SDL's joystick numbering, and the input
// mapper must report the control SDL says it is.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Frontend/InputMapper/Native/JoystickState.h"
#include "Frontend/InputMapper/Native/KeyCode.h"
#include "Tests/Frontend/InputMapper/Recorder.h"

using namespace InputMapping;
using InputMapperTest::Fixture;
using InputMapperTest::Recorder;
using InputMapperTest::ShippedFile;
using Events = std::vector<std::string>;

namespace {

// SDL's Linux GUIDs of the shipped pads, pinned to the version that today's kernel drivers report (the version
// word tells SDL which button order the driver uses).
const char* const kPads[] = {
    "030000005e0400008e02000014010000",  // Xbox 360 pad
    "030000005e040000d102000001010000",  // Xbox One pad
    "030000005e040000ea02000001030000",  // Xbox One S pad
    "030000006d0400001dc2000014400000",  // Logitech F310 (XInput)
    "030000006d0400001ec2000020200000",  // Logitech F510 (XInput)
    "030000006d0400001fc2000005030000",  // Logitech F710 (XInput)
    "030000005e0400001907000000010000",  // Xbox 360 wireless receiver
    "030000004c050000c405000011810000",  // DualShock 4
    "030000004c050000cc09000011810000",  // DualShock 4, second model
    "030000004c050000a00b000011810000",  // DualShock 4 wireless adapter
    "03000000100800000100000010010000",  // Twin USB PS2 adapter
    "03000000100800000300000010010000",  // USB Gamepad
    "030000008f0e00001200000010010000",  // GreenAsia USB joystick
    "03000000790000001100000010010000",  // SNES-style USB pad
};

// A 16-bit little-endian field of a GUID string.
int GuidWord(const std::string& guid, size_t offset) { return std::stoi(guid.substr(offset + 2, 2) + guid.substr(offset, 2), nullptr, 16); }

std::string Ids(int vendor, int product) {
    char text[16];
    snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

std::string Key(const char* name) {
    char text[16];
    snprintf(text, sizeof text, "key %02x", KeyCode::FromName(name));
    return text;
}

// The vendor:product ids of the database's Linux hardware lines.
std::set<std::string> LinuxHardware() {
    std::ifstream database(ShippedFile("GamePads.db"));
    std::set<std::string> ids;
    bool inSection = false;
    for (std::string line; std::getline(database, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inSection = line == "[Hardware.Linux]";
        } else if (inSection) {
            ids.insert(line.substr(0, line.find(' ')));
        }
    }
    return ids;
}

// One way of driving a control as SDL's mapping names it, and what the input mapper must report for it.
struct Activation {
    std::string element;  // "b3", "h0.4", "a2", "+a1", "-a0"
    int16_t value;        // for axes
    Events expected;
};

class GamePadSdlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
        sdlReady_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER); }

    void SetUp() override {
        if (!sdlReady_) GTEST_SKIP() << "SDL's game-controller subsystem does not start: " << SDL_GetError();
        recorder_.Init();
        InputMapperLoadConfig(Fixture("Configs/pad_every_input.cfg").c_str());
        recorder_.Take();
    }

    // SDL's mapping as control name to element, or empty when SDL has no entry for exactly this GUID.
    static std::map<std::string, std::string> SdlMapping(const std::string& guid) {
        std::map<std::string, std::string> mapping;
        char* text = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid.c_str()));
        if (text == nullptr) return mapping;
        std::stringstream fields(text);
        SDL_free(text);
        std::string field;
        std::getline(fields, field, ',');
        if (field != guid) return mapping;  // SDL fell back to another entry of the same pad
        std::getline(fields, field, ',');   // the pad's name
        while (std::getline(fields, field, ',')) {
            const size_t colon = field.find(':');
            if (colon != std::string::npos) mapping[field.substr(0, colon)] = field.substr(colon + 1);
        }
        return mapping;
    }

    static bool Drive(INPUT_MAPPER_GAMEPAD& state, const std::string& element, int16_t value) {
        if (element[0] == 'b') return JoystickState::SetButton(state, std::stoi(element.substr(1)), true);
        if (element[0] == 'h') {
            if (element.compare(0, 3, "h0.") != 0) return false;
            JoystickState::SetHat(state, static_cast<uint8_t>(std::stoi(element.substr(3))));
            return true;
        }
        const size_t a = element.find('a');
        if (a == std::string::npos || element.back() == '~') return false;  // inverted axes have no rule
        return JoystickState::SetAxis(state, std::stoi(element.substr(a + 1)), value);
    }

    static bool sdlReady_;
    Recorder recorder_;
};

bool GamePadSdlTest::sdlReady_ = false;

}  // namespace

TEST_F(GamePadSdlTest, EveryLinuxPadIsCheckedHere) {
    std::set<std::string> checked;
    for (const std::string guid : kPads) checked.insert(Ids(GuidWord(guid, 8), GuidWord(guid, 16)));
    EXPECT_EQ(LinuxHardware(), checked);
}

TEST_F(GamePadSdlTest, ControlsMatchSdlsControllerDatabase) {
    const int full = JoystickState::ScaleAxis(32767);
    const int fullNegative = JoystickState::ScaleAxis(-32768);
    for (const std::string guid : kPads) {
        SCOPED_TRACE(guid);
        const std::map<std::string, std::string> mapping = SdlMapping(guid);
        ASSERT_FALSE(mapping.empty()) << "SDL has no mapping for this pad";
        const int vendor = GuidWord(guid, 8);
        const int product = GuidWord(guid, 16);

        InputMapperHandleGamePadAttach(0, vendor, product, ShippedFile("GamePads.db").c_str());
        const Events attached = recorder_.Take();
        ASSERT_EQ(attached.size(), 1u);
        ASSERT_NE(attached[0], "pad 0 1 ") << "no hardware line for " << Ids(vendor, product);
        const std::string layout = attached[0].substr(std::string("pad 0 1 ").size());

        // At rest the sticks are centred and the triggers that are axes sit at their minimum.
        INPUT_MAPPER_GAMEPAD rest = {0, 0, 0, 0, 0, 0, -1, 0};
        for (const char* trigger : {"lefttrigger", "righttrigger"}) {
            const auto found = mapping.find(trigger);
            if (found != mapping.end() && found->second[0] == 'a') {
                ASSERT_TRUE(Drive(rest, found->second, -32768));
            }
        }

        const std::map<std::string, std::vector<Activation>> controls = {
            {"a", {{"", 0, {Key("A")}}}},
            {"b", {{"", 0, {Key("B")}}}},
            {"x", {{"", 0, {Key("X")}}}},
            {"y", {{"", 0, {Key("Y")}}}},
            {"leftshoulder", {{"", 0, {Key("L")}}}},
            {"rightshoulder", {{"", 0, {Key("R")}}}},
            {"leftstick", {{"", 0, {Key("C")}}}},
            {"rightstick", {{"", 0, {Key("V")}}}},
            {"back", {{"", 0, {"pad 0 3 " + layout}}}},
            {"start", {{"", 0, {"special Home"}}}},
            {"lefttrigger", {{"", 32767, {"click 0 1"}}}},
            {"righttrigger", {{"", 32767, {"special Back"}}}},
            {"dpup", {{"", 0, {Key("8")}}}},
            {"dpdown", {{"", 0, {Key("2")}}}},
            {"dpleft", {{"", 0, {Key("4")}}}},
            {"dpright", {{"", 0, {Key("6")}}}},
            {"leftx", {{"", 32767, {Key("D")}}, {"", -32768, {Key("G")}}}},
            {"lefty", {{"", 32767, {Key("S")}}, {"", -32768, {Key("W")}}}},
            {"rightx", {{"", 32767, {"move 0 " + std::to_string(full) + ",0"}},
                        {"", -32768, {"move 0 " + std::to_string(fullNegative) + ",0"}}}},
            {"righty", {{"", 32767, {"move 0 0," + std::to_string(full)}},
                        {"", -32768, {"move 0 0," + std::to_string(fullNegative)}}}},
        };
        // Controls the normalised pad has no place for.
        const std::set<std::string> ignored = {"guide", "misc1", "platform", "hint", "touchpad",
                                               "paddle1", "paddle2", "paddle3", "paddle4"};
        for (const auto& [control, element] : mapping) {
            if (ignored.count(control) != 0) continue;
            SCOPED_TRACE(control + ":" + element);
            const auto found = controls.find(control);
            ASSERT_NE(found, controls.end()) << "a control this test does not know";
            for (const Activation& activation : found->second) {
                INPUT_MAPPER_GAMEPAD state = rest;
                // A half axis ("+a1", "-a0") is driven towards its own sign.
                const int16_t value = element[0] == '+' ? 32767 : element[0] == '-' ? -32768 : activation.value;
                ASSERT_TRUE(Drive(state, element, value)) << "the raw state has no room for this element";
                InputMapperHandleGamePadUpdate(0, &rest);
                EXPECT_EQ(recorder_.Take(), Events{}) << "at rest";
                InputMapperHandleGamePadUpdate(0, &state);
                EXPECT_EQ(recorder_.Take(), activation.expected);
                InputMapperHandleGamePadUpdate(0, &rest);
                recorder_.Take();
            }
        }
        InputMapperHandleGamePadDetach(0);
        recorder_.Take();
    }
}

TEST(JoystickState, SdlReadingsBecomeRawState) {
    const struct {
        int16_t value;
        int32_t scaled;
    } axes[] = {{-32768, -1000}, {-16385, -500}, {-6000, 0}, {0, 0}, {6000, 0}, {7000, 213}, {16384, 500}, {32767, 1000}};
    for (const auto& axis : axes) EXPECT_EQ(JoystickState::ScaleAxis(axis.value), axis.scaled) << axis.value;

    const struct {
        uint8_t bits;
        int32_t degrees;
    } hats[] = {{0x0, -1},   {0x1, 0},   {0x3, 45},  {0x2, 90}, {0x6, 135},
                {0x4, 180},  {0xC, 225}, {0x8, 270}, {0x9, 315}, {0x5, -1}};
    for (const auto& hat : hats) {
        INPUT_MAPPER_GAMEPAD state = {};
        JoystickState::SetHat(state, hat.bits);
        EXPECT_EQ(state.Hat, hat.degrees) << int(hat.bits);
    }

    INPUT_MAPPER_GAMEPAD state = {};
    EXPECT_TRUE(JoystickState::SetButton(state, 0, true));
    EXPECT_TRUE(JoystickState::SetButton(state, 31, true));
    EXPECT_FALSE(JoystickState::SetButton(state, 32, true));
    EXPECT_FALSE(JoystickState::SetButton(state, -1, true));
    EXPECT_EQ(state.Buttons, 0x80000001u);
    EXPECT_TRUE(JoystickState::SetButton(state, 0, false));
    EXPECT_EQ(state.Buttons, 0x80000000u);
    EXPECT_TRUE(JoystickState::SetAxis(state, 5, 32767));
    EXPECT_FALSE(JoystickState::SetAxis(state, 6, 32767));
    EXPECT_EQ(state.Rz, 1000);
}
