#pragma once
// The remote-sensor wire format: big-endian fields behind an 8-byte header ("PLVN", message type). Readers and
// writers work on byte buffers whose length the caller has already checked, so no structure is ever overlaid on a
// datagram of unknown size.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Pelloravin::Protocol {

inline constexpr char kMagic[4] = {'P', 'L', 'V', 'N'};

enum MessageType : uint32_t {
    kConnect = 1,
    kDisconnect = 2,
    kInput = 3,
    kModeNotify = 4,
    kModeAck = 5,
};

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kConnectSize = 8;
inline constexpr size_t kDisconnectSize = 8;
inline constexpr size_t kInputSize = 84;
inline constexpr size_t kModeNotifySize = 276;
inline constexpr size_t kModeAckSize = 12;
inline constexpr size_t kModeTextSize = 256;
inline constexpr int kTouchPoints = 4;
inline constexpr int kControllerBits = 12;

// Offsets of the Input fields.
namespace Input {
inline constexpr size_t kSequence = 8;
inline constexpr size_t kCursorType = 12;
inline constexpr size_t kCursorDx = 14;
inline constexpr size_t kCursorDy = 16;
inline constexpr size_t kCursorDz = 18;
inline constexpr size_t kTouchSequence = 20;
inline constexpr size_t kTouchPoint = 24;  // four points of 8 bytes: state, x, y, unused
inline constexpr size_t kTouchPointSize = 8;
inline constexpr size_t kAccelerometerFlag = 56;
inline constexpr size_t kAccelerometerX = 58;
inline constexpr size_t kAccelerometerY = 60;
inline constexpr size_t kAccelerometerZ = 62;
inline constexpr size_t kButtons = 64;
inline constexpr size_t kKeyboardSequence = 68;
inline constexpr size_t kKeyboardCharacter = 72;
inline constexpr size_t kSpecialSequence = 76;
inline constexpr size_t kSpecialCommand = 80;
}  // namespace Input

// Offsets of the ModeNotify fields.
namespace ModeNotify {
inline constexpr size_t kSequence = 8;
inline constexpr size_t kVersion = 12;
inline constexpr size_t kTextLength = 16;
inline constexpr size_t kText = 18;
}  // namespace ModeNotify

inline constexpr size_t kModeAckSequence = 8;

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline int16_t ReadS16(const uint8_t* p) { return static_cast<int16_t>(ReadU16(p)); }
inline uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline void WriteU16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline void WriteU32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
inline void WriteHeader(uint8_t* p, uint32_t type) {
    memcpy(p, kMagic, sizeof(kMagic));
    WriteU32(p + 4, type);
}

}  // namespace Pelloravin::Protocol
