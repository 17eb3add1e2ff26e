#pragma once
// The renderer's host: the one place of the console that knows the OpenGL ES renderer (Opengl/Host/PgaServer.h) and
// its GL view, the renderer's own X11 window that lies over the guest area in GL mode. It starts the renderer over
// the display view, passes it the hot keys' debug commands and the guest's orientation, and lays out, shows, hides
// and measures its GL view for the display, the window layout and the pointer overlays.
//
// The GL view exists only in GL mode ("GlMode" nonzero) once the renderer's server thread has made it; until then
// every question about it answers as for no view (no frame, hidden) and every change of it does nothing.
//
// Main thread only.

#include <QRect>

class View;

class ConsoleRendererHost {
public:
    // view: the display view the GL view lies over.
    explicit ConsoleRendererHost(View* view) : mView(view) {}

    // The low byte of "GlMode", before anything else.
    void setGlMode(int glMode) { mGlMode = glMode; }
    int glMode() const { return mGlMode; }

    // Starts the renderer with the view's native window, the view's place in it and its size (GL mode 1).
    void start();
    // A debug key of the renderer, by set-1 scan code.
    void handleCommand(int scanCode);
    // The guest's orientation for the renderer's presentation (GL mode 1 only).
    void handleOrientation(bool portrait, bool rotated180);

    bool hasGlView() const;
    // The GL view's frame in the console window, in pixels; empty without one.
    QRect glViewFrame() const;
    void setGlViewFrame(const QRect& frame);
    bool glViewHidden() const;
    // Shows or hides the GL view ("Showing GL subview", "Hiding GL subview"); false when that changed nothing.
    bool setGlViewHidden(bool hidden);
    // Whether the GL view is shown with an area over the guest display (hidden, the frame buffer shows instead).
    bool glViewCovers() const;

private:
    View* mView;
    int mGlMode = 0;
};
