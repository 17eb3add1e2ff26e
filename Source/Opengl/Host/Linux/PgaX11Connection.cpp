#include "Opengl/Host/Linux/PgaX11Connection.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

#include "QnLog/QnLog.h"

namespace {

std::mutex gLock;
std::set<Display*> gSurviving;
XIOErrorHandler gPrevious = nullptr;

// Xlib's handler for every connection of the process: the one it had for others (which ends the process), a log
// line for the renderer's own, after which Xlib calls that connection's lost handler.
int ConnectionBroken(Display* display) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> held(gLock);
        if (gSurviving.count(display) == 0) previous = gPrevious;
    }
    if (previous != nullptr) return previous(display);
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Lost the connection to the X server %s\n", DisplayString(display));
    return 0;
}

}  // namespace

void PgaX11SurviveLoss(Display* display, void (*lost)(Display* display, void* data), void* data) {
    std::lock_guard<std::mutex> held(gLock);
    if (gPrevious == nullptr) gPrevious = XSetIOErrorHandler(ConnectionBroken);
    gSurviving.insert(display);
    XSetIOErrorExitHandler(display, lost, data);
}

void PgaX11ForgetConnection(Display* display) {
    std::lock_guard<std::mutex> held(gLock);
    gSurviving.erase(display);
}
