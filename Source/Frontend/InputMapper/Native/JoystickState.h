#pragma once
// How a pad read through SDL's joystick API fills the raw state, the numbering that the game-pad database's
// [Hardware.Linux] section is written for: SDL axis i (0 to 5) is raw axis X, Y, Z, Rx, Ry or Rz, SDL button i
// (0 to 31) is raw button i + 1, and SDL hat 0 is the hat. SDL must read pads through the kernel's joystick
// devices (its HIDAPI drivers off, SDL_HINT_JOYSTICK_HIDAPI "0"), whose numbering SDL's own controller database
// describes for Linux.

#include <cstdint>

#include "Frontend/InputMapper/Native/InputMapper.h"

namespace InputMapping::JoystickState {

inline constexpr int kAxisCount = 6;
inline constexpr int kButtonCount = 32;

// SDL's hat bits.
inline constexpr uint8_t kHatUp = 0x01;
inline constexpr uint8_t kHatRight = 0x02;
inline constexpr uint8_t kHatDown = 0x04;
inline constexpr uint8_t kHatLeft = 0x08;

// An SDL axis value (-32768..32767) scaled to -1000..1000, with values within a tenth of the range of the centre
// counted as centred.
int32_t ScaleAxis(int16_t value);

// Each returns false, leaving the state alone, for an axis or button that the raw state has no room for.
bool SetAxis(INPUT_MAPPER_GAMEPAD& state, int axis, int16_t value);
bool SetButton(INPUT_MAPPER_GAMEPAD& state, int button, bool down);
// The hat's degrees (0 up, clockwise in steps of 45) from SDL's hat bits; -1 when centred. Bits of opposite
// directions together count as centred.
void SetHat(INPUT_MAPPER_GAMEPAD& state, uint8_t hat);

}  // namespace InputMapping::JoystickState
