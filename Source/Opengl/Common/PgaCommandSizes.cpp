#include "Opengl/Common/PgaCommandSizes.h"

#include <cstdint>

namespace PgaHostSizes {

namespace {

uint64_t Components(uint32_t format) {
    switch (format) {
        case 0x1902: case 0x1903: case 0x1906: case 0x1909: case 0x84F9: return 1;  // depth, red, alpha, lum., d/s
        case 0x190A: case 0x8227: return 2;                                         // luminance alpha, rg
        case 0x1907: case 0x80E0: return 3;                                         // rgb, bgr
        case 0x1908: case 0x80E1: return 4;                                         // rgba, bgra
        default: return 0;
    }
}

uint64_t ComponentBytes(uint32_t type) {
    switch (type) {
        case 0x1400: case 0x1401: return 1;                    // byte, unsigned byte
        case 0x1402: case 0x1403: case 0x140B: case 0x8D61: return 2;  // shorts, half floats
        case 0x1404: case 0x1405: case 0x1406: case 0x140C: return 4;  // ints, float, fixed
        default: return 0;
    }
}

}  // namespace

uint64_t PixelBytes(uint32_t format, uint32_t type) {
    switch (type) {
        case 0x8033: case 0x8034: case 0x8363: case 0x8365: case 0x8366: return 2;  // packed 16-bit pixels
        case 0x84FA: case 0x8367: case 0x8368: return 4;                            // packed 32-bit pixels
        default: break;
    }
    const uint64_t pixel = Components(format) * ComponentBytes(type);
    return pixel != 0 ? pixel : 16;
}

uint64_t ImageBytes(int64_t width, int64_t height, uint64_t pixelBytes, uint64_t alignment) {
    if (width <= 0 || height <= 0) return 0;
    const uint64_t row = static_cast<uint64_t>(width) * pixelBytes;
    const uint64_t paddedRow = (row + alignment - 1) / alignment * alignment;
    // Dimensions up to 2^31 and rows of up to 2^35 bytes: the product is taken in 128 bits and saturated.
    const unsigned __int128 total = static_cast<unsigned __int128>(height - 1) * paddedRow + row;
    return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

uint64_t indices(int64_t count, uint32_t type) {
    if (count <= 0) return 0;
    const uint64_t size = type == 0x1401 ? 1 : type == 0x1403 ? 2 : 4;
    return static_cast<uint64_t>(count) * size;
}

}  // namespace PgaHostSizes
