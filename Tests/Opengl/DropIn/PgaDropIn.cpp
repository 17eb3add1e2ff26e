// The drop-in libEGL.so.1 (tests only): the test client as a program's EGL and OpenGL ES library, so that unmodified
// programs draw through the renderer. It answers what a guest's EGL library answers itself: configs (one, with the
// X screen's default visual), a context's client version, a window's size (XGetGeometry), and the GL strings; any
// native display is the renderer's display 0. Everything else goes down the stream (PgaClient).

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <map>
#include <mutex>

#include "Tests/Opengl/Client/PgaClient.h"
#include "Tests/Opengl/Client/PgaClientEncoding.h"

namespace {

std::mutex gLock;
Display* gNative = nullptr;
std::map<EGLContext, EGLint> gVersions;
thread_local EGLint tVersion = 2;

const auto kConfig = reinterpret_cast<EGLConfig>(1);

Display* Native() {
    std::lock_guard<std::mutex> lock(gLock);
    if (gNative == nullptr) gNative = XOpenDisplay(nullptr);
    return gNative;
}

EGLint ConfigAttribute(EGLint attribute) {
    switch (attribute) {
        case EGL_NATIVE_VISUAL_ID: {
            Display* display = Native();
            return display != nullptr ? static_cast<EGLint>(XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)))) : 0;
        }
        case EGL_NATIVE_VISUAL_TYPE: return TrueColor;
        case EGL_SURFACE_TYPE: return EGL_WINDOW_BIT | EGL_PBUFFER_BIT;
        case EGL_RENDERABLE_TYPE: case EGL_CONFORMANT: return EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT;
        case EGL_RED_SIZE: case EGL_GREEN_SIZE: case EGL_BLUE_SIZE: case EGL_ALPHA_SIZE: return 8;
        case EGL_BUFFER_SIZE: return 32;
        case EGL_DEPTH_SIZE: return 24;
        case EGL_STENCIL_SIZE: return 8;
        case EGL_CONFIG_ID: return 1;
        case EGL_COLOR_BUFFER_TYPE: return EGL_RGB_BUFFER;
        case EGL_CONFIG_CAVEAT: return EGL_NONE;
        case EGL_NATIVE_RENDERABLE: return EGL_TRUE;
        case EGL_MAX_PBUFFER_WIDTH: case EGL_MAX_PBUFFER_HEIGHT: return 8192;
        case EGL_MAX_SWAP_INTERVAL: return 1;
        default: return 0;
    }
}

EGLBoolean OneConfig(EGLConfig* configs, EGLint size, EGLint* count) {
    if (configs != nullptr && size > 0) configs[0] = kConfig;
    if (count != nullptr) *count = configs != nullptr ? (size > 0 ? 1 : 0) : 1;
    return EGL_TRUE;
}

}  // namespace

extern "C" {

EGLDisplay EGLAPIENTRY eglGetDisplay(EGLNativeDisplayType display_id) {
    if (display_id != EGL_DEFAULT_DISPLAY) {
        std::lock_guard<std::mutex> lock(gLock);
        if (gNative == nullptr) gNative = reinterpret_cast<Display*>(display_id);
    }
    return PgaEncode_eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

EGLBoolean EGLAPIENTRY eglGetConfigs(EGLDisplay, EGLConfig* configs, EGLint config_size, EGLint* num_config) {
    return OneConfig(configs, config_size, num_config);
}

EGLBoolean EGLAPIENTRY eglChooseConfig(EGLDisplay, const EGLint*, EGLConfig* configs, EGLint config_size,
                                       EGLint* num_config) {
    return OneConfig(configs, config_size, num_config);
}

EGLBoolean EGLAPIENTRY eglGetConfigAttrib(EGLDisplay, EGLConfig config, EGLint attribute, EGLint* value) {
    if (config != kConfig || value == nullptr) return EGL_FALSE;
    *value = ConfigAttribute(attribute);
    return EGL_TRUE;
}

EGLSurface EGLAPIENTRY eglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLNativeWindowType win,
                                              const EGLint*) {
    Display* display = Native();
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (display == nullptr || !XGetGeometry(display, win, &root, &x, &y, &width, &height, &border, &depth))
        return EGL_NO_SURFACE;
    return PgaClient::ctlCreateWindowSurface(dpy, config, static_cast<EGLint>(width), static_cast<EGLint>(height));
}

EGLSurface EGLAPIENTRY eglCreatePixmapSurface(EGLDisplay, EGLConfig, EGLNativePixmapType, const EGLint*) {
    return EGL_NO_SURFACE;
}

EGLContext EGLAPIENTRY eglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext share_context,
                                        const EGLint* attrib_list) {
    EGLint version = 1;
    for (const EGLint* a = attrib_list; a != nullptr && *a != EGL_NONE; a += 2)
        if (a[0] == EGL_CONTEXT_CLIENT_VERSION) version = a[1];
    const EGLContext context = PgaEncode_eglCreateContext(dpy, config, share_context, attrib_list);
    std::lock_guard<std::mutex> lock(gLock);
    if (context != EGL_NO_CONTEXT) gVersions[context] = version;
    // The GL strings answer for the last context made: a program has one.
    tVersion = version;
    return context;
}

EGLBoolean EGLAPIENTRY eglQueryContext(EGLDisplay dpy, EGLContext ctx, EGLint attribute, EGLint* value) {
    if (attribute == EGL_CONTEXT_CLIENT_VERSION && value != nullptr) {
        std::lock_guard<std::mutex> lock(gLock);
        const auto found = gVersions.find(ctx);
        if (found == gVersions.end()) return EGL_FALSE;
        *value = found->second;
        return EGL_TRUE;
    }
    return PgaEncode_eglQueryContext(dpy, ctx, attribute, value);
}

__eglMustCastToProperFunctionPointerType EGLAPIENTRY eglGetProcAddress(const char* procname) {
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(dlsym(RTLD_DEFAULT, procname));
}

const GLubyte* GL_APIENTRY glGetString(GLenum name) {
    const char* text = nullptr;
    switch (name) {
        case GL_VENDOR: text = "Tervalonix"; break;
        case GL_RENDERER: text = "Tervalonix OpenGL ES renderer"; break;
        case GL_VERSION: text = tVersion == 1 ? "OpenGL ES-CM 1.1" : "OpenGL ES 2.0"; break;
        case GL_SHADING_LANGUAGE_VERSION: text = tVersion == 1 ? nullptr : "OpenGL ES GLSL ES 1.00"; break;
        case GL_EXTENSIONS:
            text = "GL_OES_compressed_ETC1_RGB8_texture GL_OES_compressed_paletted_texture GL_OES_draw_texture "
                   "GL_OES_fixed_point GL_OES_standard_derivatives";
            break;
        default: break;
    }
    return reinterpret_cast<const GLubyte*>(text);
}

}  // extern "C"
