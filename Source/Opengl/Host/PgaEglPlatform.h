#pragma once
// The platform half of the renderer's EGL: the one display, window and pbuffer surfaces and desktop OpenGL
// contexts, made with Mesa's EGL. With a window system (a Qt GUI application on X11) the display is Mesa's X11
// platform on a connection of the renderer's own, and window surfaces draw into native X11 windows (the GL view,
// PgaWindow.h); without one (tests, headless runs) it is Mesa's surfaceless platform and there are no windows.
// Every context is a desktop OpenGL compatibility-profile context; contexts share their objects with the one given
// at creation (the renderer's root context), so textures and buffers made on one renderer thread are visible on
// every other. One config serves every surface and context: 8 bits for each of red, green, blue and alpha, with
// depth and stencil, for windows (on X11) and pbuffers.
//
// Each function returns 1 on success and 0 on failure unless its comment says otherwise.

#include <EGL/egl.h>
#include <sys/types.h>

struct PgaContext;
class PgaX11View;

struct PgaDisplay {
    int initialised;
    EGLDisplay eglDisplay;
    EGLConfig eglConfig;        // PgaEglChooseConfig for desktop OpenGL
    void* nativeDisplay;        // the renderer's own X11 connection (Display*), null when surfaceless
    unsigned long nativeVisual; // the config's X11 visual id
    int nativeDepth;            // and its depth
};

extern PgaDisplay gPgaDefaultDisplay;

inline constexpr int kPgaSurfaceWindow = 4;   // EGL_WINDOW_BIT
inline constexpr int kPgaSurfacePbuffer = 1;  // EGL_PBUFFER_BIT

struct PgaSurface {
    int kind;
    int width;
    int height;
    void* config;          // as given at creation, never interpreted
    PgaX11View* view;       // window surfaces: the view they draw into; null for those a pbuffer stands behind
    int ownsView;           // the view was made for the surface and goes with it
    EGLSurface eglSurface; // the platform surface: on the view's window, or a pbuffer of width x height
    unsigned texture;      // the surface's presentation texture (desktop name), 0 until made
    // Lifetime (guarded by the EGL layer's lock): the thread it is current on, and whether the guest has destroyed
    // it (it is freed once no thread has it current).
    pid_t currentOn;
    int destroyed;
};

// Opens the display (X11 when a window system is there, else surfaceless) and chooses its config.
int PgaEglInitialize(PgaDisplay* display);
// The display's config of the renderable type (EGL_OPENGL_BIT ...) for the surface types (EGL_PBUFFER_BIT ...):
// 8 bits for each of red, green, blue and alpha, with depth and stencil; null when it has none.
EGLConfig PgaEglChooseConfig(EGLDisplay display, EGLint renderableType, EGLint surfaceTypes = EGL_PBUFFER_BIT);
// A width x height pbuffer (a 0 x 0 request gets a 1 x 1 buffer: EGL has no empty surfaces).
int PgaEglCreatePbufferSurface(PgaDisplay* display, PgaSurface* surface);
// A window surface on the surface's view; its size is the view's.
int PgaEglCreateWindowSurface(PgaDisplay* display, PgaSurface* surface);
// Releases the platform surface of either kind, and the view the surface owns.
int PgaEglDestroySurface(PgaDisplay* display, PgaSurface* surface);
// A desktop context sharing objects with share's (none when share is null) into context->eglContext.
int PgaEglCreateContext(PgaDisplay* display, PgaContext* context, PgaContext* share);
int PgaEglDestroyContext(PgaDisplay* display, PgaContext* context);
// Makes context current with the surface as draw and read (no surface: current without a drawable); a null context
// releases the calling thread's current one. Draw different from read is refused.
int PgaEglMakeCurrent(PgaDisplay* display, PgaSurface* draw, PgaSurface* read, PgaContext* context);
// Ends the frame of the calling thread's current draw surface (a window's swap, a pbuffer's flush).
int PgaEglSwapBuffers(PgaDisplay* display, PgaSurface* surface);
int PgaEglSwapInterval(PgaDisplay* display, int interval);
// Gives the texture bound to GL_TEXTURE_2D the surface's colour buffer (GL_BACK or GL_FRONT) as it is now: a copy,
// since EGL reads a surface only through the context current on it, so the surface must be the calling thread's
// current one. A surface that already has its presentation texture is refused with a warning. Nothing in the
// renderer's own presentation uses it: frames are copied at each swap.
int PgaEglSurfaceTexture(PgaSurface* surface, unsigned colourBuffer);
