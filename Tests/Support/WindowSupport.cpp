/*
 * Runs xdotool and Python programs as child processes to find windows, read their geometry and
 * owners, and measure screenshots. The one-shot calls go through a wrapper that fails the test on
 * a bad exit status, while the polling ones read the output directly and repeat until it equals
 * the expected text or a steady-clock deadline passes. Results stay plain text with their line
 * ends, so callers compare them exactly.
 */
#include "Tests/Support/WindowSupport.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Tests/Support/TestSupport.h"

namespace WindowSupport {

std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const TestSupport::RunResult result = TestSupport::RunProgram(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.status == 0 ? result.out : "";
}

// Reads the KEY=value lines of the shell format and passes over other keys. When xdotool fails,
// its output is empty, the loop never runs and the box stays all zeros.
Box Geometry(const std::string& window) {
    Box box;
    std::istringstream lines(Xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(lines, line);) {
        const int value = std::atoi(line.c_str() + line.find('=') + 1);
        if (line.rfind("X=", 0) == 0) box.x = value;
        if (line.rfind("Y=", 0) == 0) box.y = value;
        if (line.rfind("WIDTH=", 0) == 0) box.width = value;
        if (line.rfind("HEIGHT=", 0) == 0) box.height = value;
    }
    return box;
}

std::string WaitForWindow(const std::string& title) {
    const std::string found = Xdotool({"search", "--sync", "--onlyvisible", "--name", title});
    return found.substr(0, found.find('\n'));
}

// Calls the program directly because a search that finds nothing must not fail the test here. Pids
// are joined in search order, so two windows of process 41 give "41\n41\n".
std::string WaitForWindowOwners(const std::string& title, const std::string& expected,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string owners;
        const TestSupport::RunResult found =
            TestSupport::RunProgram({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title});
        for (const std::string& window : TestSupport::SplitLines(found.out)) {
            owners += TestSupport::RunProgram({"/usr/bin/xdotool", "getwindowpid", window}).out;
        }
        if (owners == expected || std::chrono::steady_clock::now() >= deadline) return owners;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string ScreenMeasure(const std::string& png, const std::string& measure) {
    const TestSupport::RunResult shot =
        TestSupport::RunProgram({QOR_PYTHON, TestSupport::SupportFile("screenshot.py"), png});
    if (shot.status != 0) return shot.err;
    // The measure is appended to this prologue, so it can use image at once.
    return TestSupport::RunPython("import sys\nsys.path.insert(0, sys.argv[2])\nimport screenshot\n"
                                  "image = screenshot.Screen.load(sys.argv[1])\n" + measure,
                                  {png, QOR_TEST_SUPPORT_DIR})
        .out;
}

std::string ScreenBox(const std::string& png) { return ScreenMeasure(png, "print(*image.box())"); }

std::string ScreenUntil(const std::string& png, const std::string& measure, const std::string& expected,
                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    // At least one screenshot is taken even with a zero limit, and a failed one is simply tried
    // again.
    do {
        seen = ScreenMeasure(png, measure);
    } while (seen != expected && std::chrono::steady_clock::now() < deadline);
    return seen;
}

// The ends are exclusive: x 10, y 20, width 300 and height 200 give "10 20 310 220\n".
std::string BoxText(const Box& box) {
    return std::to_string(box.x) + " " + std::to_string(box.y) + " " + std::to_string(box.x + box.width) + " " +
           std::to_string(box.y + box.height) + "\n";
}

}  // namespace WindowSupport
