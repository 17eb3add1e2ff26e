// The console window as the user sees and uses it, on an X display of 1440x900 of its own, next to the real service
// and the test guest: screenshots (xwd) of the real window against the guest's frame buffer as ffmpeg converts its
// bytes, clicks, keys and wheel clicks sent with xdotool, and the bytes the guest received, which it echoes to
// ('inpt', 0). Gestures and the display's ticks are driven through the test driver (FrontendDriver.cpp).
// QOR_TEST_KEEP_SHOTS=<folder> keeps the last screenshot of each kind there, to look at.

#include <sstream>

#include "Frontend/Connection/StateMachine.h"
#include "Tests/Frontend/Console/FrontendRig.h"
#include "Tests/Frontend/Console/MapWatch.h"
#include "Tests/Opengl/DrivenProgram.h"
#include "Tests/Opengl/GlesNative.h"

namespace {

using namespace FrontendRig;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

std::string Screen() { return std::string(QOR_TEST_CONSOLE_DIR) + "/console_screen.py"; }
// The renderer tests' screenshot judge: two screenshots against each other, and an area against what Mesa drew.
std::string Shots() { return std::string(QOR_TEST_OPENGL_DIR) + "/screen_check.py"; }

std::string Tool(const std::vector<std::string>& argv) {
    const RunResult run = RunProgram(argv);
    EXPECT_EQ(run.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << run.err;
    return run.out;
}

std::string Python(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", Screen()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Tool(argv);
}

void Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Tool(argv);
}

// "max M over N of P": N, the channels beyond the tolerance.
int Over(const std::string& line) {
    int max = -1, over = -1;
    sscanf(line.c_str(), "max %d over %d", &max, &over);
    return over;
}

// A top-level window as the window manager placed it: its client area on the screen (xwininfo) and the frame's
// edges around it (_NET_FRAME_EXTENTS), and whether it is in the window manager's full-screen state.
struct Placement {
    Rect client;
    int left = 0, right = 0, top = 0, bottom = 0;
    bool fullScreen = false;
    Rect frame() const { return {client.x - left, client.y - top, client.w + left + right, client.h + top + bottom}; }
    bool operator==(const Placement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
    return out << "client " << p.client << " frame " << p.frame() << (p.fullScreen ? " full screen" : "");
}

class ConsoleWindowTest : public FrontendService {
protected:
    void TearDown() override {
        if (input_ != -1) MonitorClose(input_);
        frontend_.reset();
        FrontendService::TearDown();
    }

    // The front-end on a guest display of width x height, in GL mode glMode; frame-buffer items in Python.
    void start(int width, int height, const std::string& more = "", bool stopTicks = false) {
        configureFrontend("", "", "'FrameBuffer': {'0': {'Width': " + std::to_string(width) + ", 'Height': " +
                                      std::to_string(height) + ", 'Depth': 16" + more + "}}");
        ASSERT_GT(startService(), 0);
        input_ = MonitorConnect((sandbox_.rendezvous() + "/input").c_str());
        ASSERT_EQ(MonitorSubscribe(input_, GUEST_BUS_INPUT_ECHO), 0);
        frontend_ = startDriver({}, stopTicks ? std::map<std::string, std::string> {{"QOR_TEST_DISPLAY_TICKS", "stopped"}}
                                              : std::map<std::string, std::string> {});
        if (!stopTicks) {
            ASSERT_TRUE(frontend_->reaches(StateMachine::CONNECTED)) << FrontendLog();
        }
    }

    // The driver's answer lines to command that start with prefix, in order.
    std::vector<std::string> ask(const std::string& command, const std::string& prefix) {
        const size_t before = frontend_->output().size();
        frontend_->command(command);
        std::vector<std::string> found;
        for (const std::string& line : SplitLines(frontend_->output().substr(before))) {
            if (line.starts_with(prefix + " ")) found.push_back(line.substr(prefix.size() + 1));
        }
        return found;
    }
    Rect where(const std::string& what) {
        const std::vector<std::string> lines = ask("where", what);
        Rect r;
        if (!lines.empty()) std::istringstream(lines.back()) >> r.x >> r.y >> r.w >> r.h;
        return r;
    }
    std::pair<int, int> button(const std::string& name) {
        for (const std::string& line : ask("where", "button")) {
            if (line.starts_with(name + " ")) {
                int x = 0, y = 0;
                std::istringstream(line.substr(name.size() + 1)) >> x >> y;
                return {x, y};
            }
        }
        ADD_FAILURE() << "no button " << name;
        return {0, 0};
    }

    // The frame buffer's bytes as the guest holds them, mapped through 'vide' by Python, converted by ffmpeg.
    std::string frame(int* width, int* height) {
        const std::string dump = sandbox_.root() + "/frame.dump";
        const std::string rgb = sandbox_.root() + "/frame.rgb";
        const std::string peer = sandbox_.rendezvous() + "/dumper-" + std::to_string(++dumps_);
        const RunResult dumped = RunProgram({"/usr/bin/python3", std::string(QOR_TEST_SUPPORT_DIR) + "/bus_peer.py",
                                             "--bind", peer, "connect", "dump", dump});
        EXPECT_NE(dumped.out.find("DUMPED"), std::string::npos) << dumped.out << dumped.err;
        std::istringstream(Python({"frame", dump, rgb})) >> *width >> *height;
        return rgb;
    }

    std::string shot(const std::string& name) {
        const std::string path = sandbox_.root() + "/" + name + ".png";
        Python({"grab", path});
        if (const char* keep = getenv("QOR_TEST_KEEP_SHOTS")) {
            std::filesystem::copy_file(path, std::string(keep) + "/" + name + ".png",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        return path;
    }

    // Takes screenshots until the area equals the frame buffer within tolerance (the display draws at its next
    // tick), then returns the last comparison's line.
    std::string awaitFrame(const Rect& area, const std::string& transform, int tolerance) {
        int width = 0, height = 0;
        const std::string rgb = frame(&width, &height);
        std::string line;
        SpinUntil([&] {
            line = Python({"compare", shot("frame"), std::to_string(area.x), std::to_string(area.y),
                           std::to_string(area.w), std::to_string(area.h), rgb, std::to_string(width),
                           std::to_string(height), transform, std::to_string(tolerance)});
            return Over(line) == 0;
        }, 60s);
        return line;
    }

    std::vector<Input> inputUntil(const std::string& type, size_t count = 1) { return InputUntil(input_, type, count); }
    // 'mous' bodies as "x y buttons".
    static std::vector<std::string> Mice(const std::vector<Input>& inputs) {
        std::vector<std::string> mice;
        for (const Input& in : inputs) {
            if (in.type != "mous" || in.body.size() != 5) continue;
            uint16_t x = 0, y = 0;
            memcpy(&x, in.body.data(), 2);
            memcpy(&y, in.body.data() + 2, 2);
            mice.push_back(std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(static_cast<int>(in.body[4])));
        }
        return mice;
    }
    // Keys pressed by name with xdotool, until the guest has seen count key bytes.
    std::vector<std::string> keys(const std::vector<std::string>& xdotoolArgs, size_t count) {
        Xdotool(xdotoolArgs);
        if (count == 0) return {};
        return KeyBytes(inputUntil("kbrd", count));
    }

    void press(const std::string& name) {
        const auto [x, y] = button(name);
        Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    }

    void orientation(int value) {
        const RunResult run = RunProgram({"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(frontend_->port()) +
                                                                     "/switchorientation?orientation=" + std::to_string(value)});
        EXPECT_EQ(run.out, "ok");
        ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"),
                                    "SetOrientation -> " + std::to_string(value), 60s));
    }

    std::tuple<int, int, int> pixel(const std::string& shotPath, int x, int y) {
        int r = -1, g = -1, b = -1;
        std::istringstream(Python({"pixel", shotPath, std::to_string(x), std::to_string(y)})) >> r >> g >> b;
        return {r, g, b};
    }
    int notBlack(const std::string& shotPath, const Rect& r) {
        const std::string line = Python({"black", shotPath, std::to_string(r.x), std::to_string(r.y),
                                         std::to_string(r.w), std::to_string(r.h)});
        return line.starts_with("black ") ? std::stoi(line.substr(6)) : -1;
    }
    int uploads(const std::string& command) {
        const std::vector<std::string> lines = ask(command, "uploads");
        return lines.empty() ? -1 : std::stoi(lines.back());
    }
    // Waits until the guest has received a 'tuch' state without any finger down; every message until then.
    std::vector<Input> untilLifted() {
        std::vector<Input> got;
        for (;;) {
            std::vector<Input> more = inputUntil("tuch");
            got.insert(got.end(), more.begin(), more.end());
            if (more.empty() || Touches(more.back()).empty()) return got;
        }
    }
    void drain() { Drain(input_); }
    // Clicks at a point of the screen and returns the 'mous' bodies up to the release.
    std::vector<std::string> click(int x, int y) {
        Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        std::vector<std::string> mice;
        while (mice.empty() || !mice.back().ends_with(" 0") || mice.size() < 2) {
            const std::vector<std::string> more = Mice(inputUntil("mous"));
            if (more.empty()) break;
            mice.insert(mice.end(), more.begin(), more.end());
        }
        return mice;
    }

    // The console window (its client window), once it is shown.
    std::string consoleWindow() {
        const std::string found = Tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                                        "^Tervalonix Orvanta$"});
        return found.substr(0, found.find('\n'));
    }
    Placement placement(const std::string& window) {
        Placement p;
        std::istringstream lines(Tool({"/usr/bin/xwininfo", "-id", window}));
        for (std::string line; std::getline(lines, line);) {
            const size_t colon = line.find(':');
            const std::string key = line.substr(0, colon);
            const int value = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
            if (key == "  Absolute upper-left X") p.client.x = value;
            if (key == "  Absolute upper-left Y") p.client.y = value;
            if (key == "  Width") p.client.w = value;
            if (key == "  Height") p.client.h = value;
        }
        const std::string extents = Tool({"/usr/bin/xprop", "-id", window, "_NET_FRAME_EXTENTS"});
        const size_t equals = extents.find('=');
        if (equals != std::string::npos) {
            sscanf(extents.c_str() + equals + 1, "%d, %d, %d, %d", &p.left, &p.right, &p.top, &p.bottom);
        }
        p.fullScreen = Tool({"/usr/bin/xprop", "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") !=
                       std::string::npos;
        return p;
    }
    // Keeps an RGB picture of the screen to look at, with QOR_TEST_KEEP_SHOTS, as a PPM file.
    void keep(const std::string& name, const std::string& rgb, int width, int height) {
        const char* folder = getenv("QOR_TEST_KEEP_SHOTS");
        if (folder == nullptr) return;
        WriteFile(std::string(folder) + "/" + name + ".ppm",
                  "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + rgb);
    }

    std::unique_ptr<Frontend> frontend_;
    int input_ = -1;
    int dumps_ = 0;
};

// The pixels of an area of a picture (RGB, width pixels a row) that are neither black nor as in one of the others,
// by more than tolerance in a channel.
int Unexpected(const std::string& picture, const std::vector<const std::string*>& others, int width, const Rect& area,
               int tolerance) {
    const auto near = [&](const std::string& a, size_t at, const std::string& b, size_t bt) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(static_cast<unsigned char>(a[at + c]) - static_cast<unsigned char>(b[bt + c])) > tolerance) {
                return false;
            }
        }
        return true;
    };
    const std::string black(3, '\0');
    int count = 0;
    for (int y = area.y; y < area.y + area.h; ++y) {
        for (int x = area.x; x < area.x + area.w; ++x) {
            const size_t at = (static_cast<size_t>(y) * width + x) * 3;
            bool known = near(picture, at, black, 0);
            for (const std::string* other : others) known = known || near(picture, at, *other, at);
            count += known ? 0 : 1;
        }
    }
    return count;
}

}  // namespace

TEST_F(ConsoleWindowTest, WindowShowsTheFrameBufferAndTakesTheGuestsInput) {
    start(1024, 576);
    // Windowed: the view has the guest's size, 30 pixels from the left and 10 below the top of the screen.
    const Rect view = where("view");
    EXPECT_EQ(view.w, 1024);
    EXPECT_EQ(view.h, 576);
    EXPECT_EQ(view.x, 30);
    EXPECT_GE(view.y, 10);
    EXPECT_EQ(where("area"), (Rect {0, 0, 1024, 576}));

    // The image, 1:1, is what ffmpeg makes of the frame buffer's bytes: the boot's bars, the pattern, the ramps.
    EXPECT_EQ(Over(awaitFrame(view, "none", 1)), 0);
    control(GUEST_BUS_FRAME_DRAW, 0, GUEST_FRAME_RAMPS);
    EXPECT_EQ(Over(awaitFrame(view, "none", 1)), 0);
    control(GUEST_BUS_FRAME_DRAW, 0, GUEST_FRAME_PATTERN);
    EXPECT_EQ(Over(awaitFrame(view, "none", 1)), 0);

    // Pixels the guest changes without marking them dirty stay off the screen until a redraw is forced.
    int width = 0, height = 0;
    const std::string before = frame(&width, &height);
    const std::string kept = sandbox_.root() + "/kept.rgb";
    std::filesystem::copy_file(before, kept);
    frontend_->command("ticks stop");
    const int uploaded = uploads("uploads");
    control(GUEST_BUS_FRAME_DRAW, 0, GUEST_FRAME_UNMARKED);
    EXPECT_EQ(uploads("tick connected"), uploaded);
    EXPECT_EQ(uploads("tick connected"), uploaded);
    const std::string unchanged = Python({"compare", shot("unmarked"), std::to_string(view.x), std::to_string(view.y),
                                          "1024", "576", kept, "1024", "576", "none", "1"});
    EXPECT_EQ(Over(unchanged), 0) << unchanged;
    orientation(0);  // an orientation change forces the redraw
    EXPECT_TRUE(SpinUntil([&] { return uploads("tick connected") == uploaded + 1; }));
    EXPECT_EQ(Over(awaitFrame(view, "none", 1)), 0);
    EXPECT_EQ(std::get<0>(pixel(shot("forced"), view.x + 512, view.y + 288)), 255);  // the white square
    frontend_->command("ticks start");

    // A header whose pixels would lie past the mapping is not uploaded: the guest area goes black, the front-end
    // runs on and shows the image again once the header is good.
    control(GUEST_BUS_FRAME_DRAW, 0, GUEST_FRAME_BAD_HEADER);
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "Cannot draw frame buffer of 8191x576", 60s));
    EXPECT_TRUE(SpinUntil([&] { return notBlack(shot("bad"), view) == 0; }));
    control(GUEST_BUS_FRAME_DRAW, 0, GUEST_FRAME_GOOD_HEADER);
    EXPECT_EQ(Over(awaitFrame(view, "none", 1)), 0);
    EXPECT_EQ(kill(frontend_->pid(), 0), 0);

    // Keys by name, as xdotool presses them on the focused console, and the bytes the guest got. The keyboard's
    // right-hand modifiers get names of their own and leave the modifier map, so that xdotool presses those keys
    // alone and not their left twins with them.
    Tool({"/usr/bin/xmodmap", "-e", "keycode 134 = F20", "-e", "keycode 105 = F21", "-e", "keycode 108 = F22"});
    Tool({"/usr/bin/xmodmap", "-e", "remove mod4 = F20", "-e", "remove control = F21", "-e", "remove mod1 = F22"});
    click(view.x + 5, view.y + 5);
    drain();
    struct Key {
        const char* name;
        std::vector<std::string> press;  // xdotool's arguments
        std::vector<std::string> bytes;
        bool anyOrder = false;  // the input mapper may pass on a release without its press out of turn
    };
    const Key table[] = {
        {"a letter", {"key", "a"}, {"1e", "9e"}},
        {"Return", {"key", "Return"}, {"1c", "9c"}},
        {"Escape", {"key", "Escape"}, {"01", "81"}},
        {"an arrow: E0 pairs", {"key", "Up"}, {"e0", "48", "e0", "c8"}},
        {"keypad Enter", {"key", "KP_Enter"}, {"e0", "1c", "e0", "9c"}},
        {"Forward Delete", {"key", "Delete"}, {"e0", "53", "e0", "d3"}},
        {"left Super is Command", {"key", "Super_L"}, {"e0", "5b", "e0", "db"}},
        {"right Control", {"key", "F21"}, {"e0", "1d", "e0", "9d"}},
        {"right Alt is right Option", {"key", "F22"}, {"e0", "38", "e0", "b8"}},
        {"right Super has no scan code: nothing, then a letter", {"key", "F20", "b"}, {"30", "b0"}},
        {"Caps Lock: a release only", {"key", "Caps_Lock", "Caps_Lock", "c"}, {"ba", "ba", "2e", "ae"}},
        {"F1 alone", {"key", "F1"}, {"3b", "bb"}},
        {"Alt+F1 without console access: the press held back, its release sent", {"key", "alt+F1"},
         {"38", "b8", "bb"}, true},
    };
    for (const Key& key : table) {
        SCOPED_TRACE(key.name);
        std::vector<std::string> got = keys(key.press, key.bytes.size());
        if (key.anyOrder) std::sort(got.begin() + 1, got.end());
        EXPECT_EQ(got, key.bytes);
    }
    // A held key: repeated presses, one release.
    Xdotool({"keydown", "d"});
    std::vector<std::string> held;
    while (std::count(held.begin(), held.end(), "20") < 3) {
        const std::vector<std::string> more = KeyBytes(inputUntil("kbrd"));
        if (more.empty()) break;
        held.insert(held.end(), more.begin(), more.end());
    }
    Xdotool({"keyup", "d"});
    const std::vector<std::string> release = KeyBytes(inputUntil("kbrd"));
    held.insert(held.end(), release.begin(), release.end());
    while (held.back() != "a0") {
        const std::vector<std::string> more = KeyBytes(inputUntil("kbrd"));
        if (more.empty()) break;
        held.insert(held.end(), more.begin(), more.end());
    }
    EXPECT_GE(std::count(held.begin(), held.end(), "20"), 3);
    EXPECT_EQ(std::count(held.begin(), held.end(), "a0"), 1);
    EXPECT_EQ(held.back(), "a0") << ::testing::PrintToString(held);
    // Ctrl+= is a pinch, never the key: Control's bytes around two fingers that come and go.
    Xdotool({"key", "ctrl+equal"});
    std::vector<Input> pinch = inputUntil("kbrd", 2);
    const auto lifted = [&] {
        for (auto in = pinch.rbegin(); in != pinch.rend(); ++in) {
            if (in->type == "tuch") return Touches(*in).empty();
        }
        return false;
    };
    if (!lifted()) {
        const std::vector<Input> rest = untilLifted();
        pinch.insert(pinch.end(), rest.begin(), rest.end());
    }
    const std::vector<std::string> pinchKeys = KeyBytes(pinch);
    EXPECT_EQ(std::count(pinchKeys.begin(), pinchKeys.end(), "0d") + std::count(pinchKeys.begin(), pinchKeys.end(), "8d"), 0);
    size_t twoFingers = 0;
    for (const Input& in : pinch) twoFingers += in.type == "tuch" && Touches(in).size() == 2 ? 1 : 0;
    EXPECT_GT(twoFingers, 0u) << ::testing::PrintToString(pinchKeys);

    // Clicks in every orientation: the 'mous' point follows the guest's axes, clamps outside the guest area, and
    // the guest's marker shows under the pointer.
    struct Orientation {
        int value;
        const char* transform;
    };
    for (const Orientation& o : {Orientation {0, "none"}, Orientation {1, "rotate90"}, Orientation {2, "rotate180"},
                                 Orientation {3, "rotate270"}}) {
        SCOPED_TRACE(o.value);
        orientation(o.value);
        const Rect area = where("area");
        const bool portrait = o.value % 2 == 1;
        EXPECT_EQ(area, portrait ? (Rect {350, 0, 324, 576}) : (Rect {0, 0, 1024, 576}));
        // A point a quarter across and a third down the guest area, in view pixels (top left origin).
        const int px = area.x + area.w / 4;
        const int py = 576 - area.y - area.h + area.h / 3;
        const std::vector<std::string> mice = click(view.x + px, view.y + py);
        ASSERT_GE(mice.size(), 2u);
        const float u = static_cast<float>(px - area.x) / area.w;
        const float v = static_cast<float>(576 - py - area.y) / area.h;
        const float gx[] = {u, v, 1 - u, 1 - v};
        const float gy[] = {1 - v, u, v, 1 - u};
        int x = 0, y = 0, buttons = 0;
        std::istringstream(mice[mice.size() - 2]) >> x >> y >> buttons;
        EXPECT_NEAR(x, static_cast<int>(gx[o.value] * 32768), 1);
        EXPECT_NEAR(y, static_cast<int>(gy[o.value] * 32768), 1);
        EXPECT_EQ(buttons, 1);
        EXPECT_EQ(Over(awaitFrame({view.x + area.x, view.y + 576 - area.y - area.h, area.w, area.h}, o.transform,
                                  portrait ? 40 : 1)),
                  0);
        const auto [r, g, b] = pixel(shot("marker"), view.x + px, view.y + py);
        EXPECT_EQ(r, 255);
        EXPECT_NEAR(g, 130, 2);
        EXPECT_EQ(b, 0);
        if (portrait) {
            // Left of the portrait area: clamped to its edge.
            const std::vector<std::string> outside = click(view.x + 10, view.y + py);
            ASSERT_GE(outside.size(), 2u);
            std::istringstream(outside[outside.size() - 2]) >> x >> y >> buttons;
            EXPECT_EQ(o.value == 1 ? y : 32768 - y, 0) << outside[outside.size() - 2];
        }
    }
    orientation(0);

    // A wheel click upwards is an emulated swipe up from the pointer: one finger that rises, then lifts.
    Xdotool({"mousemove", std::to_string(view.x + 512), std::to_string(view.y + 288), "click", "4"});
    std::vector<std::pair<int, int>> finger;
    for (const Input& in : untilLifted()) {
        if (in.type == "tuch" && !Touches(in).empty()) finger.push_back(Touches(in).begin()->second);
    }
    ASSERT_GE(finger.size(), 2u);
    EXPECT_NEAR(finger.front().first, 16384, 200);
    EXPECT_NEAR(finger.front().second, 16384, 200);
    EXPECT_LT(finger.back().second, finger.front().second);

    // Trackpad gestures: a two-finger scroll drags one finger, a pinch moves two apart.
    frontend_->command("scroll begin 512 288");
    std::vector<Input> scroll = inputUntil("tuch");
    ASSERT_EQ(Touches(scroll.back()).size(), 1u);
    const std::pair<int, int> start = Touches(scroll.back()).begin()->second;
    frontend_->command("scroll 0 -100");
    scroll = inputUntil("tuch");
    ASSERT_EQ(Touches(scroll.back()).size(), 1u);
    EXPECT_EQ(Touches(scroll.back()).begin()->second.first, start.first);
    EXPECT_NEAR(Touches(scroll.back()).begin()->second.second - start.second, 3277, 2);  // 0.1 down
    frontend_->command("scroll end 0 0");
    EXPECT_TRUE(Touches(inputUntil("tuch").back()).empty());
    frontend_->command("zoom begin 512 288");
    frontend_->command("zoom 0.5");
    std::vector<Input> zoom = inputUntil("tuch", 2);
    const auto fingers = Touches(zoom.back());
    ASSERT_EQ(fingers.size(), 2u);
    EXPECT_NEAR(fingers.at(0).second - 16384, 0.25 * 32768, 2);
    EXPECT_NEAR(16384 - fingers.at(1).second, 0.25 * 32768, 2);
    frontend_->command("zoom end 0 0");
    EXPECT_TRUE(Touches(inputUntil("tuch").back()).empty());

    // The control bar: Back and Menu as the guest's keys, Home and Settings through the guest's agent.
    drain();
    press("Back");
    EXPECT_EQ(KeyBytes(inputUntil("kbrd", 2)), (std::vector<std::string> {"01", "81"}));
    press("Menu");
    EXPECT_EQ(KeyBytes(inputUntil("kbrd", 4)), (std::vector<std::string> {"e0", "5d", "e0", "dd"}));
    press("Home");
    ASSERT_TRUE(agentGot("/home"));
    press("Settings");
    ASSERT_TRUE(agentGot("/runex"));
    EXPECT_EQ(agentRequests("/runex").back(),
              "/runex?foo=com.tervalonix.settings/com.tervalonix.settings.SettingsActivity");

    // Full screen: the whole screen above the control bar, the guest letter-boxed between black bars.
    press("FullScreen");
    ASSERT_TRUE(SpinUntil([&] { return where("view") == Rect {0, 0, 1440, 860}; })) << where("view");
    EXPECT_EQ(where("area"), (Rect {0, 25, 1440, 810}));
    EXPECT_EQ(Over(awaitFrame({0, 25, 1440, 810}, "none", 24)), 0);
    const std::string bars = shot("fullscreen");
    EXPECT_EQ(notBlack(bars, {0, 0, 1440, 25}), 0);
    EXPECT_EQ(notBlack(bars, {0, 835, 1440, 25}), 0);
    orientation(1);
    EXPECT_EQ(where("area"), (Rect {478, 0, 483, 860}));
    EXPECT_EQ(Over(awaitFrame({478, 0, 483, 860}, "rotate90", 40)), 0);
    EXPECT_EQ(notBlack(shot("portrait"), {0, 0, 478, 860}), 0);
    orientation(0);
    press("FullScreen");
    EXPECT_TRUE(SpinUntil([&] { return where("view") == view; })) << where("view");
}

// In GL mode the renderer's GL view lies over the guest area: unmodified es2tri through the drop-in libraries shows
// there as it shows natively; clicks on it reach the guest; the pointer overlays stay above it, show only while the
// console window is active, and a detached pointer lifts its finger; the renderer's debug keys act while held.
TEST_F(ConsoleWindowTest, GlModeRendererViewPointersAndDebugKeys) {
    // es2tri natively first, in its own window at the screen's corner: grey backdrop and triangle.
    const std::string native = sandbox_.root() + "/es2tri-native.png";
    {
        Child es2tri = Spawn({"/usr/bin/es2tri"});
        ASSERT_TRUE(SpinUntil([&] { return pixel(shot("es2tri-native"), 5, 5) == std::make_tuple(102, 102, 102); }));
        Dispose(es2tri);
    }
    start(300, 300, ", 'GlMode': 1");
    Rect subview;
    ASSERT_TRUE(SpinUntil([&] { return (subview = where("subview")).w == 300; })) << where("subview");
    EXPECT_EQ(subview, where("view"));

    SpawnOptions dropIn;
    dropIn.environment = {{"LD_LIBRARY_PATH", QOR_TEST_DROPIN_DIR}, {"QOR_TEST_PGA_POST_ON_SWAP", "1"}};
    dropIn.captureStdout = false;
    dropIn.captureStderr = false;
    Child es2tri = Spawn({"/usr/bin/es2tri"}, dropIn);
    // Its own (unused) X11 window opens at the screen's corner, over the console: out of the way with it.
    Xdotool({"search", "--sync", "--name", "OpenGL ES 2.x tri", "windowmove", "1100", "550"});
    std::string through;
    ASSERT_TRUE(SpinUntil([&] {
        through = shot("es2tri-console");
        return pixel(through, subview.x + 5, subview.y + 5) == std::make_tuple(102, 102, 102);
    }));
    const std::string same = Tool({"/usr/bin/python3", Shots(), "shots", native, "0", "0", through,
                                   std::to_string(subview.x), std::to_string(subview.y), "300", "300", "3"});
    EXPECT_EQ(Over(same), 0) << same;

    // A click on the GL view falls through to the console's view: the guest gets it at (0.25, 0.5).
    drain();
    EXPECT_EQ(click(subview.x + 75, subview.y + 150), (std::vector<std::string> {"8192 16384 0", "8192 16384 1",
                                                                                  "8192 16384 0"}));

    // Pointers: game pad 0 takes slot 3 (touch slot 12), placed at (128, 128) of the GL view, above it.
    drain();
    ASSERT_EQ(ask("cursor attach 0", "cursor"), (std::vector<std::string> {"0 shown 1 at 0.426667 0.426667"}));
    ask("cursor click 0 1", "cursor");
    auto touches = Touches(inputUntil("tuch", 2).back());  // attached (not touching), then clicked
    ASSERT_EQ(touches.count(12), 1u);
    EXPECT_EQ(touches.at(12), std::make_pair(static_cast<int>(128.0f / 300 * 32768), static_cast<int>(128.0f / 300 * 32768)));
    std::string found;
    ASSERT_TRUE(SpinUntil([&] {
        found = Python({"find", shot("pointer"), "255", "128", "0", std::to_string(subview.x), std::to_string(subview.y),
                        "300", "300"});
        return found != "none\n";
    }));
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::istringstream(found) >> x0 >> y0 >> x1 >> y1;
    EXPECT_NEAR((x0 + x1) / 2, subview.x + 128, 2) << found;
    EXPECT_NEAR((y0 + y1) / 2, subview.y + 128, 2) << found;
    // Remote client 3 shares the slot; identity 5 has none.
    ask("cursor attach 19", "cursor");
    ask("cursor attach 5", "cursor");
    EXPECT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "Cursor slot ID 3 already has a pointer", 60s));
    EXPECT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "Cannot find cursor slot for identity 5", 60s));
    // Clamped to the view: the touch at its top right corner.
    EXPECT_EQ(ask("cursor move 0 10000 -10000", "cursor"), (std::vector<std::string> {"0 shown 1 at 1.000000 0.000000"}));
    touches = Touches(inputUntil("tuch").back());
    EXPECT_EQ(touches.at(12), std::make_pair(32768, 0));

    // Another window takes the focus: the pointer hides, its moves still touch.
    Child other = Spawn({"/usr/bin/xclock", "-geometry", "100x100+1300+700"});
    Tool({"/usr/bin/xdotool", "search", "--sync", "--class", "xclock", "windowfocus"});
    ASSERT_TRUE(SpinUntil([&] { return ask("cursor move 0 -150 150", "cursor").back().starts_with("0 shown 0"); }));
    touches = Touches(inputUntil("tuch").back());
    EXPECT_EQ(touches.count(12), 1u);
    EXPECT_EQ(Python({"find", shot("hidden"), "255", "128", "0", std::to_string(subview.x), std::to_string(subview.y),
                      "300", "300"}),
              "none\n");
    Tool({"/usr/bin/xdotool", "search", "--name", "Tervalonix Orvanta", "windowfocus"});
    EXPECT_TRUE(SpinUntil([&] { return ask("cursor move 0 0 0", "cursor").back().starts_with("0 shown 1"); }));
    Dispose(other);
    // Detaching the clicked pointer lifts its finger.
    drain();
    ask("cursor detach 0", "cursor");
    EXPECT_EQ(Touches(inputUntil("tuch").back()).count(12), 0u);

    Dispose(es2tri);

    // The renderer's debug keys, held without auto-repeat, while a guest program posts frames: Ctrl+Alt+O prints
    // the statistics line, Ctrl+Alt+T traces the calls into the log.
    DrivenProgram guest({TestSupport::TestProgram("GlesGuest"), "compose", "300", "300"});
    guest.Send("next");
    guest.Expect("posted");
    Tool({"/usr/bin/xset", "r", "off"});
    Xdotool({"mousemove", std::to_string(subview.x + 150), std::to_string(subview.y + 150), "click", "1"});
    const auto postUntil = [&](const std::function<bool()>& done) {
        return SpinUntil([&] {
            guest.Send("post");
            guest.Expect("posted");
            return done();
        });
    };
    Xdotool({"keydown", "ctrl+alt+o"});
    EXPECT_TRUE(postUntil([&] { return frontend_->prints(":::::: FPS", 100ms); }));
    Xdotool({"keyup", "o", "alt", "ctrl"});
    Xdotool({"keydown", "ctrl+alt+t"});
    EXPECT_TRUE(postUntil([&] { return FrontendLog().find("CTL: ctlPostFramebuffer") != std::string::npos; }));
    Xdotool({"keyup", "t", "alt", "ctrl"});
    guest.Send("quit");
}

// In GL mode the guest area shows what the guest's compositor posts. GlesGuest is application and compositor on two
// connections: the application draws each drawing scene of the oracle tests and swaps, the compositor draws its layer
// inside a frame of its own and posts. The guest area equals that composition drawn by Mesa's own OpenGL ES; the
// guest's orientations 1-3 turn it as Pillow turns it; full screen scales it into the letter-boxed guest area between
// black bars.
TEST_F(ConsoleWindowTest, GlModeGuestAreaShowsTheCompositionAsMesaDrawsIt) {
    constexpr int kSize = 300;
    const std::string size = std::to_string(kSize);
    start(kSize, kSize, ", 'GlMode': 1");
    Rect subview;
    ASSERT_TRUE(SpinUntil([&] { return (subview = where("subview")).w == kSize; })) << where("subview");
    DrivenProgram guest({TestSupport::TestProgram("GlesGuest"), "compose", size, size});

    // The area of the screen against Mesa's composition after a transform of screen_check.py, in screenshots until
    // no channel differs by more than tolerance (the view shows a post when the renderer gets round to it); the last
    // comparison's line.
    std::string expected;
    const auto shows = [&](const std::string& name, const Rect& at, const std::string& transform, int tolerance) {
        std::string line;
        SpinUntil([&] {
            line = Tool({"/usr/bin/python3", Shots(), "compare", shot(name), std::to_string(at.x),
                         std::to_string(at.y), std::to_string(at.w), std::to_string(at.h), expected, size, size,
                         transform, std::to_string(tolerance)});
            return Over(line) == 0;
        });
        return line;
    };

    for (const GlesScene& scene : GlesScenes()) {
        if (scene.draw == nullptr) continue;
        SCOPED_TRACE(scene.name);
        guest.Send("next");
        ASSERT_EQ(guest.Expect("posted"), std::string("posted ") + scene.name);
        const std::string pixels = GlesNativeComposition(scene, kSize);
        ASSERT_FALSE(pixels.empty()) << "no OpenGL ES context from Mesa";
        expected = sandbox_.root() + "/expected-" + scene.name + ".rgba";
        WriteFile(expected, pixels);
        const std::string line = shows(std::string("composition-") + scene.name, subview, "none", 3);
        EXPECT_EQ(Over(line), 0) << line;
    }

    // The guest turned: the same square area, the frame turned counter-clockwise by a quarter per step.
    for (int turn = 1; turn <= 3; ++turn) {
        SCOPED_TRACE("orientation " + std::to_string(turn));
        orientation(turn);
        EXPECT_EQ(where("subview"), subview);
        guest.Send("post");
        guest.Expect("posted");
        const std::string line = shows("composition-turned-" + std::to_string(turn), subview,
                                       "rotate" + std::to_string(90 * turn), 3);
        EXPECT_EQ(Over(line), 0) << line;
    }
    orientation(0);

    // Full screen, by the control bar's button: the view takes the screen above the control bar, the square guest
    // area its middle, and the GL view lies over it (not under the console's view, which going full screen raises):
    // the frame as Pillow's bilinear scaling enlarges it, black bars beside it.
    press("FullScreen");
    ASSERT_TRUE(SpinUntil([&] { return where("view") == Rect {0, 0, 1440, 860}; })) << where("view");
    EXPECT_EQ(where("area"), (Rect {290, 0, 860, 860}));
    Rect full;
    ASSERT_TRUE(SpinUntil([&] { return (full = where("subview")) == Rect {290, 0, 860, 860}; })) << full;
    guest.Send("post");
    guest.Expect("posted");
    const std::string line = shows("composition-fullscreen", full, "resize", 6);
    EXPECT_EQ(Over(line), 0) << line;
    const std::string bars = shot("composition-fullscreen");
    EXPECT_EQ(notBlack(bars, {0, 0, 290, 860}), 0);
    EXPECT_EQ(notBlack(bars, {1150, 0, 290, 860}), 0);
    press("FullScreen");
    EXPECT_TRUE(SpinUntil([&] { return where("subview") == subview; })) << where("subview");
}

// With the boot messages hidden, the first 15 display ticks after launch are black, then the splash and its
// animation show, one frame of the animation a tick.
TEST_F(ConsoleWindowTest, LoadingSplashAfterFifteenBlackTicks) {
    start(1024, 576, ", 'HideBootMessages': 1", true);
    const Rect view = where("view");
    for (int tick = 1; tick <= 15; ++tick) {
        ASSERT_EQ(ask("tick connecting", "loading"), (std::vector<std::string> {std::to_string(tick)}));
    }
    EXPECT_EQ(notBlack(shot("blank"), view), 0);
    // The 16th: the backdrop, the logo, the branding, the text and the animation's frame 15 % 8 = 7, whose lit
    // segment is the last of eight across the middle half of the view.
    ask("tick connecting", "loading");
    const auto lit = [&](int segment) {
        const int x = view.x + 1024 * 3 / 8 + (segment * 16 + 8) * 2;
        const int y = view.y + static_cast<int>(576 * 0.65);
        return pixel(shot("loading"), x, y) == std::make_tuple(255, 255, 255);
    };
    ASSERT_TRUE(SpinUntil([&] { return lit(7); }));
    EXPECT_EQ(pixel(shot("loading"), view.x + 5, view.y + 5), std::make_tuple(16, 32, 64));
    EXPECT_FALSE(lit(0));
    ask("tick connecting", "loading");
    EXPECT_TRUE(SpinUntil([&] { return lit(0); }));
    EXPECT_FALSE(lit(7));
}

// Under a window manager (openbox) with a panel along the bottom of the screen (trayer, a dock that keeps its strip
// free of windows): the console window maps once, at its place and size; what it shows from that moment is black
// (also while its program has not yet painted anything) or what it shows once the guest is up, never the desktop
// under it or a window of another colour; its frame, title bar included, is 30 pixels from the left and 10 below
// the top of the free area. Keys the console keeps for itself and a focus that moves to another window leave no key
// held at the guest. Full screen is the window manager's state, above the panel: the guest area and the control bar
// show whole, Escape still goes to the guest as Back, and the control bar's button leaves it; the window is back
// where and as large as it was, also after the user moved it.
TEST_F(ConsoleWindowTest, UnderAWindowManagerWithAPanel) {
    SpawnOptions quiet;
    quiet.captureStdout = false;
    quiet.captureStderr = false;
    // The window manager runs its start-up command once it manages the screen: a panel mapped earlier, while it
    // was still starting, was now and then never managed on a busy machine, and its strip never kept free.
    SpawnOptions talking = quiet;
    talking.captureStdout = true;
    Child manager = Spawn({"/usr/bin/openbox", "--sm-disable", "--startup", "echo managing"}, talking);
    std::string said;
    ASSERT_TRUE(WaitForOutput(manager.stdoutFd, &said, "managing\n")) << said;
    Child panel = Spawn({"/usr/bin/trayer", "--edge", "bottom", "--widthtype", "percent", "--width", "100",
                         "--height", "100", "--tint", "0x2040c0", "--transparent", "false", "--SetDockType", "true",
                         "--SetPartialStrut", "true"},
                        quiet);
    ASSERT_TRUE(SpinUntil([&] {
        return RunProgram({"/usr/bin/xprop", "-root", "_NET_WORKAREA"}).out.find("= 0, 0, 1440, 800") !=
               std::string::npos;
    })) << RunProgram({"/usr/bin/xprop", "-root", "_NET_WORKAREA"}).out << "the panel: "
         << [&] {
                const std::optional<int> ended = WaitExit(panel, 0ms);
                return ended ? "ended, status " + std::to_string(*ended)
                             : RunProgram({"/usr/bin/xdotool", "search", "--class", "trayer"}).out;
            }();
    const auto panelColour = pixel(shot("panel"), 720, 850);
    EXPECT_NE(panelColour, std::make_tuple(0, 0, 0));

    // From the map to the guest's picture, on a desktop of a colour that nothing of the console shows, with the
    // console's program stopped as its window maps (as if the machine were slow to let it paint).
    MapWatch watch(0x406040);
    start(1024, 576);
    const Rect view = where("view");
    EXPECT_EQ(Over(awaitFrame(view, "none", 1)), 0);
    const std::vector<std::string>& pictures = watch.stop();
    const std::string shown = watch.grab();
    const std::string window = consoleWindow();
    const Placement windowed = placement(window);
    EXPECT_EQ(watch.stopped(), frontend_->pid());
    const Rect mapped {watch.mapped().x, watch.mapped().y, watch.mapped().w, watch.mapped().h};
    EXPECT_EQ(mapped, windowed.client);
    ASSERT_FALSE(pictures.empty());
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i) + " after the map");
        keep("mapped-" + std::to_string(i), pictures[i], watch.width(), watch.height());
        // Before the console's first paint, black; then black or what the console shows at last.
        std::vector<const std::string*> known;
        if (i > 0) known.push_back(&shown);
        EXPECT_EQ(Unexpected(pictures[i], known, watch.width(), mapped, 2), 0);
    }

    // Windowed: the frame's top left, title bar included, 30 pixels from the left and 10 below the top of the free
    // area; the guest area, as large as the guest's display, at the top of the window's own area below the menu
    // bar, where the guest's picture shows.
    EXPECT_FALSE(windowed.fullScreen);
    EXPECT_GT(windowed.top, 0) << windowed;
    EXPECT_EQ(windowed.frame().x, 30) << windowed;
    EXPECT_EQ(windowed.frame().y, 10) << windowed;
    EXPECT_EQ(view.w, 1024);
    EXPECT_EQ(view.h, 576);
    EXPECT_EQ(view.x, windowed.client.x);
    EXPECT_GT(view.y, windowed.client.y);
    EXPECT_LE(view.y + view.h, windowed.client.y + windowed.client.h);

    // The mapping dialog's hot key: the guest lets go of Control and Super as the dialog opens, before the user
    // does (those releases go to the dialog).
    click(view.x + 5, view.y + 5);
    drain();
    Xdotool({"keydown", "ctrl", "keydown", "super", "key", "i"});
    Tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Input Mapping"});
    EXPECT_EQ(KeyBytes(inputUntil("kbrd", 6)), (std::vector<std::string> {"1d", "e0", "5b", "e0", "db", "9d"}));
    Xdotool({"keyup", "super", "keyup", "ctrl"});
    Tool({"/usr/bin/xdotool", "search", "--sync", "--name", "Input Mapping", "windowfocus", "--sync"});
    Xdotool({"key", "Escape"});
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "-[InputMapperPanel cancelClicked:]", 60s));
    // Another window takes the focus while Shift is held: the guest lets go of it.
    click(view.x + 5, view.y + 5);
    drain();
    Xdotool({"keydown", "shift"});
    EXPECT_EQ(KeyBytes(inputUntil("kbrd")), (std::vector<std::string> {"2a"}));
    Child other = Spawn({"/usr/bin/xmessage", "-geometry", "+1100+300", "elsewhere"}, quiet);
    Tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--class", "xmessage", "windowactivate", "--sync"});
    EXPECT_EQ(KeyBytes(inputUntil("kbrd")), (std::vector<std::string> {"aa"}));
    Xdotool({"keyup", "shift"});
    Dispose(other);

    // The user moves the window; full screen and back bring it back there.
    Tool({"/usr/bin/xdotool", "windowmove", window, "200", "150"});
    Placement moved;
    ASSERT_TRUE(SpinUntil([&] { return (moved = placement(window)).client.x != windowed.client.x; })) << moved;
    ASSERT_TRUE(SpinUntil([&] { return where("view").x != view.x; }));
    const Rect movedView = where("view");
    press("FullScreen");
    Placement full;
    ASSERT_TRUE(SpinUntil([&] { return (full = placement(window)).fullScreen && full.client == Rect {0, 0, 1440, 900}; }))
        << full;
    ASSERT_TRUE(SpinUntil([&] { return where("view") == Rect {0, 0, 1440, 860}; })) << where("view");
    EXPECT_EQ(where("area"), (Rect {0, 25, 1440, 810}));
    // The guest area whole, the panel under the console.
    EXPECT_EQ(Over(awaitFrame({0, 25, 1440, 810}, "none", 24)), 0);
    const std::vector<std::string> colour = {std::to_string(std::get<0>(panelColour)),
                                             std::to_string(std::get<1>(panelColour)),
                                             std::to_string(std::get<2>(panelColour))};
    std::vector<std::string> find = {"find", shot("fullscreen-wm")};
    find.insert(find.end(), colour.begin(), colour.end());
    find.insert(find.end(), {"0", "0", "1440", "900"});
    EXPECT_EQ(Python(find), "none\n");
    // Escape is the guest's Back, and the window stays in full screen.
    drain();
    Xdotool({"key", "Escape"});
    EXPECT_EQ(KeyBytes(inputUntil("kbrd", 2)), (std::vector<std::string> {"01", "81"}));
    EXPECT_TRUE(placement(window).fullScreen);
    // The control bar's button, where the panel lies under the console, leaves it.
    press("FullScreen");
    Placement back;
    EXPECT_TRUE(SpinUntil([&] { return (back = placement(window)) == moved; })) << back << " not " << moved;
    EXPECT_TRUE(SpinUntil([&] { return where("view") == movedView; })) << where("view");
    EXPECT_EQ(Over(awaitFrame(movedView, "none", 1)), 0);
}
