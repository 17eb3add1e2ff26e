// The guest side of the GLES oracle test and benchmark: a program that draws through the test client on the
// renderer socket of the current rendezvous root, as a guest program does, with a pbuffer and a context made
// through the stream's EGL commands.
//
//   GlesGuest scene <name> <file>   runs the scene and writes its pixels or answers to the file
//   GlesGuest bench [--smoke]       runs the benchmark's workloads, one line each: "<workload> <count> <seconds>"

#include <EGL/egl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "Platform/Constants.h"
#include "Tests/Opengl/Client/PgaClient.h"
#include "Tests/Opengl/GlesScenes.h"

namespace {

GlesApi ClientEntryPoints() {
    GlesApi gl;
#define GLES_GUEST_BIND(name) gl.name = &::name;
    GLES_SCENE_ENTRY_POINTS(GLES_GUEST_BIND)
#undef GLES_GUEST_BIND
    return gl;
}

// A pbuffer of the scenes' size and a context of the version, current.
bool MakeCurrent(int version) {
    const EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, version == 1 ? EGL_OPENGL_ES_BIT : EGL_OPENGL_ES2_BIT,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    eglChooseConfig(display, configAttributes, &config, 1, &configs);
    const EGLint surfaceAttributes[] = {EGL_WIDTH, kGlesSceneSize, EGL_HEIGHT, kGlesSceneSize, EGL_NONE};
    const EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
    const EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
    return surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT &&
           eglMakeCurrent(display, surface, surface, context) == EGL_TRUE;
}

void ReleaseCurrent() {
    const EGLDisplay display = eglGetCurrentDisplay();
    const EGLContext context = eglGetCurrentContext();
    const EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    eglDestroySurface(display, surface);
}

int RunScene(const std::string& name, const std::string& path) {
    const GlesScene* scene = GlesFindScene(name);
    if (scene == nullptr) {
        fprintf(stderr, "GlesGuest: no scene %s\n", name.c_str());
        return 2;
    }
    if (!MakeCurrent(scene->version)) {
        fprintf(stderr, "GlesGuest: no context from the renderer\n");
        return 1;
    }
    const std::string output = GlesRunScene(ClientEntryPoints(), *scene);
    ReleaseCurrent();
    std::ofstream(path, std::ios::binary) << output;
    return PgaClient::Connected() ? 0 : 1;
}

int RunBench(bool smoke) {
    if (!MakeCurrent(1)) return 1;
    const GlesApi gl = ClientEntryPoints();
    const int draws = smoke ? 20 : 4000, textures = smoke ? 20 : 20000, bytes = smoke ? 1 << 16 : 32 << 20;
    printf("draws-float %d %.6f\n", draws, GlesBenchClientArrayDraws(gl, GL_FLOAT, draws));
    printf("draws-fixed %d %.6f\n", draws, GlesBenchClientArrayDraws(gl, GL_FIXED, draws));
    printf("draw-texture %d %.6f\n", textures, GlesBenchDrawTexture(gl, textures));
    printf("fixed-buffer-first-use %d %.6f\n", bytes, GlesBenchFixedBufferFirstUse(gl, bytes));
    ReleaseCurrent();
    return PgaClient::Connected() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    if (argc == 4 && strcmp(argv[1], "scene") == 0) return RunScene(argv[2], argv[3]);
    if (argc >= 2 && strcmp(argv[1], "bench") == 0) return RunBench(argc == 3 && strcmp(argv[2], "--smoke") == 0);
    fprintf(stderr, "usage: GlesGuest scene <name> <file> | GlesGuest bench [--smoke]\n");
    return 2;
}
