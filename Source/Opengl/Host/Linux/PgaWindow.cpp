/*
 * Makes, moves, maps and frees the X11 windows the renderer draws into, and lets other threads run
 * such work on the Qt main thread. Creating, reparenting and showing a view go through
 * PgaRunOnMainThread, which queues the work and sleeps until it is done or the main loop has
 * ended. The size and id getters read the view's fields directly, and PgaWindowRelease works on
 * the calling thread. All Xlib calls use the one display in gPgaDefaultDisplay.
 */
#include "Opengl/Host/Linux/PgaWindow.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Opengl/Host/PgaEglPlatform.h"
#include "QnLog/QnLog.h"

namespace {

// The state of the Qt main loop as renderer threads see it: once it has ended no hop can ever be served.
std::mutex gHopLock;
// Shared by all waiting hops, each of which tests its own state on waking; hence notify_all.
std::condition_variable gHopChanged;
// Set once and never cleared: from then on a hop from another thread is refused.
bool gLoopEnded = false;
std::once_flag gWatchOnce;

// May run twice, from the signal and from the post routine; the second run changes nothing. The
// flag is set under the lock so that a waiter cannot miss it between its test and its sleep.
void LoopEnded() {
    std::lock_guard<std::mutex> lock(gHopLock);
    gLoopEnded = true;
    gHopChanged.notify_all();
}

void WatchLoop(QCoreApplication* app) {
    std::call_once(gWatchOnce, [app] {
        // A direct connection runs inside the signal; a queued one would need the very loop that
        // is ending. The post routine covers an application destroyed without the signal.
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, LoopEnded, Qt::DirectConnection);
        qAddPostRoutine(LoopEnded);
    });
}

bool OnMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

Display* X11() { return static_cast<Display*>(gPgaDefaultDisplay.nativeDisplay); }

// Where the next window without a parent goes: each is cascaded from the last.
QPoint gCascade(0, 0);

}  // namespace

bool PgaRunOnMainThread(const std::function<void()>& work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    // Queueing here would deadlock: the main thread would sleep waiting for an event that only it
    // can handle.
    if (QThread::currentThread() == app->thread()) {
        work();
        return true;
    }
    WatchLoop(app);
    struct Hop {
        bool running = false;
        bool done = false;
        bool abandoned = false;
    };
    // Shared with the queued call, which may still be in the event queue after this function has
    // given up and returned.
    auto hop = std::make_shared<Hop>();
    {
        std::lock_guard<std::mutex> lock(gHopLock);
        if (gLoopEnded) return false;
    }
    // The work may run only while its caller still waits for it: an abandoned hop never touches the caller's stack.
    QMetaObject::invokeMethod(
        app,
        [hop, &work] {
            {
                std::lock_guard<std::mutex> lock(gHopLock);
                if (hop->abandoned) return;
                hop->running = true;
            }
            // Runs without the lock, so other threads can start and finish their waits meanwhile;
            // running keeps this caller waiting instead.
            work();
            std::lock_guard<std::mutex> lock(gHopLock);
            hop->running = false;
            hop->done = true;
            gHopChanged.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(gHopLock);
    // If the loop ends before the work starts, the wait stops and the answer is false. If it ends
    // while the work runs, the wait goes on until done, since the work still uses the caller's
    // variables.
    gHopChanged.wait(lock, [&] { return hop->done || (gLoopEnded && !hop->running); });
    // Set under the lock the queued call takes before it tests the flag, so the work either has
    // started or never will.
    if (!hop->done) hop->abandoned = true;
    return hop->done;
}

bool PgaWindowSystemAvailable() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && app->inherits("QGuiApplication") && getenv("DISPLAY") != nullptr;
}

// ------------------------------------------------------------------------------------------------------ the view

void PgaX11View::CheckThread(const char* method) const {
    // Without a Qt application this test fails too, so a view method called then also aborts.
    if (OnMainThread()) return;
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "PgaWindowLinux: %s: UI operation on non-UI thread\n", method);
    abort();
}

PgaNativeWindow PgaX11View::window() const {
    CheckThread("window");
    return holder_;
}

QRect PgaX11View::frame() const {
    CheckThread("frame");
    // Asks the server, a round trip, since the position is not kept in the view; a failed query
    // gives an empty rectangle.
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(X11(), window_, &root, &x, &y, &width, &height, &border, &depth)) return {};
    return QRect(x, y, static_cast<int>(width), static_cast<int>(height));
}

void PgaX11View::setFrame(const QRect& frame) {
    CheckThread("setFrame");
    // X refuses a window with a side of 0, so a frame of 0 x 300 becomes 1 x 300.
    const int width = std::max(frame.width(), 1), height = std::max(frame.height(), 1);
    // Also above its siblings: the console's view is a native window of the same parent, which Qt restacks on its
    // own (going full screen raises it over the GL view). The pointers, placed again after every layout, stay above.
    XWindowChanges changes {};
    changes.x = frame.x();
    changes.y = frame.y();
    changes.width = width;
    changes.height = height;
    changes.stack_mode = Above;
    XConfigureWindow(X11(), window_, CWX | CWY | CWWidth | CWHeight | CWStackMode, &changes);
    XSync(X11(), False);
    // Stored after the sync, so a thread that reads the new size finds the window already resized.
    width_ = width;
    height_ = height;
}

void PgaX11View::setHidden(bool hidden) {
    CheckThread("setHidden");
    if (hidden)
        XUnmapWindow(X11(), window_);
    else
        XMapWindow(X11(), window_);
    XSync(X11(), False);
    hidden_ = hidden;
}

bool PgaX11View::isHidden() const {
    CheckThread("isHidden");
    return hidden_;
}

void PgaWindowReparentInternal(PgaX11View* view, PgaNativeWindow parent, int x, int y) {
    // X maps a window again after reparenting if it was mapped before; unmapping it first keeps it
    // hidden in the new parent.
    view->setHidden(true);
    XReparentWindow(X11(), view->window_, parent, x, y);
    XSync(X11(), False);
    view->holder_ = parent;
}

// ------------------------------------------------------------------------------------------------- the functions

namespace {

PgaX11View* PgaWindowCreateInternal(PgaNativeWindow parent, const char* title, int x, int y, int width, int height) {
    Display* display = X11();
    if (display == nullptr) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Failed to create NSView\n", "PgaWindowCreateInternal");
        return nullptr;
    }
    XVisualInfo wanted {};
    wanted.visualid = gPgaDefaultDisplay.nativeVisual;
    int count = 0;
    XVisualInfo* visual = XGetVisualInfo(display, VisualIDMask, &wanted, &count);
    if (visual == nullptr) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Failed to create NSView\n", "PgaWindowCreateInternal");
        return nullptr;
    }
    const Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes attributes {};
    // A window whose visual differs from its parent's needs its own colormap and border pixel, or
    // X refuses to create it with BadMatch.
    attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    attributes.background_pixel = BlackPixel(display, visual->screen);
    attributes.border_pixel = 0;
    // No input is selected: clicks and keys go to the window underneath. (The control layer watches exposures on a
    // connection of its own.)
    attributes.event_mask = 0;
    const unsigned long mask = CWColormap | CWBackPixel | CWBorderPixel | CWEventMask;
    Window holder = parent;
    if (parent == 0) {
        // The first such window goes to (20, 20), the second to (40, 40). Creation runs on the
        // main thread only, so gCascade needs no lock.
        const int left = gCascade.x() + 20, top = gCascade.y() + 20;
        gCascade = QPoint(left, top);
        // The height leaves room for the view's offset: y 30 and height 600 make a window 630
        // high.
        holder = XCreateWindow(display, root, left, top, static_cast<unsigned>(std::max(width, 1)),
                               static_cast<unsigned>(std::max(y + height, 1)), 0, visual->depth, InputOutput,
                               visual->visual, mask, &attributes);
        if (holder != 0) XStoreName(display, holder, title);
        else QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Failed to create NSWindow\n", "PgaWindowCreateInternal");
    }
    // Stays 0 without a holder, which leads to the common failure exit once the visual is freed.
    Window window = 0;
    if (holder != 0) {
        window = XCreateWindow(display, holder, x, y, static_cast<unsigned>(std::max(width, 1)),
                               static_cast<unsigned>(std::max(height, 1)), 0, visual->depth, InputOutput,
                               visual->visual, mask, &attributes);
    }
    XFree(visual);
    if (window == 0) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Failed to create NSView\n", "PgaWindowCreateInternal");
        return nullptr;
    }
    // Mapped to agree with hidden_, which starts false. In a new top-level window it still cannot
    // be seen until PgaWindowShow maps that window.
    XMapWindow(display, window);
    XSync(display, False);
    return new PgaX11View(window, holder, std::max(width, 1), std::max(height, 1));
}

}  // namespace

PgaX11View* PgaWindowCreate(PgaNativeWindow parent, const char* title, int x, int y, int width, int height) {
    // Stays null when the hop is refused, so callers see the same answer as for a failed creation.
    PgaX11View* view = nullptr;
    PgaRunOnMainThread([&] { view = PgaWindowCreateInternal(parent, title, x, y, width, height); });
    return view;
}

void PgaWindowReparent(PgaX11View* view, PgaNativeWindow parent, int x, int y) {
    if (view != nullptr) PgaRunOnMainThread([&] { PgaWindowReparentInternal(view, parent, x, y); });
}

int PgaWindowShow(PgaX11View* view) {
    if (view == nullptr) return 0;
    PgaRunOnMainThread([&] {
        // window() gives the holder, so this maps and raises the window around the view, not the
        // view's own.
        XMapRaised(X11(), view->window());
        XSync(X11(), False);
    });
    return 0;
}

int PgaWindowGetWidth(PgaX11View* view) { return view != nullptr ? view->width_.load() : 0; }

int PgaWindowGetHeight(PgaX11View* view) { return view != nullptr ? view->height_.load() : 0; }

int PgaWindowDestroy(PgaX11View*) { return 0; }

void PgaWindowRelease(PgaX11View* view) {
    // It is the holder that gets destroyed: for a view inside a console's window this would take
    // the console's window away, so such a view must not come here.
    if (view == nullptr) return;
    // The top-level window takes the view's window with it.
    XDestroyWindow(X11(), view->holder_);
    XFlush(X11());
    delete view;
}

PgaNativeWindow PgaWindowNativeId(const PgaX11View* view) {
    // The id is set once at creation: reading it needs no hop.
    return view != nullptr ? view->window_ : 0;
}
