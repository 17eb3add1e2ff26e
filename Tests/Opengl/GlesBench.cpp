// What the GLES layer costs, next to Mesa's own OpenGL ES in the same run: draws per second of a 1000-vertex strip
// from client arrays (float and fixed point), draw-texture calls per second, and the first use of a new buffer of
// fixed-point positions in MB/s (the renderer converts it to floats then). The renderer's figures are those of the
// guest program GlesGuest drawing through the stream, the decoders and the layer on Mesa's desktop OpenGL, timed by
// the guest until the renderer has carried everything out; the native figures come from the same workloads on
// Mesa's OpenGL ES 1.1 in this process.
//
//   GlesBench [--smoke]     (--smoke: a tiny run that only shows the programs work)

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "Platform/Constants.h"
#include "Tests/Opengl/GlesNative.h"
#include "Tests/Opengl/GlesScenes.h"
#include "Tests/Opengl/PgaTestServer.h"
#include "Tests/Support/TestSupport.h"

namespace {

struct Figure {
    int count = 0;
    double seconds = 0;
};

// The guest's lines "<workload> <count> <seconds>".
std::map<std::string, Figure> ParseFigures(const std::string& text) {
    std::map<std::string, Figure> figures;
    std::istringstream lines(text);
    std::string name;
    Figure figure;
    while (lines >> name >> figure.count >> figure.seconds) figures[name] = figure;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    TestSupport::Sandbox sandbox;

    std::map<std::string, Figure> renderer;
    {
        PgaTestServer server;
        if (!server.Listening()) {
            fprintf(stderr, "GlesBench: the renderer socket cannot be made\n");
            return 1;
        }
        std::vector<std::string> guest = {TestSupport::TestProgram("GlesGuest"), "bench"};
        if (smoke) guest.push_back("--smoke");
        TestSupport::SpawnOptions options;
        options.captureStderr = false;
        const TestSupport::RunResult run = TestSupport::RunProgram(guest, options);
        renderer = ParseFigures(run.out);
        if (run.status != 0 || renderer.size() != 4) {
            fprintf(stderr, "GlesBench: the guest program failed (%d):\n%s", run.status, run.out.c_str());
            return 1;
        }
    }

    std::map<std::string, Figure> native;
    {
        GlesNative context(1);
        if (!context.Current()) {
            fprintf(stderr, "GlesBench: no native OpenGL ES 1.1 context\n");
            return 1;
        }
        const GlesApi& gl = context.EntryPoints();
        const auto same = [&](const char* name) { return renderer[name].count; };
        native["draws-float"] = {same("draws-float"), GlesBenchClientArrayDraws(gl, GL_FLOAT, same("draws-float"))};
        native["draws-fixed"] = {same("draws-fixed"), GlesBenchClientArrayDraws(gl, GL_FIXED, same("draws-fixed"))};
        native["draw-texture"] = {same("draw-texture"), GlesBenchDrawTexture(gl, same("draw-texture"))};
        native["fixed-buffer-first-use"] = {same("fixed-buffer-first-use"),
                                            GlesBenchFixedBufferFirstUse(gl, same("fixed-buffer-first-use"))};
    }

    const auto row = [&](const char* what, const char* name) {
        printf("%-52s %12.0f/s %12.0f/s\n", what, renderer[name].count / renderer[name].seconds,
               native[name].count / native[name].seconds);
    };
    printf("%-52s %14s %14s\n", "", "renderer", "Mesa OpenGL ES");
    row("draws, 1000-vertex client arrays, GL_FLOAT", "draws-float");
    row("draws, 1000-vertex client arrays, GL_FIXED", "draws-fixed");
    row("glDrawTexiOES calls, 16 x 24 pixels", "draw-texture");
    const Figure& converted = renderer["fixed-buffer-first-use"];
    const Figure& direct = native["fixed-buffer-first-use"];
    const std::string firstUse = "first use of a new " + std::to_string(converted.count >> 10) + " KiB GL_FIXED buffer";
    printf("%-52s %10.0f MB/s %10.0f MB/s\n", firstUse.c_str(), converted.count / 1e6 / converted.seconds,
           direct.count / 1e6 / direct.seconds);
    return 0;
}
