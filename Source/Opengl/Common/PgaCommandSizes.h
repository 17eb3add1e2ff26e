#pragma once
// The size rules of PgaCommands.table: how many bytes a GLES call reads from an input pointer or writes through an
// output pointer, given its other arguments. Sizes are computed in 64 bits; a negative count or dimension yields 0
// (GL refuses the call without touching memory).
//
// Two sides answer them. The renderer (PgaHostSizes) does not know the guest's pixel-store state or which
// values a query yields, so it answers what the call can touch at most: images with rows padded to 8 bytes and up
// to 16 bytes per pixel, query outputs of up to 1024 values, parameter inputs of up to 16 values. The guest side
// (the test client) answers the exact sizes it sends.

#include <cstdint>

namespace PgaHostSizes {

inline constexpr uint64_t kQueryOutputBytes = 4096;
inline constexpr uint64_t kParameterInputBytes = 64;

inline uint64_t count(int64_t n, uint64_t elementBytes) { return n > 0 ? static_cast<uint64_t>(n) * elementBytes : 0; }
inline uint64_t bytes(int64_t size) { return size > 0 ? static_cast<uint64_t>(size) : 0; }
inline uint64_t fixed(uint64_t size) { return size; }
inline uint64_t inparams(uint32_t) { return kParameterInputBytes; }
inline uint64_t outparams(uint32_t, uint64_t) { return kQueryOutputBytes; }
// Bytes per pixel of a format and type; 16 (the most any pair can need) for pairs it does not know.
uint64_t PixelBytes(uint32_t format, uint32_t type);
// Bytes of a width x height image whose rows are padded to alignment.
uint64_t ImageBytes(int64_t width, int64_t height, uint64_t pixelBytes, uint64_t alignment);
inline uint64_t unpackimage(int64_t width, int64_t height, uint32_t format, uint32_t type) {
    return ImageBytes(width, height, PixelBytes(format, type), 8);
}
inline uint64_t packimage(int64_t width, int64_t height, uint32_t format, uint32_t type) {
    return ImageBytes(width, height, PixelBytes(format, type), 8);
}
// Bytes of count indices of the type (4 per index for types it does not know).
uint64_t indices(int64_t count, uint32_t type);

}  // namespace PgaHostSizes
