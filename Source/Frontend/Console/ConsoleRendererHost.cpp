/*
 * Passes the console's requests to the renderer and guards access to its GL view. The methods that
 * touch the GL view get it through GlView at the time of the call and handle null themselves, so
 * callers need no check first. The mode must be set before those calls, since at 0 the renderer is
 * not asked for a view.
 */
#include "Frontend/Console/ConsoleRendererHost.h"

#include "Common/Logger.h"
#include "Frontend/Console/ConsoleView.h"
#include "Opengl/Host/PgaServer.h"

namespace {

// Looked up on each call and not cached, because the view appears only some time after start.
PgaX11View* GlView(int glMode) { return glMode != 0 ? PgaServerGetSubwindow() : nullptr; }

}  // namespace

void ConsoleRendererHost::start() {
    // Only the view is tested here, not the mode; starting in the right mode is up to the caller.
    if (mView == nullptr) return;
    // The GL view is a child of the console window's X11 window laid over the display view (which draws through
    // the window's own GL composition and so has no X11 window of its own).
    const QPoint origin = mView->viewOrigin();
    PgaServerInit(static_cast<PgaNativeWindow>(mView->window()->winId()), origin.x(), origin.y(), mView->width(),
                  mView->height(), nullptr);
}

void ConsoleRendererHost::handleCommand(int scanCode) { PgaServerHandleCommand(scanCode); }

void ConsoleRendererHost::handleOrientation(bool portrait, bool rotated180) {
    // Packs the orientation into 0 to 3: portrait adds 1 and rotation adds 2, so rotated portrait
    // is 3.
    if (mGlMode == 1) PgaServerHandleOrientation(1.0f, 1.0f, 2 * (rotated180 ? 1 : 0) + (portrait ? 1 : 0));
}

bool ConsoleRendererHost::hasGlView() const { return GlView(mGlMode) != nullptr; }

QRect ConsoleRendererHost::glViewFrame() const {
    const PgaX11View* view = GlView(mGlMode);
    return view != nullptr ? view->frame() : QRect();
}

void ConsoleRendererHost::setGlViewFrame(const QRect& frame) {
    if (PgaX11View* view = GlView(mGlMode)) view->setFrame(frame);
}

bool ConsoleRendererHost::glViewHidden() const {
    const PgaX11View* view = GlView(mGlMode);
    return view == nullptr || view->isHidden();
}

bool ConsoleRendererHost::setGlViewHidden(bool hidden) {
    PgaX11View* view = GlView(mGlMode);
    // Returning before the log line keeps repeated requests for the same state from being logged.
    if (view == nullptr || view->isHidden() == hidden) return false;
    LoggerPrint(hidden ? "Hiding GL subview" : "Showing GL subview");
    view->setHidden(hidden);
    return true;
}

bool ConsoleRendererHost::glViewCovers() const {
    const PgaX11View* view = GlView(mGlMode);
    if (view == nullptr || view->isHidden()) return false;
    const QRect frame = view->frame();
    return frame.width() > 0 && frame.height() > 0;
}
