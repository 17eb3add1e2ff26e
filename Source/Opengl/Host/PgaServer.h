#pragma once
// The renderer's entry from the console. PgaServerInit starts the server thread, which makes the control layer and
// the GL view (PgaCtl.h), listens on the renderer socket (PgaSocket.h, the Unix transport) and gives every guest
// connection a renderer thread of its own: it reads the connection's packets, hands them to the decoders and, when
// the connection ends, destroys what the thread made and releases its EGL state. The server runs for the rest of
// the process.
//
// What the console calls, all on its main thread (the Qt main loop must run for the GL view to be made):
//   - at start, when the configuration's GL mode is 1: PgaServerInit with the native X11 window of its display view,
//     0, 0 and that view's size in pixels (the guest display's size), and no ready event;
//   - PgaServerGetSubwindow for the GL view once it exists (null before): the console lays it over the guest area
//     (setFrame), shows it while the guest is connected (setHidden(false); it starts hidden), hides it for the
//     text consoles, and reads its frame to place the pointer overlays; all on the main thread;
//   - PgaServerHandleOrientation when the guest's orientation changes (scales 1.0 and 1.0, quarter turns
//     2 x rotated-by-180 + portrait);
//   - PgaServerHandleCommand with the set-1 scan code of every key pressed and released while Control and Alt are
//     held: a flag is then on while its key is held.

#include "Opengl/Host/Linux/PgaWindow.h"
#include "QnIpc/QnOs.h"

struct PgaSocket;

// The optional ready event: signalled once the server listens (status 0) or has given up (the failing step's
// result). Initialise the event before PgaServerInit; wait for `signalled` under its lock.
struct PgaServerReadyEvent {
    qn_event event;
    int signalled = 0;
    int status = 0;
};

// Records the GL view's parent (0: a window of its own), position and size, starts the server thread; 0 (also when
// the thread cannot be started, after "Failed to create server thread").
int PgaServerInit(PgaNativeWindow parent, int x, int y, int width, int height, PgaServerReadyEvent* ready);
void* PgaServerThreadProc(void* unused);
// Starts a renderer thread for the accepted connection; 0. When the thread cannot be started the connection is
// closed after "Failed to create renderer thread".
int PgaRendererHandleConnection(PgaSocket* socket);
void* PgaRendererThreadProc(void* socket);
// The connections whose renderer threads have not finished yet (a program that ends waits for none before it exits).
int PgaServerActiveConnections();
// The GL view, null before the server thread has made it (and without a window system).
PgaX11View* PgaServerGetSubwindow();
// The presented quad's half-extent and quarter turns (0-3), from the next presented frame on.
void PgaServerHandleOrientation(float scaleX, float scaleY, int orientation);
// Debug keys by set-1 scan code: 0x14 (T) toggles the call trace, 0x18 (O) the statistics line, 0x2F (V) the swap
// interval of presentation between 1 and 0; other codes are ignored.
void PgaServerHandleCommand(int scanCode);
