#pragma once
// The platform half of the renderer's EGL: the one display, pbuffer surfaces and desktop OpenGL contexts, made
// with Mesa's EGL on its surfaceless platform (no window system needed). Every context is a desktop OpenGL
// compatibility-profile context; contexts share their objects with the one given at creation (the renderer's root
// context), so textures and buffers made on one renderer thread are visible on every other.
//
// Each function returns 1 on success and 0 on failure unless its comment says otherwise.

#include <EGL/egl.h>

struct PgaContext;

struct PgaDisplay {
    int initialised;
    EGLDisplay eglDisplay;
    EGLConfig eglConfig;  // PgaEglChooseConfig for desktop OpenGL
};

extern PgaDisplay gPgaDefaultDisplay;

inline constexpr int kPgaSurfaceWindow = 4;   // EGL_WINDOW_BIT
inline constexpr int kPgaSurfacePbuffer = 1;  // EGL_PBUFFER_BIT

struct PgaSurface {
    int kind;
    int width;
    int height;
    void* config;          // as given at creation, never interpreted
    void* view;            // window surfaces: the native view
    EGLSurface pbuffer;    // pbuffer surfaces
    unsigned texture;      // the surface's presentation texture (desktop name), 0 until made
};

// Opens the display and chooses its config.
int PgaEglInitialize(PgaDisplay* display);
// The display's config for pbuffers of the renderable type (EGL_OPENGL_BIT ...): 8 bits for each of red, green,
// blue and alpha, with depth and stencil; null when it has none.
EGLConfig PgaEglChooseConfig(EGLDisplay display, EGLint renderableType);
// A width x height pbuffer (a 0 x 0 request gets a 1 x 1 buffer: EGL has no empty surfaces) into surface->pbuffer.
int PgaEglCreatePbufferSurface(PgaDisplay* display, PgaSurface* surface);
int PgaEglDestroyPbufferSurface(PgaDisplay* display, PgaSurface* surface);
// A desktop context sharing objects with share's (none when share is null) into context->eglContext.
int PgaEglCreateContext(PgaDisplay* display, PgaContext* context, PgaContext* share);
int PgaEglDestroyContext(PgaDisplay* display, PgaContext* context);
// Makes context current with the surface as draw and read (no surface: current without a drawable); a null context
// releases the calling thread's current one. Draw different from read is refused.
int PgaEglMakeCurrent(PgaDisplay* display, PgaSurface* draw, PgaSurface* read, PgaContext* context);
// Ends the frame of the calling thread's current context.
int PgaEglSwapBuffers(PgaDisplay* display, PgaSurface* surface);
int PgaEglSwapInterval(PgaDisplay* display, int interval);
