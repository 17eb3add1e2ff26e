/*
 * Serves EGL and control calls on a single default display, with pbuffers and contexts made
 * through the platform layer. Initialising that display builds one root context per process, and
 * until this has succeeded the calls that check the display fail. Later contexts are created
 * against the root, and making one current records it with its surfaces in the thread's state,
 * which the queries and context destruction read back. New surfaces and contexts also go on a
 * thread-local list, which explicit destruction takes them off and the end of the thread works
 * through.
 */
#include "Tests/Opengl/GlesTestEgl.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "Opengl/Common/PgaUtils.h"
#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaCtlBackend.h"
#include "Opengl/Host/PgaEglBackend.h"
#include "Opengl/Host/PgaEglPlatform.h"
#include "Opengl/Host/PgaHandles.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "QnLog/QnLog.h"

namespace {

// Set as the last step of MakeRoot, so a non-null value means that the display, the root context
// and the entry-point table are all ready. Display relies on this.
PgaContext* gRoot = nullptr;

void MakeRoot() {
    // Mesa would keep the shaders it compiles under the user's real home folder.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    if (!PgaEglInitialize(&gPgaDefaultDisplay)) return;
    gPgaDefaultDisplay.initialised = 1;
    auto* root = new PgaContext;
    // The root is created with no context to share with; ctl_eglCreateContext later passes the
    // root in that place.
    if (!PgaEglCreateContext(&gPgaDefaultDisplay, root, nullptr) ||
        !PgaEglMakeCurrent(&gPgaDefaultDisplay, nullptr, nullptr, root)) {
        delete root;
        return;
    }
    // The entry-point table is filled while the root is current, so this has to stay between the
    // two PgaEglMakeCurrent calls.
    PgaProcsInit();
    // An EGL context can be current on only one thread at a time, so the initialising thread lets
    // go of the root.
    PgaEglMakeCurrent(&gPgaDefaultDisplay, nullptr, nullptr, nullptr);
    gRoot = root;
}

void SetError(EGLint error) {
    if (PgaThreadState* state = PgaTlsGet()) state->lastError = error;
}

// The display check of every entry point that takes one.
bool Display(EGLDisplay display) {
    // Clears the result of an earlier call first, so a call that passes this check and sets no
    // error of its own leaves EGL_SUCCESS for eglGetError.
    SetError(EGL_SUCCESS);
    if (display == &gPgaDefaultDisplay && gRoot != nullptr) return true;
    // The right display without a root means that initialisation has not run or has failed; a
    // different handle is a bad display.
    SetError(display == &gPgaDefaultDisplay ? EGL_NOT_INITIALIZED : EGL_BAD_DISPLAY);
    return false;
}

// The result is false in every case, so callers returning EGLBoolean or int can pass it on as
// their failure value, while those returning a handle or pointer return a null one themselves.
bool Refuse(const char* name) {
    QnLogPrint(QN_LOG_WARNING, kQnLogTagPga, "%s: not available in the test backend\n", name);
    SetError(EGL_BAD_ACCESS);
    return false;
}

void DestroySurface(PgaSurface* surface) {
    // Forgotten before the delete, because a later record may be allocated at the same address.
    PgaHandleForget(surface);
    PgaEglDestroyPbufferSurface(&gPgaDefaultDisplay, surface);
    delete surface;
}

// Deletes the context's objects with it current, then the context; the thread keeps its current context unless
// that was the one destroyed.
bool DestroyContext(PgaContext* context) {
    PgaThreadState* state = PgaTlsGet();
    // The current context and its draw surface are read before the switch below overwrites the
    // thread's state.
    PgaContext* previous = state->context;
    PgaSurface* surface = state->draw;
    // OpenGL deletes objects in the current context, so the doomed context is made current,
    // without a surface, for the teardown. The thread state is changed to match, for code that
    // looks up the current context there.
    PgaEglMakeCurrent(&gPgaDefaultDisplay, nullptr, nullptr, context);
    state->context = context;
    PgaGlesContextTeardown(context);
    // EGL puts off destroying a context that is still current, so it is released first.
    PgaEglMakeCurrent(&gPgaDefaultDisplay, nullptr, nullptr, nullptr);
    PgaHandleForget(context);
    const bool destroyed = PgaEglDestroyContext(&gPgaDefaultDisplay, context) == 1;
    delete context;
    // With A current, destroying B ends with A current again on its surface; destroying A itself
    // leaves the thread with no context. The last error is kept either way.
    if (previous != nullptr && previous != context) {
        PgaEglMakeCurrent(&gPgaDefaultDisplay, surface, surface, previous);
        *state = PgaThreadState {state->lastError, previous, surface, surface};
    } else {
        *state = PgaThreadState {state->lastError, nullptr, nullptr, nullptr};
    }
    return destroyed;
}

// What one thread made, released when the thread ends.
struct ThreadObjects {
    std::vector<PgaSurface*> surfaces;
    std::vector<PgaContext*> contexts;

    // Contexts go before surfaces, because DestroyContext may make another context current again
    // on its surface, which must still exist then. With A and B listed and B current on S,
    // destroying A puts B back on S, and destroying B then leaves nothing current. The thread
    // state goes last, since DestroyContext reads it.
    ~ThreadObjects() {
        for (PgaContext* context : contexts) DestroyContext(context);
        PgaEglMakeCurrent(&gPgaDefaultDisplay, nullptr, nullptr, nullptr);
        for (PgaSurface* surface : surfaces) DestroySurface(surface);
        PgaTlsDestroy();
    }
};

// Being per thread, the lists need no lock, but the ctl_eglDestroy functions find only what the
// calling thread made itself.
thread_local ThreadObjects tObjects;

// Takes the record off the list and tells whether it was there. Only addresses are compared, so an
// unknown or null handle is turned down without being dereferenced. The loop ends at the erase,
// which invalidates the iterator.
template <typename Record>
bool Forget(std::vector<Record*>& list, Record* record) {
    for (auto at = list.begin(); at != list.end(); ++at) {
        if (*at != record) continue;
        list.erase(at);
        return true;
    }
    return false;
}

}  // namespace

PgaContext* GlesTestRendererInit() {
    static std::once_flag once;
    // Threads arriving together wait until MakeRoot has finished. It returns normally on failure
    // too, so a failed start is not retried and later calls get null.
    std::call_once(once, MakeRoot);
    return gRoot;
}

// Reading the error resets it, so a second call in a row gives EGL_SUCCESS.
EGLint pga_eglGetError(void) {
    PgaThreadState* state = PgaTlsGet();
    const EGLint error = state->lastError;
    state->lastError = EGL_SUCCESS;
    return error;
}

EGLDisplay pga_eglGetDisplay(EGLNativeDisplayType display_id) {
    return display_id == EGL_DEFAULT_DISPLAY ? &gPgaDefaultDisplay : EGL_NO_DISPLAY;
}

EGLBoolean pga_eglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor) {
    // This runs before the display check, which needs the root to exist. A wrong display skips it
    // and fails with EGL_BAD_DISPLAY.
    if (dpy == &gPgaDefaultDisplay) GlesTestRendererInit();
    if (!Display(dpy)) return EGL_FALSE;
    if (major != nullptr) *major = 1;
    if (minor != nullptr) *minor = 4;
    return EGL_TRUE;
}

// Only checks the display: the root and the threads' objects stay alive, and the display can still
// be used afterwards.
EGLBoolean pga_eglTerminate(EGLDisplay dpy) { return Display(dpy) ? EGL_TRUE : EGL_FALSE; }

const char* pga_eglQueryString(EGLDisplay, EGLint) { return Refuse("eglQueryString") ? "" : nullptr; }

// Configs are opaque: every context and surface uses the display's one.
EGLBoolean pga_eglGetConfigs(EGLDisplay dpy, EGLConfig*, EGLint, EGLint*) { return Display(dpy); }

// The output arguments are left untouched; the context and surface calls here do not check the
// config they are given.
EGLBoolean pga_eglChooseConfig(EGLDisplay dpy, const EGLint*, EGLConfig*, EGLint, EGLint*) { return Display(dpy); }

EGLBoolean pga_eglGetConfigAttrib(EGLDisplay, EGLConfig, EGLint, EGLint*) { return Refuse("eglGetConfigAttrib"); }

EGLBoolean pga_eglQuerySurface(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint* value) {
    if (!Display(dpy) || surface == EGL_NO_SURFACE) return EGL_FALSE;
    const PgaSurface* record = static_cast<const PgaSurface*>(surface);
    if (attribute == EGL_WIDTH) *value = record->width;
    else if (attribute == EGL_HEIGHT) *value = record->height;
    else return Refuse("eglQuerySurface");
    return EGL_TRUE;
}

EGLBoolean pga_eglBindAPI(EGLenum api) { return api == EGL_OPENGL_ES_API ? EGL_TRUE : EGL_FALSE; }

EGLenum pga_eglQueryAPI(void) { return EGL_OPENGL_ES_API; }

EGLBoolean pga_eglWaitClient(void) { return Refuse("eglWaitClient"); }

EGLBoolean pga_eglReleaseThread(void) { return Refuse("eglReleaseThread"); }

EGLSurface pga_eglCreatePbufferFromClientBuffer(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*) {
    Refuse("eglCreatePbufferFromClientBuffer");
    return EGL_NO_SURFACE;
}

EGLBoolean pga_eglSurfaceAttrib(EGLDisplay, EGLSurface, EGLint, EGLint) { return Refuse("eglSurfaceAttrib"); }

EGLBoolean pga_eglBindTexImage(EGLDisplay, EGLSurface, EGLint) { return Refuse("eglBindTexImage"); }

EGLBoolean pga_eglReleaseTexImage(EGLDisplay, EGLSurface, EGLint) { return Refuse("eglReleaseTexImage"); }

EGLBoolean pga_eglSwapInterval(EGLDisplay, EGLint) { return Refuse("eglSwapInterval"); }

EGLBoolean pga_eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext ctx) {
    if (!Display(dpy)) return EGL_FALSE;
    auto* drawSurface = static_cast<PgaSurface*>(draw);
    auto* readSurface = static_cast<PgaSurface*>(read);
    auto* context = static_cast<PgaContext*>(ctx);
    // The thread state changes only after the platform call succeeds, so a failed switch leaves
    // the earlier record standing. Null handles release the current context and are recorded as
    // null.
    if (!PgaEglMakeCurrent(&gPgaDefaultDisplay, drawSurface, readSurface, context)) {
        SetError(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    PgaThreadState* state = PgaTlsGet();
    *state = PgaThreadState {state->lastError, context, drawSurface, readSurface};
    return EGL_TRUE;
}

EGLContext pga_eglGetCurrentContext(void) { return PgaTlsGet()->context; }

// A value other than EGL_READ gives the draw surface.
EGLSurface pga_eglGetCurrentSurface(EGLint readdraw) {
    const PgaThreadState* state = PgaTlsGet();
    return readdraw == EGL_READ ? state->read : state->draw;
}

EGLDisplay pga_eglGetCurrentDisplay(void) {
    return PgaTlsGet()->context != nullptr ? &gPgaDefaultDisplay : EGL_NO_DISPLAY;
}

EGLBoolean pga_eglQueryContext(EGLDisplay, EGLContext, EGLint, EGLint*) { return Refuse("eglQueryContext"); }

EGLBoolean pga_eglWaitGL(void) { return Refuse("eglWaitGL"); }

EGLBoolean pga_eglWaitNative(EGLint) { return EGL_TRUE; }

EGLBoolean pga_eglCopyBuffers(EGLDisplay, EGLSurface, EGLNativePixmapType) { return Refuse("eglCopyBuffers"); }

__eglMustCastToProperFunctionPointerType pga_eglGetProcAddress(const char*) {
    Refuse("eglGetProcAddress");
    return nullptr;
}

EGLSurface ctl_eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, const EGLint* attrib_list) {
    if (!Display(dpy)) return EGL_NO_SURFACE;
    auto* surface = new PgaSurface {};
    surface->kind = kPgaSurfacePbuffer;
    // A size missing from the list falls back to 0. The record is filled in before the platform
    // call, which gets the size through it.
    surface->width = PgaUtilsGetAttribFromList(attrib_list, EGL_WIDTH, 0);
    surface->height = PgaUtilsGetAttribFromList(attrib_list, EGL_HEIGHT, 0);
    surface->config = config;
    if (!PgaEglCreatePbufferSurface(&gPgaDefaultDisplay, surface)) {
        delete surface;
        SetError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    // Listed only once the platform surface exists, so the thread's cleanup does not meet a
    // half-made one.
    tObjects.surfaces.push_back(surface);
    return surface;
}

EGLBoolean ctl_eglDestroySurface(EGLDisplay dpy, EGLSurface surface) {
    auto* record = static_cast<PgaSurface*>(surface);
    // The display is checked first, so a call with a wrong display leaves the surface listed for
    // cleanup at the thread's end.
    if (!Display(dpy) || !Forget(tObjects.surfaces, record)) return EGL_FALSE;
    DestroySurface(record);
    return EGL_TRUE;
}

// The caller's share context and attributes are ignored: each context is created against the root.
EGLContext ctl_eglCreateContext(EGLDisplay dpy, EGLConfig, EGLContext, const EGLint*) {
    if (!Display(dpy)) return EGL_NO_CONTEXT;
    auto* context = new PgaContext;
    if (!PgaEglCreateContext(&gPgaDefaultDisplay, context, gRoot)) {
        delete context;
        SetError(EGL_BAD_ALLOC);
        return EGL_NO_CONTEXT;
    }
    tObjects.contexts.push_back(context);
    return context;
}

EGLBoolean ctl_eglDestroyContext(EGLDisplay dpy, EGLContext ctx) {
    auto* context = static_cast<PgaContext*>(ctx);
    if (!Display(dpy) || !Forget(tObjects.contexts, context)) return EGL_FALSE;
    // The record is freed and off the list even when the platform reports failure; the result only
    // passes that report on.
    return DestroyContext(context) ? EGL_TRUE : EGL_FALSE;
}

EGLSurface ctlCreateWindowSurface(EGLDisplay, EGLConfig, EGLint, EGLint) {
    Refuse("ctlCreateWindowSurface");
    return EGL_NO_SURFACE;
}

int ctlSwapBuffers(EGLSurface) { return Refuse("ctlSwapBuffers"); }

int ctlPostFramebuffer(void) { return Refuse("ctlPostFramebuffer"); }

void ctlCopySurfaceToTexture(EGLSurface) { Refuse("ctlCopySurfaceToTexture"); }
