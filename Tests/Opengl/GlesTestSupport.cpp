/*
 * Starts the renderer once per suite and gives each test a fresh 64 x 64 pbuffer and context,
 * current before the test body runs and destroyed after it.
 */
#include "Tests/Opengl/GlesTestSupport.h"

#include "Opengl/Host/PgaCtlBackend.h"
#include "Opengl/Host/PgaEgl.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Tests/Opengl/PgaRendererRig.h"

void GlesLayerTest::SetUpTestSuite() {
    // Keeps the startup log out of the test output; capturing ends before the assertion.
    testing::internal::CaptureStdout();
    const bool started = PgaRendererRig::Start();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
}

void GlesLayerTest::SetUp() {
    display = pga_eglGetDisplay(EGL_DEFAULT_DISPLAY);
    const EGLint attributes[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
    surface = static_cast<PgaSurface*>(pga_eglCreatePbufferSurface(display, nullptr, attributes));
    context = static_cast<PgaContext*>(ctl_eglCreateContext(display, nullptr, nullptr, nullptr));
    ASSERT_NE(surface, nullptr);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(pga_eglMakeCurrent(display, surface, surface, context), EGL_TRUE);
}

void GlesLayerTest::TearDown() {
    // LogOf is used here only to swallow log lines. The context goes before the surface it draws
    // on.
    LogOf([&] {
        ctl_eglDestroyContext(display, context);
        pga_eglDestroySurface(display, surface);
    });
}

uint32_t GlesLayerTest::Pixel(int x, int y) {
    uint8_t rgba[4] = {};
    _gl.glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // Red lands in the top byte: opaque red reads as 0xFF0000FF.
    return uint32_t{rgba[0]} << 24 | uint32_t{rgba[1]} << 16 | uint32_t{rgba[2]} << 8 | rgba[3];
}
