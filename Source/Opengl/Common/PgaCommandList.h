#pragma once
// The command table as data (generated from PgaCommands.table): every opcode of the protocol with its name, its
// family and the wire forms of its arguments, in rising opcode order.

#include <cstddef>
#include <cstdint>

enum class PgaFamily : uint8_t { None, Gl, Gl2, Egl, Ctl };

struct PgaCommandInfo {
    uint32_t opcode;
    const char* name;
    PgaFamily family;  // None: a slot of the numbering that no decoder serves
    // One letter per argument, in wire order: u 4-byte scalar, f float, b 1 byte, s 2 bytes, h EGL handle, r raw
    // 4-byte EGL value; arrays (u32 count, then bytes): i input, z input (null when empty), t text, n shader text,
    // g ignored, d data with its byte count, a EGL attribute list, q procedure name; x index array or offset;
    // o output (count only), p optional output; v EGL output (nothing on the wire); c config-array flag.
    const char* wire;
    int resultBytes;   // 0 none, 1, 4, -1 a NUL-terminated text
    char result;       // '0' none, 'u' 4-byte value, 'b' byte, 't' text; handles: 'D'isplay, 'S'urface, 'C'ontext, 'P'rocedure
    const char* call;  // the host operation that carries it out
};

extern const PgaCommandInfo kPgaCommands[];
extern const size_t kPgaCommandCount;

// The entry of an opcode, or null.
const PgaCommandInfo* PgaFindCommand(uint32_t opcode);
