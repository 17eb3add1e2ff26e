#include "Opengl/Host/PgaCtl.h"

#include <X11/Xlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaEgl.h"
#include "Opengl/Host/PgaEglPlatform.h"
#include "Opengl/Host/PgaProcsGl.h"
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
    std::atomic<float> scaleX {1.0f}, scaleY {1.0f};
    std::atomic<int> orientation {0};
    // Presentation uses the one control context and window surface: one thread at a time.
    std::mutex present;
    // The last presented frame, width x height, kept by the control layer so that it can be drawn again.
    GLuint frameTexture = 0;
    bool hasFrame = false;
    const PgaSurface* framedSurface = nullptr;  // whose frame it holds (an uncovered part is cleared on a change)
    int framedWidth = 0, framedHeight = 0;
};

// Never destroyed: renderer threads may still finish a connection while the process exits.
PgaCtlState& gCtl = *new PgaCtlState;
std::once_flag gLockOnce;

const char* const kRequiredExtensions[] = {"GL_ARB_texture_non_power_of_two", "GL_EXT_framebuffer_object"};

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

// Copies the compositor's current surface into the frame texture: at most width x height of it, the rest of the
// frame black. The compositor's context is current; its own bindings are left as they were.
void CopyFrame(const PgaSurface* draw) {
    GLint previous = 0;
    _gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    DefaultFramebuffer framebuffer;
    _gl.glBindTexture(GL_TEXTURE_2D, gCtl.frameTexture);
    const int width = std::min(gCtl.width, std::max(draw->width, 0));
    const int height = std::min(gCtl.height, std::max(draw->height, 0));
    if (draw != gCtl.framedSurface || width != gCtl.framedWidth || height != gCtl.framedHeight) {
        const std::vector<uint8_t> black(static_cast<size_t>(gCtl.width) * gCtl.height * 4, 0);
        GLint alignment = 4;
        _gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        _gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, gCtl.width, gCtl.height, GL_RGBA, GL_UNSIGNED_BYTE, black.data());
        _gl.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        gCtl.framedSurface = draw;
        gCtl.framedWidth = width;
        gCtl.framedHeight = height;
    }
    if (width > 0 && height > 0) _gl.glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
    _gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    // The frame is drawn from the control context next: making that current flushes this one.
    gCtl.hasFrame = true;
}

// Draws the frame texture into the GL view and shows it; the control context is current on the window surface.
void DrawFrame(bool posted) {
    _gl.glEnable(GL_TEXTURE_2D);
    _gl.glClearColor(0, 0, 0, 1);
    _gl.glClear(GL_COLOR_BUFFER_BIT);
    _gl.glBindTexture(GL_TEXTURE_2D, gCtl.frameTexture);
    PgaCtlDrawQuad(gCtl.scaleX.load(), gCtl.scaleY.load(), gCtl.orientation.load());
    if (posted) PgaCtlShowOSD();
    PgaEglSwapInterval(&gPgaDefaultDisplay, gCtl.swapInterval.load());
    PgaEglSwapBuffers(&gPgaDefaultDisplay, gCtl.windowSurface);
}

// Exposures of the GL view, watched on a connection of their own: an uncovered view shows its last frame again.
void WatchExposures(PgaNativeWindow view) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XSelectInput(display, view, ExposureMask);
    XFlush(display);
    std::thread([display] {
        for (;;) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == Expose && event.xexpose.count == 0) PgaCtlRedraw();
        }
    }).detach();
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
    _gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, gCtl.width, gCtl.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, black.data());
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    _gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    _gl.glBindTexture(GL_TEXTURE_2D, 0);

    _gl.glClearColor(0.68f, 0.8f, 0.86f, 1.0f);
    _gl.glClear(GL_COLOR_BUFFER_BIT);
    pga_eglSwapBuffers(gCtl.display, gCtl.windowSurface);
    if (!pga_eglMakeCurrent(gCtl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT)) {
        const EGLint error = pga_eglGetError();
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "%s:%d eglMakeCurrent() failed: err %#x\n", "PgaCtlInit", 267, error);
        return error;
    }

    if (gCtl.subWindow != nullptr) {
        if (parent != 0)
            PgaWindowReparent(gCtl.subWindow, parent, x, y);
        else
            PgaWindowShow(gCtl.subWindow);
        WatchExposures(PgaWindowNativeId(gCtl.subWindow));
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
    Locked locked;
    if (gCtl.surfaces.empty()) {
        const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        if (EGLSurface surface = ctl_eglCreatePbufferSurface(dpy, config, attributes); surface != EGL_NO_SURFACE)
            return surface;
    }
    // Later window surfaces are never shown: a pbuffer of their size stands behind each.
    EGLSurface surface = PgaEglCreateOffscreenWindowSurface(dpy, config, width, height);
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
    PgaContext* context = state->context;
    PgaSurface* draw = state->draw;
    std::lock_guard<std::mutex> presenting(gCtl.present);
    CopyFrame(draw);
    // The control context draws the frame; then the compositor's own binding comes back. The thread's EGL
    // binding stays the compositor's throughout, so no other thread can take its context meanwhile.
    if (PgaEglMakeCurrent(&gPgaDefaultDisplay, gCtl.windowSurface, gCtl.windowSurface, gCtl.context)) DrawFrame(true);
    PgaEglMakeCurrent(&gPgaDefaultDisplay, draw, draw, context);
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

void PgaCtlRedraw() {
    std::lock_guard<std::mutex> presenting(gCtl.present);
    if (!PgaEglMakeCurrent(&gPgaDefaultDisplay, gCtl.windowSurface, gCtl.windowSurface, gCtl.context)) return;
    if (gCtl.hasFrame) {
        DrawFrame(false);
    } else {
        _gl.glClearColor(0.68f, 0.8f, 0.86f, 1.0f);
        _gl.glClear(GL_COLOR_BUFFER_BIT);
        PgaEglSwapBuffers(&gPgaDefaultDisplay, gCtl.windowSurface);
    }
    PgaEglMakeCurrent(&gPgaDefaultDisplay, nullptr, nullptr, nullptr);
}

int PgaCtlReadPixels(int x, int y, int width, int height, uint8_t* rgba) {
    std::lock_guard<std::mutex> presenting(gCtl.present);
    if (gCtl.windowSurface == nullptr ||
        !PgaEglMakeCurrent(&gPgaDefaultDisplay, gCtl.windowSurface, gCtl.windowSurface, gCtl.context))
        return 0;
    _gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    _gl.glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    PgaEglMakeCurrent(&gPgaDefaultDisplay, nullptr, nullptr, nullptr);
    return 1;
}
