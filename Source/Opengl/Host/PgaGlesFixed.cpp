// The fixed-point forms of the state setters: each GLfixed value becomes value / 65536 (single precision; double
// for the depth clear value and clip planes) and goes to the float entry point. Values that carry enums or flags
// are converted without scaling.

#include "Opengl/Host/PgaFixed.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "QnLog/QnLog.h"

namespace {

// Reads and writes exactly count values: 65536 becomes 1.0 and 0x8000 becomes 0.5. Callers zero
// the rest of their array or fill it whole.
void Scale(const GLfixed* values, GLfloat* floats, int count) {
    for (int i = 0; i < count; ++i) floats[i] = PgaX2F(values[i]);
}

}  // namespace

void pga_glAlphaFuncx(GLenum func, GLfixed ref) { _gl.glAlphaFunc(func, PgaX2F(ref)); }

void pga_glClearColorx(GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha) {
    _gl.glClearColor(PgaX2F(red), PgaX2F(green), PgaX2F(blue), PgaX2F(alpha));
}

// Double keeps all 32 bits of the value, where a float has room for 24 significant bits.
void pga_glClearDepthx(GLfixed depth) { _gl.glClearDepth(PgaX2D(depth)); }

// Already floating point; it stands here because desktop OpenGL takes the plane equation in
// doubles. The widening is exact.
void pga_glClipPlanef(GLenum p, const GLfloat* eqn) {
    const GLdouble plane[4] = {eqn[0], eqn[1], eqn[2], eqn[3]};
    _gl.glClipPlane(p, plane);
}

// The four coefficients are copied out before the call and transformed by the desktop with the
// current modelview matrix, as in the float form.
void pga_glClipPlanex(GLenum plane, const GLfixed* equation) {
    const GLdouble values[4] = {PgaX2D(equation[0]), PgaX2D(equation[1]), PgaX2D(equation[2]), PgaX2D(equation[3])};
    _gl.glClipPlane(plane, values);
}

void pga_glColor4x(GLfixed red, GLfixed green, GLfixed blue, GLfixed alpha) {
    _gl.glColor4f(PgaX2F(red), PgaX2F(green), PgaX2F(blue), PgaX2F(alpha));
}

void pga_glDepthRangex(GLfixed n, GLfixed f) { _gl.glDepthRange(PgaX2F(n), PgaX2F(f)); }

void pga_glFogx(GLenum pname, GLfixed param) {
    // The fog mode is an enum: GL_LINEAR is 9729 and must arrive as 9729.0, whereas scaling would
    // turn it into about 0.148.
    _gl.glFogf(pname, pname == GL_FOG_MODE ? static_cast<GLfloat>(param) : PgaX2F(param));
}

void pga_glFogxv(GLenum pname, const GLfixed* param) {
    // Zeroed because names other than GL_FOG_COLOR fill just the first element.
    GLfloat values[4] = {};
    if (pname == GL_FOG_MODE)
        values[0] = static_cast<GLfloat>(param[0]);
    else
        Scale(param, values, pname == GL_FOG_COLOR ? 4 : 1);
    _gl.glFogfv(pname, values);
}

void pga_glFrustumx(GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f) {
    _gl.glFrustum(PgaX2F(l), PgaX2F(r), PgaX2F(b), PgaX2F(t), PgaX2F(n), PgaX2F(f));
}

// The single-value form carries a flag, not a quantity, so it is not divided by 65536.
void pga_glLightModelx(GLenum pname, GLfixed param) { _gl.glLightModelf(pname, static_cast<GLfloat>(param)); }

void pga_glLightModelxv(GLenum pname, const GLfixed* param) {
    GLfloat values[4] = {};
    // The ambient colour has four components; for other names one value is read and the rest stay
    // zero.
    Scale(param, values, pname == GL_LIGHT_MODEL_AMBIENT ? 4 : 1);
    _gl.glLightModelfv(pname, values);
}

void pga_glLightx(GLenum light, GLenum pname, GLfixed param) { _gl.glLightf(light, pname, PgaX2F(param)); }

void pga_glLightxv(GLenum light, GLenum pname, const GLfixed* params) {
    GLfloat values[4] = {};
    int count = 0;
    // Relies on the numeric order of the OpenGL enums: GL_AMBIENT, GL_DIFFUSE, GL_SPECULAR and
    // GL_POSITION are consecutive, followed by GL_SPOT_DIRECTION and then the five scalar names
    // from GL_SPOT_EXPONENT to GL_QUADRATIC_ATTENUATION.
    if ((pname >= GL_AMBIENT && pname <= GL_POSITION) || pname == GL_EMISSION)
        count = 4;
    else if (pname == GL_SPOT_DIRECTION)
        count = 3;
    else if (pname >= GL_SPOT_EXPONENT && pname <= GL_QUADRATIC_ATTENUATION)
        count = 1;
    if (count == 0) {
        // Passed on with no value converted: the desktop refuses the name without reading a value.
        QnLogPrint(2, "PGA", "%s: Unsupported parameter %#x\n", "pga_glLightxv", pname);
    }
    Scale(params, values, count);
    _gl.glLightfv(light, pname, values);
}

void pga_glLineWidthx(GLfixed width) { _gl.glLineWidth(PgaX2F(width)); }

// The 16 values keep their column-major order; just the number format changes.
void pga_glLoadMatrixx(const GLfixed* m) {
    GLfloat values[16];
    Scale(m, values, 16);
    _gl.glLoadMatrixf(values);
}

void pga_glMaterialx(GLenum face, GLenum pname, GLfixed param) { _gl.glMaterialf(face, pname, PgaX2F(param)); }

void pga_glMaterialxv(GLenum face, GLenum pname, const GLfixed* param) {
    GLfloat values[4] = {};
    // Shininess is a single number; the other material names are colours of four components.
    Scale(param, values, pname == GL_SHININESS ? 1 : 4);
    _gl.glMaterialfv(face, pname, values);
}

void pga_glMultMatrixx(const GLfixed* m) {
    GLfloat values[16];
    Scale(m, values, 16);
    _gl.glMultMatrixf(values);
}

void pga_glMultiTexCoord4x(GLenum texture, GLfixed s, GLfixed t, GLfixed r, GLfixed q) {
    // The entry point is looked up at run time and may be absent, in which case the command has no
    // effect.
    if (_gl.glMultiTexCoord4f) _gl.glMultiTexCoord4f(texture, PgaX2F(s), PgaX2F(t), PgaX2F(r), PgaX2F(q));
}

void pga_glNormal3x(GLfixed nx, GLfixed ny, GLfixed nz) { _gl.glNormal3f(PgaX2F(nx), PgaX2F(ny), PgaX2F(nz)); }

void pga_glOrthox(GLfixed l, GLfixed r, GLfixed b, GLfixed t, GLfixed n, GLfixed f) {
    _gl.glOrtho(PgaX2F(l), PgaX2F(r), PgaX2F(b), PgaX2F(t), PgaX2F(n), PgaX2F(f));
}

void pga_glPointParameterx(GLenum pname, GLfixed param) {
    if (_gl.glPointParameterf) _gl.glPointParameterf(pname, PgaX2F(param));
}

void pga_glPointParameterxv(GLenum pname, const GLfixed* params) {
    GLfloat values[3] = {};
    // Distance attenuation has three coefficients (constant, linear, quadratic); the other names
    // take one value.
    Scale(params, values, pname == GL_POINT_DISTANCE_ATTENUATION ? 3 : 1);
    if (_gl.glPointParameterfv) _gl.glPointParameterfv(pname, values);
}

void pga_glPointSizex(GLfixed size) { _gl.glPointSize(PgaX2F(size)); }

void pga_glPolygonOffsetx(GLfixed factor, GLfixed units) { _gl.glPolygonOffset(PgaX2F(factor), PgaX2F(units)); }

// The angle is in degrees like the float form's: 5898240 is 90 * 65536 and becomes 90.0.
void pga_glRotatex(GLfixed angle, GLfixed x, GLfixed y, GLfixed z) {
    _gl.glRotatef(PgaX2F(angle), PgaX2F(x), PgaX2F(y), PgaX2F(z));
}

void pga_glSampleCoveragex(GLclampx value, GLboolean invert) {
    // The coverage value is scaled, the flag is not; its mask keeps the low byte, as for the other
    // GLboolean arguments of this layer.
    if (_gl.glSampleCoverage) _gl.glSampleCoverage(PgaX2F(value), invert & 0xFF);
}

void pga_glScalex(GLfixed x, GLfixed y, GLfixed z) { _gl.glScalef(PgaX2F(x), PgaX2F(y), PgaX2F(z)); }

void pga_glTexEnvx(GLenum target, GLenum pname, GLfixed param) {
    // Passed on unscaled so that an enum such as GL_MODULATE (8448) arrives as 8448.0.
    _gl.glTexEnvf(target, pname, static_cast<GLfloat>(param));
}

void pga_glTexEnvxv(GLenum target, GLenum pname, const GLfixed* params) {
    GLfloat values[4] = {};
    // The environment colour is the one name here whose four values are real fixed-point numbers;
    // others hand over their first value unscaled.
    if (pname == GL_TEXTURE_ENV_COLOR)
        Scale(params, values, 4);
    else
        values[0] = static_cast<GLfloat>(params[0]);
    _gl.glTexEnvfv(target, pname, values);
}

void pga_glTexParameterx(GLenum target, GLenum pname, GLfixed param) {
    // Filters and wrap modes are enums, so GL_LINEAR must arrive as 9729.0.
    _gl.glTexParameterf(target, pname, static_cast<GLfloat>(param));
}

void pga_glTexParameterxv(GLenum target, GLenum pname, const GLfixed* params) {
    const GLfloat value = static_cast<GLfloat>(params[0]);
    _gl.glTexParameterfv(target, pname, &value);
}

void pga_glTranslatex(GLfixed x, GLfixed y, GLfixed z) { _gl.glTranslatef(PgaX2F(x), PgaX2F(y), PgaX2F(z)); }
