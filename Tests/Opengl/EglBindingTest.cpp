// The calling thread's binding around a destroy of a context current nowhere: the context is made current for its
// objects to go, then the thread's own binding comes back. Mesa's eglMakeCurrent runs underneath; this program's
// own eglMakeCurrent stands in front of it and refuses the binding of one chosen context, as a lost device would.

#include "Opengl/Host/PgaCtlBackend.h"
#include "Opengl/Host/PgaEgl.h"
#include "Tests/Opengl/GlesTestSupport.h"

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::atomic<EGLContext> gRefused {EGL_NO_CONTEXT};

}  // namespace

// The renderer's calls to the platform's eglMakeCurrent land here (the program's definition comes first).
extern "C" EGLBoolean eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext ctx) {
    using Real = EGLBoolean (*)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "eglMakeCurrent"));
    if (ctx != EGL_NO_CONTEXT && ctx == gRefused.load()) return EGL_FALSE;
    return real(dpy, draw, read, ctx);
}

using EglBindingTest = GlesLayerTest;

TEST_F(EglBindingTest, AFailedRestoreAfterADestroyLeavesTheRecordAsTheRealBinding) {
    // As it should go: the thread's binding is back after the destroy.
    auto* other = static_cast<PgaContext*>(ctl_eglCreateContext(display, nullptr, nullptr, nullptr));
    ASSERT_NE(other, nullptr);
    LogOf([&] { EXPECT_EQ(ctl_eglDestroyContext(display, other), EGL_TRUE); });
    EXPECT_EQ(pga_eglGetCurrentContext(), context);
    EXPECT_EQ(eglGetCurrentContext(), context->eglContext);

    // The restore refused: nothing is current on the thread, and its record says the same.
    other = static_cast<PgaContext*>(ctl_eglCreateContext(display, nullptr, nullptr, nullptr));
    ASSERT_NE(other, nullptr);
    gRefused = context->eglContext;
    const std::string log = LogOf([&] { EXPECT_EQ(ctl_eglDestroyContext(display, other), EGL_TRUE); });
    gRefused = EGL_NO_CONTEXT;
    EXPECT_NE(log.find("Failed to reset the current context to old context"), std::string::npos) << log;
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(pga_eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(pga_eglGetCurrentSurface(EGL_DRAW), EGL_NO_SURFACE);

    // The old context and its surface are free: another thread may bind them, then this one again.
    EGLBoolean elsewhere = EGL_FALSE;
    std::thread([&] {
        elsewhere = pga_eglMakeCurrent(display, surface, surface, context);
        pga_eglMakeCurrent(display, nullptr, nullptr, nullptr);
    }).join();
    EXPECT_EQ(elsewhere, EGL_TRUE);
    ASSERT_EQ(pga_eglMakeCurrent(display, surface, surface, context), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentContext(), context->eglContext);
}
