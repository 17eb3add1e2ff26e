/*
 * Opens one EGL display, picks one config, and makes, binds, swaps and destroys the platform
 * surfaces and contexts behind the caller's records. PgaEglInitialize comes first: it fills the
 * PgaDisplay whose eglDisplay and eglConfig the surface and context calls read, and a non-null
 * nativeDisplay there means windows are possible. Results go into the eglSurface and eglContext
 * fields of the records, which the caller allocates and frees. Nothing here takes a lock, and the
 * current context and surface are state of the calling thread.
 */
#include "Opengl/Host/PgaEglPlatform.h"

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Opengl/Host/Linux/PgaWindow.h"
#include "QnLog/QnLog.h"

#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <vector>

// Static storage starts zeroed, so nativeDisplay is null, the surfaceless case, until OpenX11
// stores a connection.
PgaDisplay gPgaDefaultDisplay;

namespace {

// The bound API is per thread and decides which context eglMakeCurrent releases: every call below works on
// desktop OpenGL.
bool BindDesktopApi() { return eglBindAPI(EGL_OPENGL_API) == EGL_TRUE; }

// Mesa's X11 platform on a connection of the renderer's own, so that its threads never share Qt's; null without a
// window system.
EGLDisplay OpenX11(PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay, PgaDisplay* display) {
    if (!PgaWindowSystemAvailable()) return EGL_NO_DISPLAY;
    // Comes before XOpenDisplay because Xlib has to be set up for threads before a connection that
    // several of them use is opened.
    XInitThreads();
    Display* x11 = XOpenDisplay(nullptr);
    if (x11 == nullptr) return EGL_NO_DISPLAY;
    const EGLint attributes[] = {EGL_PLATFORM_X11_SCREEN_EXT, DefaultScreen(x11), EGL_NONE};
    EGLDisplay eglDisplay = getPlatformDisplay(EGL_PLATFORM_X11_EXT, x11, attributes);
    if (eglDisplay == EGL_NO_DISPLAY) {
        // The connection has not been stored yet, so it is closed here; nativeDisplay stays as it
        // was and the caller falls back to the surfaceless platform.
        XCloseDisplay(x11);
        return EGL_NO_DISPLAY;
    }
    display->nativeDisplay = x11;
    return eglDisplay;
}

}  // namespace

int PgaEglInitialize(PgaDisplay* display) {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
        QnLogPrint(1, "PGA", "%s: EGL has no platform displays\n", "PgaEglInitialize");
        return 0;
    }
    EGLDisplay eglDisplay = OpenX11(getPlatformDisplay, display);
    // Reached when there is no window system, no X server answers, or EGL refuses the X11
    // connection.
    if (eglDisplay == EGL_NO_DISPLAY)
        eglDisplay = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (eglDisplay == EGL_NO_DISPLAY || !eglInitialize(eglDisplay, &major, &minor)) {
        QnLogPrint(1, "PGA", "%s: eglInitialize() failed: err %#x\n", "PgaEglInitialize", eglGetError());
        return 0;
    }
    // EGL_SURFACE_TYPE is a mask whose bits must all be present, so on X11 the chosen config
    // serves windows and pbuffers alike. Asking for the window bit without X11 could leave no
    // config at all.
    const EGLint surfaceTypes = display->nativeDisplay ? EGL_WINDOW_BIT | EGL_PBUFFER_BIT : EGL_PBUFFER_BIT;
    EGLConfig config = PgaEglChooseConfig(eglDisplay, EGL_OPENGL_BIT, surfaceTypes);
    if (!config) {
        QnLogPrint(1, "PGA", "%s: no desktop OpenGL config: err %#x\n", "PgaEglInitialize", eglGetError());
        return 0;
    }
    // An X11 window must have the visual of the EGL config, or creating a window surface on it
    // fails with a mismatch. The visual's id and depth are kept for whoever creates such windows.
    if (display->nativeDisplay) {
        EGLint visual = 0;
        eglGetConfigAttrib(eglDisplay, config, EGL_NATIVE_VISUAL_ID, &visual);
        XVisualInfo wanted {};
        wanted.visualid = static_cast<VisualID>(visual);
        int count = 0;
        XVisualInfo* found = XGetVisualInfo(static_cast<Display*>(display->nativeDisplay), VisualIDMask, &wanted, &count);
        if (found == nullptr || count < 1) {
            QnLogPrint(1, "PGA", "%s: the config's visual 0x%x is unknown\n", "PgaEglInitialize", visual);
            return 0;
        }
        display->nativeVisual = found->visualid;
        display->nativeDepth = found->depth;
        XFree(found);
    }
    // Stored only after every check has passed, so a failed call leaves both fields untouched.
    display->eglDisplay = eglDisplay;
    display->eglConfig = config;
    return 1;
}

// The sizes in the list are minimums: depth 1 and stencil 1 mean any such buffer will do, and
// colour 8 also admits deeper formats. The loop therefore checks for exact sizes: a 16/16/16/16
// config matches the list but is skipped, and the first 8/8/8/8 one is returned. If only deeper
// ones match, the result is null.
EGLConfig PgaEglChooseConfig(EGLDisplay display, EGLint renderableType, EGLint surfaceTypes) {
    const EGLint attributes[] = {EGL_SURFACE_TYPE, surfaceTypes, EGL_RENDERABLE_TYPE, renderableType,
                                 EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                 EGL_DEPTH_SIZE, 1, EGL_STENCIL_SIZE, 1, EGL_NONE};
    EGLint count = 0;
    // With no output array the call only counts the matches, which sizes the vector for the second
    // call.
    if (!eglChooseConfig(display, attributes, nullptr, 0, &count) || count < 1) return nullptr;
    std::vector<EGLConfig> configs(count);
    eglChooseConfig(display, attributes, configs.data(), count, &count);
    // EGL puts deeper colour buffers first (10 bits and more); guests see 8 bits per channel.
    for (EGLint i = 0; i < count; ++i) {
        EGLint red = 0, green = 0, blue = 0, alpha = 0;
        eglGetConfigAttrib(display, configs[i], EGL_RED_SIZE, &red);
        eglGetConfigAttrib(display, configs[i], EGL_GREEN_SIZE, &green);
        eglGetConfigAttrib(display, configs[i], EGL_BLUE_SIZE, &blue);
        eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &alpha);
        if (red == 8 && green == 8 && blue == 8 && alpha == 8) return configs[i];
    }
    return nullptr;
}

int PgaEglCreatePbufferSurface(PgaDisplay* display, PgaSurface* surface) {
    // Only the request is raised to 1: a 0 x 0 surface keeps width and height 0 in its record, so
    // code that reads the buffer must apply the same minimum.
    const EGLint attributes[] = {EGL_WIDTH, surface->width > 0 ? surface->width : 1, EGL_HEIGHT,
                                 surface->height > 0 ? surface->height : 1, EGL_NONE};
    surface->eglSurface = eglCreatePbufferSurface(display->eglDisplay, display->eglConfig, attributes);
    if (surface->eglSurface == EGL_NO_SURFACE) {
        QnLogPrint(1, "PGA", "%s: eglCreatePbufferSurface() failed: err %#x\n", "PgaEglCreatePbufferSurface",
                   eglGetError());
        return 0;
    }
    return 1;
}

int PgaEglCreateWindowSurface(PgaDisplay* display, PgaSurface* surface) {
    surface->width = PgaWindowGetWidth(surface->view);
    surface->height = PgaWindowGetHeight(surface->view);
    if (display->nativeDisplay == nullptr || surface->view == nullptr) return 0;
    Window window = PgaWindowNativeId(surface->view);
    // The platform variant takes a pointer to the X11 window id, not the id itself as
    // eglCreateWindowSurface does.
    surface->eglSurface = eglCreatePlatformWindowSurface(display->eglDisplay, display->eglConfig, &window, nullptr);
    if (surface->eglSurface == EGL_NO_SURFACE) {
        QnLogPrint(1, "PGA", "%s: eglCreatePlatformWindowSurface() failed: err %#x\n", "PgaEglCreateWindowSurface",
                   eglGetError());
        return 0;
    }
    return 1;
}

int PgaEglDestroySurface(PgaDisplay* display, PgaSurface* surface) {
    // The EGL surface goes before the view, since it draws into the view's window. The fields are
    // then reset, so a second call on the record releases nothing twice.
    if (surface->eglSurface != EGL_NO_SURFACE) eglDestroySurface(display->eglDisplay, surface->eglSurface);
    surface->eglSurface = EGL_NO_SURFACE;
    if (surface->ownsView) PgaWindowRelease(surface->view);
    surface->view = nullptr;
    surface->ownsView = 0;
    return 1;
}

// The desktop API is bound first because eglCreateContext creates a context of whichever API the
// thread has bound. The share context must already have its eglContext; with EGL_NO_CONTEXT there,
// the new context shares nothing.
int PgaEglCreateContext(PgaDisplay* display, PgaContext* context, PgaContext* share) {
    if (!BindDesktopApi()) return 0;
    const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    context->eglContext = eglCreateContext(display->eglDisplay, display->eglConfig,
                                           share ? share->eglContext : EGL_NO_CONTEXT, attributes);
    if (context->eglContext == EGL_NO_CONTEXT) {
        QnLogPrint(1, "PGA", "%s: eglCreateContext() failed: err %#x\n", "PgaEglCreateContext", eglGetError());
        return 0;
    }
    return 1;
}

int PgaEglDestroyContext(PgaDisplay* display, PgaContext* context) {
    if (context->eglContext == EGL_NO_CONTEXT) return 1;
    const int result = eglDestroyContext(display->eglDisplay, context->eglContext) == EGL_TRUE;
    // Cleared even when EGL reports failure, so a later call finds nothing to destroy and returns
    // 1.
    context->eglContext = EGL_NO_CONTEXT;
    return result;
}

// The draw and read check applies to a release too, so callers pass the same value for both,
// normally null. Each refusal before the eglMakeCurrent calls leaves the thread's current context
// as it was.
int PgaEglMakeCurrent(PgaDisplay* display, PgaSurface* draw, PgaSurface* read, PgaContext* context) {
    if (draw != read) {
        QnLogPrint(1, "PGA", "%s: MakeCurrent with draw different from read not supported\n", "PgaEglMakeCurrent");
        return 0;
    }
    if (!BindDesktopApi()) return 0;
    if (!context)
        return eglMakeCurrent(display->eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
    EGLSurface surface = EGL_NO_SURFACE;
    if (draw) {
        if (draw->kind != kPgaSurfacePbuffer && draw->kind != kPgaSurfaceWindow) return 0;
        surface = draw->eglSurface;
    }
    if (!eglMakeCurrent(display->eglDisplay, surface, surface, context->eglContext)) {
        QnLogPrint(1, "PGA", "%s: eglMakeCurrent() failed: err %#x\n", "PgaEglMakeCurrent", eglGetError());
        return 0;
    }
    return 1;
}

// The current surface is swapped and the argument ignored, because EGL swaps only a surface bound
// to the calling thread's context. With none current nothing happens, and the result is still 1.
int PgaEglSwapBuffers(PgaDisplay* display, PgaSurface* surface) {
    // A pbuffer has a single buffer: ending its frame is a flush of the current context.
    EGLSurface current = eglGetCurrentSurface(EGL_DRAW);
    if (current != EGL_NO_SURFACE) eglSwapBuffers(display->eglDisplay, current);
    (void)surface;
    return 1;
}

int PgaEglSwapInterval(PgaDisplay* display, int interval) {
    // The interval belongs to the surface bound to the current context, so EGL rejects the call
    // without one; such a request is dropped and still returns 1.
    if (eglGetCurrentContext() != EGL_NO_CONTEXT) eglSwapInterval(display->eglDisplay, interval);
    return 1;
}

int PgaEglSurfaceTexture(PgaSurface* surface, unsigned colourBuffer) {
    if (surface->texture != 0) {
        QnLogPrint(QN_LOG_WARNING, kQnLogTagPga, "%s: surface already attached to texture %d\n", "PgaEglSurfaceTexture",
                   static_cast<int>(surface->texture));
        return 0;
    }
    // glCopyTexImage2D reads from the thread's current read surface, so for any other surface it
    // would copy the wrong picture.
    if (surface->eglSurface == EGL_NO_SURFACE || eglGetCurrentSurface(EGL_READ) != surface->eglSurface) return 0;
    // The surface itself, whatever framebuffer object the guest has bound for reading.
    GLint framebuffer = 0, readBuffer = GL_BACK;
    // The read buffer is state of the bound framebuffer, so framebuffer 0 is bound before its
    // value is saved and changed, and the value is put back before the guest's framebuffer
    // returns. In another order the guest's own framebuffer would get the changed setting.
    _gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &framebuffer);
    if (framebuffer != 0) _gl.glBindFramebufferEXT(GL_READ_FRAMEBUFFER, 0);
    _gl.glGetIntegerv(GL_READ_BUFFER, &readBuffer);
    _gl.glReadBuffer(colourBuffer);
    // Matches the smallest pbuffer: a 0 x 0 record copies 1 x 1.
    _gl.glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, std::max(surface->width, 1), std::max(surface->height, 1), 0);
    _gl.glReadBuffer(static_cast<GLenum>(readBuffer));
    if (framebuffer != 0) _gl.glBindFramebufferEXT(GL_READ_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
    return 1;
}
