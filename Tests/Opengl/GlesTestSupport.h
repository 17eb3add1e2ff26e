#pragma once
// A desktop OpenGL context of the GLES layer for tests: the renderer's own EGL (headless: Mesa's surfaceless
// platform), a guest context sharing the root context on a pbuffer, current on the calling thread.

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaEglPlatform.h"

#include <gtest/gtest.h>

#include <string>

class GlesLayerTest : public testing::Test {
public:
    // The renderer (display, `_gl`, root context), once per test program.
    static void SetUpTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // Desktop entry points the tests read state with (not part of the layer's table).
    template <typename Function>
    static Function Desktop(const char* name) {
        return reinterpret_cast<Function>(eglGetProcAddress(name));
    }
    // The RGBA bytes of the pbuffer's pixel (x, y).
    uint32_t Pixel(int x, int y);
    // Runs code and returns what it wrote to standard output (the renderer's log lines).
    template <typename Code>
    static std::string LogOf(Code code) {
        testing::internal::CaptureStdout();
        code();
        return testing::internal::GetCapturedStdout();
    }

    EGLDisplay display = EGL_NO_DISPLAY;
    PgaContext* context = nullptr;
    PgaSurface* surface = nullptr;
};
