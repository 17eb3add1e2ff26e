/*
 * Keeps the attached game pads and turns their raw reports into key presses, tilt, cursor moves,
 * clicks and special buttons. A report for a known ID is first translated into a common state
 * through the pad's own transforms, then handled against the state before it: directions and
 * buttons act only on changes, while tilt and cursor positions go out with each report. The
 * handlers, the configuration and the tilt settings are static and so shared by all pads. Init has
 * to come first, since the handlers are called without a null check.
 */
#include "Frontend/InputMapper/Native/GamePad.h"

#include <cmath>
#include <cstdio>

#include "Frontend/InputMapper/Native/Accelerometer.h"
#include "Frontend/InputMapper/Native/Config.h"
#include "Frontend/InputMapper/Native/GamePadDatabase.h"
#include "Frontend/InputMapper/Native/KeyCode.h"
#include "Frontend/InputMapper/Native/Log.h"

namespace InputMapping {

using namespace GamePadCodes;

// Attached pads by ID. The map owns them, so erasing an entry destroys the pad.
std::map<int32_t, std::unique_ptr<GamePad>> GamePad::sMap;
// Not owned. While null, mapped inputs are dropped and the left stick is read as four directions.
const Config* GamePad::sConfig = nullptr;
std::map<std::string, int32_t> GamePad::sInputNameMap;
INPUT_MAPPER_HANDLERS GamePad::sHandlers = {};
// Whole degrees: the zero values are the angles with the stick centred, and the max values are
// what a full deflection of 1000 adds.
int32_t GamePad::sTiltZeroRoll = 0;
int32_t GamePad::sTiltZeroPitch = 0;
int32_t GamePad::sTiltMaxRoll = 0;
int32_t GamePad::sTiltMaxPitch = 0;

namespace {

// How far a stick must lean, and a combined trigger axis must move, before it counts.
constexpr int32_t kStickThreshold = 500;
// Hat values are only -1, 0 or 1, so anything other than 0 counts as a direction.
constexpr int32_t kHatThreshold = 0;
constexpr int32_t kAxisToHatThreshold = 500;
constexpr int32_t kTriggersThreshold = 500;

// An unknown axis reads as 0, the centre position.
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

// Pads from an earlier run are dropped without a detached notification. The configuration and tilt
// angles are cleared too, so they must be set again after this call.
void GamePad::Init(const INPUT_MAPPER_HANDLERS& handlers) {
    sHandlers = handlers;
    sMap.clear();
    sConfig = nullptr;
    sTiltZeroRoll = sTiltZeroPitch = sTiltMaxRoll = sTiltMaxPitch = 0;
    InitInputNameMap();
}

// The triggers have no names here, as HandleButtons gives them fixed roles.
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

// Names must match exactly, including case. An unknown name gives -1, as does any name before Init
// has filled the table.
int32_t GamePad::GetInputFromName(const std::string& name) {
    const auto found = sInputNameMap.find(name);
    return found != sInputNameMap.end() ? found->second : -1;
}

// Keeps only the pointer, so the configuration must stay alive until another one, or null, is set.
void GamePad::SetConfig(const Config* config) { sConfig = config; }

void GamePad::SetTiltZero(bool roll, int32_t degrees) { (roll ? sTiltZeroRoll : sTiltZeroPitch) = degrees; }

void GamePad::SetTiltMax(bool roll, int32_t degrees) { (roll ? sTiltMaxRoll : sTiltMaxPitch) = degrees; }

GamePad::GamePad(int32_t id, int32_t vendor, int32_t product, const std::string& databasePath)
    : mId(id), mVendor(vendor), mProduct(product), mDatabasePath(databasePath) {}

// An ID that is already in use is detached first, so the host sees the old pad leave before the
// new one arrives. When Prepare fails, nothing is stored or announced, and the ID is left without
// a pad.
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
    // Taken before the move, which empties the pointer but leaves the object where it is, so the
    // reference stays valid.
    GamePad& attached = *pad;
    sMap[id] = std::move(pad);
    sHandlers.gamepad(sHandlers.gamepadContext, id, INPUT_MAPPER_GAMEPAD_ATTACHED, attached.mLayout.c_str());
}

// Does nothing for an unknown ID, which lets Attach call it unconditionally.
void GamePad::Detach(int32_t id) {
    const auto found = sMap.find(id);
    if (found == sMap.end()) return;
    Log("Detaching GamePad ID %d", id);
    // The notification must come before the erase, because the layout text it passes belongs to
    // the pad.
    sHandlers.gamepad(sHandlers.gamepadContext, id, INPUT_MAPPER_GAMEPAD_DETACHED, found->second->mLayout.c_str());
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

// Hands the pad itself to the parser. Attach keeps the pad only when this returns true.
bool GamePad::Prepare() {
    Log("Preparing GamePad");
    return Parser(*this, mDatabasePath).Parse();
}

void GamePad::Update(const INPUT_MAPPER_GAMEPAD& raw) {
    // The old state has to be saved before any transform runs, or the handlers would find no
    // changes. Fields that no transform writes keep their values from the last report.
    mPrevious = mCurrent;
    // Only one source drives the hat: a real hat comes before the axes, and the axes before
    // buttons. With no source the hat stays centred.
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

// The raw hat is an angle in degrees, clockwise from up, in steps of 45. Up is negative Y, so 45
// gives X 1 and Y -1. Any other value centres both axes.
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

// The threshold itself still counts as centred: -700 gives -1, while 500 gives 0.
void GamePad::ApplyAxisToHatTransform(const INPUT_MAPPER_GAMEPAD& raw) {
    mCurrent.hatX = Sign(raw.X, kAxisToHatThreshold);
    mCurrent.hatY = Sign(raw.Y, kAxisToHatThreshold);
}

// Each mask may hold several buttons, and any one of them is enough to press its direction.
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
            // A trigger with an axis of its own counts as pressed at any value above 0.
            case kButtonLT:
            case kButtonRT: SetBits(mCurrent.buttons, target, value > 0); break;
            // Here one axis carries both triggers, so they can't both be set by it: 700 sets LT,
            // -700 sets RT, and values from -500 to 500 set neither.
            case kTargetTriggers:
                SetBits(mCurrent.buttons, kTargetTriggers, false);
                if (value > kTriggersThreshold) mCurrent.buttons |= kButtonLT;
                if (value < -kTriggersThreshold) mCurrent.buttons |= kButtonRT;
                break;
            default: break;
        }
    }
}

// Targets without button bits are skipped. This runs after the axis transforms, so where both
// write the same bit, the button decides.
void GamePad::ApplyButtonTransform(const INPUT_MAPPER_GAMEPAD& raw) {
    for (const auto& [mask, target] : mButtonTransforms) {
        if ((target & kButtonMask) != 0) SetBits(mCurrent.buttons, target & kButtonMask, (raw.Buttons & mask) != 0);
    }
}

void GamePad::DumpState() const {
    Log("%d -> L = %d,%d, R = %d,%d, H = %d,%d, B = %08x", mId, mCurrent.leftX, mCurrent.leftY, mCurrent.rightX,
        mCurrent.rightY, mCurrent.hatX, mCurrent.hatY, mCurrent.buttons);
}

// The left stick acts either as tilt or as four directions, never both in one report. The right
// stick, hat and buttons work the same way in both cases.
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

// Maps a stick value linearly onto whole degrees, cut towards zero, then converts to radians. With
// zero 10 and max 30, a value of 500 gives 10 + 15 = 25 degrees. The product is computed as a
// double, so small values aren't lost to integer division.
float GamePad::AxisToAngle(bool roll, int32_t value) {
    const int32_t zero = roll ? sTiltZeroRoll : sTiltZeroPitch;
    const int32_t max = roll ? sTiltMaxRoll : sTiltMaxPitch;
    const double degrees = std::trunc(zero + static_cast<double>(max) * value / 1000);
    return DegreesToRadians(static_cast<float>(degrees));
}

void GamePad::HandleStickAsTilt() {
    // Up is negative on the stick's Y axis, so the sign is flipped to make pushing up raise the
    // pitch when the max is positive.
    const float pitch = AxisToAngle(false, -mCurrent.leftY);
    const float roll = AxisToAngle(true, mCurrent.leftX);
    // Sends a direction of gravity rather than angles: with roll and pitch both 0 the result is 0,
    // 0, 1.
    sHandlers.tilt(sHandlers.tiltContext, std::sin(roll), std::sin(pitch), std::cos(roll) * std::cos(pitch));
}

void GamePad::HandleStick() {
    HandleDirections(Stick::kLeft, mPrevious.leftX, mPrevious.leftY, mCurrent.leftX, mCurrent.leftY,
                     kStickThreshold);
}

void GamePad::HandleStickAsCursor() { sHandlers.move(sHandlers.moveContext, mId, mCurrent.rightX, mCurrent.rightY); }

void GamePad::HandleHat() {
    HandleDirections(Stick::kHat, mPrevious.hatX, mPrevious.hatY, mCurrent.hatX, mCurrent.hatY, kHatThreshold);
}

// Compares the two states and reports only directions that were entered or left; a held direction
// sends nothing. The axes are independent, so a diagonal holds two directions at once.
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
    // On each axis the release comes before the opposite press, so a jump straight across never
    // holds both keys. With threshold 500, Y going from -600 to 700 releases up and then presses
    // down.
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
    // Both tables are indexed by the distance from INPUT_MAPPER_DIRECTION_UP, so their order must
    // follow the direction constants.
    static const int32_t kHatInputs[] = {kInputHatUp, kInputHatDown, kInputHatLeft, kInputHatRight};
    static const int32_t kStickInputs[] = {kInputLeftStickUp, kInputLeftStickDown, kInputLeftStickLeft,
                                           kInputLeftStickRight};
    const int32_t* inputs = stick == Stick::kHat ? kHatInputs : kStickInputs;
    HandleInputEvent(inputs[direction - INPUT_MAPPER_DIRECTION_UP], pressed);
}

void GamePad::HandleButtons() {
    for (uint32_t bit = 1; bit <= kButtonStart; bit <<= 1) {
        // The XOR leaves only bits that changed: 0x5 followed by 0x6 gives 0x3, so bit 0x1 is
        // handled as a release and 0x2 as a press.
        if (((mPrevious.buttons ^ mCurrent.buttons) & bit) == 0) continue;
        const bool down = (mCurrent.buttons & bit) != 0;
        // LT, RT, Start and Select have fixed roles and never reach the configuration's key
        // lookup. Back and Home act on the press alone, while a click and the guidance button also
        // report their release.
        switch (bit) {
            case kButtonLT: sHandlers.click(sHandlers.clickContext, mId, down); break;
            case kButtonRT:
                if (down) sHandlers.special(sHandlers.specialContext, "Back");
                break;
            case kButtonStart:
                if (down) sHandlers.special(sHandlers.specialContext, "Home");
                break;
            case kButtonSelect: HandleGuidanceButton(down); break;
            default: HandleInputEvent(static_cast<int32_t>(bit), down); break;
        }
    }
}

// Uses the same handler as attaching and detaching, so the host tells them apart by the event
// code.
void GamePad::HandleGuidanceButton(bool pressed) {
    sHandlers.gamepad(sHandlers.gamepadContext, mId,
                    pressed ? INPUT_MAPPER_GAMEPAD_GUIDANCE_PRESSED : INPUT_MAPPER_GAMEPAD_GUIDANCE_RELEASED,
                    mLayout.c_str());
}

// The pad presses the mapped key by its scan code instead of running an action itself. Inputs
// without a rule are ignored.
void GamePad::HandleInputEvent(int32_t input, bool pressed) {
    if (sConfig == nullptr) return;
    const uint32_t key = sConfig->LookupKeyForGamePadInput(input);
    if (key == kNoScanCode) return;
    InputMapperHandleKey(key, pressed);
}

}  // namespace InputMapping
