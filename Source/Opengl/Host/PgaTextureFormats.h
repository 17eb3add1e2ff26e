#pragma once
// The compressed texture formats of OpenGL ES that desktop OpenGL lacks: the ten paletted formats of
// OES_compressed_paletted_texture and ETC1. glCompressedTexImage2D expands them to RGB or RGBA bytes and uploads
// those with glTexImage2D.

#include "Opengl/Host/PgaGlHeaders.h"

#include <cstdint>
#include <memory>

struct Color {
    uint8_t r, g, b, a;
};

inline constexpr int kPgaCompressedFormatCount = 11;

// Writes the 11 formats, in the order queries answer them, when formats is not null; returns 11.
int PgaGetCompressedFormats(GLint* formats);

// The whole of glCompressedTexImage2D for the calling thread's current context.
void PgaDoCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height,
                               GLint border, GLsizei imageSize, const void* data);

// Index bits, bytes per palette entry and the expanded format of a paletted format; 0 for another format.
int PgaGetPaletteInfo(GLenum format, int* bits, int* entryBytes, GLenum* outFormat);
// The colour of the palette entry at byte offset.
Color PgaPaletteColor(const uint8_t* palette, int offset, GLenum format);
// The expanded image of one level of a paletted image (width and height are the level's own): RGB or RGBA bytes,
// tightly packed, pixels that the data does not cover left zero. None without data or for another format.
std::unique_ptr<uint8_t[]> PgaUncompressTexture(GLenum format, GLenum* outFormat, int width, int height,
                                                int imageSize, const void* data, int level);
