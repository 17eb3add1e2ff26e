/*
 * Writes SDL axis, button and hat readings into one INPUT_MAPPER_GAMEPAD. Each call changes just
 * its own field, so the caller's state builds up over successive events.
 */
#include "Frontend/InputMapper/Native/JoystickState.h"

namespace InputMapping::JoystickState {

int32_t ScaleAxis(int16_t value) {
    constexpr float kMin = -32768;
    constexpr float kMax = 32767;
    const float scaled = 2000 / (kMax - kMin) * (value - kMin) - 1000;
    // A resting stick rarely reads exactly 0, so anything strictly between -200 and 200 becomes 0.
    // An input of 16384 scales to about 500 and is kept.
    if (scaled > -200 && scaled < 200) return 0;
    return static_cast<int32_t>(scaled);
}

bool SetAxis(INPUT_MAPPER_GAMEPAD& state, int axis, int16_t value) {
    int32_t* const axes[kAxisCount] = {&state.X, &state.Y, &state.Z, &state.Rx, &state.Ry, &state.Rz};
    if (axis < 0 || axis >= kAxisCount) return false;
    *axes[axis] = ScaleAxis(value);
    return true;
}

bool SetButton(INPUT_MAPPER_GAMEPAD& state, int button, bool down) {
    if (button < 0 || button >= kButtonCount) return false;
    const uint32_t bit = 1u << button;
    state.Buttons = down ? state.Buttons | bit : state.Buttons & ~bit;
    return true;
}

void SetHat(INPUT_MAPPER_GAMEPAD& state, uint8_t hat) {
    // Opposite bits cancel to 0. Up with right gives x = 1 and y = -1, so kDegrees[2][0] yields
    // 45.
    const int x = ((hat & kHatRight) != 0) - ((hat & kHatLeft) != 0);
    const int y = ((hat & kHatDown) != 0) - ((hat & kHatUp) != 0);
    // Degrees by (x + 1, y + 1).
    static const int32_t kDegrees[3][3] = {{315, 270, 225}, {0, -1, 180}, {45, 90, 135}};
    state.Hat = kDegrees[x + 1][y + 1];
}

}  // namespace InputMapping::JoystickState
