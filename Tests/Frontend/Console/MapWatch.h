#pragma once
// What the X server ($DISPLAY) shows from the moment the next top-level window maps, as a user would see it on a
// slow machine: the root window takes a colour of the test's choosing (what lay under a window that paints nothing
// of itself), and the program that owns the window (its _NET_WM_PID) is stopped as the window maps and goes on
// only once the window is on the screen and a picture of it is taken. That picture shows what the X server and
// the window manager draw before the program's first paint; then every picture that differs from the one before,
// as fast as the server gives them, until stop.

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class MapWatch {
public:
    // Pictures kept at most after the first.
    static constexpr size_t kMost = 40;

    struct Area {
        int x = 0, y = 0, w = 0, h = 0;
    };

    // Paints the root window rootRgb (0xRRGGBB), takes the screen as it is now and starts watching.
    explicit MapWatch(unsigned rootRgb);
    ~MapWatch();
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    // Ends the watch; the pictures taken, each width() x height() x 3 bytes (RGB), the first as the window showed
    // before its program went on.
    const std::vector<std::string>& stop();
    // The screen when the watch began.
    const std::string& before() const { return before_; }
    // The window that mapped on the screen in the first picture (its client area, without the window manager's
    // frame), and the program stopped for it (0: none); after stop only.
    const Area& mapped() const { return mapped_; }
    pid_t stopped() const { return stopped_; }
    // The screen now; after stop only.
    std::string grab();
    int width() const { return width_; }
    int height() const { return height_; }

private:
    void run();
    // Waits until the window is on the screen, takes the first picture and lets the program go on.
    void first(unsigned long window);

    void* display_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::string before_;
    std::vector<std::string> pictures_;
    Area mapped_;
    pid_t stopped_ = 0;
    std::atomic<bool> stopping_ {false};
    std::thread thread_;
};
