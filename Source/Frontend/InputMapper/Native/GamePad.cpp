#include "Frontend/InputMapper/Native/GamePad.h"

#include <cmath>
#include <cstdio>

#include "Frontend/InputMapper/Native/Accelerometer.h"
#include "Frontend/InputMapper/Native/Config.h"
#include "Frontend/InputMapper/Native/KeyCode.h"
#include "Frontend/InputMapper/Native/LineReader.h"
#include "Frontend/InputMapper/Native/Log.h"
#include "Frontend/InputMapper/Native/StringUtils.h"

namespace InputMapper {

using StringUtils::TakeAssignment;
using StringUtils::Token;

std::map<int32_t, std::unique_ptr<GamePad>> GamePad::sMap;
const Config* GamePad::sConfig = nullptr;
std::map<std::string, int32_t> GamePad::sInputNameMap;
InputMapperTiltHandler GamePad::sTiltHandler = nullptr;
void* GamePad::sTiltContext = nullptr;
InputMapperMoveHandler GamePad::sMoveHandler = nullptr;
void* GamePad::sMoveContext = nullptr;
InputMapperClickHandler GamePad::sClickHandler = nullptr;
void* GamePad::sClickContext = nullptr;
InputMapperSpecialHandler GamePad::sSpecialHandler = nullptr;
void* GamePad::sSpecialContext = nullptr;
InputMapperGamepadHandler GamePad::sGamepadHandler = nullptr;
void* GamePad::sGamepadContext = nullptr;
int32_t GamePad::sTiltZeroRoll = 0;
int32_t GamePad::sTiltZeroPitch = 0;
int32_t GamePad::sTiltMaxRoll = 0;
int32_t GamePad::sTiltMaxPitch = 0;

namespace {

// Raw axis codes of the database.
constexpr uint32_t kAxisX = 1;
constexpr uint32_t kAxisY = 2;
constexpr uint32_t kAxisZ = 4;
constexpr uint32_t kAxisRx = 16;
constexpr uint32_t kAxisRy = 32;
constexpr uint32_t kAxisRz = 64;

// Target codes of the database besides the twelve buttons.
constexpr uint32_t kTargetTriggers = 0xC0;  // one axis for both triggers
constexpr uint32_t kTargetLeftX = 0x1000;
constexpr uint32_t kTargetLeftY = 0x2000;
constexpr uint32_t kTargetRightX = 0x4000;
constexpr uint32_t kTargetRightY = 0x8000;
constexpr uint32_t kTargetHatUp = 0x10000;
constexpr uint32_t kTargetHatDown = 0x20000;
constexpr uint32_t kTargetHatLeft = 0x40000;
constexpr uint32_t kTargetHatRight = 0x80000;

// How far a stick must lean, and a combined trigger axis must move, before it counts.
constexpr int32_t kStickThreshold = 500;
constexpr int32_t kHatThreshold = 0;
constexpr int32_t kAxisToHatThreshold = 500;
constexpr int32_t kTriggersThreshold = 500;

// A pad's raw buttons are numbered 1 to 32, one bit each of the raw button word.
constexpr int kRawButtonCount = 32;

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

int32_t RawAxis(const INPUT_MAPPER_GAMEPAD& raw, uint32_t axis) {
    switch (axis) {
        case kAxisX: return raw.X;
        case kAxisY: return raw.Y;
        case kAxisZ: return raw.Z;
        case kAxisRx: return raw.Rx;
        case kAxisRy: return raw.Ry;
        case kAxisRz: return raw.Rz;
        default: return 0;
    }
}

void SetBits(uint32_t& word, uint32_t bits, bool set) {
    if (set) {
        word |= bits;
    } else {
        word &= ~bits;
    }
}

// -1, 0 or 1 from a value and a threshold that it must pass.
int32_t Sign(int32_t value, int32_t threshold) { return value > threshold ? 1 : value < -threshold ? -1 : 0; }

}  // namespace

void GamePad::Init(InputMapperTiltHandler tiltHandler, void* tiltContext, InputMapperMoveHandler moveHandler,
                   void* moveContext, InputMapperClickHandler clickHandler, void* clickContext,
                   InputMapperSpecialHandler specialHandler, void* specialContext,
                   InputMapperGamepadHandler gamepadHandler, void* gamepadContext) {
    sTiltHandler = tiltHandler;
    sTiltContext = tiltContext;
    sMoveHandler = moveHandler;
    sMoveContext = moveContext;
    sClickHandler = clickHandler;
    sClickContext = clickContext;
    sSpecialHandler = specialHandler;
    sSpecialContext = specialContext;
    sGamepadHandler = gamepadHandler;
    sGamepadContext = gamepadContext;
    sMap.clear();
    sConfig = nullptr;
    sTiltZeroRoll = sTiltZeroPitch = sTiltMaxRoll = sTiltMaxPitch = 0;
    InitInputNameMap();
}

void GamePad::InitInputNameMap() {
    sInputNameMap = {
        {"A", kButtonA},
        {"B", kButtonB},
        {"X", kButtonX},
        {"Y", kButtonY},
        {"LeftButton", kButtonLB},
        {"RightButton", kButtonRB},
        {"LeftClick", kButtonLC},
        {"RightClick", kButtonRC},
        {"Select", kButtonSelect},
        {"Start", kButtonStart},
        {"Hat_Up", kInputHatUp},
        {"Hat_Down", kInputHatDown},
        {"Hat_Left", kInputHatLeft},
        {"Hat_Right", kInputHatRight},
        {"LeftStick_Up", kInputLeftStickUp},
        {"LeftStick_Down", kInputLeftStickDown},
        {"LeftStick_Left", kInputLeftStickLeft},
        {"LeftStick_Right", kInputLeftStickRight},
        {"LeftStick", kInputLeftStick},
    };
}

int32_t GamePad::GetInputFromName(const std::string& name) {
    const auto found = sInputNameMap.find(name);
    return found != sInputNameMap.end() ? found->second : -1;
}

void GamePad::SetConfig(const Config* config) { sConfig = config; }

void GamePad::SetTiltZero(bool roll, int32_t degrees) { (roll ? sTiltZeroRoll : sTiltZeroPitch) = degrees; }

void GamePad::SetTiltMax(bool roll, int32_t degrees) { (roll ? sTiltMaxRoll : sTiltMaxPitch) = degrees; }

GamePad::GamePad(int32_t id, int32_t vendor, int32_t product, const std::string& databasePath)
    : mId(id), mVendor(vendor), mProduct(product), mDatabasePath(databasePath) {}

void GamePad::Attach(int32_t id, int32_t vendor, int32_t product, const std::string& databasePath) {
    Detach(id);
    Log("Attaching GamePad ID %d, vendor %04x, product %04x", id, static_cast<unsigned>(vendor),
        static_cast<unsigned>(product));
    auto pad = std::make_unique<GamePad>(id, vendor, product, databasePath);
    if (!pad->Prepare()) {
        Log("Cannot parse GamePad database");
        Log("Cannot attach GamePad");
        return;
    }
    GamePad& attached = *pad;
    sMap[id] = std::move(pad);
    sGamepadHandler(sGamepadContext, id, INPUT_MAPPER_GAMEPAD_ATTACHED, attached.mLayout.c_str());
}

void GamePad::Detach(int32_t id) {
    const auto found = sMap.find(id);
    if (found == sMap.end()) return;
    Log("Detaching GamePad ID %d", id);
    sGamepadHandler(sGamepadContext, id, INPUT_MAPPER_GAMEPAD_DETACHED, found->second->mLayout.c_str());
    sMap.erase(found);
}

void GamePad::Update(int32_t id, const INPUT_MAPPER_GAMEPAD& raw) {
    if (LogVerbose) {
        Log("%d -> X = %d, Y = %d, Z = %d, Rx = %d, Ry = %d, Rz = %d, H = %d, B = %08x", id, raw.X, raw.Y, raw.Z,
            raw.Rx, raw.Ry, raw.Rz, raw.Hat, raw.Buttons);
    }
    const auto found = sMap.find(id);
    if (found == sMap.end()) {
        Log("Cannot update GamePad ID %d: GamePad not found", id);
        return;
    }
    found->second->Update(raw);
}

bool GamePad::Prepare() {
    Log("Preparing GamePad");
    return Parser(*this, mDatabasePath).Parse();
}

void GamePad::Update(const INPUT_MAPPER_GAMEPAD& raw) {
    mPrevious = mCurrent;
    if (mHatToHat) {
        ApplyHatToHatTransform(raw);
    } else if (mAxisToHat) {
        ApplyAxisToHatTransform(raw);
    } else if (mButtonsToHat) {
        ApplyButtonsToHatTransform(raw);
    } else {
        mCurrent.hatX = 0;
        mCurrent.hatY = 0;
    }
    ApplyAxisTransform(raw);
    ApplyButtonTransform(raw);
    if (LogVerbose) DumpState();
    HandleCurrentState();
}

void GamePad::ApplyHatToHatTransform(const INPUT_MAPPER_GAMEPAD& raw) {
    switch (raw.Hat) {
        case 45: case 90: case 135: mCurrent.hatX = 1; break;
        case 225: case 270: case 315: mCurrent.hatX = -1; break;
        default: mCurrent.hatX = 0; break;
    }
    switch (raw.Hat) {
        case 0: case 45: case 315: mCurrent.hatY = -1; break;
        case 135: case 180: case 225: mCurrent.hatY = 1; break;
        default: mCurrent.hatY = 0; break;
    }
}

void GamePad::ApplyAxisToHatTransform(const INPUT_MAPPER_GAMEPAD& raw) {
    mCurrent.hatX = Sign(raw.X, kAxisToHatThreshold);
    mCurrent.hatY = Sign(raw.Y, kAxisToHatThreshold);
}

void GamePad::ApplyButtonsToHatTransform(const INPUT_MAPPER_GAMEPAD& raw) {
    // Both buttons of an axis down, or neither, leave that axis centred.
    const auto axis = [&raw](uint32_t negativeMask, uint32_t positiveMask) {
        const bool negative = (raw.Buttons & negativeMask) != 0;
        const bool positive = (raw.Buttons & positiveMask) != 0;
        return negative == positive ? 0 : negative ? -1 : 1;
    };
    mCurrent.hatY = axis(mHatUpMask, mHatDownMask);
    mCurrent.hatX = axis(mHatLeftMask, mHatRightMask);
}

void GamePad::ApplyAxisTransform(const INPUT_MAPPER_GAMEPAD& raw) {
    for (const auto& [axis, target] : mAxisTransforms) {
        const int32_t value = RawAxis(raw, axis);
        switch (target) {
            case kTargetLeftX: mCurrent.leftX = value; break;
            case kTargetLeftY: mCurrent.leftY = value; break;
            case kTargetRightX: mCurrent.rightX = value; break;
            case kTargetRightY: mCurrent.rightY = value; break;
            case kButtonLT:
            case kButtonRT: SetBits(mCurrent.buttons, target, value > 0); break;
            case kTargetTriggers:
                SetBits(mCurrent.buttons, kTargetTriggers, false);
                if (value > kTriggersThreshold) mCurrent.buttons |= kButtonLT;
                if (value < -kTriggersThreshold) mCurrent.buttons |= kButtonRT;
                break;
            default: break;
        }
    }
}

void GamePad::ApplyButtonTransform(const INPUT_MAPPER_GAMEPAD& raw) {
    for (const auto& [mask, target] : mButtonTransforms) {
        if ((target & kButtonMask) != 0) SetBits(mCurrent.buttons, target & kButtonMask, (raw.Buttons & mask) != 0);
    }
}

void GamePad::DumpState() const {
    Log("%d -> L = %d,%d, R = %d,%d, H = %d,%d, B = %08x", mId, mCurrent.leftX, mCurrent.leftY, mCurrent.rightX,
        mCurrent.rightY, mCurrent.hatX, mCurrent.hatY, mCurrent.buttons);
}

void GamePad::HandleCurrentState() {
    if (sConfig != nullptr && sConfig->IsGamePadLeftStickMappedToTilt()) {
        HandleStickAsTilt();
    } else {
        HandleStick();
    }
    HandleStickAsCursor();
    HandleHat();
    HandleButtons();
}

float GamePad::AxisToAngle(bool roll, int32_t value) {
    const int32_t zero = roll ? sTiltZeroRoll : sTiltZeroPitch;
    const int32_t max = roll ? sTiltMaxRoll : sTiltMaxPitch;
    const double degrees = std::trunc(zero + static_cast<double>(max) * value / 1000);
    return DegreesToRadians(static_cast<float>(degrees));
}

void GamePad::HandleStickAsTilt() {
    const float pitch = AxisToAngle(false, -mCurrent.leftY);
    const float roll = AxisToAngle(true, mCurrent.leftX);
    sTiltHandler(sTiltContext, std::sin(roll), std::sin(pitch), std::cos(roll) * std::cos(pitch));
}

void GamePad::HandleStick() {
    HandleDirections(Stick::kLeft, mPrevious.leftX, mPrevious.leftY, mCurrent.leftX, mCurrent.leftY,
                     kStickThreshold);
}

void GamePad::HandleStickAsCursor() { sMoveHandler(sMoveContext, mId, mCurrent.rightX, mCurrent.rightY); }

void GamePad::HandleHat() {
    HandleDirections(Stick::kHat, mPrevious.hatX, mPrevious.hatY, mCurrent.hatX, mCurrent.hatY, kHatThreshold);
}

void GamePad::HandleDirections(Stick stick, int32_t previousX, int32_t previousY, int32_t x, int32_t y,
                               int32_t threshold) {
    const bool wasUp = previousY < -threshold;
    const bool wasDown = previousY > threshold;
    const bool wasLeft = previousX < -threshold;
    const bool wasRight = previousX > threshold;
    const bool up = y < -threshold;
    const bool down = y > threshold;
    const bool left = x < -threshold;
    const bool right = x > threshold;
    if (wasUp && !up) HandleDirectionalEvent(stick, INPUT_MAPPER_DIRECTION_UP, false);
    if (!wasDown && down) HandleDirectionalEvent(stick, INPUT_MAPPER_DIRECTION_DOWN, true);
    if (wasDown && !down) HandleDirectionalEvent(stick, INPUT_MAPPER_DIRECTION_DOWN, false);
    if (!wasUp && up) HandleDirectionalEvent(stick, INPUT_MAPPER_DIRECTION_UP, true);
    if (wasLeft && !left) HandleDirectionalEvent(stick, INPUT_MAPPER_DIRECTION_LEFT, false);
    if (!wasRight && right) HandleDirectionalEvent(stick, INPUT_MAPPER_DIRECTION_RIGHT, true);
    if (wasRight && !right) HandleDirectionalEvent(stick, INPUT_MAPPER_DIRECTION_RIGHT, false);
    if (!wasLeft && left) HandleDirectionalEvent(stick, INPUT_MAPPER_DIRECTION_LEFT, true);
}

void GamePad::HandleDirectionalEvent(Stick stick, int32_t direction, bool pressed) {
    static const int32_t kHatInputs[] = {kInputHatUp, kInputHatDown, kInputHatLeft, kInputHatRight};
    static const int32_t kStickInputs[] = {kInputLeftStickUp, kInputLeftStickDown, kInputLeftStickLeft,
                                           kInputLeftStickRight};
    const int32_t* inputs = stick == Stick::kHat ? kHatInputs : kStickInputs;
    HandleInputEvent(inputs[direction - INPUT_MAPPER_DIRECTION_UP], pressed);
}

void GamePad::HandleButtons() {
    for (uint32_t bit = 1; bit <= kButtonStart; bit <<= 1) {
        if (((mPrevious.buttons ^ mCurrent.buttons) & bit) == 0) continue;
        const bool down = (mCurrent.buttons & bit) != 0;
        switch (bit) {
            case kButtonLT: sClickHandler(sClickContext, mId, down); break;
            case kButtonRT:
                if (down) sSpecialHandler(sSpecialContext, "Back");
                break;
            case kButtonStart:
                if (down) sSpecialHandler(sSpecialContext, "Home");
                break;
            case kButtonSelect: HandleGuidanceButton(down); break;
            default: HandleInputEvent(static_cast<int32_t>(bit), down); break;
        }
    }
}

void GamePad::HandleGuidanceButton(bool pressed) {
    sGamepadHandler(sGamepadContext, mId,
                    pressed ? INPUT_MAPPER_GAMEPAD_GUIDANCE_PRESSED : INPUT_MAPPER_GAMEPAD_GUIDANCE_RELEASED,
                    mLayout.c_str());
}

void GamePad::HandleInputEvent(int32_t input, bool pressed) {
    if (sConfig == nullptr) return;
    const uint32_t key = sConfig->LookupKeyForGamePadInput(input);
    if (key == kNoScanCode) return;
    InputMapperHandleKey(key, pressed);
}

GamePad::Parser::Parser(GamePad& pad, const std::string& path) : mPad(pad), mPath(path) {}

bool GamePad::Parser::Parse() {
    LineReader reader(mPath);
    if (!reader.IsOpen()) {
        Log("Cannot open database file %s", mPath.c_str());
        return false;
    }
    std::string line;
    for (;;) {
        switch (reader.Next(line)) {
            case LineReader::Result::kEnd: return true;
            case LineReader::Result::kError: Log("Cannot read line from database file"); return false;
            case LineReader::Result::kLine: break;
        }
        if (!ParseLine(line)) {
            Log("Cannot process line: %s", line.c_str());
            return false;
        }
    }
}

bool GamePad::Parser::ParseLine(const std::string& line) {
    const std::string trimmed = StringUtils::Trim(line);
    if (trimmed.empty()) return true;
    if (trimmed[0] == '[') return ParseSection(trimmed);
    switch (mSection) {
        case kNone: Log("No section specifier for rule '%s'", trimmed.c_str()); return false;
        case kHardware: return ParseHardwareRule(trimmed);
        case kModel:
            // Only the pad's own model is read, and only when its hardware line came first.
            if (!mModelName.empty() && mSectionName == mModelName) return ParseMappingRule(trimmed);
            return true;
        default: return true;
    }
}

bool GamePad::Parser::ParseSection(const std::string& line) {
    if (line.back() != ']') {
        Log("Invalid section specifier: %s", line.c_str());
        return false;
    }
    mSectionName = StringUtils::TrimLeft(StringUtils::TrimRight(line.substr(1, line.size() - 2)));
    if (mSectionName == "Hardware" || mSectionName == "Hardware.Linux") {
        mSection = kHardware;
    } else if (mSectionName == "Hardware.MacOS" || mSectionName == "Hardware.Win32") {
        mSection = kOtherHardware;
    } else {
        mSection = kModel;
    }
    return true;
}

bool GamePad::Parser::ParseHardwareRule(const std::string& rule) {
    std::string model = rule;
    const std::string ids = Token(model);
    if (!TakeAssignment(model, rule)) return false;
    if (model.empty()) {
        Log("Rule missing value: %s", rule.c_str());
        return false;
    }
    char padIds[32];
    snprintf(padIds, sizeof padIds, "%04x:%04x", static_cast<unsigned>(mPad.mVendor),
             static_cast<unsigned>(mPad.mProduct));
    if (ids == padIds) {
        Log("Found matching hardware '%s'", model.c_str());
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
    const uint32_t mask = 1u << (number - 1);
    const struct {
        uint32_t target;
        uint32_t* mask;
        const char* direction;
    } kHatTargets[] = {{kTargetHatUp, &mPad.mHatUpMask, "up"},
                       {kTargetHatDown, &mPad.mHatDownMask, "down"},
                       {kTargetHatLeft, &mPad.mHatLeftMask, "left"},
                       {kTargetHatRight, &mPad.mHatRightMask, "right"}};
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

uint32_t GamePad::Parser::TargetNameToConstant(const std::string& name) {
    for (const auto& target : kTargetNames) {
        if (name == target.name) return target.code;
    }
    return 0;
}

}  // namespace InputMapper
