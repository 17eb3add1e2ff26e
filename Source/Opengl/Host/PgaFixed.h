#pragma once
// OpenGL ES fixed-point values (signed 16.16) to and from floats.

#include "Opengl/Host/PgaGlHeaders.h"

#include <cstdint>

inline GLfloat PgaX2F(GLfixed value) { return static_cast<GLfloat>(value) / 65536.0f; }
inline GLdouble PgaX2D(GLfixed value) { return static_cast<GLdouble>(value) / 65536.0; }

// The fixed answer of a query: saturated at 0x7FFFFFFF above 32767.65535 and at 0x8000FFFF below -32768.65535,
// otherwise truncated toward zero.
inline GLfixed PgaF2X(GLdouble value) {
    if (value > 32767.65535) return 0x7FFFFFFF;
    if (value < -32768.65535) return static_cast<GLfixed>(0x8000FFFFu);
    return static_cast<GLfixed>(value * 65536.0);
}

// Replaces count elements of components GL_FIXED words, every stride bytes (0: packed), by their floats in place;
// returns count.
int PgaPointerArrayX2FReplace(int count, int components, int stride, void* buffer);
