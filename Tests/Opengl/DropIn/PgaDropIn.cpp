// The drop-in libEGL.so.1 (tests only): the test client as a program's EGL and OpenGL ES library, so that unmodified
// programs draw through the renderer. It answers what a guest's EGL library answers itself: configs (the usual list
// of a desktop driver, chosen and sorted by EGL's rules; the renderer treats them as opaque), a context's client
// version, a window's size (XGetGeometry), and the GL strings; any native display is the renderer's display 0.
// Everything else goes down the stream (PgaClient).

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "Tests/Opengl/Client/PgaClient.h"
#include "Tests/Opengl/Client/PgaClientEncoding.h"

namespace {

std::mutex gLock;
Display* gNative = nullptr;
std::map<EGLContext, EGLint> gVersions;
thread_local EGLint tVersion = 2;
// An error of the calls answered here, for the next eglGetError (the renderer holds the others).
thread_local EGLint tError = EGL_SUCCESS;

Display* Native() {
    std::lock_guard<std::mutex> lock(gLock);
    if (gNative == nullptr) gNative = XOpenDisplay(nullptr);
    return gNative;
}

// One config of the list: RGB565 and RGBA8888, each without depth, with depth 16, with depth 24, and with depth 24
// and stencil 8; all for windows and pbuffers, OpenGL ES 1 and 2. Ids from 1 in this order.
struct Config {
    EGLint id, red, green, blue, alpha, depth, stencil;
};

const std::vector<Config>& Configs() {
    static const std::vector<Config> configs = [] {
        std::vector<Config> list;
        const EGLint colours[][4] = {{8, 8, 8, 8}, {5, 6, 5, 0}};
        const EGLint depths[][2] = {{0, 0}, {16, 0}, {24, 0}, {24, 8}};
        for (const auto& colour : colours)
            for (const auto& depth : depths)
                list.push_back({static_cast<EGLint>(list.size()) + 1, colour[0], colour[1], colour[2], colour[3],
                                depth[0], depth[1]});
        return list;
    }();
    return configs;
}

EGLConfig Handle(const Config& config) { return reinterpret_cast<EGLConfig>(static_cast<uintptr_t>(config.id)); }

const Config* Find(EGLConfig handle) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(handle);
    return id >= 1 && id <= Configs().size() ? &Configs()[id - 1] : nullptr;
}

// The config's value of an attribute; false for an attribute EGL does not have.
bool Attribute(const Config& config, EGLint attribute, EGLint* value) {
    switch (attribute) {
        case EGL_BUFFER_SIZE: *value = config.red + config.green + config.blue + config.alpha; return true;
        case EGL_RED_SIZE: *value = config.red; return true;
        case EGL_GREEN_SIZE: *value = config.green; return true;
        case EGL_BLUE_SIZE: *value = config.blue; return true;
        case EGL_ALPHA_SIZE: *value = config.alpha; return true;
        case EGL_DEPTH_SIZE: *value = config.depth; return true;
        case EGL_STENCIL_SIZE: *value = config.stencil; return true;
        case EGL_CONFIG_ID: *value = config.id; return true;
        case EGL_NATIVE_VISUAL_ID: {
            Display* display = Native();
            *value = display != nullptr
                         ? static_cast<EGLint>(XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display))))
                         : 0;
            return true;
        }
        case EGL_NATIVE_VISUAL_TYPE: *value = TrueColor; return true;
        case EGL_SURFACE_TYPE: *value = EGL_WINDOW_BIT | EGL_PBUFFER_BIT; return true;
        case EGL_RENDERABLE_TYPE: case EGL_CONFORMANT: *value = EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT; return true;
        case EGL_COLOR_BUFFER_TYPE: *value = EGL_RGB_BUFFER; return true;
        case EGL_CONFIG_CAVEAT: case EGL_TRANSPARENT_TYPE: *value = EGL_NONE; return true;
        case EGL_NATIVE_RENDERABLE: *value = EGL_TRUE; return true;
        case EGL_MAX_PBUFFER_WIDTH: case EGL_MAX_PBUFFER_HEIGHT: *value = 8192; return true;
        case EGL_MAX_PBUFFER_PIXELS: *value = 8192 * 8192; return true;
        case EGL_MAX_SWAP_INTERVAL: *value = 1; return true;
        case EGL_MIN_SWAP_INTERVAL: case EGL_LEVEL: case EGL_SAMPLES: case EGL_SAMPLE_BUFFERS:
        case EGL_LUMINANCE_SIZE: case EGL_ALPHA_MASK_SIZE: case EGL_TRANSPARENT_RED_VALUE:
        case EGL_TRANSPARENT_GREEN_VALUE: case EGL_TRANSPARENT_BLUE_VALUE: *value = 0; return true;
        case EGL_BIND_TO_TEXTURE_RGB: case EGL_BIND_TO_TEXTURE_RGBA: *value = EGL_FALSE; return true;
        default: return false;
    }
}

// How eglChooseConfig matches an attribute (EGL 1.4, table 3.4).
enum class Match { AtLeast, Exact, Mask, Ignored };

struct Criterion {
    EGLint attribute;
    Match match;
    EGLint preset;  // the value when the list does not name the attribute
};

const Criterion kCriteria[] = {
    {EGL_BUFFER_SIZE, Match::AtLeast, 0},           {EGL_RED_SIZE, Match::AtLeast, 0},
    {EGL_GREEN_SIZE, Match::AtLeast, 0},            {EGL_BLUE_SIZE, Match::AtLeast, 0},
    {EGL_LUMINANCE_SIZE, Match::AtLeast, 0},        {EGL_ALPHA_SIZE, Match::AtLeast, 0},
    {EGL_ALPHA_MASK_SIZE, Match::AtLeast, 0},       {EGL_BIND_TO_TEXTURE_RGB, Match::Exact, EGL_DONT_CARE},
    {EGL_BIND_TO_TEXTURE_RGBA, Match::Exact, EGL_DONT_CARE}, {EGL_COLOR_BUFFER_TYPE, Match::Exact, EGL_RGB_BUFFER},
    {EGL_CONFIG_CAVEAT, Match::Exact, EGL_DONT_CARE}, {EGL_CONFIG_ID, Match::Exact, EGL_DONT_CARE},
    {EGL_CONFORMANT, Match::Mask, 0},               {EGL_DEPTH_SIZE, Match::AtLeast, 0},
    {EGL_LEVEL, Match::Exact, 0},                   {EGL_MATCH_NATIVE_PIXMAP, Match::Ignored, EGL_NONE},
    {EGL_MAX_PBUFFER_WIDTH, Match::Ignored, 0},     {EGL_MAX_PBUFFER_HEIGHT, Match::Ignored, 0},
    {EGL_MAX_PBUFFER_PIXELS, Match::Ignored, 0},    {EGL_MAX_SWAP_INTERVAL, Match::Exact, EGL_DONT_CARE},
    {EGL_MIN_SWAP_INTERVAL, Match::Exact, EGL_DONT_CARE}, {EGL_NATIVE_RENDERABLE, Match::Exact, EGL_DONT_CARE},
    {EGL_NATIVE_VISUAL_ID, Match::Ignored, 0},      {EGL_NATIVE_VISUAL_TYPE, Match::Exact, EGL_DONT_CARE},
    {EGL_RENDERABLE_TYPE, Match::Mask, EGL_OPENGL_ES_BIT}, {EGL_SAMPLE_BUFFERS, Match::AtLeast, 0},
    {EGL_SAMPLES, Match::AtLeast, 0},               {EGL_STENCIL_SIZE, Match::AtLeast, 0},
    {EGL_SURFACE_TYPE, Match::Mask, EGL_WINDOW_BIT}, {EGL_TRANSPARENT_TYPE, Match::Exact, EGL_NONE},
    {EGL_TRANSPARENT_RED_VALUE, Match::Exact, EGL_DONT_CARE}, {EGL_TRANSPARENT_GREEN_VALUE, Match::Exact, EGL_DONT_CARE},
    {EGL_TRANSPARENT_BLUE_VALUE, Match::Exact, EGL_DONT_CARE},
};

// The list's wishes: every criterion's value, the presets where the list names none. False (with the EGL error
// set) for an attribute EGL does not have, or a size below 0.
bool Wishes(const EGLint* list, std::map<EGLint, EGLint>* wishes) {
    for (const Criterion& criterion : kCriteria) (*wishes)[criterion.attribute] = criterion.preset;
    for (const EGLint* a = list; a != nullptr && a[0] != EGL_NONE; a += 2) {
        const auto found = wishes->find(a[0]);
        if (found == wishes->end()) {
            tError = EGL_BAD_ATTRIBUTE;
            return false;
        }
        const Criterion* criterion = std::find_if(std::begin(kCriteria), std::end(kCriteria),
                                                  [&](const Criterion& c) { return c.attribute == a[0]; });
        if (criterion->match == Match::AtLeast && a[1] < 0 && a[1] != EGL_DONT_CARE) {
            tError = EGL_BAD_ATTRIBUTE;
            return false;
        }
        found->second = a[1];
    }
    return true;
}

bool Matches(const Config& config, const std::map<EGLint, EGLint>& wishes) {
    // A config id names one config; the other wishes do not count then.
    const EGLint id = wishes.at(EGL_CONFIG_ID);
    if (id != EGL_DONT_CARE) return id == config.id;
    if (wishes.at(EGL_MATCH_NATIVE_PIXMAP) != EGL_NONE) return false;  // no pixmaps here
    for (const Criterion& criterion : kCriteria) {
        const EGLint wish = wishes.at(criterion.attribute);
        EGLint value = 0;
        if (criterion.match == Match::Ignored || (wish == EGL_DONT_CARE && criterion.attribute != EGL_LEVEL) ||
            !Attribute(config, criterion.attribute, &value))
            continue;
        if (criterion.match == Match::AtLeast && value < wish) return false;
        if (criterion.match == Match::Exact && value != wish) return false;
        if (criterion.match == Match::Mask && (value & wish) != wish) return false;
    }
    return true;
}

// EGL's order of chosen configs: more of the colour bits asked for first (those asked for as 0 or "don't care" do
// not count), then smaller buffers, fewer samples, less depth, less stencil, and the lower id.
bool Before(const Config& a, const Config& b, const std::map<EGLint, EGLint>& wishes) {
    EGLint bitsA = 0, bitsB = 0;
    for (EGLint attribute : {EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE}) {
        const EGLint wish = wishes.at(attribute);
        if (wish == 0 || wish == EGL_DONT_CARE) continue;
        EGLint valueA = 0, valueB = 0;
        Attribute(a, attribute, &valueA);
        Attribute(b, attribute, &valueB);
        bitsA += valueA;
        bitsB += valueB;
    }
    if (bitsA != bitsB) return bitsA > bitsB;
    for (EGLint attribute : {EGL_BUFFER_SIZE, EGL_SAMPLE_BUFFERS, EGL_SAMPLES, EGL_DEPTH_SIZE, EGL_STENCIL_SIZE,
                             EGL_ALPHA_MASK_SIZE, EGL_CONFIG_ID}) {
        EGLint valueA = 0, valueB = 0;
        Attribute(a, attribute, &valueA);
        Attribute(b, attribute, &valueB);
        if (valueA != valueB) return valueA < valueB;
    }
    return false;
}

// Hands out configs as EGL does: all of them counted when configs is null, else at most size of them.
EGLBoolean HandOut(const std::vector<const Config*>& chosen, EGLConfig* configs, EGLint size, EGLint* count) {
    if (count == nullptr) {
        tError = EGL_BAD_PARAMETER;
        return EGL_FALSE;
    }
    EGLint handed = 0;
    if (configs == nullptr) {
        handed = static_cast<EGLint>(chosen.size());
    } else {
        for (const Config* config : chosen) {
            if (handed >= size) break;
            configs[handed++] = Handle(*config);
        }
    }
    *count = handed;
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

EGLint EGLAPIENTRY eglGetError(void) {
    const EGLint local = tError;
    tError = EGL_SUCCESS;
    const EGLint renderer = PgaEncode_eglGetError();
    return local != EGL_SUCCESS ? local : renderer;
}

EGLBoolean EGLAPIENTRY eglGetConfigs(EGLDisplay, EGLConfig* configs, EGLint config_size, EGLint* num_config) {
    std::vector<const Config*> all;
    for (const Config& config : Configs()) all.push_back(&config);
    return HandOut(all, configs, config_size, num_config);
}

EGLBoolean EGLAPIENTRY eglChooseConfig(EGLDisplay, const EGLint* attrib_list, EGLConfig* configs, EGLint config_size,
                                       EGLint* num_config) {
    std::map<EGLint, EGLint> wishes;
    if (!Wishes(attrib_list, &wishes)) return EGL_FALSE;
    std::vector<const Config*> chosen;
    for (const Config& config : Configs())
        if (Matches(config, wishes)) chosen.push_back(&config);
    std::sort(chosen.begin(), chosen.end(),
              [&](const Config* a, const Config* b) { return Before(*a, *b, wishes); });
    return HandOut(chosen, configs, config_size, num_config);
}

EGLBoolean EGLAPIENTRY eglGetConfigAttrib(EGLDisplay, EGLConfig handle, EGLint attribute, EGLint* value) {
    const Config* config = Find(handle);
    if (config == nullptr) {
        tError = EGL_BAD_CONFIG;
        return EGL_FALSE;
    }
    EGLint answer = 0;
    if (!Attribute(*config, attribute, &answer)) {
        tError = EGL_BAD_ATTRIBUTE;
        return EGL_FALSE;
    }
    if (value != nullptr) *value = answer;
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
