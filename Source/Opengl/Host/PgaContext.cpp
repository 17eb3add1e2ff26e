/*
 * Keeps each thread's EGL state under a pthread key and looks after the GL records of the context
 * found there. PgaTlsGet is the way in: PgaCurrentContext and PgaRecordError reach the context
 * through it, and PgaValidAttrib reports through PgaRecordError. A process-wide set with its own
 * lock names the textures that surfaces own, and PgaTextureDeleteHost consults it before deleting.
 * PgaGlesContextTeardown empties a context's records, sending its deletes to whichever desktop
 * context is current.
 */
#include "Opengl/Host/PgaContext.h"

#include "Opengl/Host/PgaGlesInternal.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "QnLog/QnLog.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <set>

namespace {

pthread_key_t gPgaTlsKey;
pthread_once_t gPgaTlsOnce = PTHREAD_ONCE_INIT;
// Needed because no value of a pthread key means "none". The creation runs once, so after a
// failure PgaTlsGet returns null for good.
bool gPgaTlsKeyMade;

void PgaTlsKeyCreate() {
    // No destructor is given: a thread's record outlives the thread unless PgaTlsDestroy is called
    // on it.
    const int error = pthread_key_create(&gPgaTlsKey, nullptr);
    if (error != 0)
        QnLogPrint(1, "PGA", "%s: Failed to create pthread key: err %d\n", "PgaTlsKeyCreate", error);
    else
        gPgaTlsKeyMade = true;
}

int ThreadId() { return static_cast<int>(gettid()); }

// Frees a client-array copy; whether there was one.
bool FreeCopy(PgaClientArray& array) {
    const bool had = array.copy != nullptr;
    // Resets the whole record, so the buffer flag, the sizes and the fixed-point layout go with
    // the copy.
    array = PgaClientArray{};
    return had;
}

std::mutex gSurfaceTextureLock;
// Allocated and never destroyed, so it can still be used while the process runs its exit handlers.
std::set<GLuint>& gSurfaceTextures = *new std::set<GLuint>;

}  // namespace

void PgaSurfaceTextureKeep(GLuint texture) {
    std::lock_guard<std::mutex> lock(gSurfaceTextureLock);
    gSurfaceTextures.insert(texture);
}

void PgaSurfaceTextureForget(GLuint texture) {
    std::lock_guard<std::mutex> lock(gSurfaceTextureLock);
    gSurfaceTextures.erase(texture);
}

bool PgaSurfaceTextureIsKept(GLuint texture) {
    std::lock_guard<std::mutex> lock(gSurfaceTextureLock);
    return gSurfaceTextures.count(texture) != 0;
}

void PgaTextureDeleteHost(const PgaTexture& texture) {
    // Either test is enough: the flag marks this record as an alias, the set catches the number
    // whatever record holds it.
    if (texture.aliasesSurface || PgaSurfaceTextureIsKept(texture.hostName)) return;
    _gl.glDeleteTextures(1, &texture.hostName);
}

PgaThreadState* PgaTlsGet() {
    pthread_once(&gPgaTlsOnce, PgaTlsKeyCreate);
    if (!gPgaTlsKeyMade) return nullptr;
    auto* state = static_cast<PgaThreadState*>(pthread_getspecific(gPgaTlsKey));
    if (state) return state;
    state = new (std::nothrow) PgaThreadState{EGL_SUCCESS, nullptr, nullptr, nullptr};
    if (!state) {
        QnLogPrint(1, "PGA", "Failed to allocate memory for thread context\n");
        return nullptr;
    }
    pthread_setspecific(gPgaTlsKey, state);
    return state;
}

void PgaTlsDestroy() {
    pthread_once(&gPgaTlsOnce, PgaTlsKeyCreate);
    if (!gPgaTlsKeyMade) return;
    // Frees the record only, not the context or surfaces it points to; a later PgaTlsGet on this
    // thread starts a fresh one.
    delete static_cast<PgaThreadState*>(pthread_getspecific(gPgaTlsKey));
    pthread_setspecific(gPgaTlsKey, nullptr);
}

void PgaRecordError(GLenum error) {
    PgaThreadState* state = PgaTlsGet();
    PgaContext* context = state != nullptr ? state->context : nullptr;
    // The first error stays until it is taken; later ones are dropped, as in OpenGL.
    if (context == nullptr || context->pendingError != GL_NO_ERROR) return;
    // Reading the desktop's error also clears it, so it must be kept here. If the desktop holds
    // GL_INVALID_ENUM when the layer finds GL_INVALID_VALUE, the older GL_INVALID_ENUM is
    // recorded.
    const GLenum earlier = _gl.glGetError();
    context->pendingError = earlier != GL_NO_ERROR ? earlier : error;
}

GLuint PgaVertexAttribLimit() {
    // The context's arrays have 32 places: a desktop limit of 16 gives 16, one of 64 gives 32.
    // Valid indexes end one below the result.
    return static_cast<GLuint>(std::clamp(_gl.maxVertexAttribs, 0, kPgaVertexAttribs));
}

bool PgaValidAttrib(GLuint index) {
    if (index < PgaVertexAttribLimit()) return true;
    PgaRecordError(GL_INVALID_VALUE);
    return false;
}

PgaContext* PgaCurrentContext(const char* operation) {
    PgaThreadState* state = PgaTlsGet();
    if (state && state->context) return state->context;
    QnLogPrint(1, "PGA", "%s: Context is NULL\n", operation);
    return nullptr;
}

void PgaGlesContextTeardown(PgaContext* context) {
    const int tid = ThreadId();
    int count = 0;
    for (auto& [name, params] : context->bufferMap) {
        // A buffer's key is its desktop name as well, and the record, which may be null, is not
        // touched; textures go by hostName instead.
        _gl.glDeleteBuffers(1, &name);
        ++count;
    }
    context->bufferMap.clear();
    if (count) QnLogPrint(3, "PGA", "Deleted %d shared buffers. tid = %d\n", count, tid);

    count = 0;
    for (auto& [name, texture] : context->textureMap) {
        PgaTextureDeleteHost(*texture);
        ++count;
        if (texture->DeleteLocalAsGlobal)
            QnLogPrint(3, "PGA",
                       "Not Deleting texture %d which is set as DeleteLocalAsGlobal. This can be a memory leak.\n",
                       name);
    }
    context->textureMap.clear();
    if (count) QnLogPrint(3, "PGA", "Deleted %d shared textures. tid = %d\n", count, tid);

    if (!context->programs.empty()) {
        // A program in use is only marked for deletion, so it is released first.
        _gl.glUseProgram(0);
        for (GLuint program : context->programs) _gl.glDeleteProgram(program);
        QnLogPrint(3, "PGA", "Deleted %d program objects. tid = %d\n", static_cast<int>(context->programs.size()), tid);
        context->programs.clear();
    }
    if (!context->shaders.empty()) {
        // A shader attached to a program lives until that program is gone, so the programs were
        // deleted before.
        for (GLuint shader : context->shaders) _gl.glDeleteShader(shader);
        QnLogPrint(3, "PGA", "Deleted %d shader objects. tid = %d\n", static_cast<int>(context->shaders.size()), tid);
        context->shaders.clear();
    }

    // Framebuffers are not shared between contexts: this name means the right object only while
    // its own context is current.
    if (context->frameFramebuffer != 0) _gl.glDeleteFramebuffersEXT(1, &context->frameFramebuffer);
    context->frameFramebuffer = 0;

    // The desktop's array pointers are not reset here, so nothing may draw from these arrays
    // afterwards.
    if (FreeCopy(context->colorArrayCopy)) QnLogPrint(3, "PGA", "Freed COLOR_ARRAY_POINTER. tid = %d\n", tid);
    if (FreeCopy(context->normalArrayCopy)) QnLogPrint(3, "PGA", "Freed NORMAL_ARRAY_POINTER. tid = %d\n", tid);
    if (FreeCopy(context->pointSizeArrayCopy)) QnLogPrint(3, "PGA", "Freed POINTSIZE_ARRAY_POINTER. tid = %d\n", tid);
    count = 0;
    // Each array that held a copy adds 1: copies in units 0 and 2 give a count of 2.
    for (PgaClientArray& array : context->texCoordArrayCopy) count += FreeCopy(array);
    if (count) QnLogPrint(3, "PGA", "Freed %d TEXTURE_COORD_ARRAY_POINTER. tid = %d\n", count, tid);
    if (FreeCopy(context->vertexArrayCopy)) QnLogPrint(3, "PGA", "Freed VERTEX_ARRAY_POINTER. tid = %d\n", tid);
    count = 0;
    for (PgaClientArray& array : context->vertexAttribArrayCopy) count += FreeCopy(array);
    if (count) QnLogPrint(3, "PGA", "Freed %d VAAS pointers. tid = %d\n", count, tid);
}
