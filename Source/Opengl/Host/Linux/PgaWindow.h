#pragma once
// The GL view and its window glue on X11 under Qt. The renderer presents its frames into a native X11 window of
// its own, the GL view: a child of the console's display view (whose native window is given as an X11 window id),
// or, without a console, a child of a top-level window of its own. The view selects no input, so clicks fall
// through to the console view underneath, and stays hidden until the console shows it.
//
// The Qt main thread owns the views: every view method must be called there (anywhere else is fatal: "UI operation
// on non-UI thread"); the free functions below may be called from any thread and hop to the main thread by a
// blocking queued call (at once when already there). A hop fails at once, answering as for a missing view, when
// there is no Qt application or its main loop has ended; the main thread must never wait for a renderer thread.

#include <QPoint>
#include <QRect>

#include <atomic>
#include <functional>

// An X11 window id (Qt's WId on X11).
using PgaNativeWindow = unsigned long;

class PgaX11View {
public:
    PgaX11View(PgaNativeWindow window, PgaNativeWindow holder, int width, int height)
        : window_(window), holder_(holder), width_(width), height_(height) {}
    PgaX11View(const PgaX11View&) = delete;
    PgaX11View& operator=(const PgaX11View&) = delete;

    // The X11 window that holds the view (the console view's, or the view's own top-level window).
    PgaNativeWindow window() const;
    // Position and size inside the holding window, in pixels; setFrame also puts the view above its siblings.
    QRect frame() const;
    void setFrame(const QRect& frame);
    // Mapping and unmapping the view.
    void setHidden(bool hidden);
    bool isHidden() const;

private:
    friend void PgaWindowReparentInternal(PgaX11View* view, PgaNativeWindow parent, int x, int y);
    friend PgaNativeWindow PgaWindowNativeId(const PgaX11View* view);
    friend int PgaWindowGetWidth(PgaX11View* view);
    friend int PgaWindowGetHeight(PgaX11View* view);
    friend void PgaWindowRelease(PgaX11View* view);
    void CheckThread(const char* method) const;

    PgaNativeWindow window_;
    PgaNativeWindow holder_;
    bool hidden_ = false;
    // The size as the main thread last set it: presentation reads it twice a frame without waiting for that thread.
    std::atomic<int> width_, height_;
};

// Whether there is a window system to draw on: a Qt GUI application (on X11).
bool PgaWindowSystemAvailable();

// Runs work on the Qt main thread and waits for it; at once when called there. False (work not run) without a
// Qt application or once its main loop has ended.
bool PgaRunOnMainThread(const std::function<void()>& work);

// A new view of width x height at (x, y) in the parent, or, with no parent (0), in a new top-level window of
// width x (y + height) titled title, cascaded from the last one and not shown. Null after a log line when the
// view cannot be made. The view lives for the process.
PgaX11View* PgaWindowCreate(PgaNativeWindow parent, const char* title, int x, int y, int width, int height);
// Moves the view into the parent at (x, y), hidden.
void PgaWindowReparent(PgaX11View* view, PgaNativeWindow parent, int x, int y);
// Shows the view's top-level window (used when the view has no parent view); 0.
int PgaWindowShow(PgaX11View* view);
// The view's current width and height in pixels (as the main thread last set them); 0 for a null view.
int PgaWindowGetWidth(PgaX11View* view);
int PgaWindowGetHeight(PgaX11View* view);
// Nothing: views live for the process; 0.
int PgaWindowDestroy(PgaX11View* view);
// Destroys a view made without a parent, with its window, from any thread (on the renderer's own X connection,
// without a hop): for the hidden views of window surfaces, which go with their surface. Nothing may use the view
// any more.
void PgaWindowRelease(PgaX11View* view);
// The view's X11 window (may be read on any thread: it never changes).
PgaNativeWindow PgaWindowNativeId(const PgaX11View* view);
