/*
 * Reports when an X11 window needs redrawing and when its X connection is lost. The constructor
 * selects the events and starts a thread that alternates between draining Xlib's queue and
 * sleeping in poll on the connection and a pipe. ConnectionLost only sets a flag, which the thread
 * then acts on. The destructor writes to the pipe and joins the thread, so the watch must not be
 * destroyed from inside either callback.
 */
#include "Opengl/Host/Linux/PgaExposureWatch.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "Opengl/Host/Linux/PgaX11Connection.h"

PgaExposureWatch::PgaExposureWatch(PgaNativeWindow window, std::function<void()> exposed, std::function<void()> lost)
    : exposed_(std::move(exposed)), lost_(std::move(lost)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    PgaX11SurviveLoss(display_, ConnectionLost, this);
    XSelectInput(display_, window, ExposureMask);
    // Once the constructor returns, every exposure is seen.
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
}

PgaExposureWatch::~PgaExposureWatch() {
    if (thread_.joinable()) {
        const char end = 0;
        while (write(wake_[1], &end, 1) == -1 && errno == EINTR) {
        }
        thread_.join();
    }
    if (display_ != nullptr) {
        XCloseDisplay(display_);
        PgaX11ForgetConnection(display_);
    }
    for (const int fd : wake_) {
        if (fd != -1) close(fd);
    }
}

void PgaExposureWatch::ConnectionLost(_XDisplay* display, void* watch) {
    (void)display;
    static_cast<PgaExposureWatch*>(watch)->broken_ = true;
}

void PgaExposureWatch::run() {
    for (;;) {
        // XPending reads what the connection holds; a connection that broke calls ConnectionLost on the way.
        while (!broken_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            // A count of 0 marks the last event of a series, so several uncovered rectangles cause
            // one call.
            if (event.type == Expose && event.xexpose.count == 0) exposed_();
        }
        if (broken_) {
            lost_();
            // Only freed: Xlib sends nothing on a connection it has marked dead.
            XCloseDisplay(display_);
            PgaX11ForgetConnection(display_);
            display_ = nullptr;
            return;
        }
        pollfd waits[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) == -1 && errno != EINTR) return;
        if (waits[1].revents != 0) return;
    }
}
