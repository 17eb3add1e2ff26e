#pragma once
// Mesa's own OpenGL ES, the oracle of the GLES tests: a context of OpenGL ES 1.1 or 2.0 on a pbuffer (of the
// scenes' size unless given), made through EGL on Mesa's surfaceless platform and current on the calling thread for
// the object's life.
// Its entry points come from EGL, so the test programs link no OpenGL ES library.

#include <EGL/egl.h>

#include "Tests/Opengl/GlesScenes.h"

class GlesNative {
public:
    explicit GlesNative(int version, int width = kGlesSceneSize, int height = kGlesSceneSize);
    ~GlesNative();
    GlesNative(const GlesNative&) = delete;
    GlesNative& operator=(const GlesNative&) = delete;

    // Whether the context was made and is current.
    bool Current() const { return current_; }
    // The native entry points; every one of them is there when the context is current.
    const GlesApi& EntryPoints() const { return entryPoints_; }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLSurface surface_ = EGL_NO_SURFACE;
    EGLContext context_ = EGL_NO_CONTEXT;
    bool current_ = false;
    GlesApi entryPoints_;
};

// What the guest compositor's frame of a drawing scene looks like drawn by Mesa's own OpenGL ES: the scene drawn
// natively, its pixels as the layer texture, the compositor's frame (GlesComposeFrame) of size x size around it. RGBA
// bytes, bottom row first (as glReadPixels gives them); empty when Mesa could not make a context.
std::string GlesNativeComposition(const GlesScene& scene, int size);
