#pragma once
// The renderer's EGL 1.4 (the pga_egl... entry points of PgaEglBackend.h) on one display, over the platform layer
// (PgaEglPlatform.h). Errors are kept per thread (eglGetError); handles are the records of PgaEglPlatform.h and
// PgaContext.h.
//
// Objects follow EGL's own lifetime rules, since guest connections share ids (a guest process's threads share
// their EGL objects) and nothing one connection does may crash another:
// - a context or surface current on another thread cannot be made current here (EGL_BAD_ACCESS);
// - a context or surface destroyed while a thread has it current lives on until that thread releases it; its id is
//   refused from the destroy on, and the releasing thread deletes the context's objects and frees it;
// - a thread that ends releases its binding (eglReleaseThread, or PgaEglReleaseCurrent);
// - an entry point acts only on live records, checked under the layer's lock, and never leaves a record behind
//   when the platform refuses to make its object.
// The thread's own current context destroyed on that thread is released at once (the thread then has no current
// context), as are its objects.

#include <EGL/egl.h>

#include "Opengl/Host/PgaEglBackend.h"

class PgaX11View;
struct PgaSurface;

// The entry points the guest reaches only through the control layer (which records who made what), with the EGL
// prototypes.
EGLSurface pga_eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, const EGLint* attrib_list);
EGLBoolean pga_eglDestroySurface(EGLDisplay dpy, EGLSurface surface);
EGLContext pga_eglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext share_context, const EGLint* attrib_list);
EGLBoolean pga_eglDestroyContext(EGLDisplay dpy, EGLContext ctx);
EGLSurface pga_eglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, PgaX11View* view, const EGLint* attrib_list);
EGLBoolean pga_eglSwapBuffers(EGLDisplay dpy, EGLSurface surface);

// A guest window surface: never shown, so a pbuffer of width x height stands behind it (kind window).
EGLSurface PgaEglCreateOffscreenWindowSurface(EGLDisplay dpy, EGLConfig config, EGLint width, EGLint height);

// Releases the calling thread's binding (as eglMakeCurrent with nulls), freeing what was destroyed meanwhile.
void PgaEglReleaseCurrent();

// Sets the calling thread's last error.
void PgaEglSetError(EGLint error);
