// The commands that desktop OpenGL carries out as they are: the call of the desktop entry point of the same name
// (or of the name in the table of differing names), when the desktop has it.

#include "Opengl/Host/PgaGlesInternal.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"

#include <algorithm>
#include <string>
#include <vector>

// Defines pga_<name> as a call of the desktop member given second, so PGA_VOID(glOrthof, glOrtho,
// ...) yields pga_glOrthof calling _gl.glOrtho. params and args each bring their own parentheses,
// which keeps their commas inside one macro argument. If the desktop lacks the entry point the
// command does nothing: no error is recorded, and output arguments stay as the caller left them.
#define PGA_VOID(name, desktop, params, args) \
    void pga_##name params {                  \
        if (_gl.desktop) _gl.desktop args;    \
    }
// Like PGA_VOID, but with an answer. An absent entry point yields the zero value of the type: a
// null pointer from glGetString, and 0 from glCheckFramebufferStatus, which is not
// GL_FRAMEBUFFER_COMPLETE.
#define PGA_RESULT(type, name, desktop, params, args) \
    type pga_##name params {                          \
        if (_gl.desktop) return _gl.desktop args;     \
        return {};                                    \
    }
// GLboolean answers are reduced to their low byte.
#define PGA_BOOLEAN(name, desktop, params, args) \
    GLboolean pga_##name params { return _gl.desktop ? static_cast<GLboolean>(_gl.desktop args & 0xFF) : 0; }

// The two names differ where OpenGL ES and the desktop do: framebuffer and renderbuffer commands
// go to the EXT entry points, and forms such as glClearDepthf, glFrustumf and glOrthof go to
// desktop calls that take doubles, with the floats widened by the call itself. The _global forms
// hand texture names to the desktop unchanged. GLboolean arguments are cut to their low byte.
// These macros do not look at the context, so a command that needs tracking or a check on its
// arguments wants a body of its own, like pga_glPixelStorei below.
PGA_VOID(glAlphaFunc, glAlphaFunc, (GLenum func, GLfloat ref), (func, ref))
PGA_VOID(glAttachShader, glAttachShader, (GLuint program, GLuint shader), (program, shader))
PGA_VOID(glBindFramebuffer, glBindFramebufferEXT, (GLenum target, GLuint framebuffer), (target, framebuffer))
PGA_VOID(glBindRenderbuffer, glBindRenderbufferEXT, (GLenum target, GLuint renderbuffer), (target, renderbuffer))
PGA_VOID(glBlendColor, glBlendColor, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha),
         (red, green, blue, alpha))
PGA_VOID(glBlendEquation, glBlendEquation, (GLenum mode), (mode))
PGA_VOID(glBlendEquationSeparate, glBlendEquationSeparate, (GLenum modeRGB, GLenum modeAlpha), (modeRGB, modeAlpha))
PGA_VOID(glBlendFunc, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))
PGA_VOID(glBlendFuncSeparate, glBlendFuncSeparate,
         (GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha, GLenum dfactorAlpha),
         (sfactorRGB, dfactorRGB, sfactorAlpha, dfactorAlpha))
PGA_RESULT(GLenum, glCheckFramebufferStatus, glCheckFramebufferStatusEXT, (GLenum target), (target))
PGA_VOID(glClear, glClear, (GLbitfield mask), (mask))
PGA_VOID(glClearColor, glClearColor, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha),
         (red, green, blue, alpha))
PGA_VOID(glClearDepthf, glClearDepth, (GLfloat d), (d))
PGA_VOID(glClearStencil, glClearStencil, (GLint s), (s))
PGA_VOID(glColor4f, glColor4f, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha), (red, green, blue, alpha))
PGA_VOID(glColor4ub, glColor4ub, (GLubyte red, GLubyte green, GLubyte blue, GLubyte alpha),
         (red & 0xFF, green & 0xFF, blue & 0xFF, alpha & 0xFF))
PGA_VOID(glColorMask, glColorMask, (GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha),
         (red & 0xFF, green & 0xFF, blue & 0xFF, alpha & 0xFF))
PGA_VOID(glCompileShader, glCompileShader, (GLuint shader), (shader))
PGA_VOID(glCompressedTexSubImage2D, glCompressedTexSubImage2D,
         (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format,
          GLsizei imageSize, const void* data),
         (target, level, xoffset, yoffset, width, height, format, imageSize, data))
PGA_VOID(glCopyTexImage2D, glCopyTexImage2D,
         (GLenum target, GLint level, GLenum internalformat, GLint x, GLint y, GLsizei width, GLsizei height,
          GLint border),
         (target, level, internalformat, x, y, width, height, border))
PGA_VOID(glCopyTexSubImage2D, glCopyTexSubImage2D,
         (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height),
         (target, level, xoffset, yoffset, x, y, width, height))
PGA_VOID(glCullFace, glCullFace, (GLenum mode), (mode))
PGA_VOID(glDeleteFramebuffers, glDeleteFramebuffersEXT, (GLsizei n, const GLuint* framebuffers), (n, framebuffers))
PGA_VOID(glDeleteRenderbuffers, glDeleteRenderbuffersEXT, (GLsizei n, const GLuint* renderbuffers),
         (n, renderbuffers))
PGA_VOID(glDepthFunc, glDepthFunc, (GLenum func), (func))
PGA_VOID(glDepthMask, glDepthMask, (GLboolean flag), (flag & 0xFF))
PGA_VOID(glDepthRangef, glDepthRange, (GLfloat n, GLfloat f), (n, f))
PGA_VOID(glDetachShader, glDetachShader, (GLuint program, GLuint shader), (program, shader))
PGA_VOID(glFinish, glFinish, (), ())
PGA_VOID(glFlush, glFlush, (), ())
PGA_VOID(glFogf, glFogf, (GLenum pname, GLfloat param), (pname, param))
PGA_VOID(glFogfv, glFogfv, (GLenum pname, const GLfloat* params), (pname, params))
PGA_VOID(glFramebufferRenderbuffer, glFramebufferRenderbufferEXT,
         (GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer),
         (target, attachment, renderbuffertarget, renderbuffer))
PGA_VOID(glFrontFace, glFrontFace, (GLenum mode), (mode))
PGA_VOID(glFrustumf, glFrustum, (GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f),
         (l, r, b, t, n, f))
PGA_VOID(glGenFramebuffers, glGenFramebuffersEXT, (GLsizei n, GLuint* framebuffers), (n, framebuffers))
PGA_VOID(glGenRenderbuffers, glGenRenderbuffersEXT, (GLsizei n, GLuint* renderbuffers), (n, renderbuffers))
PGA_VOID(glGenerateMipmap, glGenerateMipmapEXT, (GLenum target), (target))
PGA_VOID(glHint, glHint, (GLenum target, GLenum mode), (target, mode))
PGA_VOID(glLightModelf, glLightModelf, (GLenum pname, GLfloat param), (pname, param))
PGA_VOID(glLightModelfv, glLightModelfv, (GLenum pname, const GLfloat* params), (pname, params))
PGA_VOID(glLightf, glLightf, (GLenum light, GLenum pname, GLfloat param), (light, pname, param))
PGA_VOID(glLightfv, glLightfv, (GLenum light, GLenum pname, const GLfloat* params), (light, pname, params))
PGA_VOID(glLineWidth, glLineWidth, (GLfloat width), (width))
PGA_VOID(glLinkProgram, glLinkProgram, (GLuint program), (program))
PGA_VOID(glLoadIdentity, glLoadIdentity, (), ())
PGA_VOID(glLoadMatrixf, glLoadMatrixf, (const GLfloat* m), (m))
PGA_VOID(glLogicOp, glLogicOp, (GLenum opcode), (opcode))
PGA_VOID(glMaterialf, glMaterialf, (GLenum face, GLenum pname, GLfloat param), (face, pname, param))
PGA_VOID(glMaterialfv, glMaterialfv, (GLenum face, GLenum pname, const GLfloat* params), (face, pname, params))
PGA_VOID(glMatrixMode, glMatrixMode, (GLenum mode), (mode))
PGA_VOID(glMultMatrixf, glMultMatrixf, (const GLfloat* m), (m))
PGA_VOID(glMultiTexCoord4f, glMultiTexCoord4f, (GLenum target, GLfloat s, GLfloat t, GLfloat r, GLfloat q),
         (target, s, t, r, q))
PGA_VOID(glNormal3f, glNormal3f, (GLfloat nx, GLfloat ny, GLfloat nz), (nx, ny, nz))
PGA_VOID(glOrthof, glOrtho, (GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f), (l, r, b, t, n, f))
PGA_VOID(glPointParameterf, glPointParameterf, (GLenum pname, GLfloat param), (pname, param))
PGA_VOID(glPointParameterfv, glPointParameterfv, (GLenum pname, const GLfloat* params), (pname, params))
PGA_VOID(glPointSize, glPointSize, (GLfloat size), (size))
PGA_VOID(glPolygonOffset, glPolygonOffset, (GLfloat factor, GLfloat units), (factor, units))
PGA_VOID(glPopMatrix, glPopMatrix, (), ())
PGA_VOID(glPushMatrix, glPushMatrix, (), ())
PGA_VOID(glReadPixels, glReadPixels,
         (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void* pixels),
         (x, y, width, height, format, type, pixels))
PGA_VOID(glRenderbufferStorage, glRenderbufferStorageEXT,
         (GLenum target, GLenum internalformat, GLsizei width, GLsizei height),
         (target, internalformat, width, height))
PGA_VOID(glRotatef, glRotatef, (GLfloat angle, GLfloat x, GLfloat y, GLfloat z), (angle, x, y, z))
PGA_VOID(glSampleCoverage, glSampleCoverage, (GLfloat value, GLboolean invert), (value, invert & 0xFF))
PGA_VOID(glScalef, glScalef, (GLfloat x, GLfloat y, GLfloat z), (x, y, z))
PGA_VOID(glScissor, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))
PGA_VOID(glShadeModel, glShadeModel, (GLenum mode), (mode))
PGA_VOID(glStencilFunc, glStencilFunc, (GLenum func, GLint ref, GLuint mask), (func, ref, mask))
PGA_VOID(glStencilFuncSeparate, glStencilFuncSeparate, (GLenum face, GLenum func, GLint ref, GLuint mask),
         (face, func, ref, mask))
PGA_VOID(glStencilMask, glStencilMask, (GLuint mask), (mask))
PGA_VOID(glStencilMaskSeparate, glStencilMaskSeparate, (GLenum face, GLuint mask), (face, mask))
PGA_VOID(glStencilOp, glStencilOp, (GLenum fail, GLenum zfail, GLenum zpass), (fail, zfail, zpass))
PGA_VOID(glStencilOpSeparate, glStencilOpSeparate, (GLenum face, GLenum sfail, GLenum dpfail, GLenum dppass),
         (face, sfail, dpfail, dppass))
PGA_VOID(glTexEnvf, glTexEnvf, (GLenum target, GLenum pname, GLfloat param), (target, pname, param))
PGA_VOID(glTexEnvfv, glTexEnvfv, (GLenum target, GLenum pname, const GLfloat* params), (target, pname, params))
PGA_VOID(glTexEnvi, glTexEnvi, (GLenum target, GLenum pname, GLint param), (target, pname, param))
PGA_VOID(glTexEnviv, glTexEnviv, (GLenum target, GLenum pname, const GLint* params), (target, pname, params))
PGA_VOID(glTexImage2D, glTexImage2D,
         (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border,
          GLenum format, GLenum type, const void* pixels),
         (target, level, internalformat, width, height, border, format, type, pixels))
PGA_VOID(glTexParameterf, glTexParameterf, (GLenum target, GLenum pname, GLfloat param), (target, pname, param))
PGA_VOID(glTexParameterfv, glTexParameterfv, (GLenum target, GLenum pname, const GLfloat* params),
         (target, pname, params))
PGA_VOID(glTexParameteri, glTexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param))
PGA_VOID(glTexSubImage2D, glTexSubImage2D,
         (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format,
          GLenum type, const void* pixels),
         (target, level, xoffset, yoffset, width, height, format, type, pixels))
PGA_VOID(glTranslatef, glTranslatef, (GLfloat x, GLfloat y, GLfloat z), (x, y, z))
PGA_VOID(glUniform1f, glUniform1f, (GLint location, GLfloat v0), (location, v0))
PGA_VOID(glUniform1fv, glUniform1fv, (GLint location, GLsizei count, const GLfloat* value), (location, count, value))
PGA_VOID(glUniform2f, glUniform2f, (GLint location, GLfloat v0, GLfloat v1), (location, v0, v1))
PGA_VOID(glUniform2fv, glUniform2fv, (GLint location, GLsizei count, const GLfloat* value), (location, count, value))
PGA_VOID(glUniform2i, glUniform2i, (GLint location, GLint v0, GLint v1), (location, v0, v1))
PGA_VOID(glUniform2iv, glUniform2iv, (GLint location, GLsizei count, const GLint* value), (location, count, value))
PGA_VOID(glUniform3f, glUniform3f, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2), (location, v0, v1, v2))
PGA_VOID(glUniform3fv, glUniform3fv, (GLint location, GLsizei count, const GLfloat* value), (location, count, value))
PGA_VOID(glUniform3i, glUniform3i, (GLint location, GLint v0, GLint v1, GLint v2), (location, v0, v1, v2))
PGA_VOID(glUniform3iv, glUniform3iv, (GLint location, GLsizei count, const GLint* value), (location, count, value))
PGA_VOID(glUniform4f, glUniform4f, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3),
         (location, v0, v1, v2, v3))
PGA_VOID(glUniform4fv, glUniform4fv, (GLint location, GLsizei count, const GLfloat* value), (location, count, value))
PGA_VOID(glUniform4i, glUniform4i, (GLint location, GLint v0, GLint v1, GLint v2, GLint v3),
         (location, v0, v1, v2, v3))
PGA_VOID(glUniform4iv, glUniform4iv, (GLint location, GLsizei count, const GLint* value), (location, count, value))
PGA_VOID(glUniformMatrix2fv, glUniformMatrix2fv,
         (GLint location, GLsizei count, GLboolean transpose, const GLfloat* value),
         (location, count, transpose & 0xFF, value))
PGA_VOID(glUniformMatrix3fv, glUniformMatrix3fv,
         (GLint location, GLsizei count, GLboolean transpose, const GLfloat* value),
         (location, count, transpose & 0xFF, value))
PGA_VOID(glUniformMatrix4fv, glUniformMatrix4fv,
         (GLint location, GLsizei count, GLboolean transpose, const GLfloat* value),
         (location, count, transpose & 0xFF, value))
PGA_VOID(glUseProgram, glUseProgram, (GLuint program), (program))
PGA_VOID(glValidateProgram, glValidateProgram, (GLuint program), (program))
PGA_VOID(glViewport, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))

PGA_VOID(glVertexPointer, glVertexPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* pointer),
         (size, type, stride, pointer))
PGA_VOID(glColorPointer, glColorPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* pointer),
         (size, type, stride, pointer))
PGA_VOID(glNormalPointer, glNormalPointer, (GLenum type, GLsizei stride, const GLvoid* pointer),
         (type, stride, pointer))
PGA_VOID(glTexCoordPointer, glTexCoordPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* pointer),
         (size, type, stride, pointer))
PGA_VOID(glVertexAttribPointer, glVertexAttribPointer,
         (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const GLvoid* pointer),
         (index, size, type, normalized & 0xFF, stride, pointer))

PGA_VOID(glBindTexture_global, glBindTexture, (GLenum target, GLuint texture), (target, texture))
PGA_VOID(glGenTextures_global, glGenTextures, (GLsizei n, GLuint* textures), (n, textures))
PGA_VOID(glDeleteTextures_global, glDeleteTextures, (GLsizei n, const GLuint* textures), (n, textures))
PGA_BOOLEAN(glIsTexture_global, glIsTexture, (GLuint texture), (texture))

// Queries that desktop OpenGL answers as OpenGL ES does.
PGA_VOID(glGetActiveAttrib, glGetActiveAttrib,
         (GLuint program, GLuint index, GLsizei bufSize, GLsizei* length, GLint* size, GLenum* type, GLchar* name),
         (program, index, bufSize, length, size, type, name))
PGA_VOID(glGetActiveUniform, glGetActiveUniform,
         (GLuint program, GLuint index, GLsizei bufSize, GLsizei* length, GLint* size, GLenum* type, GLchar* name),
         (program, index, bufSize, length, size, type, name))
PGA_VOID(glGetAttachedShaders, glGetAttachedShaders, (GLuint program, GLsizei maxCount, GLsizei* count,
                                                      GLuint* shaders),
         (program, maxCount, count, shaders))
PGA_RESULT(GLint, glGetAttribLocation, glGetAttribLocation, (GLuint program, const GLchar* name), (program, name))
PGA_VOID(glGetBufferParameteriv, glGetBufferParameteriv, (GLenum target, GLenum pname, GLint* params),
         (target, pname, params))
PGA_VOID(glGetFramebufferAttachmentParameteriv, glGetFramebufferAttachmentParameterivEXT,
         (GLenum target, GLenum attachment, GLenum pname, GLint* params), (target, attachment, pname, params))
PGA_VOID(glGetLightfv, glGetLightfv, (GLenum light, GLenum pname, GLfloat* params), (light, pname, params))
PGA_VOID(glGetMaterialfv, glGetMaterialfv, (GLenum face, GLenum pname, GLfloat* params), (face, pname, params))
PGA_VOID(glGetPointerv, glGetPointerv, (GLenum pname, void** params), (pname, params))
PGA_VOID(glGetProgramInfoLog, glGetProgramInfoLog, (GLuint program, GLsizei bufSize, GLsizei* length, GLchar* infoLog),
         (program, bufSize, length, infoLog))
PGA_VOID(glGetProgramiv, glGetProgramiv, (GLuint program, GLenum pname, GLint* params), (program, pname, params))
PGA_VOID(glGetRenderbufferParameteriv, glGetRenderbufferParameterivEXT, (GLenum target, GLenum pname, GLint* params),
         (target, pname, params))
PGA_VOID(glGetShaderInfoLog, glGetShaderInfoLog, (GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* infoLog),
         (shader, bufSize, length, infoLog))
PGA_RESULT(const GLubyte*, glGetString, glGetString, (GLenum name), (name))
PGA_VOID(glGetTexEnvfv, glGetTexEnvfv, (GLenum target, GLenum pname, GLfloat* params), (target, pname, params))
PGA_VOID(glGetTexEnviv, glGetTexEnviv, (GLenum target, GLenum pname, GLint* params), (target, pname, params))
PGA_VOID(glGetTexParameterfv, glGetTexParameterfv, (GLenum target, GLenum pname, GLfloat* params),
         (target, pname, params))
PGA_RESULT(GLint, glGetUniformLocation, glGetUniformLocation, (GLuint program, const GLchar* name), (program, name))
PGA_VOID(glGetUniformfv, glGetUniformfv, (GLuint program, GLint location, GLfloat* params), (program, location, params))
PGA_VOID(glGetUniformiv, glGetUniformiv, (GLuint program, GLint location, GLint* params), (program, location, params))
PGA_BOOLEAN(glIsBuffer, glIsBuffer, (GLuint buffer), (buffer))
PGA_BOOLEAN(glIsEnabled, glIsEnabled, (GLenum cap), (cap))
PGA_BOOLEAN(glIsFramebuffer, glIsFramebuffer, (GLuint framebuffer), (framebuffer))
PGA_BOOLEAN(glIsProgram, glIsProgram, (GLuint program), (program))
PGA_BOOLEAN(glIsRenderbuffer, glIsRenderbuffer, (GLuint renderbuffer), (renderbuffer))
PGA_BOOLEAN(glIsShader, glIsShader, (GLuint shader), (shader))

// Only the two alignments reach the desktop: a row length or skip would make uploads and read-backs reach past the
// buffers the decoder hands over.
void pga_glPixelStorei(GLenum pname, GLint param) {
    // Other names are dropped without an error. The decoder sizes images with rows padded to 8
    // bytes, the largest alignment OpenGL accepts, so every legal alignment fits: a row of three
    // RGB byte pixels takes 9 bytes, 12 at alignment 4 and 16 at alignment 8. A row length of 64
    // would instead step 192 bytes per row through the same buffer.
    if (pname == GL_PACK_ALIGNMENT || pname == GL_UNPACK_ALIGNMENT) _gl.glPixelStorei(pname, param);
}

// Calls that name a generic attribute: one beyond those the layer offers is refused as OpenGL ES refuses it (the
// desktop may have more).
#define PGA_ATTRIB(name, params, args)                               \
    void pga_##name params {                                         \
        if (_gl.name && PgaValidAttrib(index)) _gl.name args;        \
    }
// The macro tests a variable called index, so each parameter list must use exactly that name for
// the attribute. The entry point is tested first, which means PgaValidAttrib is not consulted when
// the desktop lacks the call. There is no separate desktop name, since both sides spell these
// commands alike. When an index is refused, the three query forms leave their output unwritten.
PGA_ATTRIB(glBindAttribLocation, (GLuint program, GLuint index, const GLchar* name), (program, index, name))
PGA_ATTRIB(glVertexAttrib1f, (GLuint index, GLfloat x), (index, x))
PGA_ATTRIB(glVertexAttrib1fv, (GLuint index, const GLfloat* v), (index, v))
PGA_ATTRIB(glVertexAttrib2f, (GLuint index, GLfloat x, GLfloat y), (index, x, y))
PGA_ATTRIB(glVertexAttrib2fv, (GLuint index, const GLfloat* v), (index, v))
PGA_ATTRIB(glVertexAttrib3f, (GLuint index, GLfloat x, GLfloat y, GLfloat z), (index, x, y, z))
PGA_ATTRIB(glVertexAttrib3fv, (GLuint index, const GLfloat* v), (index, v))
PGA_ATTRIB(glVertexAttrib4f, (GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w), (index, x, y, z, w))
PGA_ATTRIB(glVertexAttrib4fv, (GLuint index, const GLfloat* v), (index, v))
PGA_ATTRIB(glGetVertexAttribPointerv, (GLuint index, GLenum pname, void** pointer), (index, pname, pointer))
PGA_ATTRIB(glGetVertexAttribfv, (GLuint index, GLenum pname, GLfloat* params), (index, pname, params))
PGA_ATTRIB(glGetVertexAttribiv, (GLuint index, GLenum pname, GLint* params), (index, pname, params))

// Sampler uniforms name texture units: a unit beyond those the layer offers is refused as OpenGL ES refuses one
// beyond its limit (the desktop may have more). Only such values cost a look at the program.
namespace {

// Tells the uniform types whose integer value is a texture unit from those where it is plain data.
// A type missing from the list is treated as data, so its values reach the desktop without a unit
// check.
bool IsSamplerType(GLenum type) {
    switch (type) {
    // The list is that of desktop OpenGL 2 and so goes beyond the 2D and cube samplers of OpenGL
    // ES 2, because the type comes from the desktop's own answer about the program.
    case GL_SAMPLER_1D: case GL_SAMPLER_2D: case GL_SAMPLER_3D: case GL_SAMPLER_CUBE: case GL_SAMPLER_1D_SHADOW:
    case GL_SAMPLER_2D_SHADOW: return true;
    default: return false;
    }
}

// Whether location names a sampler (or an element of a sampler array) of the program in use.
bool IsSamplerLocation(GLint location) {
    // Zero to begin with, so a query that fails and writes nothing reads as no program or no
    // uniforms, and the answer is false.
    GLint program = 0, uniforms = 0, longest = 0;
    // glUniform1i and glUniform1iv act on the program in use, so the desktop is asked for that
    // program rather than the caller naming one.
    _gl.glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    // Each of these cases lets the caller's value through. Without a program the desktop raises
    // its own error, and a location of -1 is ignored by OpenGL. If one of the two lookup calls is
    // absent, the kind of uniform cannot be told and is taken to be no sampler.
    if (program == 0 || location < 0 || !_gl.glGetActiveUniform || !_gl.glGetUniformLocation) return false;
    _gl.glGetProgramiv(static_cast<GLuint>(program), GL_ACTIVE_UNIFORMS, &uniforms);
    // This length counts the terminating NUL as well as the longest name.
    _gl.glGetProgramiv(static_cast<GLuint>(program), GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
    // At least 17 characters even if the desktop reports a length of zero or less, so the buffer
    // is not empty and data() points at real storage. A reported length of 12 gives 28.
    std::vector<GLchar> name(static_cast<size_t>(std::max(longest, 1)) + 16);
    // Uniform indices and locations are different numbers: the loop runs over indices, and the
    // location is looked up by name further down.
    for (GLint i = 0; i < uniforms; ++i) {
        // Reset for each uniform. If the query fails, type stays 0, which is no sampler type, and
        // the previous uniform's answer is not used by mistake.
        GLint size = 0;
        GLenum type = 0;
        // size receives the number of array elements, or 1 for a uniform that is no array. The
        // length is not asked for, because OpenGL ends the name with a NUL and the string below is
        // built from that.
        _gl.glGetActiveUniform(static_cast<GLuint>(program), static_cast<GLuint>(i), static_cast<GLsizei>(name.size()),
                               nullptr, &size, &type, name.data());
        // Skipping other types here avoids looking up names for uniforms that cannot matter.
        if (!IsSamplerType(type)) continue;
        std::string base = name.data();
        // A sampler array may be reported as "maps[0]" or as "maps", depending on the driver.
        // Cutting the suffix gives both the same base, from which the element names are built. The
        // length test keeps compare from starting before the beginning of a short name.
        if (base.size() > 3 && base.compare(base.size() - 3, 3, "[0]") == 0) base.resize(base.size() - 3);
        // Goes through the elements one by one, because a guest may set a single element of an
        // array through that element's own location. A reported size below 1 still gets one
        // lookup.
        for (GLint element = 0; element < std::max(size, 1); ++element) {
            // For a base of "maps" and a size of 3 the names tried are "maps", "maps[1]" and
            // "maps[2]". The plain name stands for element 0 in OpenGL, so it serves single
            // samplers and arrays alike.
            const std::string text = element == 0 ? base : base + "[" + std::to_string(element) + "]";
            // Compares with the location the desktop reports for each name, not with the first
            // location plus an offset, since OpenGL does not promise consecutive locations for
            // array elements in general.
            if (_gl.glGetUniformLocation(static_cast<GLuint>(program), text.c_str()) == location) return true;
        }
    }
    return false;
}

// Decides whether the values may go to the desktop: true to send them, false after an error has
// been recorded. Location and program are looked at when some value lies outside the unit range,
// so the usual sampler update costs a few comparisons and no query.
bool ValidUnitValues(GLint location, GLsizei count, const GLint* values) {
    // A count of zero or less skips the loop and gives true, which leaves a negative count for the
    // desktop to refuse.
    for (GLsizei i = 0; i < count; ++i) {
        // Units are numbered from 0, so kPgaTextureUnits itself is the first value out of range.
        if (values[i] >= 0 && values[i] < kPgaTextureUnits) continue;
        // The answer is the same for the whole call, as there is one location. If it is no
        // sampler, the integers are ordinary data, large and negative ones included, and the
        // remaining values need no look.
        if (!IsSamplerLocation(location)) return true;
        // One bad unit refuses the whole array: for the values {0, 1, -1} on a sampler array,
        // elements 0 and 1 are not set either, in keeping with OpenGL's rule that a command in
        // error has no effect.
        PgaRecordError(GL_INVALID_VALUE);
        return false;
    }
    return true;
}

}  // namespace

// The single value is checked as an array of one. The entry point is tested first, so without it
// no error is recorded and no program is queried.
void pga_glUniform1i(GLint location, GLint v0) {
    if (_gl.glUniform1i && ValidUnitValues(location, 1, &v0)) _gl.glUniform1i(location, v0);
}

// Checks the whole array before sending any of it. This and glUniform1i are the two commands with
// which OpenGL lets a sampler be set, which is why the wider integer forms, such as glUniform2iv,
// are forwarded above without a unit check.
void pga_glUniform1iv(GLint location, GLsizei count, const GLint* value) {
    if (_gl.glUniform1iv && ValidUnitValues(location, count, value)) _gl.glUniform1iv(location, count, value);
}
