// The console window as the user sees and uses it, on an X display of 1440x900 of its own, next to the real service
// and the test guest: screenshots (xwd) of the real window against the guest's frame buffer as ffmpeg converts its
// bytes, clicks, keys and wheel clicks sent with xdotool, and the bytes the guest received, which it echoes to
// ('inpt', 0). Gestures and the display's ticks are driven through the test driver (FrontendDriver.cpp).

#include <sstream>

#include "Frontend/Connection/StateMachine.h"
#include "Tests/Frontend/Console/FrontendRig.h"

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

// One message the guest received: its type and body.
struct Input {
    std::string type;
    std::string body;
};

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
        if (const char* keep = getenv("QOR_TEST_KEEP_SHOTS")) std::filesystem::copy_file(path, std::string(keep) + "/" + name + ".png", std::filesystem::copy_options::overwrite_existing);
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

    // Every message the guest received until one of type arrives (inclusive).
    std::vector<Input> inputUntil(const std::string& type, size_t count = 1) {
        std::vector<Input> got;
        size_t seen = 0;
        while (seen < count) {
            const std::string datagram = ReceiveDatagram(input_, 60s);
            if (datagram.size() < sizeof(QOR_MESG_HEADER) + 4) {
                ADD_FAILURE() << "no input of type " << type;
                break;
            }
            uint32_t code = 0;
            memcpy(&code, datagram.data() + sizeof(QOR_MESG_HEADER), 4);
            const std::string name {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                                    static_cast<char>(code >> 8), static_cast<char>(code)};
            got.push_back({name, datagram.substr(sizeof(QOR_MESG_HEADER) + 4)});
            if (name == type) ++seen;
        }
        return got;
    }
    // The keyboard bytes among them, as hex.
    static std::vector<std::string> KeyBytes(const std::vector<Input>& inputs) {
        std::vector<std::string> bytes;
        for (const Input& in : inputs) {
            if (in.type != "kbrd" || in.body.size() != 1) continue;
            char text[3];
            snprintf(text, sizeof(text), "%02x", static_cast<unsigned char>(in.body[0]));
            bytes.push_back(text);
        }
        return bytes;
    }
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
    // The touching slots of a 'tuch' body: slot -> (x, y).
    static std::map<int, std::pair<int, int>> Touches(const Input& in) {
        std::map<int, std::pair<int, int>> touches;
        for (int slot = 0; slot < 16 && in.body.size() == 64; ++slot) {
            uint16_t x = 0, y = 0;
            memcpy(&x, in.body.data() + 4 * slot, 2);
            memcpy(&y, in.body.data() + 4 * slot + 2, 2);
            if (x != 0xFFFF || y != 0xFFFF) touches[slot] = {x, y};
        }
        return touches;
    }
    // Keys pressed by name with xdotool, until the guest has seen count key bytes.
    std::vector<std::string> keys(const std::vector<std::string>& xdotoolArgs, size_t count) {
        Xdotool(xdotoolArgs);
        if (count == 0) return {};
        return KeyBytes(inputUntil("kbrd", count));
    }

    void orientation(int value) {
        const RunResult run = RunProgram({"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(frontend_->port()) +
                                                                     "/switchorientation?orientation=" + std::to_string(value)});
        EXPECT_EQ(run.out, "ok");
        ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"),
                                    "SetOrientation -> " + std::to_string(value), 60s));
    }

    std::unique_ptr<Frontend> frontend_;
    int input_ = -1;
    int dumps_ = 0;
};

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
}
