/*
 * Gives the GLES tests their reference pictures, drawn without the renderer under test. The
 * constructor goes from display to configuration, surface, context and entry points, each step
 * needing the one before it, and sets current_ only when all have succeeded. Callers therefore ask
 * Current() before they use the entry points. GlesNativeComposition makes two such objects one
 * after the other and passes the scene between them as plain bytes.
 */
#include "Tests/Opengl/GlesNative.h"

#include <EGL/eglext.h>

#include <cstdlib>

#include "Opengl/Host/PgaEglPlatform.h"

// Each early return leaves current_ false and the handles made so far in their members, where the
// destructor finds them.
GlesNative::GlesNative(int version, int width, int height) {
    // Mesa would keep the shaders it compiles under the user's real home folder.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    const auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) return;
    display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_ES_API))
        return;
    // The renderer's own configuration, for OpenGL ES.
    const EGLConfig config = PgaEglChooseConfig(display_, version == 1 ? EGL_OPENGL_ES_BIT : EGL_OPENGL_ES2_BIT);
    if (config == nullptr) return;
    const EGLint surfaceAttributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, surfaceAttributes);
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttributes);
    if (surface_ == EGL_NO_SURFACE || context_ == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display_, surface_, surface_, context_))
        return;
    // A single entry point that EGL does not know leaves the object not current, although its
    // context is.
    bool complete = true;
#define GLES_NATIVE_BIND(name)                                                                                       \
    entryPoints_.name = reinterpret_cast<decltype(entryPoints_.name)>(eglGetProcAddress(#name));                     \
    complete = complete && entryPoints_.name != nullptr;
    GLES_SCENE_ENTRY_POINTS(GLES_NATIVE_BIND)
#undef GLES_NATIVE_BIND
    current_ = complete;
}

GlesNative::~GlesNative() {
    if (display_ == EGL_NO_DISPLAY) return;
    // This unbinds whatever context the thread has, so an object destroyed after a newer one was
    // made would take that one's context away.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
}

std::string GlesNativeComposition(const GlesScene& scene, int size) {
    std::string layer;
    {
        // The scope ends this context before the compositor's is made; only the bytes in layer
        // outlive it.
        GlesNative native(scene.version);
        if (!native.Current()) return {};
        layer = GlesRunScene(native.EntryPoints(), scene);
    }
    GlesNative compositor(1, size, size);
    if (!compositor.Current()) return {};
    const GlesApi& gl = compositor.EntryPoints();
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    // The scene must be a drawing one, whose pixels fill the whole texture. Both glReadPixels and
    // glTexImage2D start at the bottom row, so nothing is flipped.
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kGlesSceneSize, kGlesSceneSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                    layer.data());
    GlesComposeFrame(gl, texture, size, size);
    std::string pixels(static_cast<size_t>(size) * size * 4, '\0');
    gl.glReadPixels(0, 0, size, size, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}
