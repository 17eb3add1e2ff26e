#pragma once
// What the console asks of X11 itself, kept apart from Qt's headers (X11's names clash with Qt's and the cursor's):
// the pointer overlays' windows (a child window of the console window that shows an image with the X server painting
// it, shaped by the image's alpha and transparent to input, so clicks reach the view under it), the keyboard's
// state, the console window's background and whether a window manager runs. Each object has an X connection of its
// own (the pointer overlays', the view's, the window's); one object, one thread.

#include <cstdint>
#include <vector>

class ConsoleX11 {
public:
    ConsoleX11() = default;
    // Closes the connection.
    ~ConsoleX11();
    ConsoleX11(const ConsoleX11&) = delete;
    ConsoleX11& operator=(const ConsoleX11&) = delete;

    // A new unmapped child of parent of width x height; 0 on failure.
    unsigned long pointerCreate(unsigned long parent, int width, int height);
    // argb: width x height pixels, 0xAARRGGBB; alpha 128 and more is inside the shape.
    void pointerSetImage(unsigned long pointer, const uint32_t* argb, int width, int height);
    // Moves the pointer to (x, y) of its parent and maps it above its siblings, or unmaps it.
    void pointerShow(unsigned long pointer, int x, int y);
    void pointerHide(unsigned long pointer);
    void pointerDestroy(unsigned long pointer);

    // Whether the key of an X11 key code is down now. A release that X reports while its key is still down is an
    // auto-repeat, however the release and the press that follows it were delivered.
    bool keyIsDown(unsigned keyCode);

    // Gives windows a black background, which the X server paints wherever they are exposed; done when this returns,
    // before any request that another connection sends after it.
    void setBlackBackground(const std::vector<unsigned long>& windows);

    // Whether a window manager runs on the display (one that says so as window managers of today do, through the
    // root window's _NET_SUPPORTING_WM_CHECK).
    bool windowManagerRuns();

private:
    // The object's own connection, opened on first use; null without an X display.
    void* connection();

    void* mDisplay = nullptr;
};
