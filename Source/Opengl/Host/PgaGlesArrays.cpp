// Vertex arrays: arrays carried in packets (copied once, GL_FIXED converted to float and GL_BYTE coordinates
// widened to float in the copy), arrays in buffer objects (the buffer converted once, on the first pointer call
// that uses it with GL_FIXED or GL_BYTE).

#include "Opengl/Common/PgaUtils.h"
#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaDecode.h"
#include "Opengl/Host/PgaFixed.h"
#include "Opengl/Host/PgaGlesInternal.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "QnLog/QnLog.h"

#include <cstring>
#include <new>

namespace {

// Kinds of client arrays, for what they accept and for their log texts.
enum class Kind { Vertex, Color, Normal, TexCoord, Attrib };

const char* PointerName(Kind kind) {
    switch (kind) {
    case Kind::Color: return "ColorPointer";
    case Kind::Normal: return "NormalPointer";
    case Kind::TexCoord: return "TexCoordPointer";
    default: return "VertexPointer";
    }
}

// Desktop OpenGL has no GL_BYTE vertex or texture coordinates, which OpenGL ES 1.1 has.
bool Widened(Kind kind, GLenum type) { return type == GL_BYTE && (kind == Kind::Vertex || kind == Kind::TexCoord); }

// Bytes of one component as desktop OpenGL reads it; 8, the most of any type, for types it refuses anyway.
int ComponentBytes(GLenum type) {
    switch (type) {
    case GL_BYTE: case GL_UNSIGNED_BYTE: return 1;
    case GL_SHORT: case GL_UNSIGNED_SHORT: case GL_HALF_FLOAT: return 2;
    case GL_INT: case GL_UNSIGNED_INT: case GL_FLOAT: case GL_FIXED: return 4;
    default: return 8;
    }
}

void ConvertFixedWords(const uint8_t* from, uint8_t* to, int words) {
    for (int i = 0; i < words; ++i) {
        GLfixed value;
        memcpy(&value, from + 4 * i, 4);
        const GLfloat converted = PgaX2F(value);
        memcpy(to + 4 * i, &converted, 4);
    }
}

void WidenBytes(const uint8_t* from, uint8_t* to, int count) {
    for (int i = 0; i < count; ++i) {
        const GLfloat converted = static_cast<GLbyte>(from[i]);
        memcpy(to + 4 * i, &converted, 4);
    }
}

void PointerCall(Kind kind, GLuint index, GLint components, GLenum type, GLboolean normalized, GLsizei stride,
                 const void* pointer) {
    switch (kind) {
    case Kind::Vertex: pga_glVertexPointer(components, type, stride, pointer); break;
    case Kind::Color: pga_glColorPointer(components, type, stride, pointer); break;
    case Kind::Normal: pga_glNormalPointer(type, stride, pointer); break;
    case Kind::TexCoord: pga_glTexCoordPointer(components, type, stride, pointer); break;
    case Kind::Attrib: pga_glVertexAttribPointer(index, components, type, normalized, stride, pointer); break;
    }
}

// Replaces the slot's copy by the N bytes of the packet, converted to floats where desktop OpenGL needs them;
// returns the type desktop OpenGL is given.
GLenum CopyArray(PgaClientArray& slot, Kind kind, int components, GLenum type, GLsizei dataLen, const void* data) {
    const size_t bytes = dataLen > 0 ? static_cast<size_t>(dataLen) : 0;
    slot = PgaClientArray{};
    if (Widened(kind, type) && components > 0) {
        const int count = static_cast<int>(bytes / components);
        slot.copy.reset(new (std::nothrow) uint8_t[static_cast<size_t>(count) * components * 4]);
        if (!slot.copy) return type;
        WidenBytes(static_cast<const uint8_t*>(data), slot.copy.get(), count * components);
        slot.copyBytes = static_cast<size_t>(count) * components * 4;
        type = GL_FLOAT;
    } else {
        slot.copy.reset(new (std::nothrow) uint8_t[bytes]);
        if (!slot.copy) return type;
        if (bytes) memcpy(slot.copy.get(), data, bytes);
        slot.copyBytes = bytes;
        if (type == GL_FIXED && components > 0) {
            PgaPointerArrayX2FReplace(static_cast<int>(bytes / (components * PgaSizeof(type))), components, 0,
                                      slot.copy.get());
            type = GL_FLOAT;
        }
    }
    slot.elementBytes = components * ComponentBytes(type);
    return type;
}

PgaClientArray* AttribSlot(PgaContext* context, GLuint index, const char* operation) {
    return PgaValidAttrib(index, operation) ? &context->vertexAttribArrayCopy[index] : nullptr;
}

// The Data forms of the fixed-function arrays.
void ArrayData(Kind kind, PgaContext* context, PgaClientArray& slot, GLenum unit, int components, GLenum type,
               GLsizei dataLen, const void* data) {
    type = CopyArray(slot, kind, components, type, dataLen, data);
    if (_gl.glBindBuffer) _gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (kind == Kind::TexCoord && _gl.glClientActiveTexture) _gl.glClientActiveTexture(unit);
    PointerCall(kind, 0, components, type, 0, 0, slot.copy.get());
    if (kind == Kind::TexCoord) pga_glClientActiveTexture(context->clientActiveTexture);
    pga_glBindBuffer(GL_ARRAY_BUFFER, context->boundArrayBuffer);
}

// Converts a buffer the first time a pointer call uses it with GL_FIXED or with widened GL_BYTE data, and warns
// when a converted buffer is used with another type. Returns the record, or null when the buffer has none.
PgaVboParams* PrepareBuffer(PgaContext* context, Kind kind, GLenum type) {
    const GLuint name = context->boundArrayBuffer;
    auto entry = context->bufferMap.find(name);
    if (entry == context->bufferMap.end() || !entry->second) return nullptr;
    PgaVboParams* record = entry->second.get();
    const bool widened = Widened(kind, type);
    if ((record->fixedConverted && type != GL_FIXED) || (record->byteConverted && !widened))
        QnLogPrint(2, "PGA", "::::: For %s type is not %s, but data has been converted for VBO %u\n",
                   PointerName(kind), record->fixedConverted ? "GL_FIXED" : "GL_BYTE", name);
    const bool convert = !record->fixedConverted && !record->byteConverted && record->data &&
                         (type == GL_FIXED || widened);
    if (!convert) return record;
    const int size = widened ? record->size * 4 : record->size;
    std::unique_ptr<uint8_t[]> converted(new (std::nothrow) uint8_t[size]);
    if (!converted) return record;
    if (widened) {
        WidenBytes(record->data.get(), converted.get(), record->size);
        record->byteConverted = 1;
    } else {
        ConvertFixedWords(record->data.get(), converted.get(), record->size / 4);
        record->fixedConverted = 1;
    }
    if (PgaDecodeTraceOn())
        QnLogPrint(3, "PGA", "::::: For %s data of size %u has been converted for VBO %u\n", PointerName(kind),
                   record->size, name);
    _gl.glBufferData(GL_ARRAY_BUFFER, size, converted.get(), record->usage);
    return record;
}

// The Offset forms: the pointer is an offset into the buffer bound to GL_ARRAY_BUFFER.
void ArrayOffset(Kind kind, PgaContext* context, PgaClientArray& slot, GLuint index, GLint size, GLenum type,
                 GLboolean normalized, GLsizei stride, GLuint offset) {
    if (context->boundArrayBuffer == 0) {
        // Without a buffer, desktop OpenGL would take the offset for an address of the renderer.
        QnLogPrint(1, "PGA", "::::: For %s no buffer is bound to GL_ARRAY_BUFFER\n", PointerName(kind));
        return;
    }
    PgaVboParams* record = PrepareBuffer(context, kind, type);
    if (type == GL_FIXED) type = GL_FLOAT;
    if (Widened(kind, type) && record && record->byteConverted) {
        // Each byte of a widened buffer became four.
        offset *= 4;
        stride *= 4;
        type = GL_FLOAT;
    }
    if (PgaDecodeTraceOn()) {
        if (kind == Kind::Normal)
            QnLogPrint(3, "PGA", "gl: Calling glNormalPointer(%#x %d %u)\n", type, stride, offset);
        else if (kind != Kind::Attrib)
            QnLogPrint(3, "PGA", "gl: Calling gl%s(%d 0x%#x %d %u)\n", PointerName(kind), size, type, stride, offset);
    }
    slot.fromBuffer = 1;
    PointerCall(kind, index, size, type, normalized, stride, reinterpret_cast<const void*>(uintptr_t{offset}));
}

}  // namespace

int PgaPointerArrayX2FReplace(int count, int components, int stride, void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    const int step = stride ? stride : components * 4;
    for (int i = 0; i < count; ++i) ConvertFixedWords(bytes + i * step, bytes + i * step, components);
    return count;
}

bool PgaValidAttrib(GLuint index, const char* operation) {
    if (index < kPgaVertexAttribs) return true;
    QnLogPrint(2, "PGA", "%s: attribute %u beyond the %d attributes\n", operation, index, kPgaVertexAttribs);
    return false;
}

void PgaUploadConvertedRange(PgaVboParams* record, int offset, int size) {
    if (record->byteConverted) {
        std::unique_ptr<uint8_t[]> converted(new (std::nothrow) uint8_t[static_cast<size_t>(size) * 4]);
        if (!converted) return;
        WidenBytes(record->data.get() + offset, converted.get(), size);
        _gl.glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(offset) * 4, static_cast<GLsizeiptr>(size) * 4,
                            converted.get());
        return;
    }
    // Whole words only: a partly written word is converted again as a whole.
    const int first = offset / 4 * 4;
    const int end = (offset + size + 3) / 4 * 4 <= record->size ? (offset + size + 3) / 4 * 4 : record->size / 4 * 4;
    if (end <= first) return;
    std::unique_ptr<uint8_t[]> converted(new (std::nothrow) uint8_t[end - first]);
    if (!converted) return;
    ConvertFixedWords(record->data.get() + first, converted.get(), (end - first) / 4);
    _gl.glBufferSubData(GL_ARRAY_BUFFER, first, end - first, converted.get());
}

void pga_glVertexPointerData(GLint size, GLenum type, GLsizei dataLen, const GLvoid* data) {
    if (PgaContext* context = PgaCurrentContext("pga_glVertexPointerData"))
        ArrayData(Kind::Vertex, context, context->vertexArrayCopy, 0, size, type, dataLen, data);
}

void pga_glColorPointerData(GLenum type, GLsizei dataLen, const GLvoid* data) {
    if (PgaContext* context = PgaCurrentContext("pga_glColorPointerData"))
        ArrayData(Kind::Color, context, context->colorArrayCopy, 0, 4, type, dataLen, data);
}

void pga_glNormalPointerData(GLenum type, GLsizei dataLen, const GLvoid* data) {
    if (PgaContext* context = PgaCurrentContext("pga_glNormalPointerData"))
        ArrayData(Kind::Normal, context, context->normalArrayCopy, 0, 3, type, dataLen, data);
}

void pga_glTexCoordPointerData(GLenum unit, GLint size, GLenum type, GLsizei dataLen, const GLvoid* data) {
    PgaContext* context = PgaCurrentContext("pga_glTexCoordPointerData");
    if (!context) return;
    if (unit < GL_TEXTURE0 || unit >= GL_TEXTURE0 + kPgaTextureUnits) {
        QnLogPrint(2, "PGA", "%s: texture unit %#x beyond the %d units\n", "pga_glTexCoordPointerData", unit,
                   kPgaTextureUnits);
        return;
    }
    ArrayData(Kind::TexCoord, context, context->texCoordArrayCopy[unit - GL_TEXTURE0], unit, size, type, dataLen,
              data);
}

void pga_glVertexAttribPointerData(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei dataLen,
                                   const GLvoid* data) {
    PgaContext* context = PgaCurrentContext("PgaDecodeGles");
    if (!context) return;
    PgaClientArray* slot = AttribSlot(context, index, "pga_glVertexAttribPointerData");
    if (!slot) return;
    type = CopyArray(*slot, Kind::Attrib, size, type, dataLen, data);
    const GLuint bound = context->boundArrayBuffer;
    if (bound != 0) pga_glBindBuffer(GL_ARRAY_BUFFER, 0);
    pga_glVertexAttribPointer(index, size, type, normalized, 0, slot->copy.get());
    if (context->boundArrayBuffer != bound) pga_glBindBuffer(GL_ARRAY_BUFFER, bound);
}

void pga_glVertexPointerOffset(GLint size, GLenum type, GLsizei stride, GLuint offset) {
    if (PgaContext* context = PgaCurrentContext("pga_glVertexPointerOffset"))
        ArrayOffset(Kind::Vertex, context, context->vertexArrayCopy, 0, size, type, 0, stride, offset);
}

void pga_glColorPointerOffset(GLint size, GLenum type, GLsizei stride, GLuint offset) {
    if (PgaContext* context = PgaCurrentContext("pga_glColorPointerOffset"))
        ArrayOffset(Kind::Color, context, context->colorArrayCopy, 0, size, type, 0, stride, offset);
}

void pga_glNormalPointerOffset(GLenum type, GLsizei stride, GLuint offset) {
    if (PgaContext* context = PgaCurrentContext("pga_glNormalPointerOffset"))
        ArrayOffset(Kind::Normal, context, context->normalArrayCopy, 0, 3, type, 0, stride, offset);
}

void pga_glTexCoordPointerOffset(GLint size, GLenum type, GLsizei stride, GLuint offset) {
    if (PgaContext* context = PgaCurrentContext("pga_glTexCoordPointerOffset"))
        ArrayOffset(Kind::TexCoord, context, context->texCoordArrayCopy[context->clientActiveTexture - GL_TEXTURE0],
                    0, size, type, 0, stride, offset);
}

void pga_glVertexAttribPointerOffset(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                                     GLuint offset) {
    PgaContext* context = PgaCurrentContext("pga_glVertexAttribPointerOffset");
    if (!context) return;
    if (PgaClientArray* slot = AttribSlot(context, index, "pga_glVertexAttribPointerOffset"))
        ArrayOffset(Kind::Attrib, context, *slot, index, size, type, normalized, stride, offset);
}
