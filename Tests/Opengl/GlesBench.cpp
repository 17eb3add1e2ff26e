// What the GLES layer costs, next to Mesa's own OpenGL ES in the same run: draws per second of a 1000-vertex strip
// from client arrays (float and fixed point), draw-texture calls per second, and the first use of a new buffer of
// fixed-point positions in MB/s (the renderer converts it to floats then). The renderer's figures are those of the
// guest program GlesGuest drawing through the stream, the decoders and the layer on Mesa's desktop OpenGL, timed by
// the guest until the renderer has carried everything out; the native figures come from the same workloads on
// Mesa's OpenGL ES 1.1 in this process. Each figure is the median of the runs (five by default); the ratio is the
// renderer's rate over Mesa's (higher is better, 1 is as fast). The renderer's own log lines go to its log file only.
//
//   GlesBench [--smoke] [--runs N]     (--smoke: a tiny run that only shows the programs work)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "Platform/Constants.h"
#include "Tests/Opengl/GlesNative.h"
#include "Tests/Opengl/GlesScenes.h"
#include "Tests/Opengl/PgaRendererRig.h"
#include "Tests/Support/BenchOptions.h"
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

// The run whose rate is the median, for each workload.
std::map<std::string, Figure> Medians(const std::vector<std::map<std::string, Figure>>& runs) {
    std::map<std::string, Figure> medians;
    for (const auto& [name, ignored] : runs.front()) {
        std::vector<Figure> figures;
        for (const auto& run : runs) figures.push_back(run.at(name));
        std::sort(figures.begin(), figures.end(), [](const Figure& a, const Figure& b) {
            return a.count / a.seconds < b.count / b.seconds;
        });
        medians[name] = figures[figures.size() / 2];
    }
    return medians;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    bool smoke = false;
    long runs = 5;
    ParseBenchArguments(argc, argv, "GlesBench", "what the GLES layer costs next to Mesa's own OpenGL ES",
                        {{"--smoke", "a tiny run that only shows the programs work", nullptr, &smoke},
                         {"--runs", "runs of every workload; figures are their medians", &runs, nullptr, 1}});
    if (smoke) runs = 1;
    // The figures go to the original standard output; the renderer's log lines, which it also writes there, do not.
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    fflush(stdout);
    if (out == nullptr || !freopen("/dev/null", "w", stdout)) {
        fprintf(stderr, "GlesBench: cannot set standard output aside\n");
        return 1;
    }

    std::vector<std::map<std::string, Figure>> rendererRuns;
    std::vector<std::map<std::string, Figure>> nativeRuns;
    for (long run = 0; run < runs; ++run) {
        std::map<std::string, Figure> renderer;
        {
            if (!PgaRendererRig::Start()) {
                fprintf(stderr, "GlesBench: the renderer socket cannot be made\n");
                return 1;
            }
            std::vector<std::string> guest = {TestSupport::TestProgram("GlesGuest"), "bench"};
            if (smoke) guest.push_back("--smoke");
            TestSupport::SpawnOptions options;
            options.captureStderr = false;
            const TestSupport::RunResult result = TestSupport::RunProgram(guest, options);
            renderer = ParseFigures(result.out);
            if (result.status != 0 || renderer.size() != 4) {
                fprintf(stderr, "GlesBench: the guest program failed (%d):\n%s", result.status, result.out.c_str());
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
        rendererRuns.push_back(renderer);
        nativeRuns.push_back(native);
    }
    std::map<std::string, Figure> renderer = Medians(rendererRuns);
    std::map<std::string, Figure> native = Medians(nativeRuns);

    const auto rate = [](const Figure& figure) { return figure.count / figure.seconds; };
    const auto row = [&](const char* what, const char* name) {
        fprintf(out, "%-52s %12.0f/s %12.0f/s %14.2f\n", what, rate(renderer[name]), rate(native[name]),
                rate(renderer[name]) / rate(native[name]));
    };
    fprintf(out, "Median of %ld runs; the ratio is the renderer's rate over Mesa's (higher is better)\n", runs);
    fprintf(out, "%-52s %14s %14s %14s\n", "", "renderer", "Mesa OpenGL ES", "renderer/Mesa");
    row("draws, 1000-vertex client arrays, GL_FLOAT", "draws-float");
    row("draws, 1000-vertex client arrays, GL_FIXED", "draws-fixed");
    row("glDrawTexiOES calls, 16 x 24 pixels", "draw-texture");
    const Figure& converted = renderer["fixed-buffer-first-use"];
    const Figure& direct = native["fixed-buffer-first-use"];
    const std::string firstUse = "first use of a new " + std::to_string(converted.count >> 10) + " KiB GL_FIXED buffer";
    fprintf(out, "%-52s %10.0f MB/s %10.0f MB/s %14.2f\n", firstUse.c_str(), converted.count / 1e6 / converted.seconds,
            direct.count / 1e6 / direct.seconds, rate(converted) / rate(direct));
    fclose(out);
    return 0;
}
