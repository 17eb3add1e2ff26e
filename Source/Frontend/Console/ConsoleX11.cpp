/*
 * Drives small overlay windows, background colours and state queries over a lazily opened Xlib
 * connection. The calls fetch the display through connection() and give up quietly, with 0 or
 * false where they return a value, when it cannot be opened. An overlay is created unmapped, then
 * given an image, then shown, moved and hidden by its window id, which the caller keeps. Xlib
 * buffers requests and no event loop here sends them, so the calls that change windows end with a
 * flush or a sync.
 */
#include "Frontend/Console/ConsoleX11.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <vector>

// With X's default close-down mode, closing the connection also destroys the windows created over
// it, so overlays that were not destroyed go here.
ConsoleX11::~ConsoleX11() {
    if (mDisplay != nullptr) XCloseDisplay(static_cast<Display*>(mDisplay));
}

void* ConsoleX11::connection() {
    // A failed open leaves the pointer null, so the next call tries again.
    if (mDisplay == nullptr) mDisplay = XOpenDisplay(nullptr);
    return mDisplay;
}

unsigned long ConsoleX11::pointerCreate(unsigned long parent, int width, int height) {
    Display* display = static_cast<Display*>(connection());
    // X refuses windows of zero width or height; 0 is no valid window id, so callers can test for
    // it.
    if (display == nullptr || width <= 0 || height <= 0) return 0;
    XSetWindowAttributes attributes {};
    // Keeps a window manager from intercepting the window's map and configure requests.
    attributes.override_redirect = True;
    const Window pointer = XCreateWindow(display, parent, 0, 0, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                         CopyFromParent, CWOverrideRedirect, &attributes);
    // An empty input shape: clicks go through the pointer to the view under it.
    XShapeCombineRectangles(display, pointer, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XFlush(display);
    return pointer;
}

void ConsoleX11::pointerSetImage(unsigned long pointer, const uint32_t* argb, int width, int height) {
    Display* display = static_cast<Display*>(connection());
    if (display == nullptr || pointer == 0 || width <= 0 || height <= 0) return;
    const int screen = DefaultScreen(display);
    // A background pixmap must have the window's depth, and the window took its depth from its
    // parent: the parent must use the screen's default depth.
    const unsigned depth = static_cast<unsigned>(DefaultDepth(display, screen));
    const unsigned w = static_cast<unsigned>(width);
    const unsigned h = static_cast<unsigned>(height);
    // The image as the window's background, which the X server paints by itself whenever it is exposed.
    std::vector<uint32_t> rgb(static_cast<size_t>(w) * h);
    // The alpha byte is no part of the colour; it only decides the shape below. For example
    // 0x80FF0000 becomes 0xFF0000 here, and its alpha of 128 puts it just inside the shape.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = argb[i] & 0xFFFFFF;
    const Pixmap pixmap = XCreatePixmap(display, pointer, w, h, depth);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), depth, ZPixmap, 0,
                                 reinterpret_cast<char*>(rgb.data()), w, h, 32, 0);
    const GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, w, h);
    // XDestroyImage would otherwise free the vector's memory, which the vector frees again.
    image->data = nullptr;  // rgb owns the pixels
    XDestroyImage(image);
    XFreeGC(display, gc);
    XSetWindowBackgroundPixmap(display, pointer, pixmap);
    // Only the id goes: the server keeps the pixels as long as the window's background uses them.
    XFreePixmap(display, pixmap);

    // Bitmap rows are padded to whole bytes: a width of 17 takes 3.
    const unsigned stride = (w + 7) / 8;
    std::vector<char> bits(static_cast<size_t>(stride) * h, 0);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            // The leftmost pixel is the lowest bit of its byte: x = 10 sets bit 2 of the row's
            // byte 1.
            if ((argb[y * w + x] >> 24) >= 128) bits[y * stride + x / 8] = static_cast<char>(bits[y * stride + x / 8] | (1 << (x % 8)));
        }
    }
    const Pixmap mask = XCreateBitmapFromData(display, pointer, bits.data(), w, h);
    XShapeCombineMask(display, pointer, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreePixmap(display, mask);
    // A new background is not painted by itself on what is already visible; clearing the window
    // draws it now.
    XClearWindow(display, pointer);
    XFlush(display);
}

void ConsoleX11::pointerShow(unsigned long pointer, int x, int y) {
    Display* display = static_cast<Display*>(connection());
    if (display == nullptr || pointer == 0) return;
    // Moved before it is mapped, so a hidden pointer does not flash up at its old place.
    XMoveWindow(display, pointer, x, y);
    XMapRaised(display, pointer);
    XFlush(display);
}

void ConsoleX11::pointerHide(unsigned long pointer) {
    Display* display = static_cast<Display*>(connection());
    if (display == nullptr || pointer == 0) return;
    // Unmapping keeps the image and the shape, so pointerShow can bring the window back without a
    // new image.
    XUnmapWindow(display, pointer);
    XFlush(display);
}

void ConsoleX11::pointerDestroy(unsigned long pointer) {
    Display* display = static_cast<Display*>(connection());
    if (display == nullptr || pointer == 0) return;
    XDestroyWindow(display, pointer);
    XFlush(display);
}

void ConsoleX11::setBlackBackground(const std::vector<unsigned long>& windows) {
    Display* display = static_cast<Display*>(connection());
    if (display == nullptr || windows.empty()) return;
    const unsigned long black = BlackPixel(display, DefaultScreen(display));
    // This changes only what later exposures paint; the windows' present contents stay.
    for (const unsigned long window : windows) XSetWindowBackground(display, window, black);
    XSync(display, False);
}

bool ConsoleX11::keyIsDown(unsigned keyCode) {
    Display* display = static_cast<Display*>(connection());
    // The key map has 32 bytes of 8 keys, so 255 is the last code that stays inside the array.
    if (display == nullptr || keyCode > 255) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // Key code 38, for example, is bit 6 of byte 4. Comparing with 0 matters for bit 7, which
    // makes a signed char negative.
    return (keys[keyCode / 8] & (1 << (keyCode % 8))) != 0;
}

namespace {

// The window that a window's _NET_SUPPORTING_WM_CHECK names; 0 for none.
Window SupportingWindow(Display* display, Window window) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = 0;
    if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        type == XA_WINDOW && format == 32 && count == 1) {
        // Xlib hands out format 32 items as longs, whatever a long's size, so the item can be read
        // as a Window.
        named = *reinterpret_cast<Window*>(data);
    }
    // Xlib can return memory even when the type does not match, so it is freed whatever the checks
    // said.
    if (data != nullptr) XFree(data);
    return named;
}

}  // namespace

bool ConsoleX11::windowManagerRuns() {
    Display* display = static_cast<Display*>(connection());
    if (display == nullptr) return false;
    const Window named = SupportingWindow(display, DefaultRootWindow(display));
    if (named == 0) return false;
    // A manager that has gone leaves the root's property naming a window that is no more: the window managers of
    // today make it a child of the root window, which is asked without a chance of an error.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool runs = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count && !runs; ++i) runs = children[i] == named;
        if (children != nullptr) XFree(children);
    }
    return runs;
}
