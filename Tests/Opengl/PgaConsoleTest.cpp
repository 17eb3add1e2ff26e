// The renderer as the user sees it in the console, on an X display of its own: the console stand-in's window holds
// the GL view in its display view; guest programs draw through the renderer; screenshots (xwd) of the real window
// are compared with what Mesa's own OpenGL ES draws, with Pillow's rotations and scaling of it, and with unmodified
// programs of mesa-utils run natively on the same display; clicks and keys are sent with xdotool.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "Tests/Opengl/DrivenProgram.h"
#include "Tests/Support/FakeBus.h"
#include "Tests/Opengl/GlesNative.h"
#include "Tests/Opengl/GlesScenes.h"
#include "Tests/Support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Only bounds a hang: every wait below waits for its condition.
constexpr auto kLimit = std::chrono::seconds(60);

// Expect, failing the test when the line does not come.
class Driven : public DrivenProgram {
public:
    using DrivenProgram::DrivenProgram;
    std::string Expect(const std::string& prefix) {
        std::string line = DrivenProgram::Expect(prefix);
        if (line.empty()) ADD_FAILURE() << "no line starting with \"" << prefix << "\"";
        return line;
    }
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

Rect ViewOf(const std::string& line) {
    Rect rect;
    std::istringstream words(line.substr(strlen("STANDIN view ")));
    words >> rect.x >> rect.y >> rect.width >> rect.height;
    return rect;
}

std::string Checker() { return std::string(QOR_TEST_SOURCE_DIR) + "/screen_check.py"; }

std::string RunTool(const std::vector<std::string>& argv) {
    const auto run = TestSupport::RunProgram(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// The map state of each window titled title, as xwininfo reports it ("IsUnMapped", "IsViewable", ...).
std::vector<std::string> WindowsTitled(const std::string& title) {
    const auto found = TestSupport::RunProgram({"/usr/bin/xdotool", "search", "--name", "^" + title + "$"});
    std::vector<std::string> states;
    for (const std::string& id : TestSupport::SplitLines(found.out)) {
        const std::string info = TestSupport::RunProgram({"/usr/bin/xwininfo", "-id", id}).out;
        const size_t at = info.find("Map State: ");
        states.push_back(at == std::string::npos ? "gone" : info.substr(at + 11, info.find('\n', at) - at - 11));
    }
    return states;
}

std::string Grab(const std::string& path) {
    RunTool({"/usr/bin/python3", Checker(), "grab", path});
    return path;
}

// "max M over N of P" of the view's area against the expected pixels.
int Over(const std::string& line, int* worst = nullptr) {
    int max = -1, over = -1;
    sscanf(line.c_str(), "max %d over %d", &max, &over);
    if (worst != nullptr) *worst = max;
    return over;
}

std::string Compare(const std::string& shot, const Rect& at, const std::string& raw, int size,
                    const std::string& transform, int tolerance) {
    return RunTool({"/usr/bin/python3", Checker(), "compare", shot, std::to_string(at.x), std::to_string(at.y),
                std::to_string(at.width), std::to_string(at.height), raw, std::to_string(size), std::to_string(size),
                transform, std::to_string(tolerance)});
}

// The area at (x, y) of one screenshot against the view's area of another, as Compare prints it.
std::string CompareShots(const std::string& shot, int x, int y, const std::string& viewShot, const Rect& view,
                         int tolerance) {
    return RunTool({"/usr/bin/python3", Checker(), "shots", shot, std::to_string(x), std::to_string(y), viewShot,
                    std::to_string(view.x), std::to_string(view.y), std::to_string(view.width),
                    std::to_string(view.height), std::to_string(tolerance)});
}

std::string Pixel(const std::string& shot, int x, int y) {
    std::string colour = RunTool({"/usr/bin/python3", Checker(), "pixel", shot, std::to_string(x), std::to_string(y)});
    if (!colour.empty() && colour.back() == '\n') colour.pop_back();
    return colour;
}

class PgaConsoleTest : public testing::Test {
protected:
    void SetUp() override {
        if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    }

    std::string Path(const std::string& name) const { return sandbox_.root() + "/" + name; }

    // Waits until the screen shows the colour at (x, y); the last screenshot.
    std::string AwaitPixel(int x, int y, const std::string& colour, const std::string& name) {
        const auto deadline = Clock::now() + kLimit;
        std::string shot;
        do {
            shot = Grab(Path(name));
        } while (Pixel(shot, x, y) != colour && Clock::now() < deadline);
        EXPECT_EQ(Pixel(shot, x, y), colour) << "at " << x << ", " << y;
        return shot;
    }

    TestSupport::Sandbox sandbox_;
};

constexpr int kSize = 128;

TEST_F(PgaConsoleTest, GuestAreaShowsTheCompositionAsMesaDrawsIt) {
    Driven console({TestSupport::TestProgram("PgaConsoleStandIn"), std::to_string(kSize), std::to_string(kSize)});
    const Rect view = ViewOf(console.Expect("STANDIN view"));
    ASSERT_EQ(view.width, kSize);
    Driven guest({TestSupport::TestProgram("GlesGuest"), "compose", std::to_string(kSize), std::to_string(kSize)});

    std::string raw;
    for (const GlesScene& scene : GlesScenes()) {
        if (scene.draw == nullptr) continue;
        SCOPED_TRACE(scene.name);
        guest.Send("next");
        ASSERT_EQ(guest.Expect("posted"), std::string("posted ") + scene.name);
        // The view shows a posted frame soon after the post returns; the stand-in answers once it does.
        console.Send("sync");
        console.Expect("STANDIN ok");
        raw = Path(std::string("expected-") + scene.name);
        const std::string expected = GlesNativeComposition(scene, kSize);
        ASSERT_FALSE(expected.empty());
        TestSupport::WriteFile(raw, expected);
        const std::string shot = Grab(Path(std::string("shot-") + scene.name + ".png"));
        int worst = 0;
        EXPECT_EQ(Over(Compare(shot, view, raw, kSize, "none", 3), &worst), 0) << "worst " << worst;
    }

    // Quarter turns of the console's orientation: Pillow's counter-clockwise rotations of the same frame.
    for (int orientation = 1; orientation <= 3; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        console.Send("orientation " + std::to_string(orientation));
        console.Expect("STANDIN ok");
        guest.Send("post");
        guest.Expect("posted");
        console.Send("sync");
        console.Expect("STANDIN ok");
        const std::string shot = Grab(Path("turned.png"));
        const std::string transform = "rotate" + std::to_string(90 * orientation);
        EXPECT_EQ(Over(Compare(shot, view, raw, kSize, transform, 3)), 0);
    }
    console.Send("orientation 0");
    console.Expect("STANDIN ok");

    // A pointer overlay shows above the GL view; where it was, the frame shows again once it has moved on.
    console.Send("cursor 100 10");
    console.Expect("STANDIN ok");
    std::string shot = AwaitPixel(view.x + 101, view.y + 11, "255 0 255", "pointer.png");
    EXPECT_EQ(Pixel(shot, view.x + 106, view.y + 16), "255 255 255");
    console.Send("cursor 4 100");
    console.Expect("STANDIN ok");
    AwaitPixel(view.x + 5, view.y + 101, "255 0 255", "pointer-moved.png");
    const auto deadline = Clock::now() + kLimit;
    Rect quadrant {view.x + kSize / 2, view.y, kSize / 2, kSize / 2};
    std::string crop = "crop:" + std::to_string(kSize / 2) + ":0";
    while (Over(Compare(Grab(Path("uncovered.png")), quadrant, raw, kSize, crop, 3)) != 0 && Clock::now() < deadline) {
    }
    EXPECT_EQ(Over(Compare(Grab(Path("uncovered.png")), quadrant, raw, kSize, crop, 3)), 0);

    // Full screen: the frame scaled into the letter-boxed guest area, black bars beside it.
    console.Send("fullscreen");
    const Rect full = ViewOf(console.Expect("STANDIN view"));
    console.Expect("STANDIN ok");
    EXPECT_GT(full.width, kSize);
    EXPECT_EQ(full.width, full.height);
    guest.Send("post");
    guest.Expect("posted");
    console.Send("sync");
    console.Expect("STANDIN ok");
    shot = Grab(Path("fullscreen.png"));
    int worst = 0;
    const int over = Over(Compare(shot, full, raw, kSize, "resize", 12), &worst);
    EXPECT_LT(over, full.width * full.height * 3 / 100) << "worst " << worst;
    if (full.x > 0) {
        EXPECT_EQ(Pixel(shot, full.x - 1, full.y + full.height / 2), "0 0 0");
        EXPECT_EQ(Pixel(shot, 0, full.y + full.height / 2), "0 0 0");
    }
    guest.Send("quit");
}

TEST_F(PgaConsoleTest, ClicksReachTheGuestAndDebugKeysSteerTheRenderer) {
    TestSupport::FakeBus bus("ok");
    Driven console({TestSupport::TestProgram("PgaConsoleStandIn"), std::to_string(kSize), std::to_string(kSize)});
    const Rect view = ViewOf(console.Expect("STANDIN view"));
    Driven guest({TestSupport::TestProgram("GlesGuest"), "compose", std::to_string(kSize), std::to_string(kSize)});
    guest.Send("next");
    guest.Expect("posted");
    // Of the guest's two window surfaces the first is a pbuffer, the second draws into a window nobody sees.
    EXPECT_EQ(WindowsTitled("CTL Window Surface"), std::vector<std::string> {"IsUnMapped"});

    // A click on the GL view falls through to the console's view: the guest gets it as 'mous' at (0.25, 0.5).
    RunTool({"/usr/bin/xdotool", "mousemove", std::to_string(view.x + kSize / 4), std::to_string(view.y + kSize / 2),
         "click", "1"});
    EXPECT_EQ(bus.readLine(), "MESSAGE mous 0 0020004001");
    EXPECT_EQ(bus.readLine(), "MESSAGE mous 0 0020004000");

    // Held keys, without auto-repeat: one press turns a flag on, the release turns it off.
    RunTool({"/usr/bin/xset", "r", "off"});
    // A frame posted: whether the renderer traced it, and whether it printed the statistics line meanwhile.
    bool statistics = false;
    const auto postTraced = [&] {
        guest.Send("post");
        guest.Expect("posted");
        console.Send("sync");
        console.Expect("STANDIN ok");
        static const std::regex kLine(":::::: FPS [ 0-9]{3}, Read [ 0-9]{5}[ KMG], Write [ 0-9]{5}[ KMG]");
        for (const std::string& line : console.seen) {
            if (line.rfind(":::::: ", 0) != 0) continue;
            EXPECT_TRUE(std::regex_match(line, kLine)) << line;
            statistics = true;
        }
        return console.SawAndForget("CTL: ctlPostFramebuffer");
    };
    EXPECT_FALSE(postTraced());
    RunTool({"/usr/bin/xdotool", "keydown", "ctrl+alt+t"});
    auto deadline = Clock::now() + kLimit;
    bool traced = false;
    while (!(traced = postTraced()) && Clock::now() < deadline) {
    }
    EXPECT_TRUE(traced) << "no trace while Ctrl+Alt+T is held";
    RunTool({"/usr/bin/xdotool", "keyup", "t", "alt", "ctrl"});
    deadline = Clock::now() + kLimit;
    while ((traced = postTraced()) && Clock::now() < deadline) {
    }
    EXPECT_FALSE(traced) << "still tracing after Ctrl+Alt+T was released";

    RunTool({"/usr/bin/xdotool", "keydown", "ctrl+alt+o"});
    deadline = Clock::now() + kLimit;
    statistics = false;
    while (!statistics && Clock::now() < deadline) postTraced();
    RunTool({"/usr/bin/xdotool", "keyup", "o", "alt", "ctrl"});
    EXPECT_TRUE(statistics) << "no statistics line while Ctrl+Alt+O is held";

    // Ctrl+Alt+V switches presentation to swap interval 0 while it is held.
    const auto interval = [&] {
        console.Send("interval");
        const std::string line = console.Expect("STANDIN interval");
        console.Expect("STANDIN ok");
        return line;
    };
    EXPECT_EQ(interval(), "STANDIN interval 1");
    RunTool({"/usr/bin/xdotool", "keydown", "ctrl+alt+v"});
    deadline = Clock::now() + kLimit;
    while (interval() != "STANDIN interval 0" && Clock::now() < deadline) {
    }
    EXPECT_EQ(interval(), "STANDIN interval 0");
    RunTool({"/usr/bin/xdotool", "keyup", "v", "alt", "ctrl"});
    deadline = Clock::now() + kLimit;
    while (interval() != "STANDIN interval 1" && Clock::now() < deadline) {
    }
    EXPECT_EQ(interval(), "STANDIN interval 1");
    // The hidden window goes with its surface when the guest's connection closes.
    ASSERT_EQ(kill(guest.Pid(), SIGKILL), 0);
    ASSERT_TRUE(TestSupport::WaitExit(guest.Child()).has_value());
    deadline = Clock::now() + kLimit;
    while (!WindowsTitled("CTL Window Surface").empty() && Clock::now() < deadline) {
    }
    EXPECT_EQ(WindowsTitled("CTL Window Surface"), std::vector<std::string> {});
}

TEST_F(PgaConsoleTest, MesaUtilsThroughTheDropIn) {
    const std::map<std::string, std::string> dropIn = {{"LD_LIBRARY_PATH", QOR_TEST_DROPIN_DIR},
                                                       {"QOR_TEST_PGA_POST_ON_SWAP", "1"}};
    // Natively first: es2tri's own window at the screen's corner, its grey backdrop and triangle.
    std::string native;
    {
        TestSupport::Child es2tri = TestSupport::Spawn({"/usr/bin/es2tri"});
        native = AwaitPixel(5, 5, "102 102 102", "es2tri-native.png");
        // The triangle's apex region: drawn once the grey is there.
        TestSupport::Dispose(es2tri);
    }
    Driven console({TestSupport::TestProgram("PgaConsoleStandIn"), "300", "300", "--at", "400", "0"});
    const Rect view = ViewOf(console.Expect("STANDIN view"));
    ASSERT_EQ(view.width, 300);

    TestSupport::SpawnOptions options;
    options.environment = dropIn;
    const auto info = TestSupport::RunProgram({"/usr/bin/es2_info"}, options);
    EXPECT_EQ(info.status, 0) << info.err;
    for (const char* line : {"EGL_VERSION: 1.4", "EGL_VENDOR: Tervalonix", "EGL_CLIENT_APIS: OpenGL_ES",
                             "GL_VERSION: OpenGL ES 2.0", "GL_RENDERER: "})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;

    TestSupport::Child es2tri = TestSupport::Spawn({"/usr/bin/es2tri"}, options);
    const std::string through = AwaitPixel(view.x + 5, view.y + 5, "102 102 102", "es2tri-renderer.png");
    int worst = 0;
    EXPECT_EQ(Over(CompareShots(native, 0, 0, through, view, 3), &worst), 0) << "worst " << worst;
    TestSupport::Dispose(es2tri);
}

// Unmodified programs draw through the drop-in the frame they draw on Mesa, on one display: each runs through the
// renderer into the stand-in's view and natively in its own window at the screen's corner, with the
// clock frozen (libfaketime: es2gears_x11 turns its gears by the clock) and stopped after the same number of frames
// (testgles2 turns its cube by the frame). Both draw with llvmpipe, the renderer through desktop OpenGL and the
// translated shaders, natively through OpenGL ES, and the frames are the same to the bit: no tolerance.
TEST_F(PgaConsoleTest, UnmodifiedProgramsShowMesasFrame) {
    if (std::string(QOR_TEST_FAKETIME).empty()) GTEST_SKIP() << "no libfaketime";
    struct Program {
        const char* name;
        std::vector<std::string> argv;
        std::map<std::string, std::string> environment;
    };
    const std::vector<Program> programs = {
        {"es2gears_x11", {"/usr/bin/es2gears_x11"}, {}},
        // SDL takes OpenGL ES through EGL on X11 only when told to (else GLX).
        {"testgles2",
         {"/usr/libexec/installed-tests/SDL2/testgles2", "--geometry", "300x300", "--position", "0,0"},
         {{"SDL_VIDEO_X11_FORCE_EGL", "1"}}},
    };
    constexpr int kFrames = 20;
    Driven console({TestSupport::TestProgram("PgaConsoleStandIn"), "300", "300", "--at", "400", "0"});
    const Rect view = ViewOf(console.Expect("STANDIN view"));
    ASSERT_EQ(view.width, 300);
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        std::map<std::string, std::string> environment = program.environment;
        environment["LD_PRELOAD"] = std::string(QOR_TEST_FAKETIME) + " " + QOR_TEST_STOP_AFTER_FRAMES;
        environment["FAKETIME"] = "2020-01-01 00:00:00";
        // Timed waits (Mesa's threads, the drop-in's socket) keep the real monotonic clock.
        environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        environment["QOR_TEST_STOP_AFTER_FRAMES"] = std::to_string(kFrames);
        const std::string stopped = "STOPPED AFTER " + std::to_string(kFrames) + " FRAMES";
        {
            // Through the renderer first: the program's own window, which shows nothing, is gone before the
            // native one opens in its place. The view keeps the last frame.
            std::map<std::string, std::string> dropIn = environment;
            dropIn["LD_LIBRARY_PATH"] = QOR_TEST_DROPIN_DIR;
            dropIn["QOR_TEST_PGA_POST_ON_SWAP"] = "1";
            Driven through(program.argv, dropIn);
            ASSERT_EQ(through.Expect("STOPPED"), stopped);
            console.Send("sync");
            console.Expect("STANDIN ok");
        }
        Driven native(program.argv, environment);
        ASSERT_EQ(native.Expect("STOPPED"), stopped);
        // The native program is stopped: the screen comes to show its last frame.
        const auto deadline = Clock::now() + kLimit;
        const std::string shot = Path(std::string(program.name) + ".png");
        int worst = 0, over = 0;
        do {
            over = Over(CompareShots(Grab(shot), 0, 0, shot, view, 0), &worst);
        } while (over != 0 && Clock::now() < deadline);
        EXPECT_EQ(over, 0) << "worst " << worst;
    }
}

}  // namespace
