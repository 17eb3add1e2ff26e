// What presentation through the renderer costs unmodified programs: es2gears_x11 (mesa-utils) and SDL2's testgles2,
// 300 x 300, draw through the drop-in libraries into the renderer, whose GL view in the console stand-in shows
// every frame, next to the same programs on Mesa directly, on the same X display in the same run. The two take
// turns (the order alternates from turn to turn), and each turn gives a ratio of the renderer's frame rate over
// Mesa's: a busy machine slows both alike within a turn, not across turns. Prints each turn, the median ratio of
// each program and the load average before and after. Needs an X display (ctest runs a smoke pass under Xvfb).
//
//   PgaGearsBench [--smoke] [--turns N]

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Constants.h"
#include "Tests/Opengl/DrivenProgram.h"
#include "Tests/Support/BenchOptions.h"

namespace {

using Environment = std::map<std::string, std::string>;

// es2gears_x11's frames per second in its report number `report` (it reports every 5 seconds; the first includes
// its start); 0 when none came.
double GearsFps(const Environment& environment, int report) {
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

// testgles2's frames per second over its run of `seconds` (it reports once, when it quits); 0 when none came.
double TestGles2Fps(const Environment& environment, int seconds) {
    // It logs to its standard error.
    DrivenProgram cube({"/bin/sh", "-c", "exec /usr/libexec/installed-tests/SDL2/testgles2 --geometry 300x300 2>&1"},
                       environment);
    // Its window is up once it logs the sizes it got.
    if (cube.Expect("INFO: SDL_GL_DEPTH_SIZE").empty()) return 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    kill(cube.Pid(), SIGTERM);
    const std::string line = cube.Expect("INFO: ", std::chrono::seconds(60));
    for (std::string next = line; !next.empty(); next = cube.Expect("INFO: ", std::chrono::seconds(60))) {
        double fps = 0;
        if (sscanf(next.c_str(), "INFO: %lf frames per second", &fps) == 1) return fps;
    }
    return 0;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Workload {
    const char* name;
    std::function<double(const Environment&)> fps;
    Environment both;  // what both runs get
    std::vector<double> renderer, native, ratios;
};

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    bool smoke = false;
    long turns = 3;
    ParseBenchArguments(argc, argv, "PgaGearsBench",
                        "the frame rates of es2gears_x11 and SDL2's testgles2 through the renderer next to Mesa "
                        "directly, and their ratios",
                        {{"--smoke", "one short turn, only to show the programs work", nullptr, &smoke},
                         {"--turns", "turns of each program through the renderer and on Mesa", &turns, nullptr, 1}});
    if (smoke) turns = 1;
    if (getenv("DISPLAY") == nullptr) {
        fprintf(stderr, "PgaGearsBench: no X display\n");
        return 1;
    }
    TestSupport::Sandbox sandbox;
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    const std::string loadBefore = LoadAverage();
    DrivenProgram console({TestSupport::TestProgram("PgaConsoleStandIn"), "300", "300", "--at", "400", "0"});
    if (console.Expect("STANDIN view").empty()) {
        fprintf(stderr, "PgaGearsBench: the console stand-in did not start\n");
        return 1;
    }
    const int report = smoke ? 1 : 2, seconds = smoke ? 2 : 8;
    std::vector<Workload> workloads = {
        {"es2gears_x11", [&](const Environment& e) { return GearsFps(e, report); }, {}, {}, {}, {}},
        // SDL takes OpenGL ES through EGL on X11 only when told to (else GLX).
        {"testgles2", [&](const Environment& e) { return TestGles2Fps(e, seconds); },
         {{"SDL_VIDEO_X11_FORCE_EGL", "1"}}, {}, {}, {}},
    };
    printf("%-14s %5s %12s %12s %8s\n", "", "turn", "renderer", "Mesa", "ratio");
    for (long turn = 0; turn < turns; ++turn) {
        for (Workload& workload : workloads) {
            Environment dropIn = workload.both;
            dropIn["LD_LIBRARY_PATH"] = QOR_TEST_DROPIN_DIR;
            dropIn["QOR_TEST_PGA_POST_ON_SWAP"] = "1";
            double renderer = 0, native = 0;
            if (turn % 2 == 0) {
                renderer = workload.fps(dropIn);
                native = workload.fps(workload.both);
            } else {
                native = workload.fps(workload.both);
                renderer = workload.fps(dropIn);
            }
            if (renderer <= 0 || native <= 0) {
                fprintf(stderr, "PgaGearsBench: %s gave no frame rate (renderer %.1f, Mesa %.1f)\n", workload.name,
                        renderer, native);
                return 1;
            }
            workload.renderer.push_back(renderer);
            workload.native.push_back(native);
            workload.ratios.push_back(renderer / native);
            printf("%-14s %5ld %10.1f/s %10.1f/s %8.2f\n", workload.name, turn + 1, renderer, native,
                   renderer / native);
            fflush(stdout);
        }
    }
    printf("\nMedians of %ld turns, 300 x 300, frames shown; the ratio is the renderer's rate over Mesa's in the same "
           "turn (higher is better)\n",
           turns);
    for (const Workload& workload : workloads)
        printf("%-14s %5s %10.1f/s %10.1f/s %8.2f\n", workload.name, "", Median(workload.renderer),
               Median(workload.native), Median(workload.ratios));
    printf("load average before %s, after %s\n", loadBefore.c_str(), LoadAverage().c_str());
    return 0;
}
