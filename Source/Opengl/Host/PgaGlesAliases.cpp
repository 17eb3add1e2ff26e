// The OES opcodes: each does what the command of the same name without the suffix does.

#include "Opengl/Host/PgaGlHeaders.h"

// Gives the suffixed opcodes their entry points by passing every argument through unchanged to the
// unsuffixed function and handing back its result where there is one. Nothing is checked,
// converted or stored here, so errors, fixed-point scaling and context state all belong to the
// function called. Both spellings therefore act on the same objects and state, and a client may
// mix them freely. A change in behaviour made in an unsuffixed function reaches its suffixed twin
// without an edit here.
void pga_glAlphaFuncxOES(GLenum func, GLfixed ref) { pga_glAlphaFuncx(func, ref); }
void pga_glBindFramebufferOES(GLenum target, GLuint framebuffer) { pga_glBindFramebuffer(target, framebuffer); }
void pga_glBindRenderbufferOES(GLenum target, GLuint renderbuffer) { pga_glBindRenderbuffer(target, renderbuffer); }
void pga_glBlendEquationOES(GLenum mode) { pga_glBlendEquation(mode); }
void pga_glBlendEquationSeparateOES(GLenum modeRGB, GLenum modeAlpha) {
    pga_glBlendEquationSeparate(modeRGB, modeAlpha);
}
// All four parameters are GLenum, so a swapped pair would compile silently; the order is source
// before destination, RGB before alpha.
void pga_glBlendFuncSeparateOES(GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha, GLenum dstAlpha) {
    pga_glBlendFuncSeparate(srcRGB, dstRGB, srcAlpha, dstAlpha);
}
GLenum pga_glCheckFramebufferStatusOES(GLenum target) { return pga_glCheckFramebufferStatus(target); }
// The components stay raw 16.16 words, where 0x8000 means 0.5. Dividing by 65536 here as well
// would scale them twice.
void pga_glClearColorxOES(GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha) {
    pga_glClearColorx(red, green, blue, alpha);
}
// Despite its type name, GLclampf is a plain float and clamps nothing: 1.5 is forwarded as 1.5.
void pga_glClearDepthfOES(GLclampf depth) { pga_glClearDepthf(depth); }
void pga_glClearDepthxOES(GLfixed depth) { pga_glClearDepthx(depth); }
// The plane equation is four consecutive values behind the pointer, which is forwarded without a
// copy or a null check.
void pga_glClipPlanefOES(GLenum plane, const GLfloat* equation) { pga_glClipPlanef(plane, equation); }
void pga_glClipPlanexOES(GLenum plane, const GLfixed* equation) { pga_glClipPlanex(plane, equation); }
void pga_glColor4xOES(GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha) {
    pga_glColor4x(red, green, blue, alpha);
}
// A negative n is not caught here; it goes on together with the pointer.
void pga_glDeleteFramebuffersOES(GLsizei n, const GLuint* framebuffers) { pga_glDeleteFramebuffers(n, framebuffers); }
void pga_glDeleteRenderbuffersOES(GLsizei n, const GLuint* renderbuffers) {
    pga_glDeleteRenderbuffers(n, renderbuffers);
}
void pga_glDepthRangefOES(GLclampf n, GLclampf f) { pga_glDepthRangef(n, f); }
void pga_glDepthRangexOES(GLfixed n, GLfixed f) { pga_glDepthRangex(n, f); }
// The value cannot be scaled without looking at pname: for GL_FOG_MODE it is an enum passed as is,
// while for GL_FOG_DENSITY it is a 16.16 number.
void pga_glFogxOES(GLenum pname, GLfixed param) { pga_glFogx(pname, param); }
void pga_glFogxvOES(GLenum pname, const GLfixed* param) { pga_glFogxv(pname, param); }
// Renderbuffer 0 is forwarded like any other name, since in OpenGL ES it detaches what the
// attachment point holds.
void pga_glFramebufferRenderbufferOES(GLenum target, GLenum attachment, GLenum renderbuffertarget,
                                      GLuint renderbuffer) {
    pga_glFramebufferRenderbuffer(target, attachment, renderbuffertarget, renderbuffer);
}
void pga_glFramebufferTexture2DOES(GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level) {
    pga_glFramebufferTexture2D(target, attachment, textarget, texture, level);
}
void pga_glFrustumfOES(GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f) {
    pga_glFrustumf(l, r, b, t, n, f);
}
void pga_glFrustumxOES(GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f) {
    pga_glFrustumx(l, r, b, t, n, f);
}
// The array is output and needs room for n names. Names generated here are valid for the
// unsuffixed bind and delete calls too.
void pga_glGenFramebuffersOES(GLsizei n, GLuint* framebuffers) { pga_glGenFramebuffers(n, framebuffers); }
void pga_glGenRenderbuffersOES(GLsizei n, GLuint* renderbuffers) { pga_glGenRenderbuffers(n, renderbuffers); }
void pga_glGenerateMipmapOES(GLenum target) { pga_glGenerateMipmap(target); }
void pga_glGetClipPlanefOES(GLenum plane, GLfloat* equation) { pga_glGetClipPlanef(plane, equation); }
void pga_glGetClipPlanexOES(GLenum plane, GLfixed* equation) { pga_glGetClipPlanex(plane, equation); }
// No buffer size is passed, so the caller must provide room for what pname yields: one word for
// GL_LINE_WIDTH, sixteen for GL_MODELVIEW_MATRIX.
void pga_glGetFixedvOES(GLenum pname, GLfixed* params) { pga_glGetFixedv(pname, params); }
void pga_glGetFramebufferAttachmentParameterivOES(GLenum target, GLenum attachment, GLenum pname, GLint* params) {
    pga_glGetFramebufferAttachmentParameteriv(target, attachment, pname, params);
}
// The room needed again depends on pname, four words for GL_AMBIENT but one for GL_SPOT_EXPONENT.
void pga_glGetLightxvOES(GLenum light, GLenum pname, GLfixed* params) { pga_glGetLightxv(light, pname, params); }
void pga_glGetMaterialxvOES(GLenum face, GLenum pname, GLfixed* params) { pga_glGetMaterialxv(face, pname, params); }
void pga_glGetRenderbufferParameterivOES(GLenum target, GLenum pname, GLint* params) {
    pga_glGetRenderbufferParameteriv(target, pname, params);
}
void pga_glGetTexEnvxvOES(GLenum target, GLenum pname, GLfixed* params) { pga_glGetTexEnvxv(target, pname, params); }
void pga_glGetTexParameterxvOES(GLenum target, GLenum pname, GLfixed* params) {
    pga_glGetTexParameterxv(target, pname, params);
}
// A name that was generated but never bound is not yet a framebuffer object in OpenGL ES, so
// GL_FALSE does not prove that the name is free.
GLboolean pga_glIsFramebufferOES(GLuint framebuffer) { return pga_glIsFramebuffer(framebuffer); }
GLboolean pga_glIsRenderbufferOES(GLuint renderbuffer) { return pga_glIsRenderbuffer(renderbuffer); }
void pga_glLightModelxOES(GLenum pname, GLfixed param) { pga_glLightModelx(pname, param); }
void pga_glLightModelxvOES(GLenum pname, const GLfixed* param) { pga_glLightModelxv(pname, param); }
void pga_glLightxOES(GLenum light, GLenum pname, GLfixed param) { pga_glLightx(light, pname, param); }
void pga_glLightxvOES(GLenum light, GLenum pname, const GLfixed* params) { pga_glLightxv(light, pname, params); }
void pga_glLineWidthxOES(GLfixed width) { pga_glLineWidthx(width); }
// Expects sixteen 16.16 words in column-major order, with 65536 for each 1.0 on the diagonal of an
// identity matrix.
void pga_glLoadMatrixxOES(const GLfixed* m) { pga_glLoadMatrixx(m); }
void pga_glMaterialxOES(GLenum face, GLenum pname, GLfixed param) { pga_glMaterialx(face, pname, param); }
void pga_glMaterialxvOES(GLenum face, GLenum pname, const GLfixed* param) { pga_glMaterialxv(face, pname, param); }
void pga_glMultMatrixxOES(const GLfixed* m) { pga_glMultMatrixx(m); }
// The first argument is a unit enum such as GL_TEXTURE0, not a texture name or a zero-based index.
void pga_glMultiTexCoord4xOES(GLenum texture, GLfixed s, GLfixed t, GLfixed r, GLfixed q) {
    pga_glMultiTexCoord4x(texture, s, t, r, q);
}
void pga_glNormal3xOES(GLfixed nx, GLfixed ny, GLfixed nz) { pga_glNormal3x(nx, ny, nz); }
void pga_glOrthofOES(GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f) {
    pga_glOrthof(l, r, b, t, n, f);
}
void pga_glOrthoxOES(GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f) {
    pga_glOrthox(l, r, b, t, n, f);
}
void pga_glPointParameterxOES(GLenum pname, GLfixed param) { pga_glPointParameterx(pname, param); }
void pga_glPointParameterxvOES(GLenum pname, const GLfixed* params) { pga_glPointParameterxv(pname, params); }
void pga_glPointSizexOES(GLfixed size) { pga_glPointSizex(size); }
void pga_glPolygonOffsetxOES(GLfixed factor, GLfixed units) { pga_glPolygonOffsetx(factor, units); }
void pga_glRenderbufferStorageOES(GLenum target, GLenum internalformat, GLsizei width, GLsizei height) {
    pga_glRenderbufferStorage(target, internalformat, width, height);
}
// The angle is in degrees and is fixed-point like the axis, so 90 degrees arrives as 90 * 65536 =
// 5898240.
void pga_glRotatexOES(GLfixed angle, GLfixed x, GLfixed y, GLfixed z) { pga_glRotatex(angle, x, y, z); }
// Only value is fixed-point, with 32768 for half coverage; invert is an ordinary boolean.
void pga_glSampleCoveragexOES(GLclampx value, GLboolean invert) { pga_glSampleCoveragex(value, invert); }
void pga_glScalexOES(GLfixed x, GLfixed y, GLfixed z) { pga_glScalex(x, y, z); }
// As with fog, pname decides the meaning: GL_TEXTURE_ENV_MODE carries an unscaled enum, whereas a
// GL_RGB_SCALE of 2.0 arrives as 131072.
void pga_glTexEnvxOES(GLenum target, GLenum pname, GLfixed param) { pga_glTexEnvx(target, pname, param); }
void pga_glTexEnvxvOES(GLenum target, GLenum pname, const GLfixed* params) { pga_glTexEnvxv(target, pname, params); }
void pga_glTexParameterxOES(GLenum target, GLenum pname, GLfixed param) { pga_glTexParameterx(target, pname, param); }
void pga_glTexParameterxvOES(GLenum target, GLenum pname, const GLfixed* params) {
    pga_glTexParameterxv(target, pname, params);
}
void pga_glTranslatexOES(GLfixed x, GLfixed y, GLfixed z) { pga_glTranslatex(x, y, z); }
