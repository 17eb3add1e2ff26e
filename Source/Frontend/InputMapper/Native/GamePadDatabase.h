#pragma once
// The game-pad database, GamePads.db in the input-mapper folder, in the form of mapping files (SectionReader.h). Its
// hardware sections name the model of each known pad by the pad's vendor and product ids ("045e:028e = Xbox
// (Linux)"); the section of that model's name says how the pad's raw axes, hat and buttons become the normalised
// state ("Layout = Xbox", "A_X = LS_X", "H = H", "B_1 = A", "B_5 = H_U"). Section names are compared as written.
//
// On Linux a pad's raw numbering is that of SDL's joystick API (see JoystickState.h). The database's [Hardware]
// and [Hardware.Linux] sections are read; [Hardware.MacOS] and [Hardware.Win32], written for other numberings, are
// not.

#include <cstdint>
#include <string>

#include "Frontend/InputMapper/Native/GamePad.h"
#include "Frontend/InputMapper/Native/SectionReader.h"

namespace InputMapping {

// The database's codes of the raw axes and of the targets besides the twelve buttons (GamePad::kButtonA ...).
namespace GamePadCodes {

constexpr uint32_t kAxisX = 1;
constexpr uint32_t kAxisY = 2;
constexpr uint32_t kAxisZ = 4;
constexpr uint32_t kAxisRx = 16;
constexpr uint32_t kAxisRy = 32;
constexpr uint32_t kAxisRz = 64;

constexpr uint32_t kTargetTriggers = 0xC0;  // one axis for both triggers
constexpr uint32_t kTargetLeftX = 0x1000;
constexpr uint32_t kTargetLeftY = 0x2000;
constexpr uint32_t kTargetRightX = 0x4000;
constexpr uint32_t kTargetRightY = 0x8000;
constexpr uint32_t kTargetHatUp = 0x10000;
constexpr uint32_t kTargetHatDown = 0x20000;
constexpr uint32_t kTargetHatLeft = 0x40000;
constexpr uint32_t kTargetHatRight = 0x80000;

}  // namespace GamePadCodes

// Reads the database for one pad: finds the pad's model among the hardware lines and fills the pad's transforms
// from that model's section.
class GamePad::Parser : private SectionReader {
public:
    Parser(GamePad& pad, const std::string& path);

    // True when the database was read and the pad's model section had no bad rule.
    bool Parse();

private:
    enum Section { kNone = 0, kHardware = 1, kOtherHardware = 2, kModel = 3 };

    bool StartSection(const std::string& name) override;
    bool ParseRule(const std::string& rule) override;
    bool ParseHardwareRule(const std::string& rule);
    bool ParseMappingRule(const std::string& rule);
    bool ParseLayoutRule(const std::string& target);
    bool ParseAxisMappingRule(const std::string& source, const std::string& target);
    bool ParseHatMappingRule(const std::string& source, const std::string& target);
    bool ParseButtonMappingRule(const std::string& source, const std::string& target);
    static uint32_t AxisNameToConstant(const std::string& name);
    static uint32_t TargetNameToConstant(const std::string& name);

    GamePad& mPad;
    std::string mPath;
    std::string mSectionName;
    int mSection = kNone;
    std::string mModelName;
};

}  // namespace InputMapping
