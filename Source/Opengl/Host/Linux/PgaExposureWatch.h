#pragma once
// Exposures of one X11 window, watched on an X connection and a thread of the watch's own: exposed runs (on that
// thread) whenever the window has been uncovered. When the X server goes away or drops the connection, the watch
// logs it, runs lost once (on its thread) and ends its thread: the process goes on (PgaX11Connection.h). The
// connection closes and the thread ends with the watch.

#include <atomic>
#include <functional>
#include <thread>

#include "Opengl/Host/Linux/PgaWindow.h"

struct _XDisplay;

class PgaExposureWatch {
public:
    // Watches window on the display named by DISPLAY (nothing when no connection can be made).
    PgaExposureWatch(PgaNativeWindow window, std::function<void()> exposed, std::function<void()> lost);
    ~PgaExposureWatch();
    PgaExposureWatch(const PgaExposureWatch&) = delete;
    PgaExposureWatch& operator=(const PgaExposureWatch&) = delete;

private:
    static void ConnectionLost(_XDisplay* display, void* watch);
    void run();

    std::function<void()> exposed_;
    std::function<void()> lost_;
    _XDisplay* display_ = nullptr;  // the thread's while it runs; closed by it when it broke
    int wake_[2] = {-1, -1};  // a pipe: its write end ends the thread
    std::atomic<bool> broken_ {false};
    std::thread thread_;
};
