/*
 * One thread sets up the control layer and the socket, then accepts for good; each connection gets
 * a thread that serves it and cleans up after it. PgaServerInit passes its arguments through file
 * globals, so they are written before the server thread is created. The view and the connection
 * count are atomics because other threads read them.
 */
#include "Opengl/Host/PgaServer.h"

#include <atomic>

#include "Opengl/Host/PgaCtl.h"
#include "Opengl/Host/PgaDecode.h"
#include "Opengl/Host/PgaEgl.h"
#include "Opengl/Host/PgaRendererConnection.h"
#include "Opengl/Common/PgaSocket.h"
#include "QnLog/QnLog.h"

namespace {

PgaNativeWindow gParentWindow = 0;
int gX = 0, gY = 0, gWidth = 0, gHeight = 0;
PgaServerReadyEvent* gReadyEvent = nullptr;
PgaSocket gPgaServerSocket;
std::atomic<PgaX11View*> gSubwindow {nullptr};
std::atomic<int> gActiveConnections {0};

// A failing accept (too many open descriptors, say) is tried again after this pause, not at full speed.
constexpr unsigned kAcceptRetryMilliseconds = 100;

// Status and flag change under the lock, so a waiter that checks `signalled` under it cannot miss
// the wake-up or read an old status.
void SignalReady(int status) {
    if (gReadyEvent == nullptr) return;
    qn_event_lock(&gReadyEvent->event);
    gReadyEvent->status = status;
    gReadyEvent->signalled = 1;
    qn_event_set(&gReadyEvent->event);
    qn_event_unlock(&gReadyEvent->event);
}

// The first two failures come here before PgaSocketInitServer has run, so PgaSocketDestroy has to
// accept a socket that was never opened.
void* Stop(int status) {
    PgaSocketDestroy(&gPgaServerSocket);
    SignalReady(status);
    return nullptr;
}

}  // namespace

int PgaServerInit(PgaNativeWindow parent, int x, int y, int width, int height, PgaServerReadyEvent* ready) {
    gParentWindow = parent;
    gX = x;
    gY = y;
    gWidth = width;
    gHeight = height;
    gReadyEvent = ready;
    if (qn_thr_create(PgaServerThreadProc, nullptr) != 0) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Failed to create server thread\n");
        SignalReady(-1);
    }
    return 0;
}

void* PgaServerThreadProc(void*) {
    int error = PgaCtlInit(gParentWindow, gX, gY, gWidth, gHeight);
    if (error != 0) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "PgaCtlInit() failed: err %d\n", error);
        return Stop(error);
    }
    // Published before the socket steps, so the view can be there even when listening then fails.
    gSubwindow = PgaCtlGetSubWindow();
    error = PgaSocketLibInit(PGA_TRANSPORT_UNIX);
    if (error != 0) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Failed to init socket library: err %d\n", error);
        return Stop(error);
    }
    error = PgaSocketInitServer(&gPgaServerSocket);
    if (error != 0) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Failed to init server communication: err %d\n", error);
        return Stop(error);
    }
    SignalReady(0);
    for (;;) {
        PgaSocket* connection = PgaSocketAccept(&gPgaServerSocket);
        if (connection == nullptr) {
            qn_msleep(kAcceptRetryMilliseconds);
            continue;
        }
        PgaRendererHandleConnection(connection);
    }
}

int PgaRendererHandleConnection(PgaSocket* socket) {
    // Counted before the thread exists: a short-lived thread could otherwise decrement first and
    // show -1.
    ++gActiveConnections;
    if (qn_thr_create(PgaRendererThreadProc, socket) != 0) {
        --gActiveConnections;
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Failed to create renderer thread\n");
        PgaSocketDestroy(socket);
        delete socket;
    }
    return 0;
}

// Owns the socket once started; if it cannot be started, PgaRendererHandleConnection frees the
// socket instead.
void* PgaRendererThreadProc(void* argument) {
    auto* socket = static_cast<PgaSocket*>(argument);
    PgaRendererServeConnection(socket);
    // Runs on the connection's own thread, ahead of the release of that thread's EGL state.
    PgaCtlDestroyTrackedObjects(1);
    PgaSocketDestroy(socket);
    delete socket;
    pga_eglReleaseThread();
    // Last, so a connection stays counted until its clean-up is done.
    --gActiveConnections;
    return nullptr;
}

int PgaServerActiveConnections() { return gActiveConnections.load(); }

PgaX11View* PgaServerGetSubwindow() { return gSubwindow.load(); }

void PgaServerHandleOrientation(float scaleX, float scaleY, int orientation) {
    PgaCtlSetOrientation(scaleX, scaleY, orientation);
}

void PgaServerHandleCommand(int scanCode) {
    switch (scanCode) {
        // Flips the trace, since the scan code alone does not tell a press from a release; the
        // pair restores the earlier state.
        case 0x14: PgaDecodeSetTrace(!PgaDecodeTraceOn()); break;
        case 0x18: PgaCtlToggleStats(); break;
        case 0x2F: PgaCtlToggleSwapInterval(); break;
        default: break;
    }
}
