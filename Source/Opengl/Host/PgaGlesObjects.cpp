// Textures under guest names, texture units and enables, buffer objects with the shadow copy of array buffers,
// programs and shaders, and the framebuffer call that names a texture.

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaDecode.h"
#include "Opengl/Host/PgaGlesInternal.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Opengl/Host/PgaShaderSource.h"
#include "Opengl/Host/PgaTextureFormats.h"
#include "QnLog/QnLog.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// Turns a unit enum into an array index: GL_TEXTURE0 + 3 gives 3. It checks nothing, so a unit
// that comes from the guest has to pass ValidUnit before it is stored or used here.
int UnitIndex(GLenum unit) { return static_cast<int>(unit) - GL_TEXTURE0; }

// Units beyond those the layer tracks (and answers for the limits) are refused as OpenGL ES refuses units beyond
// its limits.
bool ValidUnit(GLenum unit) {
    // The upper bound is exclusive: with kPgaTextureUnits units the last accepted one is
    // GL_TEXTURE0 + kPgaTextureUnits - 1, which is also the last index of the per-unit arrays.
    if (unit >= GL_TEXTURE0 && unit < GL_TEXTURE0 + kPgaTextureUnits) return true;
    PgaRecordError(GL_INVALID_ENUM);
    return false;
}

// A new record under each desktop name the desktop hands out; a name the guest already uses for another texture
// (bound before it was generated) is marked and replaced by a fresh one.
void GenerateTextures(PgaContext* context, GLsizei n, GLuint* textures) {
    _gl.glGenTextures(n, textures);
    for (GLsizei i = 0; i < n; ++i) {
        // Repeats until the desktop gives a number no record uses. If the guest bound 5 by itself
        // and its record has host name 9, a desktop answer of 5 marks that record and asks again;
        // an answer of 6 is then kept.
        for (auto entry = context->textureMap.find(textures[i]); entry != context->textureMap.end();
             entry = context->textureMap.find(textures[i])) {
            // The desktop name just drawn is now reserved but belongs to no record. The mark makes
            // pga_glDeleteTextures release it together with the guest texture of the same number.
            entry->second->DeleteLocalAsGlobal = 1;
            _gl.glGenTextures(1, &textures[i]);
        }
        auto texture = std::make_unique<PgaTexture>();
        // A generated texture starts with guest name and desktop name equal; they differ only for
        // names the guest chose itself in pga_glBindTexture.
        texture->hostName = textures[i];
        context->textureMap[textures[i]] = std::move(texture);
    }
}

// The format has to take exactly one unsigned value, the name. Nothing is printed unless decode
// tracing is on.
void TraceLog(const char* format, GLuint name) {
    if (PgaDecodeTraceOn()) QnLogPrint(3, "PGA", format, name);
}

// The whole desktop buffer as the shadow's copy: bytes the guest never wrote are the desktop's own.
std::unique_ptr<uint8_t[]> ReadBackBuffer(int size) {
    // Null when memory runs out, which the caller has to check. The bytes start as zero and stay
    // so if the desktop lacks glGetBufferSubData. The buffer to read must be the one bound to
    // GL_ARRAY_BUFFER.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]());
    if (copy && _gl.glGetBufferSubData) _gl.glGetBufferSubData(GL_ARRAY_BUFFER, 0, size, copy.get());
    return copy;
}

}  // namespace

// Goes through the guest name of the active unit, not the desktop name. The map owns the record,
// so the pointer holds only until the texture is deleted.
PgaTexture* PgaBoundTexture(PgaContext* context) {
    auto entry = context->textureMap.find(context->boundTexture2D[UnitIndex(context->activeTexture)]);
    return entry == context->textureMap.end() ? nullptr : entry->second.get();
}

void pga_glGenTextures(GLsizei n, GLuint* textures) {
    if (PgaContext* context = PgaCurrentContext("pga_glGenTextures")) GenerateTextures(context, n, textures);
}

// Binds by desktop name but remembers the guest name. A name seen for the first time gets its
// desktop texture here, since OpenGL ES 1.1 and 2.0 let a guest bind names it never generated.
void pga_glBindTexture(GLenum target, GLuint texture) {
    PgaContext* context = PgaCurrentContext("pga_glBindTexture");
    if (!context) return;
    GLuint host = 0;
    if (texture != 0) {
        auto entry = context->textureMap.find(texture);
        if (entry == context->textureMap.end()) {
            // GenerateTextures files the new record under the desktop's number, so it is moved to
            // the guest's. If the guest binds 7 and the desktop hands out 3, the record goes from
            // key 3 to key 7 and keeps host name 3.
            GLuint made = 0;
            GenerateTextures(context, 1, &made);
            // The record is taken out before the erase, which would otherwise destroy it. This
            // also works when the desktop hands out the very number the guest asked for.
            auto record = std::move(context->textureMap[made]);
            context->textureMap.erase(made);
            entry = context->textureMap.emplace(texture, std::move(record)).first;
        }
        host = entry->second->hostName;
    }
    _gl.glBindTexture(target, host);
    // The guest's name is stored because PgaBoundTexture and the GL_TEXTURE_BINDING_2D query both
    // need it; the desktop name is found through the record.
    context->boundTexture2D[UnitIndex(context->activeTexture)] = texture;
}

void pga_glDeleteTextures(GLsizei n, const GLuint* textures) {
    PgaContext* context = PgaCurrentContext("pga_glDeleteTextures");
    if (!context) return;
    for (GLsizei i = 0; i < n; ++i) {
        auto entry = context->textureMap.find(textures[i]);
        // Zero, unknown names and the second mention of a name in the same list have no record and
        // are passed over without an error, as OpenGL ES ignores them.
        if (entry == context->textureMap.end()) continue;
        // Taken out of the map first, so that the record outlives its entry and can still be read
        // by the two deletions below.
        std::unique_ptr<PgaTexture> record = std::move(entry->second);
        context->textureMap.erase(entry);
        PgaTextureDeleteHost(*record);
        // Here the guest's number is used as a desktop name: it is the one GenerateTextures drew
        // and set aside because the guest already used it. It stays if PgaSurfaceTextureIsKept
        // claims it.
        if (record->DeleteLocalAsGlobal && !PgaSurfaceTextureIsKept(textures[i])) _gl.glDeleteTextures(1, &textures[i]);
        // A deleted texture is no longer bound anywhere in this context, as in OpenGL ES.
        for (GLuint& bound : context->boundTexture2D)
            if (bound == textures[i]) bound = 0;
    }
}

// Answers from the map alone, without asking the desktop, because the desktop knows the texture by
// its host name, which may be another number.
GLboolean pga_glIsTexture(GLuint texture) {
    PgaContext* context = PgaCurrentContext("pga_glIsTexture");
    return context && context->textureMap.count(texture) ? 1 : 0;
}

void pga_glFramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level) {
    PgaContext* context = PgaCurrentContext("pga_glFramebufferTexture2D");
    if (!context || !_gl.glFramebufferTexture2DEXT) return;
    // Zero has no record and goes through unchanged, which detaches the texture. An unknown name
    // is logged and also passed on as given.
    if (texture != 0) {
        auto entry = context->textureMap.find(texture);
        if (entry != context->textureMap.end())
            texture = entry->second->hostName;
        else
            QnLogPrint(1, "PGA", ":::: %s: texture %d not found in map\n", "pga_glFramebufferTexture2D", texture);
    }
    _gl.glFramebufferTexture2DEXT(target, attachment, textarget, texture, level);
}

void pga_glTexParameteriv(GLenum target, GLenum pname, const GLint* params) {
    // The crop rectangle is a parameter of OpenGL ES that desktop OpenGL does not know, so it is
    // kept in the texture's record, where pga_glGetTexParameteriv reads it back. Other parameters
    // go straight to the desktop.
    if (pname != GL_TEXTURE_CROP_RECT_OES) {
        _gl.glTexParameteriv(target, pname, params);
        return;
    }
    PgaContext* context = PgaCurrentContext("pga_glTexParameteriv");
    if (!context) return;
    PgaTexture* texture = PgaBoundTexture(context);
    if (!texture) {
        QnLogPrint(1, "PGA", "::::::: %s: %u not found in the map\n", "pga_glTexParameteriv",
                   context->boundTexture2D[UnitIndex(context->activeTexture)]);
        return;
    }
    // The order is x, y, width, height: {0, 64, 128, 32} gives cropX 0, cropY 64, cropWidth 128
    // and cropHeight 32. The caller has to supply all four values.
    texture->cropX = params[0];
    texture->cropY = params[1];
    texture->cropWidth = params[2];
    texture->cropHeight = params[3];
}

void pga_glCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height,
                                GLint border, GLsizei imageSize, const void* data) {
    PgaDoCompressedTexImage2D(target, level, internalformat, width, height, border, imageSize, data);
}

void pga_glActiveTexture(GLenum texture) {
    PgaContext* context = PgaCurrentContext("pga_glActiveTexture");
    // ValidUnit comes before both the desktop call and the store: activeTexture is used as an
    // array index throughout this layer, and a refused unit must leave the desktop and the context
    // on the same old unit.
    if (!context || !ValidUnit(texture) || !_gl.glActiveTexture) return;
    _gl.glActiveTexture(texture);
    context->activeTexture = texture;
}

// Selects the unit for texture coordinate arrays only. It is kept apart from activeTexture, which
// selects the unit for binding and for GL_TEXTURE_2D.
void pga_glClientActiveTexture(GLenum texture) {
    PgaContext* context = PgaCurrentContext("pga_glClientActiveTexture");
    if (!context || !ValidUnit(texture) || !_gl.glClientActiveTexture) return;
    _gl.glClientActiveTexture(texture);
    context->clientActiveTexture = texture;
}

void pga_glEnable(GLenum cap) {
    PgaContext* context = PgaCurrentContext("pga_glEnable");
    if (!context) return;
    _gl.glEnable(cap);
    // Desktop OpenGL keeps this switch per texture unit, so it is noted for the active unit. Other
    // capabilities are passed on without being tracked.
    if (cap == GL_TEXTURE_2D) context->textureUnits[UnitIndex(context->activeTexture)].texture2DEnabled = 1;
}

void pga_glDisable(GLenum cap) {
    PgaContext* context = PgaCurrentContext("pga_glDisable");
    if (!context) return;
    _gl.glDisable(cap);
    if (cap == GL_TEXTURE_2D) context->textureUnits[UnitIndex(context->activeTexture)].texture2DEnabled = 0;
}

namespace {

// Keeps the flags PgaForEachEnabledArray goes by when it collects the arrays a draw reads. A flag
// out of step with the desktop would make a draw miss an array or visit one that is off.
void SetClientState(PgaContext* context, GLenum array, int enabled) {
    switch (array) {
    case GL_COLOR_ARRAY: context->colorArrayEnabled = enabled; break;
    case GL_TEXTURE_COORD_ARRAY:
        // The client unit counts here, not the active one: after
        // pga_glClientActiveTexture(GL_TEXTURE1) the flag of unit 1 changes, whatever
        // pga_glActiveTexture chose.
        context->textureUnits[UnitIndex(context->clientActiveTexture)].texCoordArrayEnabled = enabled;
        break;
    case GL_VERTEX_ARRAY: context->vertexArrayEnabled = enabled; break;
    case GL_NORMAL_ARRAY: context->normalArrayEnabled = enabled; break;
    default: break;
    }
}

// Only the arrays of OpenGL ES 1.1 reach desktop OpenGL: an array the layer does not follow could be read by a draw
// call from memory no packet filled.
bool KnownClientArray(GLenum array, const char* operation) {
    if (array == GL_COLOR_ARRAY || array == GL_TEXTURE_COORD_ARRAY || array == GL_VERTEX_ARRAY ||
        array == GL_NORMAL_ARRAY)
        return true;
    QnLogPrint(2, "PGA", "%s: Unsupported array %#x\n", operation, array);
    return false;
}

}  // namespace

void pga_glEnableClientState(GLenum array) {
    PgaContext* context = PgaCurrentContext("pga_glEnableClientState");
    // The check comes before the desktop call, so an array the context has no flag for is never
    // switched on in the desktop.
    if (!context || !KnownClientArray(array, "pga_glEnableClientState")) return;
    _gl.glEnableClientState(array);
    SetClientState(context, array, 1);
}

void pga_glDisableClientState(GLenum array) {
    PgaContext* context = PgaCurrentContext("pga_glDisableClientState");
    if (!context || !KnownClientArray(array, "pga_glDisableClientState")) return;
    _gl.glDisableClientState(array);
    SetClientState(context, array, 0);
}

void pga_glEnableVertexAttribArray(GLuint index) {
    PgaContext* context = PgaCurrentContext("pga_glEnableVertexAttribArray");
    // PgaValidAttrib stands last because it records an error when it fails. It also guards the
    // write below: the limit it checks is at most the number of tracked attributes.
    if (!context || !_gl.glEnableVertexAttribArray || !PgaValidAttrib(index))
        return;
    _gl.glEnableVertexAttribArray(index);
    context->vertexAttribArrayEnabled[index] = 1;
}

void pga_glDisableVertexAttribArray(GLuint index) {
    PgaContext* context = PgaCurrentContext("pga_glDisableVertexAttribArray");
    if (!context || !_gl.glDisableVertexAttribArray || !PgaValidAttrib(index))
        return;
    _gl.glDisableVertexAttribArray(index);
    context->vertexAttribArrayEnabled[index] = 0;
}

void pga_glGenBuffers(GLsizei n, GLuint* buffers) {
    PgaContext* context = PgaCurrentContext("pga_glGenBuffers");
    if (!context || !_gl.glGenBuffers) return;
    _gl.glGenBuffers(n, buffers);
    // A generated name gets an empty entry: known, but without a record until pga_glBufferData
    // gives it storage. Names left at zero are skipped.
    for (GLsizei i = 0; i < n; ++i)
        if (buffers[i] != 0) context->bufferMap.try_emplace(buffers[i]);
}

void pga_glBindBuffer(GLenum target, GLuint buffer) {
    PgaContext* context = PgaCurrentContext("pga_glBindBuffer");
    if (!context || !_gl.glBindBuffer) return;
    _gl.glBindBuffer(target, buffer);
    if (target == GL_ARRAY_BUFFER) context->boundArrayBuffer = buffer;
    if (target == GL_ELEMENT_ARRAY_BUFFER) context->boundElementArrayBuffer = buffer;
    // Covers names the guest binds without generating them. try_emplace leaves an existing entry
    // alone, so binding a buffer again does not lose its copy.
    if (buffer != 0) context->bufferMap.try_emplace(buffer);
}

void pga_glBufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
    PgaContext* context = PgaCurrentContext("pga_glBufferData");
    if (!context || !_gl.glBufferData) return;
    _gl.glBufferData(target, size, data, usage);
    // Only array buffers get a copy. A negative size has been refused by the desktop, so the old
    // record still holds; the upper bound is there because the record keeps the size as an int.
    if (target != GL_ARRAY_BUFFER || context->boundArrayBuffer == 0 || size < 0 || size > INT32_MAX) return;
    auto record = std::make_unique<PgaVboParams>();
    // Without data, or without memory for it, the record has a size but no copy.
    // pga_glBufferSubData makes the copy later, when it first needs one.
    if (data) {
        record->data.reset(new (std::nothrow) uint8_t[size]);
        if (record->data) memcpy(record->data.get(), data, size);
    }
    record->size = static_cast<int>(size);
    record->usage = usage;
    const GLuint name = context->boundArrayBuffer;
    auto entry = context->bufferMap.find(name);
    // emplace does not replace an existing key, so the old entry has to go first. Its conversion
    // marks go with it, since the desktop buffer now holds the guest's unconverted bytes again.
    if (entry != context->bufferMap.end()) {
        TraceLog("vbo for %u, already exists\n", name);
        context->bufferMap.erase(entry);
    }
    context->bufferMap.emplace(name, std::move(record));
    TraceLog("VboParam for %u, added\n", name);
}

void pga_glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const void* data) {
    PgaContext* context = PgaCurrentContext("pga_glBufferSubData");
    if (!context || !_gl.glBufferSubData) return;
    const GLuint name = context->boundArrayBuffer;
    PgaVboParams* record = nullptr;
    if (target == GL_ARRAY_BUFFER && name != 0) {
        auto entry = context->bufferMap.find(name);
        if (entry == context->bufferMap.end())
            TraceLog("Got subdata for %u, entry not found in VboMap\n", name);
        else if (!entry->second)
            TraceLog("Got subdata for %u, but vboParam is NULL\n", name);
        else
            record = entry->second.get();
    }
    // The end may touch the size: in a buffer of 100 bytes, offset 96 with size 4 is inside,
    // offset 97 with size 4 is not. Without a record nothing counts as inside.
    const bool inside = offset >= 0 && size >= 0 && record && offset + size <= record->size;
    if (inside && record->data && (!record->fixedSpans.empty() || record->byteConverted)) {
        // The desktop buffer holds floats: the new bytes go into the copy, and converted where the desktop holds
        // floats.
        TraceLog("Got subdata for %u, vboparam already exists\n", name);
        // The copy has to be written first, because PgaUploadConvertedRange takes the bytes from
        // it. Sending the guest's bytes directly would put unconverted words among the floats.
        memcpy(record->data.get() + offset, data, size);
        PgaUploadConvertedRange(record, static_cast<int>(offset), static_cast<int>(size));
        return;
    }
    // Ranges outside the buffer go this way too, so that the desktop refuses them with its own
    // error; the copy is then left untouched.
    _gl.glBufferSubData(target, offset, size, data);
    if (!record) return;
    TraceLog("Got subdata for %u, vboparam already exists\n", name);
    if (!inside) return;
    if (!record->data) {
        // The copy stands for the whole buffer: what the guest has not written yet is read back from the desktop.
        record->data = ReadBackBuffer(record->size);
        // The desktop buffer is already up to date, so only the copy is missing; the next update
        // inside the buffer tries again.
        if (!record->data) return;
    }
    // After a read-back these bytes are normally there already, but not if the desktop could not
    // be read and the copy is all zero.
    memcpy(record->data.get() + offset, data, size);
}

void pga_glDeleteBuffers(GLsizei n, const GLuint* buffers) {
    PgaContext* context = PgaCurrentContext("pga_glDeleteBuffers");
    if (!context || !_gl.glDeleteBuffers) return;
    _gl.glDeleteBuffers(n, buffers);
    for (GLsizei i = 0; i < n; ++i) {
        context->bufferMap.erase(buffers[i]);
        // A deleted buffer is no longer bound, as in OpenGL ES.
        if (buffers[i] == 0) continue;
        // A stale binding would let a later pga_glBufferData file a record under the deleted name.
        if (context->boundArrayBuffer == buffers[i]) context->boundArrayBuffer = 0;
        if (context->boundElementArrayBuffer == buffers[i]) context->boundElementArrayBuffer = 0;
    }
}

GLuint pga_glCreateProgram() {
    PgaContext* context = PgaCurrentContext("pga_glCreateProgram");
    if (!context || !_gl.glCreateProgram) return 0;
    const GLuint program = _gl.glCreateProgram();
    // The name stays in this context's list until pga_glDeleteProgram removes it. A failed
    // creation, answered with 0, is not listed.
    if (program != 0) context->programs.push_back(program);
    return program;
}

// The list of names belongs to this context, while the sources belong to the share group and are
// touched only under its lock, as other contexts may use them.
GLuint pga_glCreateShader(GLenum type) {
    PgaContext* context = PgaCurrentContext("pga_glCreateShader");
    if (!context || !_gl.glCreateShader) return 0;
    const GLuint shader = _gl.glCreateShader(type);
    if (shader != 0) {
        context->shaders.push_back(shader);
        // A name the desktop hands out again starts without a source.
        std::lock_guard<std::mutex> lock(context->shareGroup->lock);
        context->shareGroup->shaderSources.erase(shader);
    }
    return shader;
}

namespace {

// Does nothing when the name is missing, as with zero or with an object that another context of
// the share group created.
void RemoveFirst(std::vector<GLuint>& list, GLuint name) {
    auto entry = std::find(list.begin(), list.end(), name);
    if (entry != list.end()) list.erase(entry);
}

}  // namespace

void pga_glDeleteProgram(GLuint program) {
    PgaContext* context = PgaCurrentContext("pga_glDeleteProgram");
    if (!context || !_gl.glDeleteProgram) return;
    _gl.glDeleteProgram(program);
    RemoveFirst(context->programs, program);
}

// The guest's source is not dropped here: a shader still attached to a program lives on in the
// desktop and can still be asked for its text. pga_glCreateShader clears it when the name comes
// back.
void pga_glDeleteShader(GLuint shader) {
    PgaContext* context = PgaCurrentContext("pga_glDeleteShader");
    if (!context || !_gl.glDeleteShader) return;
    _gl.glDeleteShader(shader);
    RemoveFirst(context->shaders, shader);
}

void pga_glShaderSource(GLuint shader, GLsizei count, const GLchar* const* string, const GLint* length) {
    PgaContext* context = PgaCurrentContext("pga_glShaderSource");
    if (!context || !_gl.glShaderSource) return;
    // With no text to rewrite, the call goes to the desktop as it is, so that any error is the
    // desktop's own.
    if (count < 1 || !string || !string[0]) {
        _gl.glShaderSource(shader, count, string, length);
        return;
    }
    // The rewrite blanks directives in place: it works on a copy, and the guest's own text is kept as given.
    std::string source = string[0];
    std::string rewritten;
    // Two buffers are involved: source is changed in place, and rewritten receives the text for
    // the desktop. It has to outlive the glShaderSource call, because text points into it.
    PgaShaderFixSrc(source.data(), rewritten);
    const GLchar* text = rewritten.c_str();
    _gl.glShaderSource(shader, 1, &text, nullptr);
    // A name the desktop does not accept as a shader gets no entry, so the map does not gather
    // text for objects that do not exist.
    if (!_gl.glIsShader(shader)) return;
    std::lock_guard<std::mutex> lock(context->shareGroup->lock);
    // The original is stored, not the rewrite, so that pga_glGetShaderSource and the length query
    // describe what the guest handed in.
    context->shareGroup->shaderSources[shader] = string[0];
}

namespace {

// The guest's own source of a live shader (empty without one); false for a name that is no shader, which the
// desktop is then left to refuse with its error.
bool GuestSource(PgaContext* context, GLuint shader, std::string* source, bool* given) {
    // Also false when the desktop offers no glIsShader; the callers then pass the whole query on.
    if (!_gl.glIsShader || !_gl.glIsShader(shader)) return false;
    std::lock_guard<std::mutex> lock(context->shareGroup->lock);
    const auto found = context->shareGroup->shaderSources.find(shader);
    *given = found != context->shareGroup->shaderSources.end();
    // Copied while the lock is held, so the caller can use the text after another context has
    // replaced or erased the entry.
    if (*given) *source = found->second;
    return true;
}

}  // namespace

void pga_glGetShaderSource(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source) {
    PgaContext* context = PgaCurrentContext("pga_glGetShaderSource");
    if (!context || !_gl.glGetShaderSource) return;
    std::string text;
    bool given = false;
    // The desktop holds the rewritten text, so it is asked only where an error is due or the name
    // cannot be checked. A negative size is such a case.
    if (bufSize < 0 || !GuestSource(context, shader, &text, &given)) {
        _gl.glGetShaderSource(shader, bufSize, length, source);
        return;
    }
    // One byte is kept for the NUL: a text of 10 characters with bufSize 4 gives 3 characters, a
    // NUL at index 3 and a length of 3. bufSize 1 gives just the NUL; 0 writes nothing to source,
    // and the test keeps the subtraction from wrapping.
    const size_t copied = bufSize > 0 ? std::min(text.size(), static_cast<size_t>(bufSize) - 1) : 0;
    if (bufSize > 0) {
        memcpy(source, text.data(), copied);
        source[copied] = '\0';
    }
    if (length) *length = static_cast<GLsizei>(copied);
}

void pga_glGetShaderiv(GLuint shader, GLenum pname, GLint* params) {
    PgaContext* context = PgaCurrentContext("pga_glGetShaderiv");
    if (!context || !_gl.glGetShaderiv) return;
    std::string text;
    bool given = false;
    // Only the source length depends on the guest's text; the desktop would count the rewritten
    // one. The name is tested first, so other queries neither take the lock nor copy the source.
    if (pname != GL_SHADER_SOURCE_LENGTH || !GuestSource(context, shader, &text, &given)) {
        _gl.glGetShaderiv(shader, pname, params);
        return;
    }
    // With its terminating NUL; 0 for a shader without a source.
    params[0] = given ? static_cast<GLint>(text.size() + 1) : 0;
}

// Releasing the compiler is only a hint in OpenGL ES, so logging the call leaves no state behind
// to keep in step.
void pga_glReleaseShaderCompiler() {
    QnLogPrint(2, "PGA", "%s called but not available\n", "pga_glReleaseShaderCompiler");
}

// Nothing is loaded into the shaders named; in this layer they get their code through
// pga_glShaderSource.
void pga_glShaderBinary(GLsizei, const GLuint*, GLenum, const void*, GLsizei) {
    QnLogPrint(2, "PGA", "%s called but not available\n", "pga_glShaderBinary");
}

void pga_glGetShaderPrecisionFormat(GLenum, GLenum, GLint*, GLint*) {
    QnLogPrint(2, "PGA", "%s called but not available\n", "pga_glGetShaderPrecisionFormat");
}
