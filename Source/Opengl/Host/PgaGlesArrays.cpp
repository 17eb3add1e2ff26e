// Vertex arrays: arrays carried in packets (copied once, GL_FIXED converted to float and GL_BYTE coordinates
// widened to float in the copy), arrays in buffer objects (GL_FIXED words converted in the desktop buffer as draws
// first read them; a buffer of GL_BYTE coordinates widened whole on the first pointer call that uses it so). Sizes,
// types, strides, attributes and texture units outside what OpenGL ES takes are refused with its errors.

#include "Opengl/Common/PgaUtils.h"
#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaDecode.h"
#include "Opengl/Host/PgaFixed.h"
#include "Opengl/Host/PgaGlesInternal.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "QnLog/QnLog.h"

#include <algorithm>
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

// Whether OpenGL ES takes an array of the kind with these size, type and stride; records its error otherwise.
bool ValidArray(Kind kind, GLint size, GLenum type, GLsizei stride) {
    const bool coordinates = type == GL_BYTE || type == GL_SHORT || type == GL_FIXED || type == GL_FLOAT;
    bool sizeTaken = size >= 2 && size <= 4, typeTaken = coordinates;
    switch (kind) {
    case Kind::Vertex: case Kind::TexCoord: break;
    case Kind::Normal: sizeTaken = true; break;
    case Kind::Color:
        sizeTaken = size == 4;
        typeTaken = type == GL_UNSIGNED_BYTE || type == GL_FIXED || type == GL_FLOAT;
        break;
    case Kind::Attrib:
        sizeTaken = size >= 1 && size <= 4;
        typeTaken = coordinates || type == GL_UNSIGNED_BYTE || type == GL_UNSIGNED_SHORT;
        break;
    }
    if (!typeTaken) {
        PgaRecordError(GL_INVALID_ENUM);
        return false;
    }
    if (!sizeTaken || stride < 0) {
        PgaRecordError(GL_INVALID_VALUE);
        return false;
    }
    return true;
}

PgaClientArray* AttribSlot(PgaContext* context, GLuint index) {
    return PgaValidAttrib(index) ? &context->vertexAttribArrayCopy[index] : nullptr;
}

// The Data forms of the fixed-function arrays.
void ArrayData(Kind kind, PgaContext* context, PgaClientArray& slot, GLenum unit, int components, GLenum type,
               GLsizei dataLen, const void* data) {
    if (!ValidArray(kind, components, type, 0)) return;
    type = CopyArray(slot, kind, components, type, dataLen, data);
    if (_gl.glBindBuffer) _gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (kind == Kind::TexCoord && _gl.glClientActiveTexture) _gl.glClientActiveTexture(unit);
    PointerCall(kind, 0, components, type, 0, 0, slot.copy.get());
    if (kind == Kind::TexCoord) pga_glClientActiveTexture(context->clientActiveTexture);
    pga_glBindBuffer(GL_ARRAY_BUFFER, context->boundArrayBuffer);
}

PgaVboParams* BoundRecord(PgaContext* context) {
    auto entry = context->bufferMap.find(context->boundArrayBuffer);
    return entry == context->bufferMap.end() ? nullptr : entry->second.get();
}

// Widens a buffer of GL_BYTE coordinates to floats the first time a pointer call uses it so: every byte becomes four,
// so the whole buffer goes at once.
void WidenBuffer(PgaVboParams* record, Kind kind, GLuint name) {
    if (record->byteConverted || !record->data) return;
    std::unique_ptr<uint8_t[]> widened(new (std::nothrow) uint8_t[static_cast<size_t>(record->size) * 4]);
    if (!widened) return;
    WidenBytes(record->data.get(), widened.get(), record->size);
    record->byteConverted = 1;
    record->fixedSpans.clear();
    if (PgaDecodeTraceOn())
        QnLogPrint(3, "PGA", "::::: For %s data of size %u has been converted for VBO %u\n", PointerName(kind),
                   record->size, name);
    _gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(record->size) * 4, widened.get(), record->usage);
}

// Whether the bytes [begin, end) hold a word the desktop holds as a float.
bool TouchesConverted(const PgaVboParams& record, uint64_t begin, uint64_t end);

// Warns (once for each buffer) when a pointer of another type reads data that was converted for another array.
void WarnMixed(PgaVboParams* record, Kind kind, const char* converted, GLuint name) {
    if (record->mixedWarned) return;
    record->mixedWarned = 1;
    QnLogPrint(2, "PGA", "::::: For %s type is not %s, but data has been converted for VBO %u\n", PointerName(kind),
               converted, name);
}

// The Offset forms: the pointer is an offset into the buffer bound to GL_ARRAY_BUFFER. GL_FIXED words are converted
// by the draws that read them; GL_BYTE coordinates widen the whole buffer now.
void ArrayOffset(Kind kind, PgaContext* context, PgaClientArray& slot, GLuint index, GLint size, GLenum type,
                 GLboolean normalized, GLsizei stride, GLuint offset) {
    if (!ValidArray(kind, size, type, stride)) return;
    if (context->boundArrayBuffer == 0) {
        // Without a buffer, desktop OpenGL would take the offset for an address of the renderer.
        QnLogPrint(1, "PGA", "::::: For %s no buffer is bound to GL_ARRAY_BUFFER\n", PointerName(kind));
        return;
    }
    const GLuint name = context->boundArrayBuffer;
    PgaVboParams* record = BoundRecord(context);
    slot.fixedBuffer = 0;
    slot.fixedLayout = {};
    if (type == GL_FIXED) {
        if (record && record->byteConverted) WarnMixed(record, kind, "GL_BYTE", name);
        if (record && record->data && !record->byteConverted) {
            slot.fixedBuffer = name;
            slot.fixedLayout = {offset, stride != 0 ? static_cast<uint32_t>(stride) : static_cast<uint32_t>(size) * 4,
                                size};
        }
        type = GL_FLOAT;
    } else if (Widened(kind, type)) {
        if (record) WidenBuffer(record, kind, name);
        if (record && record->byteConverted) {
            // Each byte of a widened buffer became four.
            offset *= 4;
            stride *= 4;
            type = GL_FLOAT;
        }
    } else if (record && record->byteConverted) {
        WarnMixed(record, kind, "GL_BYTE", name);
    } else if (record && TouchesConverted(*record, offset, uint64_t{offset} + size * ComponentBytes(type))) {
        WarnMixed(record, kind, "GL_FIXED", name);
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

// ------------------------------------------------------------------------------ fixed-point words in buffers

uint64_t ElementBytes(const PgaFixedLayout& layout) { return static_cast<uint64_t>(layout.components) * 4; }

// Visits every word of the span's vertices that overlaps the bytes [begin, end), as its byte offset.
template <typename Visit>
void ForEachSpanWord(const PgaFixedSpan& span, uint64_t begin, uint64_t end, Visit visit) {
    const PgaFixedLayout& layout = span.layout;
    const uint64_t elementBytes = ElementBytes(layout), stride = std::max<uint64_t>(layout.stride, 1);
    if (end <= layout.offset) return;
    const uint64_t low = begin > layout.offset + elementBytes ? (begin - layout.offset - elementBytes) / stride : 0;
    const uint64_t high = std::min<uint64_t>(span.last, (end - 1 - layout.offset) / stride);
    for (uint64_t vertex = std::max(low, span.first); vertex <= high; ++vertex) {
        const uint64_t at = layout.offset + vertex * layout.stride;
        for (int component = 0; component < layout.components; ++component) {
            const uint64_t word = at + 4 * static_cast<uint64_t>(component);
            if (word < end && word + 4 > begin) visit(word);
        }
    }
}

bool TouchesConverted(const PgaVboParams& record, uint64_t begin, uint64_t end) {
    bool touches = false;
    for (const PgaFixedSpan& span : record.fixedSpans)
        ForEachSpanWord(span, begin, end, [&](uint64_t) { touches = true; });
    return touches;
}

// Uploads the copy's bytes [begin, end) (widened to whole converted words) into the desktop buffer bound to
// GL_ARRAY_BUFFER: floats for the words of the spans, the copy's own bytes elsewhere.
void UploadSpanBytes(const PgaVboParams& record, uint64_t begin, uint64_t end) {
    for (bool widened = true; widened;) {
        widened = false;
        for (const PgaFixedSpan& span : record.fixedSpans)
            ForEachSpanWord(span, begin, end, [&](uint64_t word) {
                if (word < begin || word + 4 > end) {
                    begin = std::min(begin, word);
                    end = std::max(end, word + 4);
                    widened = true;
                }
            });
    }
    end = std::min<uint64_t>(end, static_cast<uint64_t>(record.size));
    if (end <= begin) return;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[end - begin]);
    if (!bytes) return;
    memcpy(bytes.get(), record.data.get() + begin, end - begin);
    for (const PgaFixedSpan& span : record.fixedSpans)
        ForEachSpanWord(span, begin, end, [&](uint64_t word) {
            if (word + 4 <= end) ConvertFixedWords(record.data.get() + word, bytes.get() + (word - begin), 1);
        });
    _gl.glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(begin), static_cast<GLsizeiptr>(end - begin),
                        bytes.get());
}

// The last vertex of the layout that lies wholly inside the buffer; false when none does.
bool LastVertexInBuffer(const PgaVboParams& record, const PgaFixedLayout& layout, uint64_t* last) {
    const uint64_t elementBytes = ElementBytes(layout);
    if (layout.components <= 0 || layout.stride == 0 ||
        static_cast<uint64_t>(record.size) < layout.offset + elementBytes)
        return false;
    *last = (record.size - layout.offset - elementBytes) / layout.stride;
    return true;
}

// The record of an array's fixed-point buffer, while the buffer still holds that data.
PgaVboParams* FixedRecord(PgaContext* context, const PgaClientArray& array) {
    if (array.fixedBuffer == 0) return nullptr;
    auto entry = context->bufferMap.find(array.fixedBuffer);
    if (entry == context->bufferMap.end() || !entry->second || !entry->second->data || entry->second->byteConverted)
        return nullptr;
    return entry->second.get();
}

PgaFixedSpan* FindSpan(PgaVboParams& record, const PgaFixedLayout& layout) {
    for (PgaFixedSpan& span : record.fixedSpans)
        if (span.layout == layout) return &span;
    return nullptr;
}

}  // namespace

void PgaConvertFixedForDraw(PgaContext* context, uint64_t first, uint64_t last) {
    GLuint bound = context->boundArrayBuffer;  // the desktop's GL_ARRAY_BUFFER binding
    PgaForEachEnabledArray(context, [&](const PgaClientArray& array, const char* pointerName) {
        PgaVboParams* record = FixedRecord(context, array);
        uint64_t inBuffer = 0;
        if (!record || !LastVertexInBuffer(*record, array.fixedLayout, &inBuffer) || first > inBuffer) return;
        const uint64_t to = std::min(last, inBuffer);
        // The vertices a span grows by: before it and after it (a gap between goes too, so a span stays whole).
        uint64_t ranges[2][2];
        int count = 0;
        PgaFixedSpan* span = FindSpan(*record, array.fixedLayout);
        if (span == nullptr) {
            record->fixedSpans.push_back({array.fixedLayout, first, to});
            ranges[count][0] = first, ranges[count++][1] = to;
        } else {
            if (first < span->first) ranges[count][0] = first, ranges[count++][1] = span->first - 1;
            if (to > span->last) ranges[count][0] = span->last + 1, ranges[count++][1] = to;
            span->first = std::min(span->first, first);
            span->last = std::max(span->last, to);
        }
        if (count == 0) return;
        if (bound != array.fixedBuffer) {
            bound = array.fixedBuffer;
            _gl.glBindBuffer(GL_ARRAY_BUFFER, bound);
        }
        uint64_t converted = 0;
        const PgaFixedLayout& layout = array.fixedLayout;
        for (int i = 0; i < count; ++i) {
            UploadSpanBytes(*record, layout.offset + ranges[i][0] * layout.stride,
                            layout.offset + ranges[i][1] * layout.stride + ElementBytes(layout));
            converted += (ranges[i][1] - ranges[i][0] + 1) * ElementBytes(layout);
        }
        if (PgaDecodeTraceOn())
            QnLogPrint(3, "PGA", "::::: For %s data of size %u has been converted for VBO %u\n", pointerName,
                       static_cast<unsigned>(converted), array.fixedBuffer);
    });
    if (bound != context->boundArrayBuffer) _gl.glBindBuffer(GL_ARRAY_BUFFER, context->boundArrayBuffer);
}

bool PgaFixedConversionPending(PgaContext* context) {
    bool pending = false;
    PgaForEachEnabledArray(context, [&](const PgaClientArray& array, const char*) {
        PgaVboParams* record = FixedRecord(context, array);
        uint64_t inBuffer = 0;
        if (!record || !LastVertexInBuffer(*record, array.fixedLayout, &inBuffer)) return;
        const PgaFixedSpan* span = FindSpan(*record, array.fixedLayout);
        pending = pending || span == nullptr || span->first > 0 || span->last < inBuffer;
    });
    return pending;
}

int PgaPointerArrayX2FReplace(int count, int components, int stride, void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    const int step = stride ? stride : components * 4;
    for (int i = 0; i < count; ++i) ConvertFixedWords(bytes + i * step, bytes + i * step, components);
    return count;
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
    UploadSpanBytes(*record, static_cast<uint64_t>(offset), static_cast<uint64_t>(offset) + size);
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
        PgaRecordError(GL_INVALID_ENUM);
        return;
    }
    ArrayData(Kind::TexCoord, context, context->texCoordArrayCopy[unit - GL_TEXTURE0], unit, size, type, dataLen,
              data);
}

void pga_glVertexAttribPointerData(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei dataLen,
                                   const GLvoid* data) {
    PgaContext* context = PgaCurrentContext("PgaDecodeGles");
    if (!context) return;
    PgaClientArray* slot = AttribSlot(context, index);
    if (!slot || !ValidArray(Kind::Attrib, size, type, 0)) return;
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
    if (PgaClientArray* slot = AttribSlot(context, index))
        ArrayOffset(Kind::Attrib, context, *slot, index, size, type, normalized, stride, offset);
}
