// The input mapper in the front-end as the user drives it, next to the real service and the test guest, on an X
// display of its own: SDL virtual joysticks with the ids of shipped pads in the front-end's own process (the test
// driver's pad commands), keys sent with xdotool, the foreground package set with curl through /topActivityInfo,
// the mapping panel opened with its hot key and Edit sending the file to a recording xdg-open, and a front-end whose
// SDL cannot start joysticks (a preloaded library makes it fail). The judges are the bytes the guest received
// (echoed to ('inpt', 0)) and the requests its agent logged.

#include <sys/stat.h>

#include "Frontend/Connection/StateMachine.h"
#include "Tests/Frontend/Console/FrontendRig.h"
#include "Tests/Frontend/Devices/DevicesRig.h"

namespace {

using namespace FrontendRig;

// The set-1 bytes of a key pressed and released.
std::vector<std::string> Stroke(const std::vector<std::string>& press) {
    std::vector<std::string> bytes = press;
    for (std::string byte : press) {
        if (byte != "e0") {
            char text[3];
            snprintf(text, sizeof(text), "%02x", std::stoi(byte, nullptr, 16) | 0x80);
            byte = text;
        }
        bytes.push_back(byte);
    }
    return bytes;
}

void Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult run = RunProgram(argv);
    EXPECT_EQ(run.status, 0) << run.err;
}

class InputMapperConsoleTest : public FrontendService {
protected:
    void TearDown() override {
        if (input_ != -1) MonitorClose(input_);
        frontend_.reset();
        FrontendService::TearDown();
    }

    void start(const std::string& guestConfig = "", const std::map<std::string, std::string>& more = {},
               const std::string& androidMore = "") {
        configureFrontend("", guestConfig, androidMore);
        ASSERT_GT(startService(), 0);
        input_ = MonitorConnect((sandbox_.rendezvous() + "/input").c_str());
        ASSERT_EQ(MonitorSubscribe(input_, GUEST_BUS_INPUT_ECHO), 0);
        frontend_ = startDriver({}, more);
        ASSERT_TRUE(frontend_->reaches(StateMachine::CONNECTED)) << FrontendLog();
    }

    // The driver's answer line to a command that starts with prefix.
    std::string ask(const std::string& command, const std::string& prefix) {
        const size_t before = frontend_->output().size();
        frontend_->command(command);
        for (const std::string& line : SplitLines(frontend_->output().substr(before))) {
            if (line.starts_with(prefix + " ")) return line.substr(prefix.size() + 1);
        }
        return "";
    }

    // The guest's agent requests from the n-th on, with their queries as parse_qs reads them.
    std::vector<std::string> requestsFrom(size_t n, const std::string& path) {
        std::vector<std::string> found;
        const std::vector<std::string> all = agentRequests(path);
        for (size_t i = n; i < all.size(); ++i) found.push_back(ParseQs(all[i]));
        return found;
    }
    // A pointer's position as fractions of the GL view.
    std::pair<float, float> cursor(int id) {
        std::istringstream line(ask("cursor move " + std::to_string(id) + " 0 0", "cursor"));
        std::string word;
        float x = -1, y = -1;
        line >> word >> word >> word >> word >> x >> y;  // "<id> shown <0|1> at X Y"
        return {x, y};
    }

    // Keys until the guest has count key bytes.
    std::vector<std::string> keyBytes(size_t count) { return KeyBytes(InputUntil(input_, "kbrd", count)); }

    void topActivity(const std::string& package) {
        const RunResult run = RunProgram({"/usr/bin/curl", "-s", "--data-urlencode", "packageName=" + package,
                                          "--data-urlencode", "activityName=Main",
                                          "http://127.0.0.1:" + std::to_string(frontend_->port()) + "/topActivityInfo"});
        EXPECT_EQ(run.out, "ok");
    }

    // Focuses the console with a click on its view; what the click sent is read away.
    void focusConsole() {
        std::istringstream where(ask("where", "view"));
        int x = 0, y = 0;
        where >> x >> y;
        Xdotool({"mousemove", std::to_string(x + 5), std::to_string(y + 5), "click", "1"});
        InputUntil(input_, "mous", 2);
        Drain(input_);
    }

    std::unique_ptr<Frontend> frontend_;
    int input_ = -1;
};

}  // namespace

TEST_F(InputMapperConsoleTest, GamePadsReachTheGuestAsTheDatabaseAndDefaultMappingSay) {
    // GL mode: the pointers the right sticks move exist above the renderer's view.
    start("", {}, "'FrameBuffer': {'0': {'Width': 300, 'Height': 300, 'Depth': 16, 'GlMode': 1}}");
    ASSERT_TRUE(SpinUntil([&] { return ask("where", "subview").find(" 300 300") != std::string::npos; }));
    // Mappings apply once the guest names the application in front: one without a file of its own uses DEFAULT.cfg.
    topActivity("com.example.game");
    // An Xbox 360 pad: the guest's agent hears of pad 0 with its layout.
    size_t attaches = agentRequests("/controller_attach").size();
    ASSERT_EQ(ask("pad add 045e 028e", "pad"), "0");
    ASSERT_TRUE(agentGot("/controller_attach", attaches + 1)) << FrontendLog();
    EXPECT_EQ(requestsFrom(attaches, "/controller_attach"), (std::vector<std::string> {"id=0\ntype=Xbox\n"}));
    EXPECT_NE(FrontendLog().find("Found gamepad with ID 045e:028e"), std::string::npos);
    Drain(input_);

    // Buttons and the hat press the keys DEFAULT.cfg gives them; the right trigger is Back.
    struct Case {
        const char* name;
        std::vector<std::string> commands;  // pressed, then released
        std::vector<std::string> bytes;
    };
    const Case cases[] = {
        {"A is Enter", {"pad button 0 0 1", "pad button 0 0 0"}, Stroke({"1c"})},
        {"B is Space", {"pad button 0 1 1", "pad button 0 1 0"}, Stroke({"39"})},
        {"hat up is Up", {"pad hat 0 1", "pad hat 0 0"}, Stroke({"e0", "48"})},
        {"hat right is Right", {"pad hat 0 2", "pad hat 0 0"}, Stroke({"e0", "4d"})},
        {"left stick down is Down", {"pad axis 0 1 32767", "pad axis 0 1 0"}, Stroke({"e0", "50"})},
        {"right trigger is Back", {"pad axis 0 5 32767", "pad axis 0 5 -32768"}, Stroke({"01"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& command : c.commands) frontend_->command(command);
        EXPECT_EQ(keyBytes(c.bytes.size()), c.bytes);
    }

    // Select is the guidance button, Start is Home.
    const size_t pressed = agentRequests("/controller_guidance_pressed").size();
    const size_t released = agentRequests("/controller_guidance_released").size();
    frontend_->command("pad button 0 6 1");
    frontend_->command("pad button 0 6 0");
    ASSERT_TRUE(agentGot("/controller_guidance_released", released + 1)) << log();
    EXPECT_EQ(requestsFrom(pressed, "/controller_guidance_pressed"), (std::vector<std::string> {"id=0\ntype=Xbox\n"}));
    const size_t homes = agentRequests("/home").size();
    frontend_->command("pad button 0 7 1");
    frontend_->command("pad button 0 7 0");
    EXPECT_TRUE(agentGot("/home", homes + 1)) << log();

    // The right stick moves pointer 0 while it is deflected; the left trigger touches where it is (slot 12).
    const std::pair<float, float> home = cursor(0);
    EXPECT_NEAR(home.first, 128.0f / 300, 1e-3);
    frontend_->command("pad axis 0 3 32767");
    ASSERT_TRUE(SpinUntil([&] { return cursor(0).first > home.first + 0.05f; })) << cursor(0).first;
    frontend_->command("pad axis 0 3 0");
    EXPECT_NEAR(cursor(0).second, home.second, 1e-3);
    Drain(input_);
    frontend_->command("pad axis 0 2 32767");
    std::vector<Input> touched = InputUntil(input_, "tuch");
    ASSERT_FALSE(touched.empty());
    EXPECT_EQ(Touches(touched.back()).count(12), 1u);
    frontend_->command("pad axis 0 2 -32768");
    for (touched = InputUntil(input_, "tuch"); !touched.empty() && Touches(touched.back()).count(12) != 0;) {
        touched = InputUntil(input_, "tuch");
    }
    ASSERT_FALSE(touched.empty());

    // A DualShock 4 and a pad the database does not know take the next ids; the unknown one has no layout.
    attaches = agentRequests("/controller_attach").size();
    ASSERT_EQ(ask("pad add 054c 05c4", "pad"), "1");
    ASSERT_TRUE(agentGot("/controller_attach", attaches + 1));
    ASSERT_EQ(ask("pad add 1234 5678", "pad"), "2");
    ASSERT_TRUE(agentGot("/controller_attach", attaches + 2));
    EXPECT_EQ(requestsFrom(attaches, "/controller_attach"),
              (std::vector<std::string> {"id=1\ntype=PlayStation\n", "id=2\ntype=\n"}));
    // Cross on the DualShock is A (Enter); the unknown pad's buttons press nothing, before Space on the Xbox pad.
    frontend_->command("pad button 1 0 1");
    frontend_->command("pad button 1 0 0");
    EXPECT_EQ(keyBytes(2), Stroke({"1c"}));
    frontend_->command("pad button 2 0 1");
    frontend_->command("pad button 2 0 0");
    frontend_->command("pad button 0 1 1");
    frontend_->command("pad button 0 1 0");
    EXPECT_EQ(keyBytes(2), Stroke({"39"}));

    // Pad 3 (an Xbox pad) has pointer 3; pad 4 has none: its right stick moves no pointer. The ids of all pads
    // rest where they are while pad 4's stick is held, until its A reached the guest and pad 0's stick moved
    // pointer 0 (the cursor ticks ran meanwhile).
    ASSERT_EQ(ask("pad add 045e 028e", "pad"), "3");
    ASSERT_EQ(ask("pad add 045e 028e", "pad"), "4");
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "Cannot find cursor slot for identity 4", 60s));
    const std::pair<float, float> three = cursor(3);
    const std::pair<float, float> zero = cursor(0);
    Drain(input_);
    frontend_->command("pad axis 4 3 32767");
    frontend_->command("pad axis 4 4 32767");
    frontend_->command("pad button 4 0 1");
    frontend_->command("pad button 4 0 0");
    EXPECT_EQ(keyBytes(2), Stroke({"1c"}));
    frontend_->command("pad axis 0 4 32767");
    ASSERT_TRUE(SpinUntil([&] { return cursor(0).second > zero.second + 0.05f; }));
    frontend_->command("pad axis 0 4 0");
    EXPECT_EQ(cursor(3), three);
    EXPECT_EQ(cursor(0).first, zero.first);

    // Pad 0 goes and comes back: it gets id 0 again.
    const size_t detaches = agentRequests("/controller_detach").size();
    attaches = agentRequests("/controller_attach").size();
    frontend_->command("pad remove 0");
    ASSERT_TRUE(agentGot("/controller_detach", detaches + 1));
    EXPECT_EQ(requestsFrom(detaches, "/controller_detach"), (std::vector<std::string> {"id=0\ntype=Xbox\n"}));
    ASSERT_EQ(ask("pad add 045e 028e", "pad"), "5");
    ASSERT_TRUE(agentGot("/controller_attach", attaches + 1));
    EXPECT_EQ(requestsFrom(attaches, "/controller_attach"), (std::vector<std::string> {"id=0\ntype=Xbox\n"}));

    // With "LeftStick = Tilt" in the package's file the left stick tilts the device (unit vectors, level is
    // (0, 0, 1)): the guest's accelerometer reports leave the level vector while the stick is pushed, and come
    // back to it.
    const std::string folder = Qor::StandardizePath(Qor::kUserInputMapperFolder);
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/com.example.tilt.cfg", "[GamePad]\nLeftStick = Tilt\n");
    topActivity("com.example.tilt");
    DevicesRig::GuestLink guest(sandbox_.rendezvous() + "/guest");
    guest.command(GUEST_DEVICE_SENSOR_START, 0, 0, 20);
    const auto vector = [](const DevicesRig::Relayed& report) {
        double v[3] = {0, 0, 0};
        if (report.body.size() >= 12 + sizeof(v)) memcpy(v, report.body.data() + 12, sizeof(v));
        return std::vector<double> {v[0], v[1], v[2]};
    };
    const auto tilted = [&](const DevicesRig::Relayed& r) {
        return r.endpoint == GUEST_DEVICE_SENSORS && DevicesRig::WordAt(r.body, 0) == 1 &&
               std::abs(vector(r)[0]) + std::abs(vector(r)[1]) > 0.5;
    };
    frontend_->command("pad axis 5 0 32767");
    const std::optional<DevicesRig::Relayed> pushed = guest.next(tilted);
    ASSERT_TRUE(pushed.has_value()) << "no tilted report";
    frontend_->command("pad axis 5 0 0");
    const std::optional<DevicesRig::Relayed> level = guest.next([&](const DevicesRig::Relayed& r) {
        return r.endpoint == GUEST_DEVICE_SENSORS && DevicesRig::WordAt(r.body, 0) == 1 &&
               std::abs(vector(r)[0]) + std::abs(vector(r)[1]) < 0.01 && std::abs(vector(r)[2]) > 0.9;
    });
    EXPECT_TRUE(level.has_value()) << "no level report after the stick came back";
}

// An SDL that cannot start its joysticks leaves game pads off, says so, and the keyboard still reaches the guest.
TEST_F(InputMapperConsoleTest, NoJoysticksLeavesGamePadsOffAndKeysWorking) {
    start("", {{"LD_PRELOAD", TestProgram("libNoJoystick.so")}});
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"),
                                "Cannot start game pads: SDL's joystick subsystem is not available", 60s))
        << FrontendLog();
    EXPECT_NE(FrontendLog().find("Cannot initialize SDL subsystems 0x200: joystick backends unavailable"),
              std::string::npos);
    focusConsole();
    Xdotool({"key", "q"});
    EXPECT_EQ(keyBytes(2), Stroke({"10"}));
}

TEST_F(InputMapperConsoleTest, PackagesPickMappingFilesAndThePanelEditsTheUsersCopy) {
    // A recording xdg-open first on the path: the desktop's handler of files and folders.
    const std::string bin = sandbox_.root() + "/bin";
    const std::string opened = sandbox_.root() + "/opened.txt";
    std::filesystem::create_directories(bin);
    WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    start("'InputMapperEmulatedSwipeDuration': 1500", {{"PATH", bin + ":" + getenv("PATH")}});

    const std::string folder = Qor::StandardizePath(Qor::kUserInputMapperFolder);
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/com.example.tap.cfg", "[Keys]\nQ = Tap (25,50)\n");
    focusConsole();

    // The package's own file maps Q to a tap at (25 %, 50 %): the guest is touched there, then lifted.
    topActivity("com.example.tap");
    Xdotool({"key", "q"});
    std::vector<Input> got = InputUntil(input_, "tuch");
    ASSERT_FALSE(got.empty());
    const std::map<int, std::pair<int, int>> tap = Touches(got.back());
    ASSERT_EQ(tap.size(), 1u);
    EXPECT_EQ(tap.begin()->second, std::make_pair(8192, 16384));
    got = InputUntil(input_, "tuch");
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(Touches(got.back()).empty());
    EXPECT_TRUE(KeyBytes(got).empty());

    // A name that is no package name: logged, the default mapping (Q is a plain key) and nothing written.
    topActivity("../../x");
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"),
                                "Ignoring top package that is no package name: ..%2F..%2Fx", 60s));
    Xdotool({"key", "q"});
    EXPECT_EQ(keyBytes(2), Stroke({"10"}));
    // The panel offers no Edit then: its hot key, Alt+E, Escape.
    Xdotool({"key", "ctrl+super+i"});
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "-[InputMapper showConfigDialog:] -> \n", 60s));
    Xdotool({"search", "--sync", "--name", "Input Mapping", "windowfocus", "--sync"});
    Xdotool({"key", "alt+e", "Escape"});
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "-[InputMapperPanel cancelClicked:]", 60s));
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox_.root())) {
        if (entry.path().filename() == "x.cfg" || entry.path().parent_path() == folder) {
            written.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(written, (std::vector<std::string> {"com.example.tap.cfg"}));
    EXPECT_FALSE(FileExists(opened));
    EXPECT_EQ(FrontendLog().find("editClicked"), std::string::npos);

    // Edit for a package without a file: the template is copied into the user's folder and opened.
    const std::string copy = folder + "/com.example.new.cfg";
    // As xdg-open gets it: a file URL, the blank of "Tervalonix Orvanta" escaped.
    std::string url = "file://" + copy;
    for (size_t blank; (blank = url.find(' ')) != std::string::npos;) url.replace(blank, 1, "%20");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        topActivity("com.example.new");
        ASSERT_TRUE(WaitForFileTextCount(Qor::LogFilePath("FrontendApp.log"), "Top package com.example.new", round + 1,
                                         60s));
        focusConsole();
        Xdotool({"key", "ctrl+super+i"});
        Xdotool({"search", "--sync", "--name", "Input Mapping", "windowfocus", "--sync"});
        Xdotool({"key", "alt+e"});
        ASSERT_TRUE(SpinUntil([&] { return LinesContaining(ReadFile(opened), url).size() == size_t(round + 1); }, 60s))
            << ReadFile(opened) << FrontendLog();
        if (round == 0) {
            EXPECT_EQ(ReadFile(copy), ReadFile(std::string(QOR_INPUT_MAPPER_FILES) + "/TEMPLATE.cfg"));
            // The user edits it; a second Edit opens the edited file and copies nothing over it.
            WriteFile(copy, "[Keys]\nW = Tap (50,80)\n");
        }
    }
    EXPECT_EQ(ReadFile(copy), "[Keys]\nW = Tap (50,80)\n");
    EXPECT_TRUE(WaitForFileTextCount(Qor::LogFilePath("FrontendApp.log"),
                                     "User opened input mapper configs for com.example.new", 2, 60s));
    // Manage opens the user's folder.
    focusConsole();
    Xdotool({"key", "ctrl+super+i"});
    Xdotool({"search", "--sync", "--name", "Input Mapping", "windowfocus", "--sync"});
    Xdotool({"key", "alt+m"});
    std::string folderUrl = "file://" + folder;
    for (size_t blank; (blank = folderUrl.find(' ')) != std::string::npos;) folderUrl.replace(blank, 1, "%20");
    EXPECT_TRUE(SpinUntil([&] { return ReadFile(opened).ends_with(folderUrl + "\n"); }, 60s)) << ReadFile(opened);

    // A swipe requested while one runs is dropped, not delayed: after the first swipe (up, x stays) the guest gets
    // the Back key that was queued behind both, and no touch ever moved sideways.
    Drain(input_);
    frontend_->command("swipe 0.5 0.5 1");
    frontend_->command("swipe 0.5 0.5 3");
    frontend_->command("back");
    got = InputUntil(input_, "kbrd", 2);
    size_t touchStates = 0;
    for (const Input& in : got) {
        for (const auto& [slot, point] : Touches(in)) {
            ++touchStates;
            EXPECT_EQ(point.first, 16384) << "a touch of the second swipe at " << point.first << "," << point.second;
        }
    }
    EXPECT_GT(touchStates, 1u);
    EXPECT_EQ(KeyBytes(got), Stroke({"01"}));
}
