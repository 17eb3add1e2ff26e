#pragma once
// The packet of the command protocol: an 8-byte header (opcode, total length including the header, both
// little-endian u32) followed by the arguments. There is no reply header: a command with outputs or a result
// answers with exactly those bytes (PgaCommands.table).

#include <cstdint>

struct PgaPacketHeader {
    uint32_t opcode;
    uint32_t length;
};
static_assert(sizeof(PgaPacketHeader) == 8);

inline constexpr uint32_t kPgaHeaderSize = sizeof(PgaPacketHeader);
// Larger packets, and larger outputs of one command, are refused as malformed: 256 MiB holds a 8192 x 8192 RGBA
// texture upload.
inline constexpr uint64_t kPgaMaxPacketLength = 256ull << 20;

inline constexpr uint32_t kPgaGlesFirstOpcode = 2000;
inline constexpr uint32_t kPgaGlesLastOpcode = 2395;
inline constexpr uint32_t kPgaEglFirstOpcode = 3000;
inline constexpr uint32_t kPgaEglLastOpcode = 3033;
inline constexpr uint32_t kPgaCtlFirstOpcode = 4001;
inline constexpr uint32_t kPgaCtlLastOpcode = 4004;
