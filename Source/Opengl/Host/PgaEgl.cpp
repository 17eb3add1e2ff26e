/*
 * Implements the EGL entry points over the platform layer for a single display that serves the
 * whole process. Surfaces and contexts are heap records whose addresses serve as handles; they
 * count as live while they are in their set and not marked destroyed. Each thread's state holds
 * its last error and its binding, and Bind is what changes that binding. Destroying a record that
 * is current somewhere only marks it, and the thread holding it frees it when it binds something
 * else. gLock covers these steps and isn't recursive, so the helpers that free or bind expect it
 * to be held already.
 */
#include "Opengl/Host/PgaEgl.h"

#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaEglPlatform.h"
#include "Opengl/Host/PgaHandles.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Opengl/Common/PgaUtils.h"
#include "QnLog/QnLog.h"

namespace {

// Its address is the EGLDisplay handed out, so checking a display is one pointer comparison.
PgaDisplay* const kDisplay = &gPgaDefaultDisplay;

// Guards the live records, every record's lifetime fields and the threads' bindings. Taken by every entry point
// that acts on a surface or context, so that a record checked live stays live while it is used.
// The sets are never destroyed: renderer threads may still finish a connection while the process exits.
std::mutex gLock;
// A surface enters once the platform has made it and leaves when it is freed. One that was
// destroyed while current on a thread is therefore still a member, which is why membership alone
// doesn't make it live.
std::unordered_set<PgaSurface*>& gSurfaces = *new std::unordered_set<PgaSurface*>;
std::unordered_set<PgaContext*>& gContexts = *new std::unordered_set<PgaContext*>;
// Makes the test of the initialised flag and the platform's start one step, so two threads can't
// both start it. Separate from gLock, which initialisation doesn't take.
std::mutex gInitLock;
// Presentation textures of freed surfaces, deleted as soon as the thread freeing them (or the next to bind one) has
// a context of the share group current.
std::vector<GLuint>& gDoomedTextures = *new std::vector<GLuint>;

pid_t Tid() { return gettid(); }

void SetError(EGLint error) {
    // Without a thread state there is nowhere to keep the error and it is dropped; pga_eglGetError
    // then answers EGL_BAD_ALLOC by itself.
    if (PgaThreadState* state = PgaTlsGet()) state->lastError = error;
}

EGLBoolean Fail(EGLint error) {
    SetError(error);
    return EGL_FALSE;
}

// The display check: the one display, after resetting the thread's last error.
bool CheckDisplay(EGLDisplay dpy) {
    SetError(EGL_SUCCESS);
    if (dpy == kDisplay) return true;
    SetError(EGL_BAD_DISPLAY);
    return false;
}

// As CheckDisplay, for calls that need the platform display.
bool CheckInitialised(EGLDisplay dpy) {
    if (!CheckDisplay(dpy)) return false;
    if (kDisplay->initialised) return true;
    SetError(EGL_NOT_INITIALIZED);
    return false;
}

bool LiveSurface(PgaSurface* surface) {
    // The set is asked before the record is read: a handle that was freed is only compared as an
    // address and never dereferenced. The answer holds only as long as the caller keeps gLock.
    return surface != nullptr && gSurfaces.count(surface) != 0 && !surface->destroyed;
}

bool LiveContext(PgaContext* context) {
    return context != nullptr && gContexts.count(context) != 0 && !context->destroyed;
}

void DeleteDoomedTextures() {
    // Deleting needs a current context and a loaded entry point. If either is missing the names
    // stay queued, and a later free or bind on some thread tries again.
    if (gDoomedTextures.empty() || eglGetCurrentContext() == EGL_NO_CONTEXT || _gl.glDeleteTextures == nullptr) return;
    _gl.glDeleteTextures(static_cast<GLsizei>(gDoomedTextures.size()), gDoomedTextures.data());
    gDoomedTextures.clear();
}

void FreeSurface(PgaSurface* surface) {
    gSurfaces.erase(surface);
    if (surface->texture != 0) {
        // The name is forgotten and queued before the record goes, since the record holds the only
        // use of it here. Callers must have made sure that the surface is current on no thread.
        PgaSurfaceTextureForget(surface->texture);
        gDoomedTextures.push_back(surface->texture);
    }
    PgaEglDestroySurface(kDisplay, surface);
    delete surface;
    DeleteDoomedTextures();
}

void FreeContext(PgaContext* context) {
    // Reached from Bind alone, after the thread has switched away from the context and its objects
    // have been torn down.
    gContexts.erase(context);
    PgaEglDestroyContext(kDisplay, context);
    delete context;
}

// Switches the calling thread's binding, under gLock. What the thread lets go of and was destroyed meanwhile is
// freed now; a destroyed context's objects are deleted while it is still current.
bool Bind(PgaThreadState* state, PgaSurface* surface, PgaContext* context) {
    PgaContext* oldContext = state->context;
    PgaSurface* oldSurface = state->draw;
    // Has to happen before the switch: GL deletes objects through the current context, and after
    // the next call this one no longer is.
    if (oldContext != nullptr && oldContext != context && oldContext->destroyed) PgaGlesContextTeardown(oldContext);
    // On failure the thread's record and both currentOn fields are left as they were, matching a
    // binding that didn't change.
    if (!PgaEglMakeCurrent(kDisplay, surface, surface, context)) return false;
    // Binding the same context again skips this, so its owner isn't cleared and it isn't freed
    // while still in use.
    if (oldContext != nullptr && oldContext != context) {
        oldContext->currentOn = 0;
        if (oldContext->destroyed) FreeContext(oldContext);
    }
    if (oldSurface != nullptr && oldSurface != surface) {
        // Cleared before the free, and also when the surface lives on, so that another thread may
        // bind it from now on.
        oldSurface->currentOn = 0;
        if (oldSurface->destroyed) FreeSurface(oldSurface);
    }
    const pid_t me = Tid();
    if (context != nullptr) context->currentOn = me;
    if (surface != nullptr) surface->currentOn = me;
    state->context = context;
    // Draw and read are one surface throughout, because pga_eglMakeCurrent refuses a pair that
    // differs.
    state->draw = state->read = surface;
    // Catches names queued earlier by threads that had no context, now that this one may have one.
    DeleteDoomedTextures();
    return true;
}

EGLSurface AddSurface(PgaSurface* surface, bool made) {
    // The platform call is evaluated as this argument, before the lock below is taken. A surface
    // the platform refused was never in the set, so deleting the record is all the cleaning up it
    // needs.
    if (!made) {
        delete surface;
        SetError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    std::lock_guard<std::mutex> lock(gLock);
    gSurfaces.insert(surface);
    return surface;
}

PgaSurface* NewSurface(int kind, EGLConfig config, int width, int height) {
    // The braces value-initialise the record, so the fields not set below, such as its texture and
    // owner, don't start with random contents.
    auto* surface = new (std::nothrow) PgaSurface {};
    if (surface == nullptr) return nullptr;
    surface->kind = kind;
    surface->config = config;
    surface->width = width;
    surface->height = height;
    return surface;
}

const char* SurfaceAttributeName(EGLint attribute) {
    switch (attribute) {
        case EGL_LARGEST_PBUFFER: return "EGL_LARGEST_PBUFFER";
        case EGL_TEXTURE_FORMAT: return "EGL_TEXTURE_FORMAT";
        case EGL_TEXTURE_TARGET: return "EGL_TEXTURE_TARGET";
        case EGL_MIPMAP_TEXTURE: return "EGL_MIPMAP_TEXTURE";
        case EGL_MIPMAP_LEVEL: return "EGL_MIPMAP_LEVEL";
        case EGL_RENDER_BUFFER: return "EGL_RENDER_BUFFER";
        case EGL_HORIZONTAL_RESOLUTION: return "EGL_HORIZONTAL_RESOLUTION";
        case EGL_VERTICAL_RESOLUTION: return "EGL_VERTICAL_RESOLUTION";
        case EGL_MULTISAMPLE_RESOLVE: return "EGL_MULTISAMPLE_RESOLVE";
        case EGL_SWAP_BEHAVIOR: return "EGL_SWAP_BEHAVIOR";
        // Null tells the caller that the attribute isn't one of those above; pga_eglQuerySurface
        // uses this to tell an unimplemented attribute from a bad one.
        default: return nullptr;
    }
}

EGLBoolean NotImplemented(const char* name) {
    // Logs and refuses without recording an error, so pga_eglGetError still gives whatever the
    // thread had before.
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Not Implemented\n", name);
    return EGL_FALSE;
}

}  // namespace

void PgaEglSetError(EGLint error) { SetError(error); }

EGLint pga_eglGetError(void) {
    PgaThreadState* state = PgaTlsGet();
    if (state == nullptr) return EGL_BAD_ALLOC;
    // Reading clears: after a failed call the first query returns its error and a second one
    // EGL_SUCCESS. This is why the function doesn't go through CheckDisplay, which would reset the
    // error first.
    const EGLint error = state->lastError;
    state->lastError = EGL_SUCCESS;
    return error;
}

EGLDisplay pga_eglGetDisplay(EGLNativeDisplayType display_id) {
    return display_id == EGL_DEFAULT_DISPLAY ? kDisplay : EGL_NO_DISPLAY;
}

EGLBoolean pga_eglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor) {
    if (!CheckDisplay(dpy)) return EGL_FALSE;
    {
        std::lock_guard<std::mutex> lock(gInitLock);
        if (!kDisplay->initialised) {
            // The flag is set only on success, so a failed start can be tried again by a later
            // call.
            if (!PgaEglInitialize(kDisplay)) return Fail(EGL_NOT_INITIALIZED);
            kDisplay->initialised = 1;
        }
    }
    // The version is fixed and either pointer may be null. Repeated calls skip the platform and
    // answer the same.
    if (major != nullptr) *major = 1;
    if (minor != nullptr) *minor = 4;
    return EGL_TRUE;
}

// Nothing is released: the display serves the whole process.
EGLBoolean pga_eglTerminate(EGLDisplay dpy) { return CheckDisplay(dpy) ? EGL_TRUE : EGL_FALSE; }

const char* pga_eglQueryString(EGLDisplay dpy, EGLint name) {
    if (!CheckDisplay(dpy)) return nullptr;
    switch (name) {
        case EGL_VENDOR: return "Tervalonix";
        case EGL_VERSION: return "1.4";
        case EGL_EXTENSIONS: return "";
        case EGL_CLIENT_APIS: return "OpenGL_ES";
        default: SetError(EGL_BAD_PARAMETER); return nullptr;
    }
}

// Configs are opaque: the guest's library answers them; the renderer has one for everything.
EGLBoolean pga_eglGetConfigs(EGLDisplay, EGLConfig*, EGLint, EGLint*) { return EGL_TRUE; }

EGLBoolean pga_eglChooseConfig(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*) {
    SetError(EGL_SUCCESS);
    return EGL_TRUE;
}

EGLBoolean pga_eglGetConfigAttrib(EGLDisplay, EGLConfig, EGLint, EGLint*) { return EGL_FALSE; }

EGLSurface pga_eglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, PgaX11View* view, const EGLint*) {
    if (!CheckInitialised(dpy)) return EGL_NO_SURFACE;
    PgaSurface* surface = NewSurface(kPgaSurfaceWindow, config, 0, 0);
    // Fail answers an EGLBoolean, so the comma discards that and returns the handle type's own
    // empty value. The same form recurs below.
    if (surface == nullptr) return Fail(EGL_BAD_ALLOC), EGL_NO_SURFACE;
    // The platform call gets only the display and the record, so the view must be in the record by
    // then. The size starts at 0 x 0.
    surface->view = view;
    // Reading the view's size waits for the main thread: outside the lock.
    return AddSurface(surface, PgaEglCreateWindowSurface(kDisplay, surface) == 1);
}

EGLSurface PgaEglCreateOffscreenWindowSurface(EGLDisplay dpy, EGLConfig config, EGLint width, EGLint height) {
    if (!CheckInitialised(dpy)) return EGL_NO_SURFACE;
    if (width < 0 || height < 0) return Fail(EGL_BAD_PARAMETER), EGL_NO_SURFACE;
    // Recorded as a window surface although a pbuffer backs it: the guest's window has no host
    // window of its own, only a size.
    PgaSurface* surface = NewSurface(kPgaSurfaceWindow, config, width, height);
    if (surface == nullptr) return Fail(EGL_BAD_ALLOC), EGL_NO_SURFACE;
    return AddSurface(surface, PgaEglCreatePbufferSurface(kDisplay, surface) == 1);
}

EGLSurface pga_eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, const EGLint* attrib_list) {
    if (!CheckInitialised(dpy)) return EGL_NO_SURFACE;
    // A dimension that isn't in the list falls back to 0, which passes the check below; only
    // negative sizes are refused.
    const int width = PgaUtilsGetAttribFromList(attrib_list, EGL_WIDTH, 0);
    const int height = PgaUtilsGetAttribFromList(attrib_list, EGL_HEIGHT, 0);
    if (width < 0 || height < 0) return Fail(EGL_BAD_PARAMETER), EGL_NO_SURFACE;
    PgaSurface* surface = NewSurface(kPgaSurfacePbuffer, config, width, height);
    if (surface == nullptr) return Fail(EGL_BAD_ALLOC), EGL_NO_SURFACE;
    return AddSurface(surface, PgaEglCreatePbufferSurface(kDisplay, surface) == 1);
}

EGLBoolean pga_eglDestroySurface(EGLDisplay dpy, EGLSurface surface) {
    if (!CheckInitialised(dpy)) return EGL_FALSE;
    auto* record = static_cast<PgaSurface*>(surface);
    std::lock_guard<std::mutex> lock(gLock);
    // A surface already destroyed but still current elsewhere fails here as well, so a second
    // destroy can't free it twice.
    if (!LiveSurface(record)) return Fail(EGL_BAD_SURFACE);
    PgaHandleForget(record);
    // If thread A has the surface current and thread B destroys it, B stops after this mark. When
    // A binds another surface, Bind clears the owner, sees the mark and frees the record.
    record->destroyed = 1;
    // A surface current on a thread (this one or another) is freed when that thread lets go of it.
    if (record->currentOn == 0) FreeSurface(record);
    return EGL_TRUE;
}

EGLBoolean pga_eglQuerySurface(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint* value) {
    if (!CheckDisplay(dpy)) return EGL_FALSE;
    auto* record = static_cast<PgaSurface*>(surface);
    std::lock_guard<std::mutex> lock(gLock);
    if (!LiveSurface(record) || value == nullptr) return Fail(EGL_BAD_SURFACE);
    switch (attribute) {
        // The config is a pointer-sized handle; its low 32 bits are returned as the id, the same
        // narrowing the decoder applies to configs in replies.
        case EGL_CONFIG_ID: *value = static_cast<EGLint>(reinterpret_cast<uintptr_t>(record->config)); return EGL_TRUE;
        case EGL_HEIGHT: *value = record->height; return EGL_TRUE;
        case EGL_WIDTH: *value = record->width; return EGL_TRUE;
        // EGL scales this ratio by 10000, so the value means square pixels.
        case EGL_PIXEL_ASPECT_RATIO: *value = 10000; return EGL_TRUE;
        case EGL_SWAP_BEHAVIOR: *value = EGL_BUFFER_DESTROYED; return EGL_TRUE;
        default: break;
    }
    if (const char* name = SurfaceAttributeName(attribute); name != nullptr && attribute != EGL_SWAP_BEHAVIOR) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Not Implemented: attribute %s\n", "eglQuerySurface", name);
        // Known but unimplemented attributes succeed with the value untouched, so the caller sees
        // what it had put there.
        return EGL_TRUE;
    }
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Bad attribute 0x%x\n", "eglQuerySurface", attribute);
    return Fail(EGL_BAD_ATTRIBUTE);
}

EGLBoolean pga_eglBindAPI(EGLenum api) {
    SetError(EGL_SUCCESS);
    if (api == EGL_OPENGL_ES_API) return EGL_TRUE;
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "eglBindAPI called for unsupported api %d\n", static_cast<int>(api));
    return EGL_FALSE;
}

EGLenum pga_eglQueryAPI(void) {
    SetError(EGL_SUCCESS);
    return EGL_OPENGL_ES_API;
}

EGLBoolean pga_eglWaitClient(void) {
    SetError(EGL_SUCCESS);
    const PgaThreadState* state = PgaTlsGet();
    // Reads the thread's state without gLock: Bind is always given the calling thread's own state,
    // so no other thread changes this field. Without a context there is nothing to finish.
    if (state != nullptr && state->context != nullptr && _gl.glFinish != nullptr) _gl.glFinish();
    return EGL_TRUE;
}

EGLBoolean pga_eglReleaseThread(void) {
    // The binding must go first, because it is found through the thread state that the next call
    // destroys. Otherwise the records would keep naming this thread as their owner.
    PgaEglReleaseCurrent();
    PgaTlsDestroy();
    return EGL_TRUE;
}

void PgaEglReleaseCurrent() {
    PgaThreadState* state = PgaTlsGet();
    if (state == nullptr) return;
    std::lock_guard<std::mutex> lock(gLock);
    // Skipped when nothing is bound. Binding null also frees whatever this thread held that was
    // destroyed meanwhile. gLock must not be held by the caller.
    if (state->context != nullptr || state->draw != nullptr) Bind(state, nullptr, nullptr);
}

EGLSurface pga_eglCreatePixmapSurface(EGLDisplay, EGLConfig, EGLNativePixmapType, const EGLint*) {
    NotImplemented("eglCreatePixmapSurface");
    return EGL_NO_SURFACE;
}

EGLSurface pga_eglCreatePbufferFromClientBuffer(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*) {
    NotImplemented("eglCreatePbufferFromClientBuffer");
    return EGL_NO_SURFACE;
}

EGLBoolean pga_eglSurfaceAttrib(EGLDisplay, EGLSurface, EGLint attribute, EGLint value) {
    SetError(EGL_SUCCESS);
    const char* name = SurfaceAttributeName(attribute);
    // Accepted with a warning and not stored: pga_eglQuerySurface goes on answering
    // EGL_BUFFER_DESTROYED whatever was set.
    if (attribute == EGL_SWAP_BEHAVIOR) {
        QnLogPrint(QN_LOG_WARNING, kQnLogTagPga, "%s: Not Implemented: attribute %s, value %x\n", "eglSurfaceAttrib",
                   name, static_cast<unsigned>(value));
        return EGL_TRUE;
    }
    if (attribute == EGL_MIPMAP_LEVEL || attribute == EGL_MULTISAMPLE_RESOLVE) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Not Implemented: attribute %s, value %x\n", "eglSurfaceAttrib",
                   name, static_cast<unsigned>(value));
        return EGL_FALSE;
    }
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Bad attribute 0x%x, value 0x%x\n", "eglSurfaceAttrib",
               static_cast<unsigned>(attribute), static_cast<unsigned>(value));
    return EGL_TRUE;
}

EGLBoolean pga_eglBindTexImage(EGLDisplay, EGLSurface, EGLint) { return NotImplemented("eglBindTexImage"); }

EGLBoolean pga_eglReleaseTexImage(EGLDisplay, EGLSurface, EGLint) { return NotImplemented("eglReleaseTexImage"); }

EGLBoolean pga_eglSwapInterval(EGLDisplay dpy, EGLint interval) {
    if (!CheckInitialised(dpy)) return EGL_FALSE;
    PgaEglSwapInterval(kDisplay, interval);
    return EGL_TRUE;
}

EGLContext pga_eglCreateContext(EGLDisplay dpy, EGLConfig, EGLContext share_context, const EGLint*) {
    if (!CheckInitialised(dpy)) return EGL_NO_CONTEXT;
    auto* share = static_cast<PgaContext*>(share_context);
    auto* context = new (std::nothrow) PgaContext;
    if (context == nullptr) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: malloc() failed\n", "eglCreateContext");
        return Fail(EGL_BAD_ALLOC), EGL_NO_CONTEXT;
    }
    // Held across the platform call so that the context to share with can't be destroyed between
    // the check and its use.
    std::lock_guard<std::mutex> lock(gLock);
    if (share != nullptr && !LiveContext(share)) {
        delete context;
        return Fail(EGL_BAD_CONTEXT), EGL_NO_CONTEXT;
    }
    if (!PgaEglCreateContext(kDisplay, context, share)) {
        delete context;
        return Fail(EGL_BAD_ALLOC), EGL_NO_CONTEXT;
    }
    // A context without a partner starts a group; the others join their partner's. The shared
    // pointer lets the group outlive the context that started it, for as long as another member
    // remains.
    context->shareGroup = share != nullptr ? share->shareGroup : std::make_shared<PgaShareGroup>();
    gContexts.insert(context);
    return context;
}

EGLBoolean pga_eglDestroyContext(EGLDisplay dpy, EGLContext ctx) {
    if (!CheckInitialised(dpy)) return EGL_FALSE;
    auto* context = static_cast<PgaContext*>(ctx);
    std::lock_guard<std::mutex> lock(gLock);
    if (!LiveContext(context)) return Fail(EGL_BAD_CONTEXT);
    PgaHandleForget(context);
    // Set before any binding changes, as Bind looks at this mark to decide whether to tear down
    // and free the context it lets go of.
    context->destroyed = 1;
    const pid_t me = Tid();
    // Current on another thread: that thread frees it when it lets go.
    if (context->currentOn != 0 && context->currentOn != me) return EGL_TRUE;
    PgaThreadState* state = PgaTlsGet();
    if (state == nullptr) return Fail(EGL_BAD_ALLOC);
    // The thread's own current context: its binding goes with it (its objects are deleted on the way).
    if (context->currentOn == me) {
        Bind(state, nullptr, nullptr);
        return EGL_TRUE;
    }
    // Current nowhere: made current here without a drawable for its objects to be deleted, then the thread's own
    // binding comes back.
    PgaContext* previous = state->context;
    // Remembered for the way back. The switches below call the platform directly instead of Bind,
    // so the thread's record and the owner fields keep describing the old binding, and on success
    // nothing has to be rewritten.
    PgaSurface* previousDraw = state->draw;
    QnLogPrint(QN_LOG_INFO, kQnLogTagPga, "current context %p is not same as context to be deleted %p. current surface = %p\n",
               static_cast<void*>(previous), static_cast<void*>(context), static_cast<void*>(previousDraw));
    if (previous != nullptr && !PgaEglMakeCurrent(kDisplay, nullptr, nullptr, nullptr))
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s(%d): Failed to set the current context as NULL.\n", "eglDestroyContext", 814);
    if (PgaEglMakeCurrent(kDisplay, nullptr, nullptr, context)) {
        PgaGlesContextTeardown(context);
        // Lets go of the context before it is destroyed, so that the platform doesn't destroy one
        // that is still current.
        PgaEglMakeCurrent(kDisplay, nullptr, nullptr, nullptr);
    } else {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga,
                   "%s(%d): Failed to set the current context. There may be memory leaks because of it.\n",
                   "eglDestroyContext", 820);
    }
    // The record goes whatever the platform answers; the answer only decides the return value.
    const bool destroyed = PgaEglDestroyContext(kDisplay, context) == 1;
    gContexts.erase(context);
    delete context;
    if (previous != nullptr && !PgaEglMakeCurrent(kDisplay, previousDraw, previousDraw, previous)) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Failed to reset the current context to old context %p\n",
                   static_cast<void*>(previous));
        // Nothing is current here now: the thread's record says so too, and lets go of what it held, so that the
        // old context may be made current again, here or on another thread.
        Bind(state, nullptr, nullptr);
    }
    return destroyed ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean pga_eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext ctx) {
    if (!CheckInitialised(dpy)) return EGL_FALSE;
    PgaThreadState* state = PgaTlsGet();
    // No error can be recorded here, since the thread state that would hold it is what is missing.
    if (state == nullptr) return EGL_FALSE;
    auto* drawSurface = static_cast<PgaSurface*>(draw);
    auto* readSurface = static_cast<PgaSurface*>(read);
    auto* context = static_cast<PgaContext*>(ctx);
    std::lock_guard<std::mutex> lock(gLock);
    // A null context means release, and any surfaces passed along with it are ignored.
    if (context == nullptr) return Bind(state, nullptr, nullptr) ? EGL_TRUE : Fail(EGL_BAD_ACCESS);
    if (!LiveContext(context)) return Fail(EGL_BAD_CONTEXT);
    // A null surface is allowed with a context, which is then bound without a drawable. Surfaces
    // that are given must be live.
    if ((drawSurface != nullptr && !LiveSurface(drawSurface)) || (readSurface != nullptr && !LiveSurface(readSurface)))
        return Fail(EGL_BAD_SURFACE);
    if (drawSurface != readSurface) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: MakeCurrent with draw different from read not supported\n",
                   "PgaEglMakeCurrent");
        return Fail(EGL_BAD_MATCH);
    }
    const pid_t me = Tid();
    // Current on one thread at a time: a context owned by thread 200 is refused to thread 201,
    // while thread 200 may bind it again, with another surface if it likes.
    if ((context->currentOn != 0 && context->currentOn != me) ||
        (drawSurface != nullptr && drawSurface->currentOn != 0 && drawSurface->currentOn != me))
        return Fail(EGL_BAD_ACCESS);
    return Bind(state, drawSurface, context) ? EGL_TRUE : Fail(EGL_BAD_MATCH);
}

EGLContext pga_eglGetCurrentContext(void) {
    SetError(EGL_SUCCESS);
    const PgaThreadState* state = PgaTlsGet();
    if (state == nullptr) return EGL_NO_CONTEXT;
    std::lock_guard<std::mutex> lock(gLock);
    // A destroyed context still current here has no id any more: the guest sees none.
    return state->context != nullptr && !state->context->destroyed ? state->context : EGL_NO_CONTEXT;
}

EGLSurface pga_eglGetCurrentSurface(EGLint readdraw) {
    SetError(EGL_SUCCESS);
    const PgaThreadState* state = PgaTlsGet();
    // Checked before the argument, so without a context even a bad readdraw gets no surface and no
    // error.
    if (state == nullptr || state->context == nullptr) return EGL_NO_SURFACE;
    if (readdraw != EGL_DRAW && readdraw != EGL_READ) return Fail(EGL_BAD_PARAMETER), EGL_NO_SURFACE;
    PgaSurface* surface = readdraw == EGL_DRAW ? state->draw : state->read;
    std::lock_guard<std::mutex> lock(gLock);
    return surface != nullptr && !surface->destroyed ? surface : EGL_NO_SURFACE;
}

EGLDisplay pga_eglGetCurrentDisplay(void) {
    SetError(EGL_SUCCESS);
    const PgaThreadState* state = PgaTlsGet();
    return state != nullptr && state->context != nullptr ? kDisplay : EGL_NO_DISPLAY;
}

EGLBoolean pga_eglQueryContext(EGLDisplay dpy, EGLContext ctx, EGLint attribute, EGLint* value) {
    if (!CheckDisplay(dpy)) return EGL_FALSE;
    {
        // The lock covers the check alone, because the answers below are constants and don't read
        // the record.
        std::lock_guard<std::mutex> lock(gLock);
        if (!LiveContext(static_cast<PgaContext*>(ctx))) return Fail(EGL_BAD_CONTEXT);
    }
    switch (attribute) {
        case EGL_CONTEXT_CLIENT_TYPE:
            if (value != nullptr) *value = EGL_OPENGL_ES_API;
            return EGL_TRUE;
        case EGL_CONFIG_ID:
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Not Implemented: attribute EGL_CONFIG_ID\n", "eglQueryContext");
            return EGL_FALSE;
        case EGL_RENDER_BUFFER:
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Not Implemented: attribute EGL_RENDER_BUFFER\n", "eglQueryContext");
            return EGL_FALSE;
        case EGL_CONTEXT_CLIENT_VERSION:
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Not Implemented: attribute EGL_CONTEXT_CLIENT_VERSION\n",
                       "eglQueryContext");
            return EGL_FALSE;
        default:
            return Fail(EGL_BAD_ATTRIBUTE);
    }
}

// The bound API is always OpenGL ES: waiting for it is waiting for the client.
EGLBoolean pga_eglWaitGL(void) { return pga_eglWaitClient(); }

EGLBoolean pga_eglWaitNative(EGLint) {
    // There is no native rendering to wait for in this layer, so the call only resets the error.
    SetError(EGL_SUCCESS);
    return EGL_TRUE;
}

EGLBoolean pga_eglSwapBuffers(EGLDisplay dpy, EGLSurface surface) {
    if (!CheckInitialised(dpy)) return EGL_FALSE;
    // The result doesn't depend on the swap itself: once the display check has passed, the guest
    // is told it succeeded.
    PgaEglSwapBuffers(kDisplay, static_cast<PgaSurface*>(surface));
    return EGL_TRUE;
}

EGLBoolean pga_eglCopyBuffers(EGLDisplay, EGLSurface, EGLNativePixmapType) { return NotImplemented("eglCopyBuffers"); }

__eglMustCastToProperFunctionPointerType pga_eglGetProcAddress(const char* procname) {
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Not Implemented: procname %s\n", "eglGetProcAddress",
               procname != nullptr ? procname : "(null)");
    // Null for every name, so a caller can't obtain an extension function this way.
    return nullptr;
}
