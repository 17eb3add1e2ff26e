#pragma once
// What the tests of windows share, on the X display of with_xvfb.py: xdotool to find windows and send input, and
// screenshots (screenshot.py, xwd) with the box of what is drawn on the black screen.

#include <chrono>
#include <string>
#include <vector>

namespace WindowSupport {

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// Runs xdotool with the arguments; its output, or "" (with a failure of the test) when it fails.
std::string Xdotool(const std::vector<std::string>& args);
// Where the window is (xdotool getwindowgeometry).
Box Geometry(const std::string& window);
// The first visible window whose title matches, once there is one (xdotool search --sync).
std::string WaitForWindow(const std::string& title);
// The processes that own the visible windows whose title matches (xdotool search and getwindowpid), one pid a line,
// once they are expected or limit has passed: the X server drops a window when it sees its client go, and a window
// manager maps a window when it gets round to it. "" waits until there is none.
std::string WaitForWindowOwners(const std::string& title, const std::string& expected,
                                std::chrono::milliseconds limit = std::chrono::seconds(120));
// Takes a screenshot into png and answers what Python's measure of it prints (code, the screenshot in image, a
// screenshot.Screen), or the screenshot's error.
std::string ScreenMeasure(const std::string& png, const std::string& measure);
// Takes a screenshot into png and answers the box around everything that is not black, as "x0 y0 x1 y1\n"
// (exclusive ends), or the screenshot's error.
std::string ScreenBox(const std::string& png);
// The same box as ScreenBox answers for a window that is the only thing drawn.
std::string BoxText(const Box& box);
// Takes screenshots into png until the measure of one (ScreenMeasure) prints expected, or limit has passed: a window
// draws itself when it gets round to it. The last measure, or the screenshot's error.
std::string ScreenUntil(const std::string& png, const std::string& measure, const std::string& expected,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace WindowSupport
