#include "Tests/Opengl/GlesTestSupport.h"

#include "Opengl/Host/PgaProcsGl.h"
#include "Tests/Opengl/GlesTestEgl.h"

void GlesLayerTest::SetUpTestSuite() {
    testing::internal::CaptureStdout();
    root = GlesTestRendererInit();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(root, nullptr);
}

void GlesLayerTest::SetUp() {
    context = new PgaContext;
    ASSERT_EQ(PgaEglCreateContext(&gPgaDefaultDisplay, context, root), 1);
    surface.kind = kPgaSurfacePbuffer;
    surface.width = 64;
    surface.height = 64;
    ASSERT_EQ(PgaEglCreatePbufferSurface(&gPgaDefaultDisplay, &surface), 1);
    ASSERT_EQ(PgaEglMakeCurrent(&gPgaDefaultDisplay, &surface, &surface, context), 1);
    PgaTlsGet()->context = context;
}

void GlesLayerTest::TearDown() {
    LogOf([&] { PgaGlesContextTeardown(context); });
    PgaTlsGet()->context = nullptr;
    PgaEglMakeCurrent(&gPgaDefaultDisplay, nullptr, nullptr, nullptr);
    PgaEglDestroyContext(&gPgaDefaultDisplay, context);
    PgaEglDestroyPbufferSurface(&gPgaDefaultDisplay, &surface);
    delete context;
}

uint32_t GlesLayerTest::Pixel(int x, int y) {
    uint8_t rgba[4] = {};
    _gl.glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return uint32_t{rgba[0]} << 24 | uint32_t{rgba[1]} << 16 | uint32_t{rgba[2]} << 8 | rgba[3];
}
