// Preloaded into an unmodified program: after QOR_TEST_STOP_AFTER_FRAMES frames it prints "STOPPED AFTER <N>
// FRAMES" on its standard output and stops itself (SIGSTOP) before it draws the next, so that the frame it shows is
// the same frame in every run, whatever the speed. A frame ends at the program's eglSwapBuffers or, for SDL programs
// (which call EGL through pointers of their own), at SDL_GL_SwapWindow.

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Counts a frame shown; stops the program once the last one wanted is.
void FrameShown() {
    static const long wanted = [] {
        const char* text = getenv("QOR_TEST_STOP_AFTER_FRAMES");
        return text != nullptr ? atol(text) : 0;
    }();
    static long frames = 0;
    if (wanted <= 0 || ++frames != wanted) return;
    printf("STOPPED AFTER %ld FRAMES\n", wanted);
    fflush(stdout);
    raise(SIGSTOP);
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned int eglSwapBuffers(void* display, void* surface) {
    static const auto next = Next<unsigned int (*)(void*, void*)>("eglSwapBuffers");
    const unsigned int swapped = next(display, surface);
    FrameShown();
    return swapped;
}

__attribute__((visibility("default"))) void SDL_GL_SwapWindow(void* window) {
    static const auto next = Next<void (*)(void*)>("SDL_GL_SwapWindow");
    next(window);
    FrameShown();
}

}
