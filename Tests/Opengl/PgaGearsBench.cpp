// What presentation through the renderer costs an unmodified program: es2gears_x11 (mesa-utils, 300 x 300) draws
// through the drop-in libraries into the renderer, whose GL view in the console stand-in shows every frame, next to
// es2gears_x11 on Mesa directly, on the same X display in the same run, taking turns. Prints frames per second of
// both and their ratio. Needs an X display (ctest runs it under Xvfb).
//
//   PgaGearsBench [--smoke] [--runs N]

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/Constants.h"
#include "Tests/Opengl/DrivenProgram.h"
#include "Tests/Support/BenchOptions.h"

namespace {

// The frames per second of es2gears_x11's report number `report` (it reports every 5 seconds); 0 when none came.
double GearsFps(const std::map<std::string, std::string>& environment, int report) {
    // Its reports go to a pipe here: line-buffered, so that each arrives when printed.
    DrivenProgram gears({"/usr/bin/stdbuf", "-oL", "/usr/bin/es2gears_x11"}, environment);
    std::string line;
    for (int got = 0; got < report;) {
        line = gears.Expect("", std::chrono::seconds(60 + 5 * report));
        if (line.empty()) break;
        if (line.find(" FPS") != std::string::npos) ++got;
    }
    int frames = 0;
    double seconds = 0, fps = 0;
    if (sscanf(line.c_str(), "%d frames in %lf seconds = %lf FPS", &frames, &seconds, &fps) != 3) return 0;
    return fps;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    bool smoke = false;
    long runs = 2;
    ParseBenchArguments(argc, argv, "PgaGearsBench",
                        "es2gears_x11's frames per second through the renderer next to Mesa directly",
                        {{"--smoke", "one short report each, only to show the programs work", nullptr, &smoke},
                         {"--runs", "turns of each; the best of each counts", &runs, nullptr, 1}});
    if (smoke) runs = 1;
    if (getenv("DISPLAY") == nullptr) {
        fprintf(stderr, "PgaGearsBench: no X display\n");
        return 1;
    }
    TestSupport::Sandbox sandbox;
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // The first report includes start-up; the second is steady. The two take turns and each keeps its best: a busy
    // machine slows both alike.
    const int report = smoke ? 1 : 2;
    DrivenProgram console({TestSupport::TestProgram("PgaConsoleStandIn"), "300", "300", "--at", "400", "0"});
    if (console.Expect("STANDIN view").empty()) {
        fprintf(stderr, "PgaGearsBench: the console stand-in did not start\n");
        return 1;
    }
    double renderer = 0, native = 0;
    for (long run = 0; run < runs; ++run) {
        renderer = std::max(renderer, GearsFps({{"LD_LIBRARY_PATH", QOR_TEST_DROPIN_DIR},
                                                {"QOR_TEST_PGA_POST_ON_SWAP", "1"}}, report));
        native = std::max(native, GearsFps({}, report));
    }
    if (renderer <= 0 || native <= 0) {
        fprintf(stderr, "PgaGearsBench: no frame rate (renderer %.1f, Mesa %.1f)\n", renderer, native);
        return 1;
    }
    printf("%-60s %10s %10s %8s\n", "", "renderer", "Mesa", "ratio");
    printf("%-60s %8.1f/s %8.1f/s %8.2f\n", "es2gears_x11 300 x 300, frames shown", renderer, native, renderer / native);
    return 0;
}
