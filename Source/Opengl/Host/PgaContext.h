#pragma once
// The renderer's records of one guest GLES context and of one renderer thread. Desktop OpenGL lacks what the guest
// sees in OpenGL ES: its texture names, shadow copies of its array buffers, the arrays it sends in packets, the
// state of its fixed-function texture units. A `PgaContext` keeps them beside its desktop context; it is used only
// by the thread on which it is current.

#include "Opengl/Host/PgaGlHeaders.h"

#include <EGL/egl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct PgaSurface;

// Fixed-function texture units the layer tracks, and the number it advertises.
inline constexpr int kPgaTextureUnits = 8;
inline constexpr int kPgaVertexAttribs = 32;

struct PgaTexture {
    GLuint hostName;           // the desktop texture the guest name stands for
    int DeleteLocalAsGlobal;   // deleting the guest name also deletes the desktop texture of that very name
    int aliasesSurface;        // hostName is a surface's presentation texture, which the surface owns
    GLint cropX, cropY, cropWidth, cropHeight;  // GL_TEXTURE_CROP_RECT_OES
};

// Where an array reads GL_FIXED words from a buffer object: components words for each vertex, the first at offset,
// one vertex every stride bytes.
struct PgaFixedLayout {
    uint32_t offset = 0;
    uint32_t stride = 0;
    int components = 0;
    bool operator==(const PgaFixedLayout&) const = default;
};

// The vertices first..last of one layout, whose words the desktop buffer holds as floats.
struct PgaFixedSpan {
    PgaFixedLayout layout;
    uint64_t first = 0;
    uint64_t last = 0;
};

// The host copy of an array buffer's data, kept so that GL_FIXED and GL_BYTE data can be converted for the desktop:
// fixed-point words as draws read them, bytes (which change the buffer's layout) all at once on first use.
struct PgaVboParams {
    std::unique_ptr<uint8_t[]> data;  // none when the buffer was made without data
    int size;                         // bytes of the buffer (and of the copy)
    GLenum usage;
    std::vector<PgaFixedSpan> fixedSpans;  // the copy's GL_FIXED words the desktop holds as floats
    int byteConverted;   // the desktop buffer holds the copy's GL_BYTE values as floats (4 bytes for each)
    int mixedWarned;     // the warning about another type on converted data was given
};

// One client array: the copy of the last array of its kind carried in a packet, and where the desktop pointer of
// that kind points now, so that a draw can be checked to read inside the copy.
struct PgaClientArray {
    std::unique_ptr<uint8_t[]> copy;
    size_t copyBytes = 0;
    int fromBuffer = 0;    // the desktop pointer is an offset into a buffer object, not the copy
    int elementBytes = 0;  // bytes one vertex takes from the copy
    // An array of GL_FIXED words in a buffer object (named here; 0 for any other array), which the desktop reads as
    // floats: each draw first has the words it reads converted in the desktop buffer.
    GLuint fixedBuffer = 0;
    PgaFixedLayout fixedLayout;
};

// What the contexts of one share group hold in common beside the desktop's own shared objects: the source of each
// shader as the guest gave it (the desktop compiles, and would answer with, the translated text). Every guest
// context shares with the renderer's root context, so in practice there is one group.
struct PgaShareGroup {
    std::mutex lock;
    std::unordered_map<GLuint, std::string> shaderSources;  // shaders the guest has given a source
};

struct PgaTextureUnit {
    int texture2DEnabled;
    int texCoordArrayEnabled;  // GL_TEXTURE_COORD_ARRAY enabled while this unit was client-active
    int texCoordArrayParked;   // switched off by a draw call for as long as it runs
};

struct PgaContext {
    std::map<GLuint, std::unique_ptr<PgaVboParams>> bufferMap;  // an entry may hold no record
    std::map<GLuint, std::unique_ptr<PgaTexture>> textureMap;
    std::vector<GLuint> programs;
    std::vector<GLuint> shaders;
    PgaClientArray vertexAttribArrayCopy[kPgaVertexAttribs];
    EGLContext eglContext = EGL_NO_CONTEXT;
    int colorArrayEnabled = 0;
    GLuint boundArrayBuffer = 0;
    GLuint boundElementArrayBuffer = 0;
    GLuint boundTexture2D[kPgaTextureUnits] = {};
    GLenum activeTexture = GL_TEXTURE0;
    GLenum clientActiveTexture = GL_TEXTURE0;
    PgaClientArray colorArrayCopy, normalArrayCopy, texCoordArrayCopy[kPgaTextureUnits], vertexArrayCopy;
    // The point-size array (GL_POINT_SIZE_ARRAY_OES) has its place beside the others and goes with them, though no
    // command of the stream fills it: the point-size pointer's opcodes are not decoded.
    PgaClientArray pointSizeArrayCopy;
    PgaTextureUnit textureUnits[kPgaTextureUnits] = {};
    int texCoordFixupLogged = 0;
    // The remaining array enables, for the bounds check of draw calls.
    int vertexArrayEnabled = 0;
    int normalArrayEnabled = 0;
    int vertexAttribArrayEnabled[kPgaVertexAttribs] = {};
    // The first error the layer itself found since the guest last asked (GL_NO_ERROR for none): calls outside the
    // limits of OpenGL ES that desktop OpenGL would take or that never reach it.
    GLenum pendingError = GL_NO_ERROR;
    int invalidFormatLogged = 0;  // a compressed image of a format the layer does not have was logged
    std::shared_ptr<PgaShareGroup> shareGroup;
    // The control layer's framebuffer on its frame texture, made when the context first posts a frame.
    GLuint frameFramebuffer = 0;
    // Lifetime (guarded by the EGL layer's lock): the thread it is current on, and whether the guest has destroyed
    // it (it is freed once no thread has it current).
    pid_t currentOn = 0;
    int destroyed = 0;
};

// EGL's per-thread state: last error, current context and surfaces.
struct PgaThreadState {
    EGLint lastError;
    PgaContext* context;
    PgaSurface* draw;
    PgaSurface* read;
};

// The calling thread's record, made (last error EGL_SUCCESS) on its first call; null when it cannot be made.
PgaThreadState* PgaTlsGet();
// Frees the calling thread's record.
void PgaTlsDestroy();

// The calling thread's current context, or null after the line "<operation>: Context is NULL".
PgaContext* PgaCurrentContext(const char* operation);

// The desktop textures that surfaces own (their presentation textures): the share group's, in no context's name
// map, so the GLES layer never deletes one for a guest name that happens to be the same number.
void PgaSurfaceTextureKeep(GLuint texture);
void PgaSurfaceTextureForget(GLuint texture);
bool PgaSurfaceTextureIsKept(GLuint texture);
// Deletes the desktop texture a guest texture stands for, unless a surface owns it.
void PgaTextureDeleteHost(const PgaTexture& texture);

// Deletes, with the context current, every desktop object the context's records hold (mapped textures, shadowed
// buffers, listed programs and shaders) and frees the records and client-array copies, logging what it deleted.
void PgaGlesContextTeardown(PgaContext* context);
