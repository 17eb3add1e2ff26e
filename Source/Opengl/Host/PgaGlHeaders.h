#pragma once
// The desktop OpenGL headers as the GLES layer sees them: prototypes only serve as the types of the entry-point
// table (PgaProcsGl.h); the layer never calls them directly and does not link libGL, so a direct call fails to
// link. The OpenGL ES names that desktop headers lack are defined here.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#ifndef GL_FIXED
#define GL_FIXED 0x140C
#endif
#define GL_TEXTURE_CROP_RECT_OES 0x8B9D
#define GL_POINT_SIZE_ARRAY_OES 0x8B9C
#define GL_IMPLEMENTATION_COLOR_READ_TYPE_OES 0x8B9A
#define GL_PALETTE4_RGB8_OES 0x8B90
#define GL_PALETTE8_RGB5_A1_OES 0x8B99
#define GL_ETC1_RGB8_OES 0x8D64

typedef GLint GLclampx;
