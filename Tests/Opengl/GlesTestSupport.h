#pragma once
// A desktop OpenGL context of the GLES layer for tests: Mesa through EGL on its surfaceless platform, a root
// context, a context sharing it on a pbuffer, current on the calling thread as the thread's PgaContext.

#include "Opengl/Host/PgaContext.h"
#include "Opengl/Host/PgaEglPlatform.h"

#include <gtest/gtest.h>

#include <string>

class GlesLayerTest : public testing::Test {
public:
    // The display, `_gl` and the root context, once per test program.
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

    PgaContext* context = nullptr;
    PgaSurface surface{};

    static inline PgaContext* root = nullptr;
};
