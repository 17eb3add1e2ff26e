// The GL view's exposure watch on an X server of the test's own, which goes away under it.

// Qt's headers (through the watch's) come before Xlib's, whose macros clash with Qt's names.
#include "Opengl/Host/Linux/PgaExposureWatch.h"
#include "Tests/Support/TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

using namespace TestSupport;

// An uncovered window is reported; when the X server goes away, the watch says so once and its thread ends, and
// the process goes on (Xlib's default for a broken connection would end it, and the test with it).
TEST(PgaExposureWatch, AnXServerThatGoesAwayStopsTheWatchNotTheProcess) {
    SpawnOptions options;
    options.captureStderr = false;
    Child xvfb = Spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"},
                       options);
    std::string number;
    while (number.find('\n') == std::string::npos) {
        const std::string more = ReadBytes(xvfb.stdoutFd, 1);
        ASSERT_FALSE(more.empty()) << "Xvfb did not start";
        number += more;
    }
    const std::string name = ":" + number.substr(0, number.find('\n'));
    setenv("DISPLAY", name.c_str(), 1);
    XInitThreads();
    Display* display = XOpenDisplay(name.c_str());
    ASSERT_NE(display, nullptr);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    XSync(display, False);

    std::promise<void> exposedOnce;
    std::atomic<int> exposed {0};
    std::promise<void> lost;
    std::atomic<int> losses {0};
    {
        PgaExposureWatch watch(
            window,
            [&] {
                if (exposed++ == 0) exposedOnce.set_value();
            },
            [&] {
                if (losses++ == 0) lost.set_value();
            });
        // Mapped once the watch listens: the window's first exposure.
        XMapWindow(display, window);
        XSync(display, False);
        ASSERT_EQ(exposedOnce.get_future().wait_for(kHangLimit), std::future_status::ready);

        kill(xvfb.pid, SIGKILL);
        ASSERT_TRUE(WaitExit(xvfb).has_value());
        ASSERT_EQ(lost.get_future().wait_for(kHangLimit), std::future_status::ready);
    }
    EXPECT_EQ(losses.load(), 1);
    // This connection of the test's own is left as it is: using it would end the process through Xlib's default.
}
