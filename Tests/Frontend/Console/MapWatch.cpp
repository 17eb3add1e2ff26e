/*
 * Records what the X screen shows from the moment another program's top-level window appears. The
 * constructor paints the root in one colour, takes a picture of it and starts a thread. The thread
 * halts the window's owner, waits until the window is viewable, takes the first picture, lets the
 * owner go on and then keeps each picture that differs from the last one kept. The pictures and
 * the display connection have no lock: stop() joins the thread before it hands the pictures out,
 * and the destructor closes the connection only after that.
 */
#include "Tests/Frontend/Console/MapWatch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>

namespace {

Display* Connection(void* display) { return static_cast<Display*>(display); }

// The window's _NET_WM_PID, 0 without one.
pid_t OwnerOf(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 1) {
        // Xlib returns format 32 items as C longs, 8 bytes each on 64-bit Linux, so the value is
        // read as unsigned long and not as a 32-bit integer.
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
}

// Waits for the next event up to the end of the watch (false: none came).
bool Next(Display* display, XEvent* event, const std::atomic<bool>& stopping) {
    // XPending also flushes requests and reads what has arrived, so poll only sleeps on an empty
    // queue. Its 50 ms bound how late a stop is noticed; events already queued are still delivered
    // after one.
    while (XPending(display) == 0) {
        if (stopping) return false;
        pollfd entry {ConnectionNumber(display), POLLIN, 0};
        poll(&entry, 1, 50);
    }
    XNextEvent(display, event);
    return true;
}

}  // namespace

MapWatch::MapWatch(unsigned rootRgb) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    display_ = display;
    width_ = DisplayWidth(display, DefaultScreen(display));
    height_ = DisplayHeight(display, DefaultScreen(display));
    const Window root = DefaultRootWindow(display);
    XColor colour {};
    // Times 257 spreads 8 bits over X's 16: 0xFF becomes 0xFFFF, 0x80 becomes 0x8080.
    colour.red = static_cast<unsigned short>(((rootRgb >> 16) & 0xFF) * 257);
    colour.green = static_cast<unsigned short>(((rootRgb >> 8) & 0xFF) * 257);
    colour.blue = static_cast<unsigned short>((rootRgb & 0xFF) * 257);
    XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
    XSetWindowBackground(display, root, colour.pixel);
    XClearWindow(display, root);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    before_ = grab();
    thread_ = std::thread([this] { run(); });
}

MapWatch::~MapWatch() {
    stop();
    if (display_ != nullptr) XCloseDisplay(Connection(display_));
}

const std::vector<std::string>& MapWatch::stop() {
    stopping_ = true;
    // A second call, as from the destructor, finds nothing to join, and neither does one after the
    // display failed to open.
    if (thread_.joinable()) thread_.join();
    return pictures_;
}

void MapWatch::run() {
    Display* display = Connection(display_);
    const Window root = DefaultRootWindow(display);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    // A new top-level window is watched from its creation: the window manager takes it into its frame (reparents
    // it) before it maps it, and its program is stopped there, before any expose could reach it; without a window
    // manager, as it maps.
    std::map<Window, pid_t> owners;
    XEvent event;
    while (Next(display, &event, stopping_)) {
        if (event.type == CreateNotify && event.xcreatewindow.parent == root &&
            !event.xcreatewindow.override_redirect) {
            // Selected on the window itself, so its map is still reported once it sits in a frame
            // and is no longer a child of the root.
            XSelectInput(display, event.xcreatewindow.window, StructureNotifyMask | PropertyChangeMask);
            owners[event.xcreatewindow.window] = OwnerOf(display, event.xcreatewindow.window);
        }
        // A program can set its pid after creating the window, when the first look gave 0.
        if (event.type == PropertyNotify && event.xproperty.atom == pidAtom && owners.contains(event.xproperty.window)) {
            owners[event.xproperty.window] = OwnerOf(display, event.xproperty.window);
        }
        Window taken = 0;
        if (event.type == ReparentNotify && event.xreparent.parent != root) taken = event.xreparent.window;
        if (event.type == MapNotify && !event.xmap.override_redirect) taken = event.xmap.window;
        if (taken != 0 && owners.contains(taken)) {
            const pid_t owner = owners[taken] != 0 ? owners[taken] : OwnerOf(display, taken);
            // kill with 0 would stop this process's whole group, and our own pid would stop the
            // watch itself.
            if (owner > 0 && owner != getpid() && kill(owner, SIGSTOP) == 0) stopped_ = owner;
            first(taken);
            break;
        }
    }
    // The first picture plus at most kMost changes; with no window seen, the list is empty and
    // nothing is grabbed.
    while (!stopping_ && !pictures_.empty() && pictures_.size() < kMost + 1) {
        std::string picture = grab();
        if (picture != pictures_.back()) pictures_.push_back(std::move(picture));
    }
}

void MapWatch::first(unsigned long window) {
    Display* display = Connection(display_);
    // On the screen once the window manager has mapped its frame too; a bound only for a manager that hangs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    XWindowAttributes attributes {};
    // A mapped window inside an unmapped frame is IsUnviewable, so each event leads to another
    // look.
    while (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state != IsViewable &&
           std::chrono::steady_clock::now() < limit) {
        XEvent event;
        if (!Next(display, &event, stopping_)) break;
    }
    XSync(display, False);
    Window child = 0;
    // The attributes give a position relative to the parent, perhaps a frame; this gives it on the
    // screen.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &mapped_.x, &mapped_.y, &child);
    mapped_.w = attributes.width;
    mapped_.h = attributes.height;
    pictures_.push_back(grab());
    // Reached after a stop or the time limit too, so the owner is not left halted.
    if (stopped_ != 0) kill(stopped_, SIGCONT);
}

std::string MapWatch::grab() {
    Display* display = Connection(display_);
    std::string rgb(static_cast<size_t>(width_) * height_ * 3, '\0');
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    if (image == nullptr) return rgb;
    // In this layout pixel 0x112233 lies in memory as 33 22 11 and a spare byte, so red is at
    // offset 2. Other layouts go through the slower XGetPixel.
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                        image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
    for (int y = 0; y < height_; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(image->data + static_cast<size_t>(y) * image->bytes_per_line);
        char* out = &rgb[static_cast<size_t>(y) * width_ * 3];
        for (int x = 0; x < width_; ++x) {
            if (direct) {
                out[3 * x] = static_cast<char>(row[4 * x + 2]);
                out[3 * x + 1] = static_cast<char>(row[4 * x + 1]);
                out[3 * x + 2] = static_cast<char>(row[4 * x]);
            } else {
                const unsigned long pixel = XGetPixel(image, x, y);
                out[3 * x] = static_cast<char>((pixel >> 16) & 0xFF);
                out[3 * x + 1] = static_cast<char>((pixel >> 8) & 0xFF);
                out[3 * x + 2] = static_cast<char>(pixel & 0xFF);
            }
        }
    }
    XDestroyImage(image);
    return rgb;
}
