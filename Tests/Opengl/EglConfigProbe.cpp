// What an EGL implementation offers and chooses (tests only): the same program runs on Mesa's EGL and on the
// drop-in libEGL.so.1, and the test compares the two. Prints one line for each attribute list of its table:
//
//   "chose <case>: <config> <config> ..."    in the order eglChooseConfig gives them, or
//   "chose <case>: error 0x<EGL error>"
//
// where a config is "R/G/B/A:depth:stencil:samples". Then "offered: ..." (eglGetConfigs), and for the first list
// "counted: N" (eglChooseConfig without an array) and "first two: ..." (with room for two), and "swap behaviour:
// 0x..." of a pbuffer (eglQuerySurface's EGL_SWAP_BEHAVIOR).
// Every list asks for pbuffer surfaces: Mesa's surfaceless platform has no others.

#include <EGL/egl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

EGLDisplay gDisplay = EGL_NO_DISPLAY;

std::string Describe(EGLConfig config) {
    EGLint v[7] = {};
    const EGLint attributes[] = {EGL_RED_SIZE,   EGL_GREEN_SIZE,   EGL_BLUE_SIZE, EGL_ALPHA_SIZE,
                                 EGL_DEPTH_SIZE, EGL_STENCIL_SIZE, EGL_SAMPLES};
    for (int i = 0; i < 7; ++i) eglGetConfigAttrib(gDisplay, config, attributes[i], &v[i]);
    return std::to_string(v[0]) + "/" + std::to_string(v[1]) + "/" + std::to_string(v[2]) + "/" +
           std::to_string(v[3]) + ":" + std::to_string(v[4]) + ":" + std::to_string(v[5]) + ":" + std::to_string(v[6]);
}

std::string Describe(const std::vector<EGLConfig>& configs, EGLint count) {
    std::string text;
    for (EGLint i = 0; i < count; ++i) text += " " + Describe(configs[i]);
    return text;
}

struct Case {
    const char* name;
    std::vector<EGLint> attributes;  // without the pbuffer request and EGL_NONE
};

}  // namespace

int main() {
    gDisplay = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (gDisplay == EGL_NO_DISPLAY || !eglInitialize(gDisplay, nullptr, nullptr)) {
        fprintf(stderr, "EglConfigProbe: no EGL display\n");
        return 1;
    }
    const Case cases[] = {
        {"nothing", {}},
        {"8 bits of red, green and blue", {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8}},
        {"5, 6 and 5 bits", {EGL_RED_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_BLUE_SIZE, 5}},
        {"a bit of each, alpha too", {EGL_RED_SIZE, 1, EGL_GREEN_SIZE, 1, EGL_BLUE_SIZE, 1, EGL_ALPHA_SIZE, 1}},
        {"8 bits, no alpha, depth 24, no stencil",
         {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 0, EGL_DEPTH_SIZE, 24,
          EGL_STENCIL_SIZE, 0}},
        {"some depth", {EGL_DEPTH_SIZE, 1}},
        {"depth 24 and stencil 8", {EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8}},
        {"depth 16, any stencil", {EGL_DEPTH_SIZE, 16, EGL_STENCIL_SIZE, EGL_DONT_CARE}},
        {"a buffer of 24 bits", {EGL_BUFFER_SIZE, 24}},
        {"red, whatever", {EGL_RED_SIZE, EGL_DONT_CARE, EGL_DEPTH_SIZE, 16}},
        {"OpenGL ES 2", {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 1}},
        {"conformant to OpenGL ES 2", {EGL_CONFORMANT, EGL_OPENGL_ES2_BIT, EGL_DEPTH_SIZE, 24}},
        {"multisampled", {EGL_SAMPLE_BUFFERS, 1}},
        {"a luminance buffer", {EGL_COLOR_BUFFER_TYPE, EGL_LUMINANCE_BUFFER}},
        {"an attribute EGL has not", {0x1234, 1}},
        {"a negative size", {EGL_RED_SIZE, -2}},
    };
    for (const Case& c : cases) {
        std::vector<EGLint> list = c.attributes;
        list.insert(list.end(), {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE});
        EGLint count = 0;
        std::vector<EGLConfig> configs(256);
        if (!eglChooseConfig(gDisplay, list.data(), configs.data(), static_cast<EGLint>(configs.size()), &count)) {
            printf("chose %s: error 0x%x\n", c.name, static_cast<unsigned>(eglGetError()));
            continue;
        }
        printf("chose %s:%s\n", c.name, Describe(configs, count).c_str());
    }
    EGLint count = 0;
    std::vector<EGLConfig> configs(256);
    eglGetConfigs(gDisplay, configs.data(), static_cast<EGLint>(configs.size()), &count);
    printf("offered:%s\n", Describe(configs, count).c_str());
    const EGLint pbuffers[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    eglChooseConfig(gDisplay, pbuffers, nullptr, 0, &count);
    printf("counted: %d\n", count);
    eglChooseConfig(gDisplay, pbuffers, configs.data(), 2, &count);
    printf("first two:%s\n", Describe(configs, count).c_str());
    const EGLBoolean noCount = eglChooseConfig(gDisplay, pbuffers, configs.data(), 2, nullptr);
    printf("without a count: %d 0x%x\n", noCount, static_cast<unsigned>(eglGetError()));
    EGLint value = 0;
    const EGLBoolean unknown = eglGetConfigAttrib(gDisplay, configs[0], 0x1234, &value);
    printf("an attribute EGL has not: %d 0x%x\n", unknown, static_cast<unsigned>(eglGetError()));
    // What a swap leaves of a surface's colour buffer.
    const EGLint size[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    const EGLSurface pbuffer = eglCreatePbufferSurface(gDisplay, configs[0], size);
    EGLint behaviour = 0;
    eglQuerySurface(gDisplay, pbuffer, EGL_SWAP_BEHAVIOR, &behaviour);
    printf("swap behaviour: 0x%x\n", static_cast<unsigned>(behaviour));
    eglDestroySurface(gDisplay, pbuffer);
    eglTerminate(gDisplay);
    return 0;
}
