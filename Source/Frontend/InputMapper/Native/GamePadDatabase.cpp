/*
 * Fills one pad's layout name, hat flags and masks, and axis and button transforms from a text
 * database. Parse hands the path to the inherited ReadSections, and the overrides StartSection and
 * ParseRule take it from there: the first records what kind of section is open, the second sends
 * each rule to the reader for that kind. A matching hardware line stores the model name that later
 * unlocks the section of the same name, so hardware lines must precede the model's section. A
 * reader returns false for a rule it cannot use, after logging the reason itself or leaving that
 * to TakeAssignment.
 */
#include "Frontend/InputMapper/Native/GamePadDatabase.h"

#include <cstdio>

#include "Frontend/InputMapper/Native/Log.h"
#include "Frontend/InputMapper/Native/StringUtils.h"

namespace InputMapping {

using namespace GamePadCodes;
using StringUtils::TakeAssignment;
using StringUtils::Token;

namespace {

// A pad's raw buttons are numbered 1 to 32, one bit each of the raw button word.
constexpr int kRawButtonCount = 32;

// Names must match exactly, case included. No entry has code 0, which leaves 0 free to mean an
// unknown name. LT_RT is the two trigger bits together: 0x40 | 0x80 = 0xC0.
const struct {
    const char* name;
    uint32_t code;
} kTargetNames[] = {
    {"A", GamePad::kButtonA},       {"B", GamePad::kButtonB},
    {"X", GamePad::kButtonX},       {"Y", GamePad::kButtonY},
    {"LB", GamePad::kButtonLB},     {"RB", GamePad::kButtonRB},
    {"LT", GamePad::kButtonLT},     {"RT", GamePad::kButtonRT},
    {"LC", GamePad::kButtonLC},     {"RC", GamePad::kButtonRC},
    {"Select", GamePad::kButtonSelect}, {"Start", GamePad::kButtonStart},
    {"LT_RT", kTargetTriggers},     {"LS_X", kTargetLeftX},
    {"LS_Y", kTargetLeftY},         {"RS_X", kTargetRightX},
    {"RS_Y", kTargetRightY},        {"H_U", kTargetHatUp},
    {"H_D", kTargetHatDown},        {"H_L", kTargetHatLeft},
    {"H_R", kTargetHatRight},
};

}  // namespace

// The pad is held by reference and written to directly, so it must outlive the parser.
GamePad::Parser::Parser(GamePad& pad, const std::string& path) : mPad(pad), mPath(path) {}

bool GamePad::Parser::Parse() { return ReadSections(mPath, "database file"); }

bool GamePad::Parser::ParseRule(const std::string& rule) {
    switch (mSection) {
        case kHardware: return ParseHardwareRule(rule);
        case kModel:
            // Only the pad's own model is read, and only when its hardware line came first.
            if (!mModelName.empty() && mSectionName == mModelName) return ParseMappingRule(rule);
            // Another model's rules count as good without being looked at, so a bad line there
            // cannot fail this pad.
            return true;
        default: return true;
    }
}

// A name that is none of the four hardware names opens a model section, whatever it says. Whether
// that model is the pad's own is decided later, rule by rule.
bool GamePad::Parser::StartSection(const std::string& name) {
    mSectionName = name;
    if (mSectionName == "Hardware" || mSectionName == "Hardware.Linux") {
        mSection = kHardware;
    } else if (mSectionName == "Hardware.MacOS" || mSectionName == "Hardware.Win32") {
        mSection = kOtherHardware;
    } else {
        mSection = kModel;
    }
    return true;
}

// Works on a copy of the rule: Token takes the ids from it and TakeAssignment leaves the model
// name, while the untouched rule serves the log messages.
bool GamePad::Parser::ParseHardwareRule(const std::string& rule) {
    std::string model = rule;
    const std::string ids = Token(model);
    if (!TakeAssignment(model, rule)) return false;
    if (model.empty()) {
        Log("Rule missing value: %s", rule.c_str());
        return false;
    }
    char padIds[32];
    // The match is by text: vendor 0x45e and product 0x28e give "045e:028e", so database ids need
    // lower-case hex padded to four digits.
    snprintf(padIds, sizeof padIds, "%04x:%04x", static_cast<unsigned>(mPad.mVendor),
             static_cast<unsigned>(mPad.mProduct));
    if (ids == padIds) {
        Log("Found matching hardware '%s'", model.c_str());
        // A later matching line replaces the name found by an earlier one.
        mModelName = model;
    }
    return true;
}

bool GamePad::Parser::ParseMappingRule(const std::string& rule) {
    std::string target = rule;
    const std::string source = Token(target);
    if (!TakeAssignment(target, rule)) return false;
    if (target.empty()) {
        Log("Rule missing target: %s", rule.c_str());
        return false;
    }
    if (source == "Layout") return ParseLayoutRule(target);
    // The first letter is enough to pick the reader, which then checks the full name: both A_X and
    // AR_X go to the axis reader. An empty source reads as '\0' and is rejected by the default
    // case.
    switch (source[0]) {
        case 'A': return ParseAxisMappingRule(source, target);
        case 'H': return ParseHatMappingRule(source, target);
        case 'B': return ParseButtonMappingRule(source, target);
        default: Log("Unknown rule source: %s", source.c_str()); return false;
    }
}

bool GamePad::Parser::ParseLayoutRule(const std::string& target) {
    mPad.mLayout = target;
    return true;
}

bool GamePad::Parser::ParseAxisMappingRule(const std::string& source, const std::string& target) {
    // Must come before the lookups below: neither "A" nor "H" is in the name tables, so this rule
    // would be refused there.
    if (source == "A" && target == "H") {
        if (LogVerbose) Log("Mapping primary axis to hat");
        mPad.mAxisToHat = true;
        return true;
    }
    const uint32_t axis = AxisNameToConstant(source);
    const uint32_t code = TargetNameToConstant(target);
    if (axis == 0 || code == 0) {
        Log("Cannot parse axis rule '%s = %s'", source.c_str(), target.c_str());
        return false;
    }
    if (LogVerbose) Log("Adding axis transform %08x -> %08x", axis, code);
    // Keyed by the raw axis, so a second rule for the same axis replaces the first.
    mPad.mAxisTransforms[axis] = code;
    return true;
}

bool GamePad::Parser::ParseHatMappingRule(const std::string& source, const std::string& target) {
    if (source != "H" || target != "H") {
        Log("Cannot parse hat rule '%s = %s'", source.c_str(), target.c_str());
        return false;
    }
    if (LogVerbose) Log("Mapping hat to hat");
    mPad.mHatToHat = true;
    return true;
}

bool GamePad::Parser::ParseButtonMappingRule(const std::string& source, const std::string& target) {
    int number = 0;
    const uint32_t code = TargetNameToConstant(target);
    // A raw button outside 1..32 has no bit in the button word.
    if (sscanf(source.c_str(), "B_%d", &number) != 1 || number < 1 || number > kRawButtonCount || code == 0) {
        Log("Cannot parse button rule '%s = %s'", source.c_str(), target.c_str());
        return false;
    }
    // Button numbers start at 1 and bits at 0: B_1 gives 0x1, B_5 gives 0x10, B_32 gives
    // 0x80000000. The unsigned 1 keeps that last shift well defined.
    const uint32_t mask = 1u << (number - 1);
    const struct {
        uint32_t target;
        uint32_t* mask;
        const char* direction;
    } kHatTargets[] = {{kTargetHatUp, &mPad.mHatUpMask, "up"},
                       {kTargetHatDown, &mPad.mHatDownMask, "down"},
                       {kTargetHatLeft, &mPad.mHatLeftMask, "left"},
                       {kTargetHatRight, &mPad.mHatRightMask, "right"}};
    // A hat direction is kept as a mask of its own and never enters mButtonTransforms. B_5 = H_U
    // sets mHatUpMask to 0x10 and returns. Each direction holds one button, the one named last.
    for (const auto& hat : kHatTargets) {
        if (code != hat.target) continue;
        if (!mPad.mButtonsToHat) {
            if (LogVerbose) Log("Mapping buttons to hat");
            mPad.mButtonsToHat = true;
        }
        if (LogVerbose) Log("Mapping button %08x to hat %s", mask, hat.direction);
        *hat.mask = mask;
        return true;
    }
    if (LogVerbose) Log("Adding button transform %08x -> %08x", mask, code);
    mPad.mButtonTransforms[mask] = code;
    return true;
}

uint32_t GamePad::Parser::AxisNameToConstant(const std::string& name) {
    if (name == "A_X") return kAxisX;
    if (name == "A_Y") return kAxisY;
    if (name == "A_Z") return kAxisZ;
    if (name == "AR_X") return kAxisRx;
    if (name == "AR_Y") return kAxisRy;
    if (name == "AR_Z") return kAxisRz;
    return 0;
}

// Returns 0 for an unknown name, which the axis and button readers take as a bad rule.
uint32_t GamePad::Parser::TargetNameToConstant(const std::string& name) {
    for (const auto& target : kTargetNames) {
        if (name == target.name) return target.code;
    }
    return 0;
}

}  // namespace InputMapping
