#include "Opengl/Host/PgaCtl.h"

#include <X11/Xlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Opengl/Host/Linux/PgaExposureWatch.h"
#include "Opengl/Host/Linux/PgaX11Connection.h"
#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaEgl.h"
#include "Opengl/Host/PgaEglPlatform.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Opengl/Host/Linux/PgaShmImages.h"
#include "Opengl/Common/PgaSocket.h"
#include "Opengl/Common/PgaUtils.h"
#include "QnLog/QnLog.h"
#include "QnIpc/QnOs.h"

namespace {

struct PgaCtlState {
    PgaNativeWindow parentView = 0;
    PgaX11View* subWindow = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    PgaSurface* windowSurface = nullptr;
    PgaContext* context = nullptr;
    std::atomic<pid_t> compositorThread {0};
    int x = 0, y = 0, width = 0, height = 0;
    qn_mutex lock;
    std::multimap<PgaSurface*, pid_t> surfaces;
    std::multimap<PgaContext*, pid_t> contexts;
    std::atomic<int> swapInterval {1};
    std::atomic<int> showStats {0};
    PgaContext* rootContext = nullptr;
    int intelGpu = 0;
    bool softwareRenderer = false;  // Mesa draws on the processor (its swap puts the frame through the X socket)
    std::atomic<float> scaleX {1.0f}, scaleY {1.0f};
    std::atomic<int> orientation {0};
    std::atomic<bool> viewLost {false};
    PgaExposureWatch* exposures = nullptr;  // kept for the process, as the rest
    // The last posted frame, width x height, kept by the control layer so that it can be drawn again. Written by
    // the posting thread, read by the presenter (Presenter below says when).
    GLuint frameTexture = 0;
    const PgaSurface* framedSurface = nullptr;  // whose frame it holds (an uncovered part is cleared on a change)
    int framedWidth = 0, framedHeight = 0;
};

// Draws into the GL view on a thread of its own, which holds the control context current on the view's window
// surface for the renderer's life: a post copies the compositor's frame into the frame texture and returns, and
// the presenter draws it and swaps meanwhile (the window system's round trips of a swap overlap the compositor's
// next frame, and no thread switches the control context in and out per frame). One frame waits at most: a post
// waits until the presenter has taken the frame before, so every posted frame is shown. Redraws and reads of the
// GL view go to the presenter too, in order after what was posted before them.
class Presenter {
public:
    // Starts the thread (the control context must be current on no thread); false when it cannot be started.
    bool Start();
    // On the posting thread, its context current: copies the surface into the frame texture for the presenter.
    void Post(const PgaSurface* draw, PgaContext* context);
    // Any thread: the last frame drawn again (nothing to wait for).
    void Redraw();
    // Any thread: reads the GL view's surface once what was posted before is shown; false without a presenter.
    bool ReadPixels(int x, int y, int width, int height, uint8_t* rgba);

private:
    struct Read {
        int x, y, width, height;
        uint8_t* rgba;
        bool done;
    };
    void Run();

    std::mutex lock_;
    std::condition_variable changed_;
    bool running_ = false;
    bool posted_ = false;     // a copied frame waits for the presenter
    bool drawing_ = false;    // the presenter reads the frame texture
    bool hasFrame_ = false;   // a frame was posted once
    bool redraw_ = false;
    Read* read_ = nullptr;
};

// Never destroyed: renderer threads may still finish a connection while the process exits.
PgaCtlState& gCtl = *new PgaCtlState;
Presenter& gPresenter = *new Presenter;
std::once_flag gLockOnce;

// Frames are presented with framebuffer blits as well.
const char* const kRequiredExtensions[] = {"GL_ARB_texture_non_power_of_two", "GL_EXT_framebuffer_object",
                                           "GL_EXT_framebuffer_blit"};

pid_t Tid() { return gettid(); }

struct Locked {
    Locked() { PgaCtlLock(); }
    ~Locked() { PgaCtlUnlock(); }
};

template <typename Record>
void Untrack(std::multimap<Record*, pid_t>& table, Record* record) {
    Locked locked;
    table.erase(record);
}

template <typename Record>
bool Tracked(std::multimap<Record*, pid_t>& table, Record* record) {
    Locked locked;
    return record != nullptr && table.count(record) != 0;
}

// The records the calling thread made, taken out of the table.
template <typename Record>
std::vector<Record*> TakeThreadEntries(std::multimap<Record*, pid_t>& table, pid_t thread) {
    std::vector<Record*> taken;
    for (auto entry = table.begin(); entry != table.end();) {
        if (entry->second == thread) {
            if (taken.empty() || taken.back() != entry->first) taken.push_back(entry->first);
            entry = table.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

// Reads and draws from the default framebuffer, whatever framebuffer object the guest has bound; restores it.
class DefaultFramebuffer {
public:
    DefaultFramebuffer() {
        if (_gl.glBindFramebufferEXT == nullptr) return;
        _gl.glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound_);
        if (bound_ != 0) _gl.glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    }
    ~DefaultFramebuffer() {
        if (bound_ != 0) _gl.glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(bound_));
    }

private:
    GLint bound_ = 0;
};

int ViewWidth() { return gCtl.subWindow != nullptr ? PgaWindowGetWidth(gCtl.subWindow) : gCtl.width; }
int ViewHeight() { return gCtl.subWindow != nullptr ? PgaWindowGetHeight(gCtl.subWindow) : gCtl.height; }

// The frame texture holds the frame with its rows top first (upside down, as OpenGL sees a texture): desktop GL
// keeps a window system's surfaces that way round, so the copies into it and out of it into the GL view are plain
// copies of the rows, which need no drawing.

// A framebuffer bound to target for as long as the object lives; the one bound before is bound again.
class BoundFramebuffer {
public:
    BoundFramebuffer(GLenum target, GLenum binding, GLuint framebuffer) : target_(target) {
        _gl.glGetIntegerv(binding, &previous_);
        if (static_cast<GLuint>(previous_) != framebuffer) _gl.glBindFramebufferEXT(target, framebuffer);
    }
    ~BoundFramebuffer() { _gl.glBindFramebufferEXT(target_, static_cast<GLuint>(previous_)); }

private:
    GLenum target_;
    GLint previous_ = 0;
};

// Copies the compositor's current surface into the frame texture: at most width x height of it, the rest of the
// frame black. The compositor's context is current; its own bindings and scissor are left as they were.
void CopyFrame(const PgaSurface* draw, PgaContext* context) {
    const int width = std::min(gCtl.width, std::max(draw->width, 0));
    const int height = std::min(gCtl.height, std::max(draw->height, 0));
    if (draw != gCtl.framedSurface || width != gCtl.framedWidth || height != gCtl.framedHeight) {
        GLint previous = 0;
        _gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        _gl.glBindTexture(GL_TEXTURE_2D, gCtl.frameTexture);
        const std::vector<uint8_t> black(static_cast<size_t>(gCtl.width) * gCtl.height * 4, 0);
        GLint alignment = 4;
        _gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        _gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, gCtl.width, gCtl.height, GL_BGRA, GL_UNSIGNED_BYTE, black.data());
        _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        _gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
        gCtl.framedSurface = draw;
        gCtl.framedWidth = width;
        gCtl.framedHeight = height;
    }
    if (width > 0 && height > 0) {
        if (context->frameFramebuffer == 0) {
            _gl.glGenFramebuffersEXT(1, &context->frameFramebuffer);
            BoundFramebuffer bound(GL_DRAW_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER_BINDING, context->frameFramebuffer);
            _gl.glFramebufferTexture2DEXT(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gCtl.frameTexture,
                                          0);
        }
        BoundFramebuffer read(GL_READ_FRAMEBUFFER, GL_READ_FRAMEBUFFER_BINDING, 0);
        BoundFramebuffer drawn(GL_DRAW_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER_BINDING, context->frameFramebuffer);
        const bool scissor = _gl.glIsEnabled(GL_SCISSOR_TEST);
        if (scissor) _gl.glDisable(GL_SCISSOR_TEST);
        // Row y of the surface becomes row frame height - 1 - y of the texture.
        _gl.glBlitFramebufferEXT(0, 0, width, height, 0, gCtl.height, width, gCtl.height - height, GL_COLOR_BUFFER_BIT,
                              GL_NEAREST);
        if (scissor) _gl.glEnable(GL_SCISSOR_TEST);
    }
    // The presenter's context reads the texture next: the copy is complete before it is handed over.
    _gl.glFinish();
}

// Whether a frame is shown as it is: upright, unscaled, filling a view of width x height.
bool Unscaled(int width, int height) {
    return gCtl.orientation.load() == 0 && gCtl.scaleX.load() == 1.0f && gCtl.scaleY.load() == 1.0f &&
           width == gCtl.width && height == gCtl.height;
}

// The view's colour before the first frame.
void ClearToNoFrame() {
    _gl.glClearColor(0.68f, 0.8f, 0.86f, 1.0f);
    _gl.glClear(GL_COLOR_BUFFER_BIT);
}

// The frame texture drawn as a quad over black, whose texture coordinates the texture matrix turns the frame's rows
// upright for.
void DrawFrameQuad() {
    _gl.glEnable(GL_TEXTURE_2D);
    _gl.glClearColor(0, 0, 0, 1);
    _gl.glClear(GL_COLOR_BUFFER_BIT);
    _gl.glBindTexture(GL_TEXTURE_2D, gCtl.frameTexture);
    PgaCtlDrawQuad(gCtl.scaleX.load(), gCtl.scaleY.load(), gCtl.orientation.load());
}

// Draws the frame texture into the GL view; the control context is current on the window surface. Done when the
// texture is no longer read. A frame shown as it is is copied as it is (framebuffer: the frame texture's in this
// context); any other is drawn as a quad.
void DrawFrame(GLuint framebuffer) {
    const int width = ViewWidth(), height = ViewHeight();
    if (Unscaled(width, height)) {
        BoundFramebuffer read(GL_READ_FRAMEBUFFER, GL_READ_FRAMEBUFFER_BINDING, framebuffer);
        _gl.glBlitFramebufferEXT(0, 0, width, height, 0, height, width, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    } else {
        DrawFrameQuad();
    }
    _gl.glFinish();
}

// The presenter's way onto the screen with a software rasterizer: each picture is read into a shared-memory image,
// which the X server copies onto the GL view, in place of the window surface's swap. A frame shown as it is is read
// straight out of the frame texture, whose rows are top first as X wants them; any other picture is drawn into a
// framebuffer of the view's size first, upside down (the presenter's projection turns it) for the same reason.
// Presenter thread only, the control context current.
class ImagePresentation {
public:
    ImagePresentation(std::unique_ptr<PgaShmImages> images, GLuint frameFramebuffer)
        : images_(std::move(images)), frameFramebuffer_(frameFramebuffer) {
        _gl.glGenFramebuffersEXT(1, &viewFramebuffer_);
        _gl.glGenRenderbuffersEXT(1, &viewColour_);
        _gl.glMatrixMode(GL_PROJECTION);
        _gl.glLoadIdentity();
        _gl.glScalef(1, -1, 1);
        _gl.glMatrixMode(GL_MODELVIEW);
    }

    // The last frame (the view's colour without one) into the next image; done when the frame texture is no longer
    // read. False when there is no image to draw into.
    bool Draw(bool frame) {
        const int width = ViewWidth(), height = ViewHeight();
        uint8_t* pixels = images_->Next(width, height);
        if (pixels == nullptr) return false;
        GLuint source = frameFramebuffer_;
        if (!frame || !Unscaled(width, height)) {
            if (width != viewWidth_ || height != viewHeight_) {
                _gl.glBindRenderbufferEXT(GL_RENDERBUFFER, viewColour_);
                _gl.glRenderbufferStorageEXT(GL_RENDERBUFFER, GL_RGBA8, width, height);
                BoundFramebuffer drawn(GL_DRAW_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER_BINDING, viewFramebuffer_);
                _gl.glFramebufferRenderbufferEXT(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                                 viewColour_);
                viewWidth_ = width;
                viewHeight_ = height;
            }
            BoundFramebuffer drawn(GL_DRAW_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER_BINDING, viewFramebuffer_);
            if (frame)
                DrawFrameQuad();
            else
                ClearToNoFrame();
            source = viewFramebuffer_;
        }
        BoundFramebuffer read(GL_READ_FRAMEBUFFER, GL_READ_FRAMEBUFFER_BINDING, source);
        _gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
        _gl.glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        return true;
    }

    void Show() { images_->Show(); }
    bool Lost() const { return images_->Lost(); }

    // What the view shows, as glReadPixels gives it (rows bottom first, R, G, B, A); black outside the picture.
    void Read(int x, int y, int width, int height, uint8_t* rgba) const {
        int shownWidth = 0, shownHeight = 0;
        const uint8_t* shown = images_->Shown(&shownWidth, &shownHeight);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                uint8_t* out = rgba + (static_cast<size_t>(row) * width + column) * 4;
                const int at = x + column, line = y + row;
                if (shown == nullptr || at < 0 || at >= shownWidth || line < 0 || line >= shownHeight) {
                    memset(out, 0, 4);
                    continue;
                }
                const uint8_t* in = shown + (static_cast<size_t>(shownHeight - 1 - line) * shownWidth + at) * 4;
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = in[3];
            }
        }
    }

private:
    std::unique_ptr<PgaShmImages> images_;
    GLuint frameFramebuffer_;
    GLuint viewFramebuffer_ = 0, viewColour_ = 0;
    int viewWidth_ = 0, viewHeight_ = 0;
};

// Shows what was drawn into the GL view, with the swap interval the console chose.
void SwapView(int* interval) {
    const int wanted = gCtl.swapInterval.load();
    if (wanted != *interval) PgaEglSwapInterval(&gPgaDefaultDisplay, wanted);
    *interval = wanted;
    PgaEglSwapBuffers(&gPgaDefaultDisplay, gCtl.windowSurface);
}

void ViewLost();

// ------------------------------------------------------------------------------------------------- presenter

bool Presenter::Start() {
    try {
        std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::lock_guard<std::mutex> locked(lock_);
    running_ = true;
    return true;
}

void Presenter::Post(const PgaSurface* draw, PgaContext* context) {
    std::unique_lock<std::mutex> locked(lock_);
    changed_.wait(locked, [this] { return !posted_ && !drawing_; });
    CopyFrame(draw, context);

    posted_ = true;
    hasFrame_ = true;
    changed_.notify_all();
}

void Presenter::Redraw() {
    std::lock_guard<std::mutex> locked(lock_);
    redraw_ = true;
    changed_.notify_all();
}

bool Presenter::ReadPixels(int x, int y, int width, int height, uint8_t* rgba) {
    std::unique_lock<std::mutex> locked(lock_);
    if (!running_) return false;
    changed_.wait(locked, [this] { return read_ == nullptr; });
    Read read {x, y, width, height, rgba, false};
    read_ = &read;
    changed_.notify_all();
    changed_.wait(locked, [&] { return read.done; });
    return true;
}

void Presenter::Run() {
    const bool current =
        PgaEglMakeCurrent(&gPgaDefaultDisplay, gCtl.windowSurface, gCtl.windowSurface, gCtl.context) == 1;
    if (!current) QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: eglMakeCurrent() failed\n", "Presenter");
    // The frame texture as a framebuffer of this context, to copy the frame from; its rows turned upright for quads.
    GLuint framebuffer = 0;
    std::unique_ptr<ImagePresentation> images;
    if (current) {
        _gl.glGenFramebuffersEXT(1, &framebuffer);
        BoundFramebuffer read(GL_READ_FRAMEBUFFER, GL_READ_FRAMEBUFFER_BINDING, framebuffer);
        _gl.glFramebufferTexture2DEXT(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gCtl.frameTexture, 0);
        _gl.glMatrixMode(GL_TEXTURE);
        _gl.glLoadIdentity();
        _gl.glTranslatef(0, 1, 0);
        _gl.glScalef(1, -1, 1);
        _gl.glMatrixMode(GL_MODELVIEW);
        // A hardware driver's swap hands the frame to the X server without copies; a software rasterizer's sends it
        // through the X socket.
        if (gCtl.softwareRenderer && gCtl.subWindow != nullptr) {
            auto* display = static_cast<Display*>(gPgaDefaultDisplay.nativeDisplay);
            if (auto shared = PgaShmImages::Open(DisplayString(display), PgaWindowNativeId(gCtl.subWindow),
                                                 gPgaDefaultDisplay.nativeVisual))
                images = std::make_unique<ImagePresentation>(std::move(shared), framebuffer);
        }
    }
    int interval = -1;
    std::unique_lock<std::mutex> locked(lock_);
    for (;;) {
        changed_.wait(locked, [this] { return posted_ || redraw_ || read_ != nullptr; });
        // A read comes after what was posted before it: posted frames first.
        const bool posted = posted_;
        if (posted || redraw_) {
            const bool frame = hasFrame_;
            posted_ = redraw_ = false;
            drawing_ = true;
            locked.unlock();
            const bool shown = current && !gCtl.viewLost;
            bool drawn = false;
            if (shown && images != nullptr) {
                drawn = images->Draw(frame);
                if (!drawn && images->Lost()) ViewLost();
            } else if (shown) {
                if (frame)
                    DrawFrame(framebuffer);
                else
                    ClearToNoFrame();
                drawn = true;
            }
            locked.lock();
            drawing_ = false;
            changed_.notify_all();
            locked.unlock();
            if (posted) PgaCtlShowOSD();
            if (drawn && images != nullptr)
                images->Show();
            else if (drawn)
                SwapView(&interval);
            locked.lock();
            continue;
        }
        Read* read = read_;
        if (current && !gCtl.viewLost && images != nullptr) {
            images->Read(read->x, read->y, read->width, read->height, read->rgba);
        } else if (current && !gCtl.viewLost) {
            _gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
            _gl.glReadPixels(read->x, read->y, read->width, read->height, GL_RGBA, GL_UNSIGNED_BYTE, read->rgba);
        } else {
            memset(read->rgba, 0, static_cast<size_t>(read->width) * read->height * 4);
        }
        read->done = true;
        read_ = nullptr;
        changed_.notify_all();
    }
}

// The X server has gone, or dropped one of the renderer's connections: the GL view is not drawn or read any more;
// the console goes on without it.
void ViewLost() {
    if (gCtl.viewLost.exchange(true)) return;
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: the GL view's X connection broke: the view stops\n", "PgaCtl");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------- start-up

int PgaCtlInit(PgaNativeWindow parent, int x, int y, int width, int height) {
    PgaCtlLock();
    PgaCtlUnlock();
    gCtl.parentView = parent;
    gCtl.x = x;
    gCtl.y = y;
    gCtl.width = std::max(width, 1);
    gCtl.height = std::max(height, 1);

    gCtl.display = pga_eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (!pga_eglInitialize(gCtl.display, nullptr, nullptr)) {
        const EGLint error = pga_eglGetError();
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: eglInitialize() failed: err %#x\n", "PgaCtlInit", error);
        return error;
    }
    const EGLint none[] = {EGL_NONE};
    EGLint count = 0;
    if (!pga_eglChooseConfig(gCtl.display, none, &gCtl.config, 1, &count)) {
        const EGLint error = pga_eglGetError();
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: eglChooseConfig() failed: err %#x\n", "PgaCtlInit", error);
        return error;
    }
    // The view takes the config's visual: the display comes first.
    if (gPgaDefaultDisplay.nativeDisplay != nullptr) {
        gCtl.subWindow = PgaWindowCreate(0, "_ctl.Window", x, y, gCtl.width, gCtl.height);
        if (gCtl.subWindow == nullptr) {
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Failed to create opengl window\n", "PgaCtlInit");
            return -1;
        }
        gCtl.windowSurface =
            static_cast<PgaSurface*>(pga_eglCreateWindowSurface(gCtl.display, gCtl.config, gCtl.subWindow, nullptr));
    } else {
        gCtl.windowSurface = static_cast<PgaSurface*>(
            PgaEglCreateOffscreenWindowSurface(gCtl.display, gCtl.config, gCtl.width, gCtl.height));
    }
    if (gCtl.windowSurface == nullptr) {
        const EGLint error = pga_eglGetError();
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: eglCreateWindowSurface() failed: err %#x\n", "PgaCtlInit", error);
        return error;
    }
    gCtl.rootContext = static_cast<PgaContext*>(pga_eglCreateContext(gCtl.display, gCtl.config, nullptr, nullptr));
    if (gCtl.rootContext == nullptr) {
        const EGLint error = pga_eglGetError();
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s:%d eglCreateContext() failed: err %#x\n", "PgaCtlInit", 174, error);
        return error;
    }
    gCtl.context =
        static_cast<PgaContext*>(pga_eglCreateContext(gCtl.display, gCtl.config, gCtl.rootContext, nullptr));
    if (gCtl.context == nullptr) {
        const EGLint error = pga_eglGetError();
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s:%d eglCreateContext() failed: err %#x\n", "PgaCtlInit", 187, error);
        return error;
    }
    if (!pga_eglMakeCurrent(gCtl.display, gCtl.windowSurface, gCtl.windowSurface, gCtl.context)) {
        const EGLint error = pga_eglGetError();
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: eglMakeCurrent() failed: err %#x\n", "PgaCtlInit", error);
        return error;
    }

    PgaProcsInit();
    const GLubyte* vendor = _gl.glGetString(GL_VENDOR);
    gCtl.intelGpu = vendor != nullptr && strstr(reinterpret_cast<const char*>(vendor), "Intel") != nullptr;
    const auto* renderer = reinterpret_cast<const char*>(_gl.glGetString(GL_RENDERER));
    gCtl.softwareRenderer = renderer != nullptr && (strstr(renderer, "llvmpipe") != nullptr ||
                                                    strstr(renderer, "softpipe") != nullptr);
    for (const char* extension : kRequiredExtensions) {
        if (_gl.extensions.count(extension) == 0) {
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Required extension %s not available\n", extension);
            return -1;
        }
    }

    // The frame texture, black until the first frame.
    const std::vector<uint8_t> black(static_cast<size_t>(gCtl.width) * gCtl.height * 4, 0);
    _gl.glGenTextures(1, &gCtl.frameTexture);
    _gl.glBindTexture(GL_TEXTURE_2D, gCtl.frameTexture);
    _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Given in the byte order of the window system's surfaces, the texture takes their layout: copies between them
    // are plain copies.
    _gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, gCtl.width, gCtl.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, black.data());
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    _gl.glBindTexture(GL_TEXTURE_2D, 0);

    ClearToNoFrame();
    pga_eglSwapBuffers(gCtl.display, gCtl.windowSurface);
    if (!pga_eglMakeCurrent(gCtl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT)) {
        const EGLint error = pga_eglGetError();
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s:%d eglMakeCurrent() failed: err %#x\n", "PgaCtlInit", 267, error);
        return error;
    }

    if (!gPresenter.Start()) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: Failed to create presentation thread\n", "PgaCtlInit");
        return -1;
    }
    if (gCtl.subWindow != nullptr) {
        if (parent != 0)
            PgaWindowReparent(gCtl.subWindow, parent, x, y);
        else
            PgaWindowShow(gCtl.subWindow);
        PgaX11SurviveLoss(static_cast<Display*>(gPgaDefaultDisplay.nativeDisplay),
                          [](Display*, void*) { ViewLost(); }, nullptr);
        // Exposures of the GL view, watched on a connection of their own: an uncovered view shows its last frame
        // again.
        gCtl.exposures = new PgaExposureWatch(PgaWindowNativeId(gCtl.subWindow), PgaCtlRedraw, ViewLost);
    }
    return 0;
}

void PgaCtlLock() {
    std::call_once(gLockOnce, [] { qn_mutex_init(&gCtl.lock); });
    qn_mutex_lock(&gCtl.lock);
}

void PgaCtlUnlock() { qn_mutex_unlock(&gCtl.lock); }

PgaX11View* PgaCtlGetSubWindow() { return gCtl.subWindow; }

PgaNativeWindow PgaCtlGetParentWindow() { return gCtl.parentView; }

// ------------------------------------------------------------------------------------------------------ tables

void PgaCtlTrackSurface(PgaSurface* surface) {
    Locked locked;
    gCtl.surfaces.emplace(surface, Tid());
}

void PgaCtlTrackContext(PgaContext* context) {
    Locked locked;
    gCtl.contexts.emplace(context, Tid());
}

void PgaCtlUntrackSurface(PgaSurface* surface) { Untrack(gCtl.surfaces, surface); }

void PgaCtlUntrackContext(PgaContext* context) { Untrack(gCtl.contexts, context); }

bool PgaCtlIsValidSurface(PgaSurface* surface) { return Tracked(gCtl.surfaces, surface); }

bool PgaCtlIsValidContext(PgaContext* context) { return Tracked(gCtl.contexts, context); }

void PgaCtlDestroyTrackedObjects(int destroy) {
    Locked locked;
    // The thread's own binding goes first: nothing destroyed below may be made current again.
    PgaEglReleaseCurrent();
    const pid_t me = Tid();
    for (PgaSurface* surface : TakeThreadEntries(gCtl.surfaces, me))
        if (destroy) pga_eglDestroySurface(gCtl.display, surface);
    for (PgaContext* context : TakeThreadEntries(gCtl.contexts, me))
        if (destroy) pga_eglDestroyContext(gCtl.display, context);
}

bool PgaCtlIsSurfaceFlingerThread() { return gCtl.compositorThread.load() == Tid(); }

// ------------------------------------------------------------------------------------------------ EGL wrappers

EGLSurface ctl_eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, const EGLint* attrib_list) {
    Locked locked;
    EGLSurface surface = pga_eglCreatePbufferSurface(dpy, config, attrib_list);
    if (surface != EGL_NO_SURFACE) PgaCtlTrackSurface(static_cast<PgaSurface*>(surface));
    return surface;
}

EGLBoolean ctl_eglDestroySurface(EGLDisplay dpy, EGLSurface surface) {
    Locked locked;
    PgaCtlUntrackSurface(static_cast<PgaSurface*>(surface));
    return pga_eglDestroySurface(dpy, surface);
}

EGLContext ctl_eglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext, const EGLint* attrib_list) {
    Locked locked;
    // Every guest context shares its objects with the root, whatever the guest asked for.
    EGLContext context = pga_eglCreateContext(dpy, config, gCtl.rootContext, attrib_list);
    if (context != EGL_NO_CONTEXT) PgaCtlTrackContext(static_cast<PgaContext*>(context));
    return context;
}

EGLBoolean ctl_eglDestroyContext(EGLDisplay dpy, EGLContext ctx) {
    Locked locked;
    PgaCtlUntrackContext(static_cast<PgaContext*>(ctx));
    return pga_eglDestroyContext(dpy, ctx);
}

// ------------------------------------------------------------------------------------------- control commands

EGLSurface ctlCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLint width, EGLint height) {
    PgaEglSetError(EGL_SUCCESS);
    if (dpy != gCtl.display || dpy == EGL_NO_DISPLAY) {
        PgaEglSetError(EGL_BAD_DISPLAY);
        return EGL_NO_SURFACE;
    }
    {
        Locked locked;
        if (gCtl.surfaces.empty()) {
            const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
            if (EGLSurface surface = ctl_eglCreatePbufferSurface(dpy, config, attributes); surface != EGL_NO_SURFACE)
                return surface;
        }
    }
    // Later ones draw into views of their own in windows that are never shown. Without a window system a pbuffer
    // of their size stands behind each. The view is made on the main thread: not under the lock.
    EGLSurface surface = EGL_NO_SURFACE;
    if (gPgaDefaultDisplay.nativeDisplay != nullptr) {
        PgaX11View* view = PgaWindowCreate(0, "CTL Window Surface", 0, 0, std::max(width, 1), std::max(height, 1));
        if (view == nullptr) {
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: PgaWindowCreate() failed\n", "ctlCreateWindowSurface");
            return EGL_NO_SURFACE;
        }
        surface = pga_eglCreateWindowSurface(dpy, config, view, nullptr);
        // The view is the surface's alone (no handle to it has left this thread yet): it goes with the surface.
        if (surface != EGL_NO_SURFACE)
            static_cast<PgaSurface*>(surface)->ownsView = 1;
        else
            PgaWindowRelease(view);
    } else {
        surface = PgaEglCreateOffscreenWindowSurface(dpy, config, width, height);
    }
    if (surface == EGL_NO_SURFACE) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s: eglCreateWindowSurface() failed: err %d\n", "ctlCreateWindowSurface",
                   pga_eglGetError());
        return EGL_NO_SURFACE;
    }
    PgaCtlTrackSurface(static_cast<PgaSurface*>(surface));
    return surface;
}

int ctlSwapBuffers(EGLSurface surface) {
    const pid_t compositor = gCtl.compositorThread.load();
    if (compositor == 0 || compositor == Tid()) {
        pga_eglSwapBuffers(gCtl.display, surface);
        return 1;
    }
    Locked locked;
    auto* record = static_cast<PgaSurface*>(surface);
    if (!PgaCtlIsValidSurface(record)) return 0;
    // The frame is copied from the calling thread's current surface: it must be this one.
    const PgaThreadState* state = PgaTlsGet();
    if (state == nullptr || state->context == nullptr || state->draw != record) return 0;
    // The surface owns its presentation texture (it outlives the contexts that draw into the surface): a desktop
    // texture of the share group, in no context's name map.
    GLint remembered = 0;
    _gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &remembered);
    if (record->texture == 0) {
        _gl.glGenTextures(1, &record->texture);
        PgaSurfaceTextureKeep(record->texture);
        _gl.glBindTexture(GL_TEXTURE_2D, record->texture);
        _gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, std::max(record->width, 1), std::max(record->height, 1), 0,
                         GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    } else {
        _gl.glBindTexture(GL_TEXTURE_2D, record->texture);
    }
    {
        DefaultFramebuffer framebuffer;
        _gl.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, record->width, record->height);
        _gl.glFinish();
        if (gCtl.intelGpu) {
            uint32_t scratch = 0;
            _gl.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &scratch);
        }
    }
    _gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(remembered));
    return 1;
}

int ctlPostFramebuffer(void) {
    gCtl.compositorThread = Tid();
    PgaThreadState* state = PgaTlsGet();
    if (state == nullptr || state->context == nullptr || state->draw == nullptr) return 1;
    gPresenter.Post(state->draw, state->context);
    return 1;
}

void ctlCopySurfaceToTexture(EGLSurface surface) {
    PgaEglSetError(EGL_SUCCESS);
    Locked locked;
    auto* record = static_cast<PgaSurface*>(surface);
    if (!PgaCtlIsValidSurface(record) || record->texture == 0) return;
    const PgaThreadState* state = PgaTlsGet();
    if (state == nullptr || state->context == nullptr) return;
    PgaContext* context = state->context;
    const unsigned unit = static_cast<unsigned>(context->activeTexture - GL_TEXTURE0);
    if (unit >= kPgaTextureUnits) return;
    const auto entry = context->textureMap.find(context->boundTexture2D[unit]);
    if (entry == context->textureMap.end() || entry->second == nullptr) return;
    entry->second->hostName = record->texture;
    entry->second->DeleteLocalAsGlobal = 1;
    entry->second->aliasesSurface = 1;
    // The bound name stands for the application's texture from now on, on the desktop too.
    _gl.glBindTexture(GL_TEXTURE_2D, record->texture);
}

// ------------------------------------------------------------------------------------------------ presentation

void PgaCtlSetOrientation(float scaleX, float scaleY, int orientation) {
    gCtl.scaleX = scaleX;
    gCtl.scaleY = scaleY;
    gCtl.orientation = orientation;
}

void PgaCtlToggleStats() { gCtl.showStats ^= 1; }

void PgaCtlToggleSwapInterval() { gCtl.swapInterval ^= 1; }

int PgaCtlSwapInterval() { return gCtl.swapInterval.load(); }

void PgaCtlDrawQuad(float sx, float sy, int orientation) {
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // Clamped to the edge texels: a scaled frame keeps its borders instead of fading into the border colour.
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    _gl.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    _gl.glEnableClientState(GL_VERTEX_ARRAY);
    _gl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    static const float kTexCoords[8] = {0, 0, 0, 1, 1, 0, 1, 1};
    const float vertices[4][8] = {
        {-sx, -sy, -sx, sy, sx, -sy, sx, sy},
        {sx, -sy, -sx, -sy, sx, sy, -sx, sy},
        {sx, sy, sx, -sy, -sx, sy, -sx, -sy},
        {-sx, sy, sx, sy, -sx, -sy, sx, -sy},
    };
    const float* positions = vertices[orientation >= 0 && orientation <= 3 ? orientation : 0];
    _gl.glVertexPointer(2, GL_FLOAT, 0, positions);
    _gl.glTexCoordPointer(2, GL_FLOAT, 0, kTexCoords);
    const int width = ViewWidth(), height = ViewHeight();
    _gl.glViewport(0, 0, width, height);
    _gl.glScissor(0, 0, width, height);
    _gl.glColor4f(0, 1, 0, 1);
    _gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void PgaCtlShowOSD() {
    static double lastComputationTime = 0;
    static int fps = 0;
    static int newFrames = 0;
    static uint64_t previousRead = 0, previousWritten = 0;
    static char text[128];
    if (!gCtl.showStats.load()) return;
    PgaEglSetError(EGL_SUCCESS);
    timeval now {};
    gettimeofday(&now, nullptr);
    const double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-6;
    ++newFrames;
    if (seconds < lastComputationTime + 1.0) return;
    const double elapsed = seconds - lastComputationTime;
    lastComputationTime = seconds;
    fps = static_cast<int>(newFrames / elapsed);
    newFrames = 0;
    uint64_t totalRead = 0, totalWritten = 0;
    PgaSocketGetGlobalStats(&totalRead, &totalWritten);
    const auto readBandwidth = static_cast<uint64_t>(static_cast<double>(totalRead - previousRead) / elapsed);
    const auto writeBandwidth = static_cast<uint64_t>(static_cast<double>(totalWritten - previousWritten) / elapsed);
    previousRead = totalRead;
    previousWritten = totalWritten;
    char read[32], written[32];
    PgaUtilsFormatNumber(read, readBandwidth);
    PgaUtilsFormatNumber(written, writeBandwidth);
    snprintf(text, sizeof(text), "FPS %3d, Read %6s, Write %6s", fps, read, written);
    printf(":::::: %s\n", text);
    fflush(stdout);
}

void PgaCtlRedraw() { gPresenter.Redraw(); }

int PgaCtlReadPixels(int x, int y, int width, int height, uint8_t* rgba) {
    return gPresenter.ReadPixels(x, y, width, height, rgba) ? 1 : 0;
}
