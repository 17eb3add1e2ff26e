// The control layer in the test program itself, on the headless renderer (PgaRendererRig): the kind of surface
// ctlCreateWindowSurface makes, what ctlSwapBuffers answers on which thread, the compositor's aliasing before and
// after an application's first swap, a surface's colour buffer given to a texture, and the statistics line. The
// guest's connections are threads of their own here (RendererThread), each with its own EGL state, which take what
// they made with them when they end.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaCtl.h"
#include "Opengl/Host/PgaEgl.h"
#include "Opengl/Host/PgaEglPlatform.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Tests/Opengl/PgaRendererRig.h"

namespace {

// A surface that was never made: the tables know nothing of it.
const EGLSurface kNoSuchSurface = reinterpret_cast<EGLSurface>(0x10);

EGLDisplay Display() { return pga_eglGetDisplay(EGL_DEFAULT_DISPLAY); }

PgaSurface* Record(EGLSurface surface) { return static_cast<PgaSurface*>(surface); }

// A renderer thread as a connection has one: jobs run on it one at a time; at its end it destroys what it made.
class RendererThread {
public:
    RendererThread() : thread_([this] { Loop(); }) {}
    ~RendererThread() {
        Run([] { PgaCtlDestroyTrackedObjects(1); });
        Run([] { pga_eglReleaseThread(); });
        Run({});
        thread_.join();
    }
    // Runs job on the thread and waits for it; an empty job ends the thread.
    void Run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(lock_);
        job_ = std::move(job);
        pending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !pending_; });
    }

private:
    void Loop() {
        for (;;) {
            std::unique_lock<std::mutex> lock(lock_);
            changed_.wait(lock, [this] { return pending_; });
            const std::function<void()> job = std::move(job_);
            if (job) job();
            pending_ = false;
            changed_.notify_all();
            if (!job) return;
        }
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool pending_ = false;
    std::thread thread_;
};

// A window surface of the guest's kind and a context, current on the calling thread.
struct Drawing {
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
};

Drawing MakeCurrent(int width, int height) {
    Drawing drawing {ctlCreateWindowSurface(Display(), nullptr, width, height),
                     ctl_eglCreateContext(Display(), nullptr, EGL_NO_CONTEXT, nullptr)};
    EXPECT_NE(drawing.surface, EGL_NO_SURFACE);
    EXPECT_NE(drawing.context, EGL_NO_CONTEXT);
    EXPECT_EQ(pga_eglMakeCurrent(Display(), drawing.surface, drawing.surface, drawing.context), EGL_TRUE);
    return drawing;
}

void Clear(float red, float green, float blue) {
    _gl.glClearColor(red, green, blue, 1);
    _gl.glClear(GL_COLOR_BUFFER_BIT);
}

// The first texel of a desktop texture, "R G B A", read through a framebuffer of its own in the current context.
std::string Texel(GLuint texture) {
    GLuint framebuffer = 0;
    _gl.glGenFramebuffersEXT(1, &framebuffer);
    _gl.glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer);
    _gl.glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, texture, 0);
    uint8_t rgba[4] = {};
    _gl.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    _gl.glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    _gl.glDeleteFramebuffersEXT(1, &framebuffer);
    return std::to_string(rgba[0]) + " " + std::to_string(rgba[1]) + " " + std::to_string(rgba[2]) + " " +
           std::to_string(rgba[3]);
}

int KindOf(EGLSurface surface) { return surface != EGL_NO_SURFACE ? Record(surface)->kind : -1; }

}  // namespace

// While no surface exists the first window surface is the guest's own pbuffer (the compositor's, which nobody
// presents but the renderer); every later one is a window surface, whichever connection made the others.
TEST(PgaCtl, FirstWindowSurfaceIsAPbufferAndLaterOnesAreWindows) {
    ASSERT_TRUE(PgaRendererRig::Start());
    RendererThread owner;
    owner.Run([] {
        EGLSurface first = ctlCreateWindowSurface(Display(), nullptr, 24, 16);
        EGLSurface second = ctlCreateWindowSurface(Display(), nullptr, 24, 16);
        EXPECT_EQ(KindOf(first), kPgaSurfacePbuffer);
        EXPECT_EQ(KindOf(second), kPgaSurfaceWindow);
        for (EGLSurface surface : {first, second}) {
            EGLint width = 0, height = 0;
            EXPECT_EQ(pga_eglQuerySurface(Display(), surface, EGL_WIDTH, &width), EGL_TRUE);
            EXPECT_EQ(pga_eglQuerySurface(Display(), surface, EGL_HEIGHT, &height), EGL_TRUE);
            EXPECT_EQ(width, 24);
            EXPECT_EQ(height, 16);
        }
        {
            RendererThread other;
            other.Run([] { EXPECT_EQ(KindOf(ctlCreateWindowSurface(Display(), nullptr, 8, 8)), kPgaSurfaceWindow); });
        }
        // The pbuffer gone, the window surface still counts.
        EXPECT_EQ(ctl_eglDestroySurface(Display(), first), EGL_TRUE);
        EGLSurface third = ctlCreateWindowSurface(Display(), nullptr, 8, 8);
        EXPECT_EQ(KindOf(third), kPgaSurfaceWindow);
        EXPECT_EQ(ctl_eglDestroySurface(Display(), second), EGL_TRUE);
        EXPECT_EQ(ctl_eglDestroySurface(Display(), third), EGL_TRUE);
        EXPECT_EQ(KindOf(ctlCreateWindowSurface(Display(), nullptr, 8, 8)), kPgaSurfacePbuffer);

        EXPECT_EQ(ctlCreateWindowSurface(reinterpret_cast<EGLDisplay>(0x1234), nullptr, 8, 8), EGL_NO_SURFACE);
        EXPECT_EQ(pga_eglGetError(), EGL_BAD_DISPLAY);
    });
}

// Before the compositor's first post every swap only ends the frame; afterwards an application's swap copies its
// frame into the surface's presentation texture (1) or refuses a surface the tables do not know (0), and the
// compositor's own swaps only end its frame. The compositor's name for an application's frame stands for it only
// once the application has swapped.
TEST(PgaCtl, SwapsAndTheCompositorsAliasesBeforeAndAfterTheFirstPost) {
    ASSERT_TRUE(PgaRendererRig::Start());
    RendererThread application, compositor;
    Drawing app;
    application.Run([&] {
        app = MakeCurrent(8, 8);
        Clear(1, 0, 0);
        EXPECT_EQ(ctlSwapBuffers(app.surface), 1);
        EXPECT_EQ(ctlSwapBuffers(kNoSuchSurface), 1);
        EXPECT_EQ(Record(app.surface)->texture, 0u);

        // The surface's colour buffer given to a texture, while the surface has no presentation texture.
        GLuint texture = 0;
        _gl.glGenTextures(1, &texture);
        _gl.glBindTexture(GL_TEXTURE_2D, texture);
        EXPECT_EQ(PgaEglSurfaceTexture(Record(app.surface), GL_BACK), 1);
        EXPECT_EQ(Texel(texture), "255 0 0 255");
        _gl.glDeleteTextures(1, &texture);
    });

    GLuint alias = 0;
    GLuint aliasHost = 0;
    compositor.Run([&] {
        const Drawing own = MakeCurrent(8, 8);
        pga_glGenTextures(1, &alias);
        pga_glBindTexture(GL_TEXTURE_2D, alias);
        const PgaTexture& record = *static_cast<PgaContext*>(own.context)->textureMap.at(alias);
        aliasHost = record.hostName;
        // The application has no presentation texture yet: nothing changes.
        ctlCopySurfaceToTexture(app.surface);
        EXPECT_EQ(pga_eglGetError(), EGL_SUCCESS);
        EXPECT_EQ(record.hostName, aliasHost);
        EXPECT_EQ(record.DeleteLocalAsGlobal, 0);

        EXPECT_EQ(ctlPostFramebuffer(), 1);
        EXPECT_EQ(ctlSwapBuffers(kNoSuchSurface), 1);
        EXPECT_EQ(ctlSwapBuffers(own.surface), 1);
    });

    application.Run([&] {
        EXPECT_EQ(ctlSwapBuffers(kNoSuchSurface), 0);
        Clear(0, 1, 0);
        EXPECT_EQ(ctlSwapBuffers(app.surface), 1);
        EXPECT_NE(Record(app.surface)->texture, 0u);
        // Now that the surface has its presentation texture, it is not given to another.
        testing::internal::CaptureStdout();
        EXPECT_EQ(PgaEglSurfaceTexture(Record(app.surface), GL_BACK), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "PGA: WARNING: PgaEglSurfaceTexture: surface already attached to texture " +
                      std::to_string(Record(app.surface)->texture) + "\n");
    });

    // A surface made by a connection that has closed since.
    EGLSurface gone = EGL_NO_SURFACE;
    {
        RendererThread closed;
        closed.Run([&] { gone = MakeCurrent(4, 4).surface; });
    }
    application.Run([&] { EXPECT_EQ(ctlSwapBuffers(gone), 0); });

    compositor.Run([&] {
        ctlCopySurfaceToTexture(app.surface);
        const PgaContext* context = static_cast<PgaContext*>(pga_eglGetCurrentContext());
        const PgaTexture& record = *context->textureMap.at(alias);
        EXPECT_EQ(record.hostName, Record(app.surface)->texture);
        EXPECT_EQ(record.DeleteLocalAsGlobal, 1);
        EXPECT_EQ(Texel(record.hostName), "0 255 0 255");
    });
}

// With the line on, the first presented frame ends the first second: no traffic yet, shown as 0 and a blank in
// six places; then nothing until a second has passed.
TEST(PgaCtl, StatisticsLine) {
    ASSERT_TRUE(PgaRendererRig::Start());
    PgaCtlToggleStats();
    timeval before {}, after {};
    gettimeofday(&before, nullptr);
    testing::internal::CaptureStdout();
    PgaCtlShowOSD();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ":::::: FPS   0, Read     0 , Write     0 \n");
    testing::internal::CaptureStdout();
    PgaCtlShowOSD();
    const std::string next = testing::internal::GetCapturedStdout();
    gettimeofday(&after, nullptr);
    PgaCtlToggleStats();
    if (after.tv_sec - before.tv_sec < 1) EXPECT_EQ(next, "");
    testing::internal::CaptureStdout();
    PgaCtlShowOSD();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
