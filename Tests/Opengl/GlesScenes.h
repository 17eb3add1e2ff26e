#pragma once
// The scenes that the oracle test and the benchmark draw twice: natively, on Mesa's own OpenGL ES, and through the
// renderer, as a guest program would (the test client's stream into the decoders and the GLES layer on Mesa's
// desktop OpenGL). Each scene is written once against a table of entry points: the native side fills it from EGL,
// the guest program with the test client's entry points of the same names.

#define GL_GLEXT_PROTOTYPES 1
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <GLES2/gl2.h>

#include <string>
#include <vector>

#define GLES_SCENE_ENTRY_POINTS(X)                                                                                   \
    X(glActiveTexture) X(glAlphaFuncx) X(glAttachShader) X(glBindAttribLocation) X(glBindBuffer)                     \
    X(glBindFramebuffer) X(glBindRenderbuffer) X(glBindTexture) X(glBlendFunc) X(glBufferData) X(glBufferSubData)    \
    X(glCheckFramebufferStatus) X(glClear) X(glClearColor) X(glClearColorx) X(glClearDepthx)                         \
    X(glClientActiveTexture) X(glClipPlanex) X(glColor4ub) X(glColor4x) X(glColorMask) X(glColorPointer)             \
    X(glCompileShader) X(glCompressedTexImage2D) X(glCreateProgram) X(glCreateShader) X(glDeleteBuffers)             \
    X(glDeleteFramebuffers) X(glDeleteProgram) X(glDeleteRenderbuffers) X(glDeleteShader) X(glDeleteTextures)        \
    X(glDepthRangex) X(glDisable) X(glDisableClientState) X(glDrawArrays) X(glDrawElements) X(glDrawTexfvOES)        \
    X(glDrawTexiOES) X(glDrawTexsOES) X(glDrawTexxOES) X(glEnable) X(glEnableClientState)                            \
    X(glEnableVertexAttribArray) X(glFinish) X(glFogx) X(glFogxv) X(glFramebufferRenderbuffer)                       \
    X(glFramebufferTexture2D) X(glFrustumx) X(glGenBuffers) X(glGenFramebuffers) X(glGenRenderbuffers)               \
    X(glGenTextures) X(glGenerateMipmap) X(glGetActiveUniform) X(glGetAttachedShaders) X(glGetAttribLocation)        \
    X(glGetBooleanv) X(glGetBufferParameteriv) X(glGetClipPlanef) X(glGetClipPlanex) X(glGetError) X(glGetFixedv)    \
    X(glGetFloatv) X(glGetFramebufferAttachmentParameteriv) X(glGetIntegerv) X(glGetLightfv) X(glGetLightxv)         \
    X(glGetMaterialxv) X(glGetProgramiv) X(glGetRenderbufferParameteriv) X(glGetShaderPrecisionFormat)               \
    X(glGetShaderiv) X(glGetTexEnvxv) X(glGetTexParameteriv) X(glGetTexParameterxv) X(glGetUniformLocation)          \
    X(glGetUniformfv) X(glGetVertexAttribfv) X(glGetVertexAttribiv) X(glIsBuffer) X(glIsEnabled) X(glIsFramebuffer)  \
    X(glIsProgram) X(glIsRenderbuffer) X(glIsTexture) X(glLightModelx) X(glLightModelxv) X(glLightx) X(glLightxv)    \
    X(glLineWidthx) X(glLinkProgram) X(glLoadIdentity) X(glMaterialx) X(glMaterialxv) X(glMatrixMode)                \
    X(glMultiTexCoord4x) X(glNormal3x) X(glNormalPointer) X(glOrthox) X(glPixelStorei) X(glPointSizex)               \
    X(glPolygonOffsetx) X(glReadPixels) X(glRenderbufferStorage) X(glRotatex) X(glScalex) X(glScissor)              \
    X(glShadeModel) X(glShaderSource) X(glTexCoordPointer) X(glTexEnvx) X(glTexEnvxv) X(glTexImage2D)                \
    X(glTexParameteri) X(glGetShaderSource) X(glDisableVertexAttribArray) X(glVertexAttrib4fv)                       \
    X(glGetVertexAttribPointerv) X(glUniform1iv) X(glUniform1fv) X(glUniform4fv) X(glGetActiveAttrib)                \
    X(glTexParameteriv) X(glTexParameterx) X(glTranslatex) X(glUniform1f) X(glUniform1i) X(glUniform4f)              \
    X(glUniformMatrix4fv) X(glUseProgram) X(glVertexAttrib4f) X(glVertexAttribPointer) X(glVertexPointer)            \
    X(glViewport)

struct GlesApi {
#define GLES_SCENE_SLOT(name) decltype(&::name) name = nullptr;
    GLES_SCENE_ENTRY_POINTS(GLES_SCENE_SLOT)
#undef GLES_SCENE_SLOT
};

// The error scenes make each wrong call this often in a row: it leaves one error for glGetError, as OpenGL ES does,
// and nothing else behind.
inline constexpr int kGlesWrongCallRepeats = 200;

// Every scene draws on a surface of this many pixels square.
inline constexpr int kGlesSceneSize = 64;

struct GlesScene {
    const char* name;
    int version;  // of OpenGL ES: 1 (1.1) or 2 (2.0)
    void (*draw)(const GlesApi& gl);
    std::string (*query)(const GlesApi& gl);  // instead of draw: answers lines "<query> = <values>"
};

const std::vector<GlesScene>& GlesScenes();
const GlesScene* GlesFindScene(const std::string& name);

// Runs the scene with a context of its version current on the calling thread: the RGBA bytes of the surface, the
// bottom row first, for a drawing scene; the answer lines for a query scene.
std::string GlesRunScene(const GlesApi& gl, const GlesScene& scene);

// The guest compositor's frame of width x height, as the console tests compose it on OpenGL ES 1.1: a backdrop and a
// border of its own around the application's layer (a texture of the scenes' size), drawn 1:1 at (16, 16).
void GlesComposeFrame(const GlesApi& gl, GLuint layer, int width, int height);

// The benchmark's workloads on an OpenGL ES 1.1 context; each returns its seconds, until everything it sent has
// been carried out.
// count draws of a 1000-vertex strip from client arrays of the type (GL_FLOAT or GL_FIXED).
double GlesBenchClientArrayDraws(const GlesApi& gl, GLenum type, int count);
// count draw-texture calls of a 16 x 16 texture.
double GlesBenchDrawTexture(const GlesApi& gl, int count);
// The first use of a new buffer of bytes of GL_FIXED positions: the pointer call and one draw, not the upload.
double GlesBenchFixedBufferFirstUse(const GlesApi& gl, int bytes);
