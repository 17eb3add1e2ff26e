// Draw calls and the OES draw-texture calls. Around each draw, texture-coordinate arrays of units whose texturing
// is off are switched off (desktop OpenGL would read them, OpenGL ES implementations guests are written for do
// not), every client array the draw reads is checked to lie inside the copy the packet brought, and the
// fixed-point words it reads from buffer objects are converted where they were not before.

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaFixed.h"
#include "Opengl/Host/PgaGlesInternal.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "QnLog/QnLog.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Runs draw between two passes over the texture units. A draw that refuses itself returns from its
// own lambda, so the second pass still runs and switches the arrays back on. That pass goes by
// texCoordArrayParked, set in the first, and so does not depend on texCoordArrayEnabled keeping
// its value meanwhile.
template <typename Draw>
void DrawWithFixups(PgaContext* context, Draw draw) {
    // The client state of a coordinate array belongs to the unit chosen with
    // glClientActiveTexture, so the guest's choice is kept here and put back after each switch.
    // The draw and later pointer calls then see the unit the guest selected.
    const GLenum clientActive = context->clientActiveTexture;
    for (int unit = 0; unit < kPgaTextureUnits; ++unit) {
        PgaTextureUnit& state = context->textureUnits[unit];
        if (!state.texCoordArrayEnabled || state.texture2DEnabled) continue;
        if (!context->texCoordFixupLogged)
            QnLogPrint(3, "PGA", "Disabling the client state of GL_TEXTURE_COORD_ARRAY for index %d\n", unit);
        pga_glClientActiveTexture(GL_TEXTURE0 + unit);
        pga_glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        state.texCoordArrayParked = 1;
        pga_glClientActiveTexture(clientActive);
    }
    draw();
    for (int unit = 0; unit < kPgaTextureUnits; ++unit) {
        PgaTextureUnit& state = context->textureUnits[unit];
        if (!state.texCoordArrayParked) continue;
        // The flag is set at the first array switched back on. The first draw that needs the fixup
        // therefore logs a disabling line for each parked unit but one enabling line, and later
        // draws on this context log nothing.
        if (!context->texCoordFixupLogged) {
            QnLogPrint(3, "PGA", "Enabling the client state of GL_TEXTURE_COORD_ARRAY for index %d\n", unit);
            context->texCoordFixupLogged = 1;
        }
        pga_glClientActiveTexture(GL_TEXTURE0 + unit);
        pga_glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        state.texCoordArrayParked = 0;
        pga_glClientActiveTexture(clientActive);
    }
    // OpenGL leaves the current colour undefined after a draw that took colours from an array;
    // white gives later draws without a colour array a definite value.
    if (context->colorArrayEnabled) pga_glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}

// Whether every vertex up to maxIndex lies inside the copies of the enabled arrays that desktop OpenGL reads from
// client memory; logs the refusal otherwise.
bool Covered(PgaContext* context, uint64_t maxIndex, const char* operation) {
    bool covered = true;
    PgaForEachEnabledArray(context, [&](const PgaClientArray& array, const char*) {
        if (array.fromBuffer || !covered) return;
        // Index n needs n + 1 whole elements. With 12-byte elements and 36 bytes copied, a
        // maxIndex of 2 needs 3 * 12 = 36 and passes, while 3 needs 48 and is refused. The product
        // is formed in 64 bits, so a large 32-bit index cannot wrap it. An enabled array with no
        // copy refuses the draw too.
        covered = array.copy && array.elementBytes > 0 &&
                  (maxIndex + 1) * static_cast<uint64_t>(array.elementBytes) <= array.copyBytes;
    });
    if (!covered)
        QnLogPrint(1, "PGA", "%s: vertex %llu lies beyond the arrays sent, draw refused\n", operation,
                   static_cast<unsigned long long>(maxIndex));
    return covered;
}

// One enabled array outside a buffer object is enough to make the index scan in pga_glDrawElements
// necessary.
bool ReadsClientMemory(PgaContext* context) {
    bool reads = false;
    PgaForEachEnabledArray(context, [&](const PgaClientArray& array, const char*) { reads = reads || !array.fromBuffer; });
    return reads;
}

int IndexBytes(GLenum type) {
    switch (type) {
    case GL_UNSIGNED_BYTE: return 1;
    case GL_UNSIGNED_SHORT: return 2;
    case GL_UNSIGNED_INT: return 4;
    // Zero marks a type that is no index type; pga_glDrawElements then skips its checks and leaves
    // the error to desktop OpenGL.
    default: return 0;
    }
}

// The lowest and highest of count indices.
void IndexRange(const uint8_t* indices, GLsizei count, int bytes, uint64_t* lowest, uint64_t* highest) {
    *lowest = UINT64_MAX;
    *highest = 0;
    // With no indices the range stays inverted (lowest above highest), so callers ask for it with
    // a positive count.
    for (GLsizei i = 0; i < count; ++i) {
        uint32_t value = 0;
        // Copying into a zeroed 32-bit value handles the three index sizes without asking for
        // alignment. It relies on a little-endian host: the bytes 05 01 of a short index give
        // 0x0105, or 261.
        memcpy(&value, indices + static_cast<size_t>(i) * bytes, bytes);
        *lowest = std::min<uint64_t>(*lowest, value);
        *highest = std::max<uint64_t>(*highest, value);
    }
}

// The range of the indices a glDrawElements reads, from the packet or from the bound element-array buffer; false
// when the indices lie outside that buffer.
bool ElementsIndexRange(PgaContext* context, GLsizei count, int bytes, const void* indices, uint64_t* lowest,
                        uint64_t* highest) {
    // With no element-array buffer bound, indices points at the index data itself, which the
    // decoder guarantees to cover count entries.
    if (context->boundElementArrayBuffer == 0) {
        IndexRange(static_cast<const uint8_t*>(indices), count, bytes, lowest, highest);
        return true;
    }
    GLint size = 0;
    _gl.glGetBufferParameteriv(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    // With a buffer bound the pointer argument is a byte offset into it. Six short indices at
    // offset 24 take 12 bytes, so the buffer must hold at least 36.
    const uint64_t offset = reinterpret_cast<uintptr_t>(indices);
    const uint64_t length = static_cast<uint64_t>(count) * bytes;
    if (offset + length > static_cast<uint64_t>(size) || !_gl.glGetBufferSubData) return false;
    std::vector<uint8_t> copy(length);
    _gl.glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, offset, length, copy.data());
    IndexRange(copy.data(), count, bytes, lowest, highest);
    return true;
}

}  // namespace

void pga_glDrawArrays(GLenum mode, GLint first, GLsizei count) {
    PgaContext* context = PgaCurrentContext("pga_glDrawArrays");
    if (!context) return;
    DrawWithFixups(context, [&] {
        if (first >= 0 && count > 0) {
            // Widened before the addition so that a large first and count do not overflow a GLint.
            // For first 10 and count 3 the last vertex read is 12.
            const uint64_t last = static_cast<uint64_t>(first) + count - 1;
            if (!Covered(context, last, "pga_glDrawArrays")) return;
            PgaConvertFixedForDraw(context, static_cast<uint64_t>(first), last);
        }
        _gl.glDrawArrays(mode, first, count);
    });
}

void pga_glDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices) {
    PgaContext* context = PgaCurrentContext("pga_glDrawElements");
    if (!context) return;
    DrawWithFixups(context, [&] {
        const int bytes = IndexBytes(type);
        if (count > 0 && bytes > 0) {
            // The index range is needed for two reasons: to check client copies and to convert
            // fixed-point words. When neither applies the scan is skipped, which also saves
            // reading an element buffer back from the desktop.
            const bool client = ReadsClientMemory(context), fixed = PgaFixedConversionPending(context);
            uint64_t lowest = 0, highest = 0;
            if (client || fixed) {
                if (!ElementsIndexRange(context, count, bytes, indices, &lowest, &highest)) {
                    QnLogPrint(1, "PGA", "%s: indices beyond the element-array buffer, draw refused\n",
                               "pga_glDrawElements");
                    return;
                }
                // Indices are unsigned, so the highest alone decides whether the copies suffice.
                // The check comes before the conversion, so a refused draw converts nothing.
                if (client && !Covered(context, highest, "pga_glDrawElements")) return;
                if (fixed) PgaConvertFixedForDraw(context, lowest, highest);
            }
        }
        _gl.glDrawElements(mode, count, type, indices);
    });
}

void pga_glDrawTexfOES(GLfloat x, GLfloat y, GLfloat z, GLfloat width, GLfloat height) {
    PgaContext* context = PgaCurrentContext("pga_glDrawTexfOES");
    if (!context) return;
    // The depth argument runs from 0 to 1 across the depth range. The projection below maps z to
    // 2z - 1, so 0 lands on the near end, 0.5 in the middle and 1 on the far end.
    z = std::clamp(z, 0.0f, 1.0f);
    const GLenum active = context->activeTexture, clientActive = context->clientActiveTexture;
    _gl.glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
    _gl.glPushAttrib(0x000FFFFF);
    // GL_MODELVIEW comes last so that it is the current matrix when glOrtho is called below. The
    // projection stays the identity, and the product of the two is the same as if glOrtho had gone
    // there.
    for (GLenum mode : {GL_PROJECTION, GL_TEXTURE, GL_MODELVIEW}) {
        _gl.glMatrixMode(mode);
        _gl.glPushMatrix();
        _gl.glLoadIdentity();
    }
    GLfloat viewport[4] = {};
    _gl.glGetFloatv(GL_VIEWPORT, viewport);
    // Makes one unit equal one window pixel, counted from the window origin and not from the
    // viewport corner. With a viewport of 0, 0, 800, 480 an x of 400 falls on the centre.
    _gl.glOrtho(viewport[0], viewport[0] + viewport[2], viewport[1], viewport[1] + viewport[3], 0, -1);
    const GLuint arrayBuffer = context->boundArrayBuffer, elementBuffer = context->boundElementArrayBuffer;
    // With an array buffer bound, the addresses given to the pointer calls below would be taken as
    // offsets into it.
    if (arrayBuffer) pga_glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (elementBuffer) pga_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    GLint planes = 0;
    _gl.glGetIntegerv(GL_MAX_CLIP_PLANES, &planes);
    for (GLint i = 0; i < planes; ++i) _gl.glDisable(GL_CLIP_PLANE0 + i);
    // The rectangle takes its colour and coordinates from nothing but the current colour and the crop rectangles:
    // no lighting, and no array of the guest's (which may hold fewer than four vertices) is read.
    _gl.glDisable(GL_LIGHTING);
    // These switches go straight to the desktop and bypass the context, whose record of the
    // guest's arrays stays as it was; glPopClientAttrib brings the desktop back in line with it.
    _gl.glDisableClientState(GL_COLOR_ARRAY);
    _gl.glDisableClientState(GL_NORMAL_ARRAY);
    for (int unit = 0; unit < kPgaTextureUnits; ++unit) {
        _gl.glClientActiveTexture(GL_TEXTURE0 + unit);
        _gl.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    }
    for (int index = 0; index < kPgaVertexAttribs; ++index)
        if (context->vertexAttribArrayEnabled[index]) _gl.glDisableVertexAttribArray(index);

    // The desktop keeps the addresses given to glTexCoordPointer and reads them at the draw, so
    // the coordinates of each unit need their own row, alive until then.
    GLfloat coordinates[kPgaTextureUnits][8];
    bool any = false;
    for (int unit = 0; unit < kPgaTextureUnits; ++unit) {
        if (!context->textureUnits[unit].texture2DEnabled) continue;
        const GLuint name = context->boundTexture2D[unit];
        auto entry = context->textureMap.find(name);
        // A unit whose texture is unknown is left out, and the others are still drawn. If no unit
        // remains, any stays false and no rectangle is drawn.
        if (entry == context->textureMap.end()) {
            QnLogPrint(2, "PGA", "%s: Tex unit %d enabled but tex %d not found in map\n", "pga_glDrawTexfOES", unit,
                       name);
            continue;
        }
        const PgaTexture& texture = *entry->second;
        GLint w = 0, h = 0;
        _gl.glActiveTexture(GL_TEXTURE0 + unit);
        _gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        _gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        // A level without storage reports size 0; dividing by 1 instead keeps the coordinates
        // finite.
        const GLfloat fw = w > 0 ? static_cast<GLfloat>(w) : 1.0f, fh = h > 0 ? static_cast<GLfloat>(h) : 1.0f;
        // The crop rectangle is in texels. On a texture 256 wide, cropX 64 and cropWidth 128 give
        // s0 = 0.25 and s1 = 0.75.
        const GLfloat s0 = texture.cropX / fw, s1 = (texture.cropX + texture.cropWidth) / fw;
        const GLfloat t0 = texture.cropY / fh, t1 = (texture.cropY + texture.cropHeight) / fh;
        const GLfloat pairs[8] = {s0, t0, s0, t1, s1, t1, s1, t0};
        memcpy(coordinates[unit], pairs, sizeof pairs);
        _gl.glClientActiveTexture(GL_TEXTURE0 + unit);
        _gl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        _gl.glTexCoordPointer(2, GL_FLOAT, 0, coordinates[unit]);
        any = true;
    }
    if (any) {
        // The corners follow the same order as the coordinate pairs above. For x 10, y 20, width
        // 100 and height 50 they are (10,20), (10,70), (110,70) and (110,20), which a fan turns
        // into two triangles.
        const GLfloat quad[12] = {x, y, z, x, y + height, z, x + width, y + height, z, x + width, y, z};
        _gl.glEnableClientState(GL_VERTEX_ARRAY);
        _gl.glVertexPointer(3, GL_FLOAT, 0, quad);
        DrawWithFixups(context, [] { _gl.glDrawArrays(GL_TRIANGLE_FAN, 0, 4); });
    }
    // Must precede the matrix pops: each unit has its own texture matrix stack, and the push above
    // was made on this one.
    _gl.glActiveTexture(active);
    _gl.glClientActiveTexture(clientActive);
    if (arrayBuffer) pga_glBindBuffer(GL_ARRAY_BUFFER, arrayBuffer);
    if (elementBuffer) pga_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elementBuffer);
    for (GLenum mode : {GL_MODELVIEW, GL_TEXTURE, GL_PROJECTION}) {
        _gl.glMatrixMode(mode);
        _gl.glPopMatrix();
    }
    // Comes after the loop, which leaves the matrix mode changed.
    _gl.glPopAttrib();
    _gl.glPopClientAttrib();
}

void pga_glDrawTexfvOES(const GLfloat* coords) {
    pga_glDrawTexfOES(coords[0], coords[1], coords[2], coords[3], coords[4]);
}

// Whole numbers are window units as they stand and are not divided by 65536, unlike the arguments
// of pga_glDrawTexxOES.
void pga_glDrawTexiOES(GLint x, GLint y, GLint z, GLint width, GLint height) {
    pga_glDrawTexfOES(static_cast<GLfloat>(x), static_cast<GLfloat>(y), static_cast<GLfloat>(z),
                      static_cast<GLfloat>(width), static_cast<GLfloat>(height));
}

void pga_glDrawTexivOES(const GLint* coords) {
    pga_glDrawTexiOES(coords[0], coords[1], coords[2], coords[3], coords[4]);
}

void pga_glDrawTexsOES(GLshort x, GLshort y, GLshort z, GLshort width, GLshort height) {
    pga_glDrawTexiOES(x, y, z, width, height);
}

void pga_glDrawTexsvOES(const GLshort* coords) {
    pga_glDrawTexiOES(coords[0], coords[1], coords[2], coords[3], coords[4]);
}

// Fixed-point arguments: 0x18000 becomes 1.5. The float form then clamps z.
void pga_glDrawTexxOES(GLfixed x, GLfixed y, GLfixed z, GLfixed width, GLfixed height) {
    pga_glDrawTexfOES(PgaX2F(x), PgaX2F(y), PgaX2F(z), PgaX2F(width), PgaX2F(height));
}

void pga_glDrawTexxvOES(const GLfixed* coords) {
    pga_glDrawTexxOES(coords[0], coords[1], coords[2], coords[3], coords[4]);
}
