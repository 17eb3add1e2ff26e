#pragma once
// The control layer: the renderer's GL view with its window surface and control context, the root context every
// guest context shares its objects with, the record of which renderer thread made which surface and context (so
// that a closed connection's objects go with it), and frame presentation: guest applications copy each finished
// frame into their surface's presentation texture (ctlSwapBuffers), the guest compositor aliases those textures
// (ctlCopySurfaceToTexture), draws its frame and posts it (ctlPostFramebuffer), which the renderer draws as one
// quad, turned by the console's orientation, into the GL view. The four control commands and the ctl_ wrappers
// of the EGL entry points are in PgaCtlBackend.h.
//
// Threads are named by their kernel thread id (gettid). Lock order: the control lock, the presentation lock, the
// EGL layer's lock.

#include <sys/types.h>

#include <cstdint>

#include "Opengl/Host/PgaCtlBackend.h"
#include "Opengl/Host/Linux/PgaWindow.h"

struct PgaContext;
struct PgaSurface;

// Makes the GL view (in the parent window at (x, y), width x height, hidden; without a parent in a window of its
// own, shown), its window surface, the root and control contexts, and loads the desktop entry points. Without a
// window system the GL view is a pbuffer of that size. 0; -1 when the view cannot be made or a required
// extension is missing; otherwise the EGL error of the step that failed (logged with "PgaCtlInit").
int PgaCtlInit(PgaNativeWindow parent, int x, int y, int width, int height);

void PgaCtlLock();
void PgaCtlUnlock();
// The GL view (null before PgaCtlInit made it, and without a window system) and the window given for it.
PgaX11View* PgaCtlGetSubWindow();
PgaNativeWindow PgaCtlGetParentWindow();

// The tables: every surface and context with the thread that made it.
void PgaCtlTrackSurface(PgaSurface* surface);
void PgaCtlTrackContext(PgaContext* context);
void PgaCtlUntrackSurface(PgaSurface* surface);
void PgaCtlUntrackContext(PgaContext* context);
bool PgaCtlIsValidSurface(PgaSurface* surface);
bool PgaCtlIsValidContext(PgaContext* context);
// Releases the calling thread's binding, then destroys (destroy non-zero) and forgets every surface and then every
// context the thread made. Objects current on other threads live on until those threads let go of them.
void PgaCtlDestroyTrackedObjects(int destroy);
// Whether the calling thread is the one that posted last.
bool PgaCtlIsSurfaceFlingerThread();

// Steering from the console (any thread): the presented quad's half-extent and quarter turns (an orientation
// outside 0-3 draws as 0), the statistics line, the swap interval of presentation (1 or 0).
void PgaCtlSetOrientation(float scaleX, float scaleY, int orientation);
void PgaCtlToggleStats();
void PgaCtlToggleSwapInterval();
int PgaCtlSwapInterval();

// Draws the bound texture as one quad over the whole GL view (the control context current).
void PgaCtlDrawQuad(float scaleX, float scaleY, int orientation);
// The statistics line, once a second while frames are presented and the line is on.
void PgaCtlShowOSD();

// Draws the last presented frame again (after the GL view was uncovered or resized).
void PgaCtlRedraw();
// Reads the GL view's surface (bottom row first, RGBA): what a headless renderer presented last. 1 or 0.
int PgaCtlReadPixels(int x, int y, int width, int height, uint8_t* rgba);
