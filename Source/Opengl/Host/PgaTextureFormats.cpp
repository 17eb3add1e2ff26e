/*
 * Expands paletted and ETC1 images in memory and uploads them as plain RGB or RGBA bytes.
 * PgaDoCompressedTexImage2D is the way in: it refuses unknown formats and sizes that do not add
 * up, then picks the upload routine. A paletted call uploads a whole mip chain, asking
 * PgaUncompressTexture for one level at a time, while an ETC1 call uploads a single level. The
 * upload routines do not check sizes themselves, so the refusals have to run first.
 */
#include "Opengl/Host/PgaTextureFormats.h"

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaGlesInternal.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "QnLog/QnLog.h"

#include <android/ETC1/etc1.h>

#include <algorithm>
#include <new>

namespace {

const GLint kCompressedFormats[kPgaCompressedFormatCount] = {0x8B91, 0x8B93, 0x8B96, 0x8B98, 0x8B90, 0x8B95,
                                                             0x8B94, 0x8B99, 0x8B92, 0x8B97, 0x8D64};

// The size of mip level i of a width x height image: halved i times, never below 1.
int LevelSize(int size, int level) { return std::max(1, size >> level); }

// Bytes of the index data of one level; 4-bit levels of an odd pixel count end with half a byte.
int64_t LevelIndexBytes(int width, int height, int bits) {
    return (static_cast<int64_t>(width) * height * bits + 7) / 8;
}

// The bytes a paletted image of levels 0 .. -level must have: the palette, then every level's indices.
int64_t PalettedImageBytes(GLenum format, GLint level, GLsizei width, GLsizei height) {
    int bits = 0, entryBytes = 0;
    GLenum expanded = 0;
    PgaGetPaletteInfo(format, &bits, &entryBytes, &expanded);
    // An index of n bits needs 2^n palette entries. A 4 x 4 image with level -2, 4-bit indices and
    // 3-byte entries has 48 bytes of palette, then 8, 2 and 1 bytes of indices: 59 in all.
    int64_t bytes = static_cast<int64_t>(entryBytes) << bits;
    for (int i = 0; i <= -level; ++i) bytes += LevelIndexBytes(LevelSize(width, i), LevelSize(height, i), bits);
    return bytes;
}

void UploadPaletted(GLenum target, GLint level, GLenum format, GLsizei width, GLsizei height, GLint border,
                    GLsizei imageSize, const void* data) {
    int bits = 0, entryBytes = 0;
    GLenum expanded = 0;
    // Sets expanded before the loop, because PgaUncompressTexture leaves it alone when data is
    // null; the upload then still names a real format.
    PgaGetPaletteInfo(format, &bits, &entryBytes, &expanded);
    // The expanded rows are tightly packed.
    GLint alignment = 4;
    _gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    // With an alignment of 4, a row of 3 RGB pixels would be read as 12 bytes although it holds 9,
    // shifting the rows after it.
    _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i <= -level; ++i) {
        const int w = LevelSize(width, i), h = LevelSize(height, i);
        std::unique_ptr<uint8_t[]> image = PgaUncompressTexture(format, &expanded, width, height, imageSize, data, i);
        pga_glTexImage2D(target, i, expanded, w, h, border, expanded, GL_UNSIGNED_BYTE, image.get());
    }
    // The alignment is context state that later uploads read, so the earlier value has to come
    // back.
    _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

void UploadEtc1(GLenum target, GLint level, GLsizei width, GLsizei height, GLint border, const void* data) {
    if (!data) {
        pga_glTexImage2D(target, level, GL_RGB, width, height, border, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
        return;
    }
    GLint alignment = 4;
    _gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    if (alignment < 1) alignment = 1;
    // Rows are padded to the alignment in force, since the upload reads them with it: 5 pixels are
    // 15 bytes, which become 16 at an alignment of 4.
    const uint64_t stride = (static_cast<uint64_t>(width) * 3 + alignment - 1) / alignment * alignment;
    std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[stride * height]);
    if (!pixels) return;
    etc1_decode_image(static_cast<const etc1_byte*>(data), pixels.get(), width, height, 3, stride);
    pga_glTexImage2D(target, level, GL_RGB, width, height, border, GL_RGB, GL_UNSIGNED_BYTE, pixels.get());
}

// The levels a texture may have: log2 of the largest size, plus one.
int MaxLevels(GLint maxSize) {
    // A maxSize of 4096 gives 13, as 1 << 12 still fits and 1 << 13 does not. The bound of 31
    // keeps the shift from overflowing.
    int levels = 1;
    while (levels < 31 && (GLint{1} << levels) <= maxSize) ++levels;
    return levels;
}

}  // namespace

int PgaGetCompressedFormats(GLint* formats) {
    if (formats) std::copy(std::begin(kCompressedFormats), std::end(kCompressedFormats), formats);
    return kPgaCompressedFormatCount;
}

int PgaGetPaletteInfo(GLenum format, int* bits, int* entryBytes, GLenum* outFormat) {
    struct Info {
        int bits, entryBytes;
        GLenum expanded;
    };
    static const Info infos[] = {{4, 3, GL_RGB}, {4, 4, GL_RGBA}, {4, 2, GL_RGB}, {4, 2, GL_RGBA}, {4, 2, GL_RGBA},
                                 {8, 3, GL_RGB}, {8, 4, GL_RGBA}, {8, 2, GL_RGB}, {8, 2, GL_RGBA}, {8, 2, GL_RGBA}};
    if (format < GL_PALETTE4_RGB8_OES || format > GL_PALETTE8_RGB5_A1_OES) return 0;
    // The rows follow the numeric order of the formats: 0x8B97 is 7 above the first, so it takes
    // row 7, with 8-bit indices and 2-byte entries.
    const Info& info = infos[format - GL_PALETTE4_RGB8_OES];
    *bits = info.bits;
    *entryBytes = info.entryBytes;
    *outFormat = info.expanded;
    return 1;
}

Color PgaPaletteColor(const uint8_t* palette, int offset, GLenum format) {
    const uint8_t* entry = palette + offset;
    // Two-byte entries are stored low byte first: the bytes 00 F8 make 0xF800, which is full red
    // in R5G6B5.
    const unsigned v = entry[0] | (entry[1] << 8);
    switch (format) {
    case 0x8B90: case 0x8B95:  // RGB8
        return {entry[0], entry[1], entry[2], 0};
    case 0x8B91: case 0x8B96:  // RGBA8
        return {entry[0], entry[1], entry[2], entry[3]};
    case 0x8B92: case 0x8B97:  // R5G6B5
        // Each field is scaled by its own maximum and rounded down: a 5-bit 16 becomes 16 * 255 /
        // 31 = 131.
        return {static_cast<uint8_t>((v >> 11) * 255 / 31), static_cast<uint8_t>(((v >> 5) & 63) * 255 / 63),
                static_cast<uint8_t>((v & 31) * 255 / 31), 0};
    case 0x8B93: case 0x8B98:  // RGBA4
        return {static_cast<uint8_t>(((v >> 12) & 15) * 255 / 15), static_cast<uint8_t>(((v >> 8) & 15) * 255 / 15),
                static_cast<uint8_t>(((v >> 4) & 15) * 255 / 15), static_cast<uint8_t>((v & 15) * 255 / 15)};
    case 0x8B94: case 0x8B99:  // RGB5_A1
        return {static_cast<uint8_t>(((v >> 11) & 31) * 255 / 31), static_cast<uint8_t>(((v >> 6) & 31) * 255 / 31),
                static_cast<uint8_t>(((v >> 1) & 31) * 255 / 31), static_cast<uint8_t>((v & 1) * 255)};
    default:
        return {255, 255, 255, 255};
    }
}

std::unique_ptr<uint8_t[]> PgaUncompressTexture(GLenum format, GLenum* outFormat, int width, int height,
                                                int imageSize, const void* data, int level) {
    int bits = 0, entryBytes = 0;
    if (!data || !PgaGetPaletteInfo(format, &bits, &entryBytes, outFormat)) return nullptr;
    // The whole palette must be present, because the indices are looked up in it without a further
    // check.
    if (imageSize < (entryBytes << bits)) return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(data);
    int64_t start = static_cast<int64_t>(entryBytes) << bits;
    // Here width and height are those of level 0. The indices of the larger levels are skipped to
    // reach this one.
    for (int i = 0; i < level; ++i) start += LevelIndexBytes(LevelSize(width, i), LevelSize(height, i), bits);
    const int w = LevelSize(width, level), h = LevelSize(height, level);
    const int pixelBytes = *outFormat == GL_RGBA ? 4 : 3;
    const int64_t pixels = static_cast<int64_t>(w) * h;
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[pixels * pixelBytes]());
    if (!image) return nullptr;
    // Limits the indices left in the data to the level's pixels: 5 bytes at 4 bits offer 10, but a
    // 3 x 3 level takes 9. A start beyond imageSize gives a negative count, which becomes 0.
    const int64_t covered = std::clamp<int64_t>((imageSize - start) * 8 / bits, 0, pixels);
    const uint8_t* indices = bytes + start;
    for (int64_t p = 0; p < covered; ++p) {
        // The high half of a byte is the earlier pixel: 0x2A gives index 2, then 10. Rows are not
        // padded, so with an odd width a row can begin in mid-byte.
        int index = bits == 4 ? (p % 2 == 0 ? indices[p / 2] >> 4 : indices[p / 2] & 15) : indices[p];
        const Color color = PgaPaletteColor(bytes, index * entryBytes, format);
        uint8_t* out = image.get() + p * pixelBytes;
        out[0] = color.r;
        out[1] = color.g;
        out[2] = color.b;
        if (pixelBytes == 4) out[3] = color.a;
    }
    return image;
}

void PgaDoCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height,
                               GLint border, GLsizei imageSize, const void* data) {
    PgaContext* context = PgaCurrentContext("PgaDoCompressedTexImage2D");
    if (!context) return;
    const bool paletted = internalformat >= GL_PALETTE4_RGB8_OES && internalformat <= GL_PALETTE8_RGB5_A1_OES;
    if (!paletted && internalformat != GL_ETC1_RGB8_OES) {
        // The guest reads the error; the line is for the first time only.
        if (!context->invalidFormatLogged)
            QnLogPrint(1, "PGA", "::::: %s:%u Invalid InternalFormat: %#x\n", "PgaDoCompressedTexImage2D", 82u,
                       internalformat);
        context->invalidFormatLogged = 1;
        PgaRecordError(GL_INVALID_ENUM);
        return;
    }
    // As OpenGL ES refuses them, before anything is expanded or allocated: sizes beyond the largest texture, levels
    // beyond what a texture can have (a paletted image carries levels 0 .. -level), and an image size that is not
    // what the format, the size and the levels need.
    GLint maxSize = 0;
    _gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    const int maxLevels = MaxLevels(maxSize);
    bool refused = width < 0 || height < 0 || width > maxSize || height > maxSize || border != 0;
    // The level is tested before the byte count, since PalettedImageBytes loops over the levels
    // and shifts by them.
    if (!refused && paletted)
        refused = level > 0 || -static_cast<int64_t>(level) > maxLevels ||
                  PalettedImageBytes(internalformat, level, width, height) != imageSize;
    // ETC1 stores each 4 x 4 block in 8 bytes, so a 5 x 5 image counts as 8 x 8 and needs 32
    // bytes.
    if (!refused && !paletted)
        refused = level < 0 || level >= maxLevels ||
                  static_cast<int64_t>(etc1_get_encoded_data_size(width, height)) != imageSize;
    if (refused) {
        PgaRecordError(GL_INVALID_VALUE);
        return;
    }
    if (paletted)
        UploadPaletted(target, level, internalformat, width, height, border, imageSize, data);
    else
        UploadEtc1(target, level, width, height, border, data);
}
