// Prints how many redraws per second the console makes of a dirty 1600x900 guest frame buffer shown in full screen
// on a 1440x900 display (the guest area 1440x810 between black bars), next to SDL2's renderer doing the same RGB565
// upload and scaled copy in a window of the same size on the same display, measured in the same run. Each redraw is
// painted and finished before the next (the display's own timer, 30 a second, is stopped). Run it on a display of
// 1440x900 (Tests/Support/with_xvfb.py --screen 1440x900x24).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "Platform/Constants.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Frontend/Console/FrontendBenchSetup.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// What a failure must not leave running.
pid_t Service = -1;
pid_t Frontend = -1;

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "ConsoleBench: %s\n", what.c_str());
    if (Frontend > 0) kill(Frontend, SIGTERM);
    if (Service > 0) {
        kill(Service, SIGUSR1);
        WaitForProcessEnd(Service, 60s);
    }
    exit(1);
}

// The "seconds S" of a line, or fails.
double SecondsOf(const std::string& output, const std::string& prefix) {
    const size_t at = output.rfind(prefix);
    if (at == std::string::npos) Fail("no \"" + prefix + "\" in: " + output);
    const size_t seconds = output.find("seconds ", at);
    if (seconds == std::string::npos) Fail("no seconds in: " + output.substr(at));
    return std::stod(output.substr(seconds + 8));
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    long count = 300;
    ParseBenchArguments(argc, argv, "ConsoleBench",
                        "the console's redraws per second of a dirty 1600x900 frame in full screen, next to SDL2's "
                        "renderer",
                        {{"--quick", "a short run (the test suite's smoke run)", nullptr, &quick},
                         {"--count", "redraws per round", &count, nullptr, 1}});
    if (quick) count = 10;

    Sandbox sandbox;
    WriteFrontendBenchUser(sandbox, 1600, 900);

    SpawnOptions quiet;
    quiet.captureStdout = false;
    quiet.captureStderr = false;
    Child kal = Spawn({RuntimeProgram(Qor::kKalProgram)}, quiet);
    Service = kal.pid;
    if (!WaitForFileText(sandbox.coreLog(), "guest: Frame buffer ready", 120s)) {
        Dispose(kal);
        Fail("the service did not start; see " + sandbox.coreLog());
    }
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) Fail("no pipe");
    SpawnOptions driver;
    driver.captureStderr = false;
    driver.stdinFd = input[0];
    Child frontend = Spawn({RuntimeProgram("FrontendDriver")}, driver);
    Frontend = frontend.pid;
    close(input[0]);
    std::string output;
    if (!WaitForOutput(frontend.stdoutFd, &output, "state 3\n", 120s)) Fail("the front-end did not connect");
    // The command's answer lines, up to its "done".
    const auto command = [&](const std::string& line, const std::string& done) {
        const std::string text = line + "\n";
        if (write(input[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) Fail("cannot write");
        std::string answer;
        if (!WaitForOutput(frontend.stdoutFd, &answer, done, 300s)) Fail("no answer to " + line + ": " + answer);
        return answer;
    };
    command("fullscreen", "done fullscreen\n");

    // Alternating rounds, the best of each: a busy machine slows both alike.
    double consoleBest = 1e9, sdlBest = 1e9;
    std::string sdlName;
    for (int round = 0; round < 3; ++round) {
        consoleBest = std::min(consoleBest, SecondsOf(command("bench " + std::to_string(count), "done bench\n"), "bench "));
        const RunResult sdl = RunProgram({QOR_TEST_SDL_PEER, std::to_string(count), "1600", "900", "1440", "860", "0",
                                          "25", "1440", "810"});
        if (sdl.status != 0) Fail("the SDL peer failed: " + sdl.err);
        sdlBest = std::min(sdlBest, SecondsOf(sdl.out, "sdl "));
        sdlName = sdl.out.substr(4, sdl.out.find(' ', 4) - 4);
    }
    const double n = static_cast<double>(count);
    printf("Redraws of a dirty 1600x900 frame into 1440x810: console %.1f/s, SDL2 (%s renderer) %.1f/s, ratio %.2f\n",
           n / consoleBest, sdlName.c_str(), n / sdlBest, sdlBest / consoleBest);

    close(input[1]);
    kill(frontend.pid, SIGTERM);
    WaitExit(frontend, 60s);
    Dispose(frontend);
    kill(kal.pid, SIGUSR1);
    const std::optional<int> status = WaitExit(kal, 60s);
    Dispose(kal);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}
