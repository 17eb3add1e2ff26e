/*
 * Two X-macro lists drive the table: each is expanded here to declare a slot per function in
 * PgaProcsGl, and again in PgaProcsInit to look up the same names, so declaration and lookup
 * cannot drift apart. To add a function, add one entry to the list that fits; its type comes from
 * the GL headers. A core entry is just a name, while a checked entry also carries the version and
 * extension that PgaProcsInit tests. Callers then go through the slots of the one shared `_gl`,
 * and a checked slot has to be tested for null before it is called.
 */
#pragma once
// The desktop entry-point table `_gl`: every desktop OpenGL function the GLES layer calls, looked up once through
// EGL while a desktop context is current, and the desktop context's extension names.
//
// The GLES 1.1 core and a few desktop-only helpers are taken unconditionally. The later entry points are checked:
// each needs a desktop GL version or an extension, and a slot whose requirement the desktop lacks stays empty
// (logged once at start); the commands that would use it then do nothing.

#include "Opengl/Host/PgaGlHeaders.h"

#include <set>
#include <string>

// Taken unconditionally.
#define PGA_GL_CORE_PROCS(X)                                                                                          \
    X(glAlphaFunc) X(glBindTexture) X(glBlendFunc) X(glClear) X(glClearColor) X(glClearDepth) X(glClearStencil)       \
    X(glClipPlane) X(glColor4f) X(glColor4ub) X(glColorMask) X(glColorPointer) X(glCopyTexImage2D)                    \
    X(glCopyTexSubImage2D) X(glCullFace) X(glDeleteTextures) X(glDepthFunc) X(glDepthMask) X(glDepthRange)           \
    X(glDisable) X(glDisableClientState) X(glDrawArrays) X(glDrawElements) X(glEnable) X(glEnableClientState)        \
    X(glFinish) X(glFlush) X(glFogf) X(glFogfv) X(glFrontFace) X(glFrustum) X(glGenTextures) X(glGetBooleanv)         \
    X(glGetClipPlane) X(glGetError) X(glGetFloatv) X(glGetIntegerv) X(glGetLightfv) X(glGetMaterialfv)               \
    X(glGetPointerv) X(glGetString) X(glGetTexEnvfv) X(glGetTexEnviv) X(glGetTexParameterfv) X(glGetTexParameteriv)  \
    X(glHint) X(glIsEnabled) X(glIsTexture) X(glLightModelf) X(glLightModelfv) X(glLightf) X(glLightfv)              \
    X(glLineWidth) X(glLoadIdentity) X(glLoadMatrixf) X(glLogicOp) X(glMaterialf) X(glMaterialfv) X(glMatrixMode)    \
    X(glMultMatrixf) X(glNormal3f) X(glNormalPointer) X(glOrtho) X(glPixelStorei) X(glPointSize) X(glPolygonOffset)  \
    X(glPopMatrix) X(glPushMatrix) X(glReadBuffer) X(glReadPixels) X(glRotatef) X(glScalef) X(glScissor) X(glShadeModel)             \
    X(glStencilFunc) X(glStencilMask) X(glStencilOp) X(glTexCoordPointer) X(glTexEnvf) X(glTexEnvfv) X(glTexEnvi)    \
    X(glTexEnviv) X(glTexImage2D) X(glTexParameterf) X(glTexParameterfv) X(glTexParameteri) X(glTexParameteriv)      \
    X(glTexSubImage2D) X(glTranslatef) X(glVertexPointer) X(glViewport) X(glPushAttrib) X(glPopAttrib)                \
    X(glPushClientAttrib) X(glPopClientAttrib) X(glGetTexLevelParameteriv)

// Checked: X(name, desktop GL version as major x 10 + minor that has it, extension that has it or nullptr).
#define PGA_GL_CHECKED_PROCS(X)                                                                                       \
    X(glBlendColor, 14, "GL_ARB_imaging") X(glBlendEquation, 14, "GL_ARB_imaging")                                     \
    X(glMultiTexCoord4f, 13, "GL_ARB_multitexture") X(glActiveTexture, 13, "GL_ARB_multitexture")                      \
    X(glClientActiveTexture, 13, "GL_ARB_multitexture")                                                               \
    X(glCompressedTexImage2D, 13, nullptr) X(glCompressedTexSubImage2D, 13, nullptr)                                  \
    X(glSampleCoverage, 13, nullptr) X(glBlendFuncSeparate, 14, nullptr) X(glPointParameterf, 14, nullptr)            \
    X(glPointParameterfv, 14, nullptr)                                                                                \
    X(glBindBuffer, 15, nullptr) X(glBufferData, 15, nullptr) X(glBufferSubData, 15, nullptr)                         \
    X(glDeleteBuffers, 15, nullptr) X(glGenBuffers, 15, nullptr) X(glGetBufferParameteriv, 15, nullptr)               \
    X(glIsBuffer, 15, nullptr) X(glGetBufferSubData, 15, nullptr)                                                     \
    X(glAttachShader, 20, nullptr) X(glBindAttribLocation, 20, nullptr) X(glCompileShader, 20, nullptr)               \
    X(glCreateProgram, 20, nullptr) X(glCreateShader, 20, nullptr) X(glDeleteProgram, 20, nullptr)                    \
    X(glDeleteShader, 20, nullptr) X(glDetachShader, 20, nullptr) X(glDisableVertexAttribArray, 20, nullptr)          \
    X(glEnableVertexAttribArray, 20, nullptr) X(glGetActiveAttrib, 20, nullptr) X(glGetActiveUniform, 20, nullptr)    \
    X(glGetAttachedShaders, 20, nullptr) X(glGetAttribLocation, 20, nullptr) X(glGetProgramInfoLog, 20, nullptr)      \
    X(glGetProgramiv, 20, nullptr) X(glGetShaderInfoLog, 20, nullptr) X(glGetShaderSource, 20, nullptr)               \
    X(glGetShaderiv, 20, nullptr) X(glGetUniformLocation, 20, nullptr) X(glGetUniformfv, 20, nullptr)                 \
    X(glGetUniformiv, 20, nullptr) X(glGetVertexAttribPointerv, 20, nullptr) X(glGetVertexAttribfv, 20, nullptr)      \
    X(glGetVertexAttribiv, 20, nullptr) X(glIsProgram, 20, nullptr) X(glIsShader, 20, nullptr)                        \
    X(glLinkProgram, 20, nullptr) X(glShaderSource, 20, nullptr) X(glUniform1f, 20, nullptr)                          \
    X(glUniform1fv, 20, nullptr) X(glUniform1i, 20, nullptr) X(glUniform1iv, 20, nullptr) X(glUniform2f, 20, nullptr) \
    X(glUniform2fv, 20, nullptr) X(glUniform2i, 20, nullptr) X(glUniform2iv, 20, nullptr) X(glUniform3f, 20, nullptr) \
    X(glUniform3fv, 20, nullptr) X(glUniform3i, 20, nullptr) X(glUniform3iv, 20, nullptr) X(glUniform4f, 20, nullptr) \
    X(glUniform4fv, 20, nullptr) X(glUniform4i, 20, nullptr) X(glUniform4iv, 20, nullptr)                             \
    X(glUniformMatrix2fv, 20, nullptr) X(glUniformMatrix3fv, 20, nullptr) X(glUniformMatrix4fv, 20, nullptr)          \
    X(glUseProgram, 20, nullptr) X(glValidateProgram, 20, nullptr) X(glVertexAttrib1f, 20, nullptr)                   \
    X(glVertexAttrib1fv, 20, nullptr) X(glVertexAttrib2f, 20, nullptr) X(glVertexAttrib2fv, 20, nullptr)              \
    X(glVertexAttrib3f, 20, nullptr) X(glVertexAttrib3fv, 20, nullptr) X(glVertexAttrib4f, 20, nullptr)               \
    X(glVertexAttrib4fv, 20, nullptr) X(glVertexAttribPointer, 20, nullptr)                                           \
    X(glBlendEquationSeparate, 20, nullptr) X(glStencilFuncSeparate, 20, nullptr)                                     \
    X(glStencilMaskSeparate, 20, nullptr) X(glStencilOpSeparate, 20, nullptr)                                         \
    X(glBindFramebufferEXT, 0, "GL_EXT_framebuffer_object") X(glBindRenderbufferEXT, 0, "GL_EXT_framebuffer_object")  \
    X(glCheckFramebufferStatusEXT, 0, "GL_EXT_framebuffer_object")                                                    \
    X(glDeleteFramebuffersEXT, 0, "GL_EXT_framebuffer_object")                                                        \
    X(glDeleteRenderbuffersEXT, 0, "GL_EXT_framebuffer_object")                                                       \
    X(glFramebufferRenderbufferEXT, 0, "GL_EXT_framebuffer_object")                                                   \
    X(glFramebufferTexture2DEXT, 0, "GL_EXT_framebuffer_object")                                                      \
    X(glGenFramebuffersEXT, 0, "GL_EXT_framebuffer_object") X(glGenRenderbuffersEXT, 0, "GL_EXT_framebuffer_object")  \
    X(glGenerateMipmapEXT, 0, "GL_EXT_framebuffer_object")                                                            \
    X(glGetFramebufferAttachmentParameterivEXT, 0, "GL_EXT_framebuffer_object")                                       \
    X(glGetRenderbufferParameterivEXT, 0, "GL_EXT_framebuffer_object")                                                \
    X(glRenderbufferStorageEXT, 0, "GL_EXT_framebuffer_object")                                                       \
    X(glIsFramebuffer, 30, "GL_ARB_framebuffer_object") X(glIsRenderbuffer, 30, "GL_ARB_framebuffer_object")        \
    X(glBlitFramebufferEXT, 0, "GL_EXT_framebuffer_blit")

// Everything starts empty: no extensions, 0 attributes and null slots, until PgaProcsInit has run.
// PgaProcsInit writes the members without a lock, so it has to finish before another thread reads
// them. The extension set is filled between the two lists: after the core slots, which fetch the
// extension string, and before the checked slots, whose conditions look names up in it. Names are
// stored whole, so PgaProcsHasExtension matches a full name and is not misled by one that is
// merely the beginning of a longer one, as a substring search would be.
struct PgaProcsGl {
    // The desktop context's GL_EXTENSIONS, one name each.
    std::set<std::string> extensions;
    // The desktop context's GL_MAX_VERTEX_ATTRIBS (the layer offers at most the attributes it tracks).
    GLint maxVertexAttribs = 0;
// The slot's type is that of a pointer to the function the GL headers declare, so the compiler
// checks arguments at each call as it would for a direct one. For glClear this gives a pointer to
// a function that takes a GLbitfield and returns nothing. The leading :: keeps the name on the
// global function rather than on the member of the same name. decltype does not evaluate its
// operand, so this needs the declaration but no linked symbol.
#define PGA_GL_SLOT(name) decltype(&::name) name = nullptr;
// The version and extension are dropped here, so a checked slot exists whatever the desktop
// offers; PgaProcsInit decides whether it is filled. Take glBlendColor with 14 and
// "GL_ARB_imaging": on a 2.1 desktop 21 >= 14 is enough, on 1.3 the extension has to be present. A
// version of 0 switches the version test off, so glBindFramebufferEXT needs its extension even on
// 4.6. A null extension leaves the version as the one way in.
#define PGA_GL_CHECKED_SLOT(name, version, extension) decltype(&::name) name = nullptr;
    // A name may stand in one list only, and once, since a second entry would declare the same
    // member twice and not compile. The spelling is also the string handed to eglGetProcAddress,
    // so a suffix counts: glBindFramebufferEXT is looked up under that name, not as
    // glBindFramebuffer. The slot macros end in their own semicolon, which is why none follows the
    // lists.
    PGA_GL_CORE_PROCS(PGA_GL_SLOT)
    PGA_GL_CHECKED_PROCS(PGA_GL_CHECKED_SLOT)
#undef PGA_GL_SLOT
#undef PGA_GL_CHECKED_SLOT
};

// Calls read like plain GL with a prefix, as in `_gl.glClear(mask)`, but each goes through a
// pointer that is null before PgaProcsInit.
extern PgaProcsGl _gl;

// Fills `_gl` from the desktop context current on the calling thread and logs its strings and extensions; 0.
int PgaProcsInit();
// Whether the desktop context has the extension.
bool PgaProcsHasExtension(const char* name);
