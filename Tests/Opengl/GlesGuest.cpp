// The guest side of the GLES oracle test and benchmark: a program that draws through the test client on the
// renderer socket of the current rendezvous root, as a guest program does, with a pbuffer and a context made
// through the stream's EGL commands.
//
//   GlesGuest scene <name> <file>   runs the scene and writes its pixels or answers to the file
//   GlesGuest bench [--smoke]       runs the benchmark's workloads, one line each: "<workload> <count> <seconds>"
//   GlesGuest compose W H           an application and a compositor on two connections, as in the guest: for each
//                                   "next" on standard input the application draws the next drawing scene on its
//                                   window surface and swaps; the compositor aliases that surface's texture, draws
//                                   it into a frame of its own (GlesComposeFrame, W x H) and posts; then the line
//                                   "posted <scene>" ("done" after the last scene). "post" posts the frame again.

#include <EGL/egl.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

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

// One thread's turn after another's: the two connections of compose take turns.
class Turns {
public:
    void Give(int turn) {
        std::lock_guard<std::mutex> lock(lock_);
        turn_ = turn;
        changed_.notify_all();
    }
    void Await(int turn) {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return turn_ == turn; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int turn_ = 0;
};

int Compose(int width, int height) {
    enum { kCompositor = 1, kApplication = 2 };
    const GlesApi gl = ClientEntryPoints();
    Turns turns;
    EGLSurface layer = EGL_NO_SURFACE;
    const GlesScene* scene = nullptr;
    bool failed = false;
    std::thread application([&] {
        const EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        eglInitialize(display, nullptr, nullptr);
        layer = PgaClient::ctlCreateWindowSurface(display, nullptr, kGlesSceneSize, kGlesSceneSize);
        for (;;) {
            turns.Await(kApplication);
            if (scene == nullptr) break;
            const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, scene->version, EGL_NONE};
            const EGLContext context = eglCreateContext(display, nullptr, EGL_NO_CONTEXT, attributes);
            failed |= !eglMakeCurrent(display, layer, layer, context);
            GlesRunScene(gl, *scene);
            failed |= !eglSwapBuffers(display, layer);
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            // The layer's texture lives in this context: it stays until the next scene has been composed.
            turns.Give(kCompositor);
            turns.Await(kApplication);
            eglDestroyContext(display, context);
            turns.Give(kCompositor);
        }
        PgaClient::Disconnect();
    });

    const EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    eglInitialize(display, nullptr, nullptr);
    const EGLSurface frame = PgaClient::ctlCreateWindowSurface(display, nullptr, width, height);
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    const EGLContext context = eglCreateContext(display, nullptr, EGL_NO_CONTEXT, attributes);
    failed |= !eglMakeCurrent(display, frame, frame, context);
    // The first post makes this thread the compositor: from then on applications' swaps fill their textures.
    gl.glClearColor(0, 0, 0, 1);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    PgaClient::ctlPostFramebuffer();
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    const auto& scenes = GlesScenes();
    auto next = scenes.begin();
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "post") {
            PgaClient::ctlPostFramebuffer();
            gl.glFinish();
            printf("posted\n");
        } else if (command == "next") {
            if (scene != nullptr) {  // the previous layer goes
                turns.Give(kApplication);
                turns.Await(kCompositor);
                scene = nullptr;
            }
            while (next != scenes.end() && next->draw == nullptr) ++next;
            if (next == scenes.end()) break;
            scene = &*next++;
            turns.Give(kApplication);
            turns.Await(kCompositor);
            gl.glBindTexture(GL_TEXTURE_2D, texture);
            PgaClient::ctlCopySurfaceToTexture(layer);
            GlesComposeFrame(gl, texture, width, height);
            PgaClient::ctlPostFramebuffer();
            gl.glFinish();
            printf("posted %s\n", scene->name);
        }
        fflush(stdout);
    }
    if (scene != nullptr) {
        turns.Give(kApplication);
        turns.Await(kCompositor);
        scene = nullptr;
    }
    turns.Give(kApplication);
    application.join();
    printf("done\n");
    return failed || !PgaClient::Connected() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    if (argc == 4 && strcmp(argv[1], "scene") == 0) return RunScene(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "compose") == 0) return Compose(atoi(argv[2]), atoi(argv[3]));
    if (argc >= 2 && strcmp(argv[1], "bench") == 0) return RunBench(argc == 3 && strcmp(argv[2], "--smoke") == 0);
    fprintf(stderr, "usage: GlesGuest scene <name> <file> | GlesGuest bench [--smoke] | GlesGuest compose W H\n");
    return 2;
}
