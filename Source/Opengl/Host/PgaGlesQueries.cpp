// Queries whose answers OpenGL ES gives differently from desktop OpenGL: guest texture names, the compressed
// formats the layer expands, the ES limits, the number of texture units and attributes the layer tracks, the
// fixed-point forms, and the errors the layer found itself.

#include "Opengl/Common/PgaUtils.h"
#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaFixed.h"
#include "Opengl/Host/PgaGlesInternal.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Opengl/Host/PgaTextureFormats.h"
#include "QnLog/QnLog.h"

#include <algorithm>

namespace {

// The texture-unit limits, capped at the units the layer tracks (a guest that used more would name units whose
// state nobody follows), and the attribute limit, capped at the attributes it tracks.
bool IsTextureUnitLimit(GLenum pname) {
    return pname == GL_MAX_TEXTURE_UNITS || pname == GL_MAX_TEXTURE_IMAGE_UNITS ||
           pname == GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS || pname == GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS;
}

bool IsCappedLimit(GLenum pname) { return IsTextureUnitLimit(pname) || pname == GL_MAX_VERTEX_ATTRIBS; }

// The answers of the layer's own, as integers: the number of values written, 0 for names desktop OpenGL answers.
int OwnAnswer(GLenum pname, GLint* values) {
    switch (pname) {
    case GL_TEXTURE_BINDING_2D: {
        PgaContext* context = PgaCurrentContext("pga_glGetIntegerv");
        if (!context) return -1;
        values[0] = static_cast<GLint>(context->boundTexture2D[context->activeTexture - GL_TEXTURE0]);
        return 1;
    }
    case GL_NUM_COMPRESSED_TEXTURE_FORMATS: values[0] = kPgaCompressedFormatCount; return 1;
    case GL_COMPRESSED_TEXTURE_FORMATS: return PgaGetCompressedFormats(values);
    case GL_MAX_VERTEX_UNIFORM_VECTORS: values[0] = 256; return 1;
    case GL_MAX_VARYING_VECTORS: values[0] = 15; return 1;
    case GL_MAX_FRAGMENT_UNIFORM_VECTORS: values[0] = 256; return 1;
    default: break;
    }
    if (IsTextureUnitLimit(pname)) {
        _gl.glGetIntegerv(pname, values);
        values[0] = std::min(values[0], kPgaTextureUnits);
        return 1;
    }
    if (pname == GL_MAX_VERTEX_ATTRIBS) {
        values[0] = static_cast<GLint>(PgaVertexAttribLimit());
        return 1;
    }
    return 0;
}

int FixedValueCount(GLenum pname) {
    switch (pname) {
    case GL_AMBIENT: case GL_DIFFUSE: case GL_SPECULAR: case GL_POSITION: case GL_EMISSION:
    case GL_AMBIENT_AND_DIFFUSE: return 4;
    case GL_SPOT_DIRECTION: return 3;
    default: return 1;
    }
}

void ToFixed(const GLfloat* floats, GLfixed* fixed, int count) {
    for (int i = 0; i < count; ++i) fixed[i] = PgaF2X(floats[i]);
}

}  // namespace

GLenum pga_glGetError() {
    PgaThreadState* state = PgaTlsGet();
    PgaContext* context = state != nullptr ? state->context : nullptr;
    if (context != nullptr && context->pendingError != GL_NO_ERROR) {
        // One error is kept until it is read, as in OpenGL ES: what the desktop found after it goes too.
        const GLenum error = context->pendingError;
        context->pendingError = GL_NO_ERROR;
        _gl.glGetError();
        return error;
    }
    return _gl.glGetError();
}

void pga_glGetIntegerv(GLenum pname, GLint* data) {
    if (OwnAnswer(pname, data) == 0) _gl.glGetIntegerv(pname, data);
}

void pga_glGetFloatv(GLenum pname, GLfloat* data) {
    if (IsCappedLimit(pname)) {
        GLint value = 0;
        OwnAnswer(pname, &value);
        data[0] = static_cast<GLfloat>(value);
        return;
    }
    _gl.glGetFloatv(pname, data);
}

void pga_glGetBooleanv(GLenum pname, GLboolean* data) {
    _gl.glGetBooleanv(pname, data);
    if (IsCappedLimit(pname)) data[0] = 1;
}

void pga_glGetFixedv(GLenum pname, GLfixed* params) {
    if (pname == GL_NUM_COMPRESSED_TEXTURE_FORMATS || pname == GL_COMPRESSED_TEXTURE_FORMATS || IsCappedLimit(pname)) {
        GLint values[kPgaCompressedFormatCount] = {};
        const int count = OwnAnswer(pname, values);
        for (int i = 0; i < count; ++i) params[i] = static_cast<GLfixed>(static_cast<uint32_t>(values[i]) << 16);
        return;
    }
    if (pname == 0x8CA6 || pname == 0x8CA7 || pname == 0x8D60) {
        QnLogPrint(2, "PGA", "%s: Unsupported parameter %#x\n", "pga_glGetFixedv", pname);
        return;
    }
    // Room for the longest list a desktop query writes.
    GLfloat values[1024] = {};
    _gl.glGetFloatv(pname, values);
    ToFixed(values, params, PgaUtilsParamSize(pname));
}

void pga_glGetTexParameteriv(GLenum target, GLenum pname, GLint* params) {
    if (pname != GL_TEXTURE_CROP_RECT_OES) {
        _gl.glGetTexParameteriv(target, pname, params);
        return;
    }
    PgaContext* context = PgaCurrentContext("pga_glGetTexParameteriv");
    if (!context) return;
    if (const PgaTexture* texture = PgaBoundTexture(context)) {
        params[0] = texture->cropX;
        params[1] = texture->cropY;
        params[2] = texture->cropWidth;
        params[3] = texture->cropHeight;
    }
}

void pga_glGetClipPlanef(GLenum plane, GLfloat* equation) {
    GLdouble values[4] = {};
    _gl.glGetClipPlane(plane, values);
    for (int i = 0; i < 4; ++i) equation[i] = static_cast<GLfloat>(values[i]);
}

void pga_glGetClipPlanex(GLenum plane, GLfixed* equation) {
    GLdouble values[4] = {};
    _gl.glGetClipPlane(plane, values);
    for (int i = 0; i < 4; ++i) equation[i] = PgaF2X(values[i]);
}

void pga_glGetLightxv(GLenum light, GLenum pname, GLfixed* params) {
    GLfloat values[4] = {};
    _gl.glGetLightfv(light, pname, values);
    ToFixed(values, params, FixedValueCount(pname));
}

void pga_glGetMaterialxv(GLenum face, GLenum pname, GLfixed* params) {
    GLfloat values[4] = {};
    _gl.glGetMaterialfv(face, pname, values);
    ToFixed(values, params, FixedValueCount(pname));
}

void pga_glGetTexEnvxv(GLenum target, GLenum pname, GLfixed* params) {
    GLfloat values[4] = {};
    _gl.glGetTexEnvfv(target, pname, values);
    if (pname == GL_TEXTURE_ENV_MODE)
        params[0] = static_cast<GLfixed>(values[0]);
    else
        ToFixed(values, params, pname == GL_TEXTURE_ENV_COLOR ? 4 : 1);
}

void pga_glGetTexParameterxv(GLenum target, GLenum pname, GLfixed* params) {
    GLfloat value[4] = {};
    _gl.glGetTexParameterfv(target, pname, value);
    params[0] = static_cast<GLfixed>(value[0]);
}
