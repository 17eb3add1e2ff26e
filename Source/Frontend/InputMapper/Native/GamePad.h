#pragma once
// Attached game pads. The game-pad database (GamePadDatabase.h) says how a pad's raw axes, hat and buttons become
// one normalised state: two sticks, a hat and twelve buttons. From that state come the pad's effects: tilt from the
// left stick, a cursor from the right stick, keys for the hat, stick directions and buttons as the current mapping
// file says, and fixed roles for four buttons.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Frontend/InputMapper/Native/InputMapper.h"

namespace InputMapping {

class Config;

class GamePad {
public:
    // Normalised button bits (the low twelve bits of the state's button word).
    static constexpr uint32_t kButtonA = 0x1;
    static constexpr uint32_t kButtonB = 0x2;
    static constexpr uint32_t kButtonX = 0x4;
    static constexpr uint32_t kButtonY = 0x8;
    static constexpr uint32_t kButtonLB = 0x10;
    static constexpr uint32_t kButtonRB = 0x20;
    static constexpr uint32_t kButtonLT = 0x40;
    static constexpr uint32_t kButtonRT = 0x80;
    static constexpr uint32_t kButtonLC = 0x100;
    static constexpr uint32_t kButtonRC = 0x200;
    static constexpr uint32_t kButtonSelect = 0x400;
    static constexpr uint32_t kButtonStart = 0x800;
    static constexpr uint32_t kButtonMask = 0xFFF;
    // Input codes of the mapping file's gamepad section besides the buttons.
    static constexpr int32_t kInputHatUp = 0x10000;
    static constexpr int32_t kInputHatDown = 0x20000;
    static constexpr int32_t kInputHatLeft = 0x40000;
    static constexpr int32_t kInputHatRight = 0x80000;
    static constexpr int32_t kInputLeftStickUp = 0x100000;
    static constexpr int32_t kInputLeftStickDown = 0x200000;
    static constexpr int32_t kInputLeftStickLeft = 0x400000;
    static constexpr int32_t kInputLeftStickRight = 0x800000;
    static constexpr int32_t kInputLeftStick = 0x10000000;

    // Reads a pad's model from the database (GamePadDatabase.h).
    class Parser;

    // Keeps the handlers that pads call: tilt, move, click, special and gamepad.
    static void Init(const INPUT_MAPPER_HANDLERS& handlers);
    static void Attach(int32_t id, int32_t vendor, int32_t product, const std::string& databasePath);
    static void Detach(int32_t id);
    static void Update(int32_t id, const INPUT_MAPPER_GAMEPAD& raw);
    // None while a mapping file loads: then pads press no mapped keys.
    static void SetConfig(const Config* config);
    // Calibration of the left stick as tilt; roll when the flag is set, else pitch.
    static void SetTiltZero(bool roll, int32_t degrees);
    static void SetTiltMax(bool roll, int32_t degrees);
    // The input code of a mapping-file name, or -1.
    static int32_t GetInputFromName(const std::string& name);

    GamePad(int32_t id, int32_t vendor, int32_t product, const std::string& databasePath);

private:
    struct State {
        uint32_t buttons = 0;
        int32_t hatX = 0;  // -1, 0, 1
        int32_t hatY = 0;  // -1, 0, 1; positive downward
        int32_t leftX = 0;
        int32_t leftY = 0;
        int32_t rightX = 0;
        int32_t rightY = 0;
    };

    enum class Stick { kHat, kLeft };

    static void InitInputNameMap();

    bool Prepare();
    void Update(const INPUT_MAPPER_GAMEPAD& raw);
    void ApplyHatToHatTransform(const INPUT_MAPPER_GAMEPAD& raw);
    void ApplyAxisToHatTransform(const INPUT_MAPPER_GAMEPAD& raw);
    void ApplyButtonsToHatTransform(const INPUT_MAPPER_GAMEPAD& raw);
    void ApplyAxisTransform(const INPUT_MAPPER_GAMEPAD& raw);
    void ApplyButtonTransform(const INPUT_MAPPER_GAMEPAD& raw);
    void DumpState() const;
    void HandleCurrentState();
    void HandleStickAsTilt();
    void HandleStick();
    void HandleStickAsCursor();
    void HandleHat();
    void HandleButtons();
    // Reports the changes of the four directions of a stick or the hat between two positions.
    void HandleDirections(Stick stick, int32_t previousX, int32_t previousY, int32_t x, int32_t y,
                          int32_t threshold);
    static float AxisToAngle(bool roll, int32_t value);
    void HandleDirectionalEvent(Stick stick, int32_t direction, bool pressed);
    void HandleGuidanceButton(bool pressed);
    void HandleInputEvent(int32_t input, bool pressed);

    int32_t mId;
    int32_t mVendor;
    int32_t mProduct;
    std::string mDatabasePath;
    std::string mLayout;
    State mCurrent;
    State mPrevious;
    bool mHatToHat = false;
    bool mAxisToHat = false;
    bool mButtonsToHat = false;
    uint32_t mHatUpMask = 0;
    uint32_t mHatDownMask = 0;
    uint32_t mHatLeftMask = 0;
    uint32_t mHatRightMask = 0;
    std::map<uint32_t, uint32_t> mAxisTransforms;    // raw axis code to target code
    std::map<uint32_t, uint32_t> mButtonTransforms;  // raw button mask to target code

    static std::map<int32_t, std::unique_ptr<GamePad>> sMap;
    static const Config* sConfig;
    static std::map<std::string, int32_t> sInputNameMap;
    static INPUT_MAPPER_HANDLERS sHandlers;
    static int32_t sTiltZeroRoll;
    static int32_t sTiltZeroPitch;
    static int32_t sTiltMaxRoll;
    static int32_t sTiltMaxPitch;
};

}  // namespace InputMapping
