#pragma once
// Pictures shown in an X11 window through shared memory (MIT-SHM 1.2, a memory file passed to the X server), on an
// X connection of their own. With a software rasterizer the window surface's swap sends every frame through the X
// socket and asks the window's size first, a round trip per frame, and the server copies the frame out of its
// socket; a picture written into shared memory costs the server one copy onto the window and this side no wait.
//
// Two pictures take turns: while the server copies one onto the window the next is written into the other. A
// picture is shown whole or not at all (the server copies it in one request), and its memory is written again only
// once the server has answered a request sent after it: no picture is shown torn. One thread uses an object.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

class PgaShmImages {
public:
    // Null when the X server cannot take this process's shared memory (a remote server, no MIT-SHM 1.2) or the
    // window's visual does not keep a pixel in 4 bytes B, G, R, A (the byte order OpenGL reads GL_BGRA in).
    static std::unique_ptr<PgaShmImages> Open(const char* displayName, uint32_t window, uint32_t visual);
    ~PgaShmImages();
    PgaShmImages(const PgaShmImages&) = delete;
    PgaShmImages& operator=(const PgaShmImages&) = delete;

    // Memory for the next picture, width x height, rows top first, 4 bytes a pixel (B, G, R, A); null when none
    // can be made. Waits only while the server has not yet copied the picture that used it last.
    uint8_t* Next(int width, int height);
    // Shows the picture Next gave, without waiting for the server.
    void Show();
    // Whether the X server has gone or dropped the connection (nothing is shown any more).
    bool Lost() const { return xcb_connection_has_error(connection_) != 0; }
    // The picture shown last and its size; null before the first.
    const uint8_t* Shown(int* width, int* height) const;

private:
    struct Picture {
        uint32_t segment = 0;  // 0: none attached
        uint8_t* memory = nullptr;
        size_t size = 0;
        int width = 0, height = 0;
        bool pending = false;  // shown, and the server's answer to the request after it not yet taken
        xcb_get_input_focus_cookie_t answer {};
    };

    PgaShmImages(xcb_connection_t* connection, uint32_t window, uint8_t depth);
    bool Attach(Picture& picture, int width, int height);
    void Detach(Picture& picture);
    void Wait(Picture& picture);

    xcb_connection_t* connection_;
    uint32_t window_;
    uint8_t depth_;
    uint32_t gc_ = 0;
    Picture pictures_[2];
    int next_ = 0;
    int shown_ = -1;
};
