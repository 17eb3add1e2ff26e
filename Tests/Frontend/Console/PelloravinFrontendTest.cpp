// Remote devices against the running front-end, the real service and the test guest. The test runs in a network
// namespace of its own (in_network_namespace.py); the devices, written in Python from the wire format's tables, run
// in a second one and reach the front-end over a veth pair, as phones on the local network would. They find the
// server through the beacon; their Connect, touches, characters, controller buttons and soft keys must arrive at the
// guest's agent and input endpoints; each device's pointer must show over the guest area (screenshots), follow its
// track pad and go with it; the mode text of the application's mapping file must reach them; scapy's hostile
// datagrams must be logged and change nothing. With PelloravinEnabled 0 nothing of it runs.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "Frontend/Connection/StateMachine.h"
#include "Platform/Constants.h"
#include "Tests/Core/Tools/ToolsRig.h"
#include "Tests/Frontend/Devices/DevicesRig.h"
#include "Tests/Frontend/Console/FrontendRig.h"

namespace {

using namespace FrontendRig;

constexpr char kHostSide[] = "10.77.0.1";
constexpr int kServerPort = 10777;
constexpr int kBeaconPort = 10600;

// The devices' process in a network namespace of its own, joined to this one by a veth pair. It takes lines as the
// test driver does, so the front-end's reader serves for it too.
class Devices {
public:
    Devices()
        : process_({"/usr/bin/unshare", "--net", kSystemPython, QOR_TEST_PELLORAVIN_DIR "/remote_devices.py"}, {}) {
        // Until Python answers, unshare may not have left this namespace yet: the peer end would stay here.
        if (!run("pass").starts_with("ok")) throw std::runtime_error("the devices' process does not answer");
        const std::string pid = std::to_string(process_.pid());
        const std::vector<std::vector<std::string>> commands = {
            {"/usr/bin/ip", "link", "add", "plv0", "type", "veth", "peer", "name", "plv1", "netns", pid},
            {"/usr/bin/ip", "addr", "add", std::string(kHostSide) + "/24", "dev", "plv0"},
            {"/usr/bin/ip", "link", "set", "plv0", "up"}};
        for (const std::vector<std::string>& command : commands) {
            const RunResult result = RunProgram(command);
            if (result.status != 0) throw std::runtime_error("veth: " + result.err);
        }
        run("ip('link', 'set', 'lo', 'up'); ip('addr', 'add', '10.77.0.2/24', 'dev', 'plv1'); "
            "ip('link', 'set', 'plv1', 'up')");
    }
    // Runs a line of Python among the devices; its answer ("ok ..." or "error ...").
    std::string run(const std::string& line) {
        process_.command(line);
        const std::vector<std::string> answers = LinesContaining(process_.output(), "done ");
        return answers.empty() ? "error: no answer" : answers.back().substr(answers.back().find("done ") + 5);
    }

private:
    Frontend process_;
};

// The pointers' colours, slot by slot, as the product's images draw their rings.
constexpr const char* kPointerColours[] = {"255 0 255", "0 255 255", "255 255 0", "255 128 0"};

class PelloravinFrontendTest : public FrontendService {
protected:
    // The box "X0 Y0 X1 Y1" (exclusive) of the pointer ring of a slot in a screenshot of the renderer's view, or
    // "none". QOR_TEST_KEEP_SHOTS=<folder> keeps the last screenshot there, to look at.
    std::string pointerBox(int slot) {
        const std::string shot = sandbox_.root() + "/pointers.png";
        const std::string screen = QOR_TEST_CONSOLE_DIR "/console_screen.py";
        const RunResult grab = RunProgram({"/usr/bin/python3", screen, "grab", shot});
        EXPECT_EQ(grab.status, 0) << grab.err;
        if (const char* keep = getenv("QOR_TEST_KEEP_SHOTS")) {
            std::filesystem::copy_file(shot, std::string(keep) + "/pointers.png",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        std::vector<std::string> argv = {"/usr/bin/python3", screen, "find", shot};
        std::istringstream colour(kPointerColours[slot]);
        for (std::string channel; colour >> channel;) argv.push_back(channel);
        for (int value : {view_[0], view_[1], view_[2], view_[3]}) argv.push_back(std::to_string(value));
        const RunResult found = RunProgram(argv);
        EXPECT_EQ(found.status, 0) << found.err;
        return found.out.substr(0, found.out.find('\n'));
    }
    // Waits until the whole ring of the slot's pointer is drawn centred on (x, y) of the renderer's view.
    ::testing::AssertionResult pointerAt(int slot, int x, int y) {
        std::string box;
        const bool there = SpinUntil([&] {
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            box = pointerBox(slot);
            if (sscanf(box.c_str(), "%d %d %d %d", &x0, &y0, &x1, &y1) != 4) return false;
            return x1 - x0 == kRing && y1 - y0 == kRing && std::abs((x0 + x1) / 2 - view_[0] - x) <= 1 &&
                   std::abs((y0 + y1) / 2 - view_[1] - y) <= 1;
        });
        if (there) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "pointer " << slot << " not at " << x << " " << y << " but " << box;
    }
    ::testing::AssertionResult pointerGone(int slot) {
        std::string box;
        if (SpinUntil([&] { return (box = pointerBox(slot)) == "none"; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "pointer " << slot << " still at " << box;
    }
    // The bytes the guest's keyboard endpoint got, from the n-th on.
    std::vector<std::string> keyBytesFrom(size_t n) {
        std::vector<std::string> bytes;
        for (const std::string& line : LinesContaining(log(), "guest: Input kbrd")) {
            bytes.push_back(line.substr(line.size() - 2));
        }
        return std::vector<std::string>(bytes.begin() + static_cast<long>(std::min(n, bytes.size())), bytes.end());
    }
    // The bytes from the n-th on once there are count of them (fewer after the hang limit).
    std::vector<std::string> keysArrive(size_t from, size_t count) {
        SpinUntil([&] { return keyBytesFrom(from).size() >= count; });
        return keyBytesFrom(from);
    }
    // The attaches the agent got for remote devices, as "id=...,type=..." texts.
    std::vector<std::string> remoteAttaches() {
        std::vector<std::string> found;
        for (const std::string& target : agentRequests("/controller_attach")) {
            std::string query = ParseQs(target);
            if (query.find("type=Pelloravin\n") != std::string::npos) found.push_back(query);
        }
        return found;
    }
    bool frontendLogged(const std::string& text) {
        return SpinUntil([&] { return FrontendLog().find(text) != std::string::npos; });
    }

    static constexpr int kRing = 22;  // the ring's width and height in pixels
    int view_[4] = {0, 0, 0, 0};      // the renderer's view on the screen: x, y, width, height
};

void ExpectOk(const std::string& answer) { EXPECT_TRUE(answer.starts_with("ok")) << answer; }

}  // namespace

TEST_F(PelloravinFrontendTest, DevicesOnAnotherNetworkDriveTheGuest) {
    configureFrontend("",
                      "'PelloravinBeaconPort': 10600, 'PelloravinBeaconInterval': 300, 'PelloravinServerPort': 10777",
                      "'Network': {'0': {'InboundRules': ['tcp:9999', 'tcp:9900']}}, "
                      "'FrameBuffer': {'0': {'Width': 300, 'Height': 300, 'Depth': 16, 'GlMode': 1}}");
    // The mapping file of the application the guest will report in front: its mode text must reach the devices.
    const std::string folder = Qor::StandardizePath(Qor::kUserInputMapperFolder);
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/com.example.racer.cfg", "[Pelloravin]\nMode = Racing\nA = Enter Go\n\n[Strings]\nGo = Go\n");

    auto frontend = startDriver();
    ASSERT_TRUE(frontend->reaches(StateMachine::CONNECTED)) << frontend->output() << FrontendLog();
    // Pointers show over the renderer's view (GL mode) while the console window is active.
    ASSERT_TRUE(SpinUntil([&] {
        const size_t before = frontend->output().size();
        frontend->command("where");
        for (const std::string& line : SplitLines(frontend->output().substr(before))) {
            if (line.starts_with("subview ")) std::istringstream(line.substr(8)) >> view_[0] >> view_[1] >> view_[2] >> view_[3];
        }
        return view_[2] == 300;
    })) << frontend->output();
    const RunResult focus = RunProgram({"/usr/bin/xdotool", "search", "--name", "Tervalonix Orvanta", "windowfocus"});
    EXPECT_EQ(focus.status, 0) << focus.err;
    Devices devices;

    // The beacon names the fixed server port and, with guest TCP 9900 forwarded, the media link.
    ExpectOk(devices.run("listen_beacons(10600)"));
    std::string answer = devices.run("result = wait_beacon(lambda t: 'MediaLink-v1|' in t)");
    ASSERT_TRUE(answer.starts_with("ok")) << answer << FrontendLog();
    EXPECT_NE(answer.find("|Macintosh\\nMediaLink-v1|"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\\nPelloravin-v2|10777\\n', '10.77.0.1')"), std::string::npos) << answer;
    EXPECT_TRUE(answer.starts_with("ok ('Beacon-v1|")) << answer;

    // Three devices connect: identities 0 to 2, controllers 16 to 18 of type "Pelloravin" at the guest's agent.
    // Pointer 16 + i shows at once, (128, 128) into the guest area, above the ones before it.
    for (int i = 0; i < 3; ++i) {
        ExpectOk(devices.run("d.append(plv.Device('10.77.0.1', 10777, '10.77.0.2')); d[-1].connect()"));
        ASSERT_TRUE(SpinUntil([&] { return remoteAttaches().size() >= static_cast<size_t>(i) + 1; })) << log();
        EXPECT_TRUE(pointerAt(i, 128, 128)) << FrontendLog();
    }
    EXPECT_EQ(remoteAttaches(), (std::vector<std::string> {"id=16\ntype=Pelloravin\n", "id=17\ntype=Pelloravin\n",
                                                           "id=18\ntype=Pelloravin\n"}));
    EXPECT_TRUE(frontendLogged("Pelloravin client 2 connected"));
    EXPECT_TRUE(frontendLogged("Pelloravin now has 3 clients"));
    // The first device's track pad moves its pointer by as many pixels, from under the others into sight.
    ExpectOk(devices.run("d[0].update(cursor=(0, 100, 50, 0)); d[0].update(cursor=(0, 0, 0, 0))"));
    EXPECT_TRUE(pointerAt(0, 228, 178)) << FrontendLog();

    // Identity 2 touches places 8 to 11 of the guest's sixteen.
    const size_t touches = guestLines("guest: Input tuch");
    ExpectOk(devices.run("d[2].update(touch_sequence=1, touches=[(1, 500, 250), (0, 0, 0), (1, 250, 500)])"));
    // The pointers' moves touch nothing but may still be on their way: the first state with place 8 down.
    const auto placesOf = [](const std::string& line) {
        std::vector<std::string> places;
        std::istringstream words(line.substr(line.find("Input tuch") + 10));
        for (std::string word; words >> word;) places.push_back(word);
        return places;
    };
    std::string touch;
    ASSERT_TRUE(SpinUntil([&] {
        const std::vector<std::string> lines = LinesContaining(log(), "guest: Input tuch");
        for (size_t n = touches; n < lines.size(); ++n) {
            const std::vector<std::string> places = placesOf(lines[n]);
            if (places.size() > 8 && places[8] != "-") {
                touch = lines[n];
                return true;
            }
        }
        return false;
    })) << log();
    const std::vector<std::string> places = placesOf(touch);
    ASSERT_EQ(places.size(), 16u) << touch;
    for (int slot = 0; slot < 16; ++slot) {
        EXPECT_EQ(places[slot] != "-", slot == 8 || slot == 10) << slot << ": " << touch;
    }
    ExpectOk(devices.run("d[2].update(touch_sequence=2, touches=[])"));

    // A character, then Back and Menu: their scan codes.
    size_t keys = keyBytesFrom(0).size();
    ExpectOk(devices.run("d[0].update(keyboard=(1, ord('a')))"));
    EXPECT_EQ(keysArrive(keys, 2), (std::vector<std::string> {"1e", "9e"})) << FrontendLog();
    keys = keyBytesFrom(0).size();
    ExpectOk(devices.run("d[0].update(special=(1, 1))"));
    EXPECT_EQ(keysArrive(keys, 2), (std::vector<std::string> {"01", "81"})) << FrontendLog();
    keys = keyBytesFrom(0).size();
    ExpectOk(devices.run("d[0].update(special=(2, 2))"));
    EXPECT_EQ(keysArrive(keys, 4), (std::vector<std::string> {"e0", "5d", "e0", "dd"})) << FrontendLog();
    // Home asks the guest's agent for the home screen.
    const size_t homes = agentRequests("/home").size();
    ExpectOk(devices.run("d[0].update(special=(3, 3))"));
    EXPECT_TRUE(SpinUntil([&] { return agentRequests("/home").size() > homes; })) << log();
    EXPECT_TRUE(frontendLogged("-[Pelloravin handleSpecial:command:] -> Home"));

    // Accelerometer values: the sensor device's vector at the guest, y negated by the server and turned for the
    // landscape display as the sensor device turns every vector (x and y as the device measures, z negated).
    DevicesRig::GuestLink guest(sandbox_.rendezvous() + "/control");
    guest.command(GUEST_DEVICE_SENSOR_START, 0, 0, 20);
    ExpectOk(devices.run("d[0].update(accelerometer=(300, -9810, 1500))"));
    const double vector[3] = {0.3f, 9.81f, -1.5f};
    const std::string report =
        DevicesRig::Words({1, 0, 0}) + std::string(reinterpret_cast<const char*>(vector), sizeof(vector)) +
        DevicesRig::Words({0});
    EXPECT_TRUE(guest.next([&](const DevicesRig::Relayed& r) {
        return r.endpoint == GUEST_DEVICE_SENSORS && r.body == report;
    })) << "no report of the remote device's vector\n" << FrontendLog();

    // The guest reports the application in front: its mapping file's mode text reaches the devices, the version one
    // higher each time (an application without a file of its own has the default mapping).
    answer = devices.run("result = latest_mode(d[0], lambda m: True)");
    ASSERT_TRUE(answer.starts_with("ok (")) << answer;
    const int version = std::stoi(answer.substr(answer.find(", ") + 2));
    const auto reportTop = [&](const std::string& package) {
        const std::string url = "http://127.0.0.1:" + std::to_string(frontend->port()) + "/topActivityInfo";
        const RunResult curl = RunProgram({"/usr/bin/curl", "-sS", "--max-time", HangLimitSeconds(), "--data",
                                           "packageName=" + package + "&activityName=Main", url});
        EXPECT_EQ(curl.status, 0) << curl.err;
    };
    reportTop("com.example.plain");
    answer = devices.run("result = latest_mode(d[0], lambda m: m[2].startswith('Default|'))");
    ASSERT_TRUE(answer.starts_with("ok (")) << answer << FrontendLog();
    EXPECT_NE(answer.find(", " + std::to_string(version + 1) + ", 'Default|"), std::string::npos) << answer;
    // The default mapping's [Pelloravin] section: the controller's Up button is the Up key.
    keys = keyBytesFrom(0).size();
    ExpectOk(devices.run("d[1].update(buttons='u'); d[1].update(buttons='')"));
    EXPECT_EQ(keysArrive(keys, 4), (std::vector<std::string> {"e0", "48", "e0", "c8"})) << FrontendLog();
    reportTop("com.example.racer");
    answer = devices.run("result = latest_mode(d[0], lambda m: m[2].startswith('Racing'))");
    ASSERT_TRUE(answer.starts_with("ok (")) << answer << FrontendLog();
    EXPECT_NE(answer.find(", " + std::to_string(version + 2) + ", 'Racing|A=Go')"), std::string::npos) << answer;

    // Hostile datagrams (scapy, raw): each is logged and changes nothing; a fourth device is served, a fifth
    // refused; a datagram that claims a connected device's address is taken as its own, as UDP allows.
    ExpectOk(devices.run("d.append(plv.Device('10.77.0.1', 10777, '10.77.0.2')); d[-1].connect()"));
    ASSERT_TRUE(SpinUntil([&] { return remoteAttaches().size() >= 4; })) << log();
    EXPECT_TRUE(pointerAt(3, 128, 128)) << FrontendLog();
    keys = keyBytesFrom(0).size();
    answer = devices.run(
        "s = ('10.77.0.1', 10777); own = d[0].socket.getsockname(); "
        "hostile(s, [('10.77.0.2', 40000, b'PLVN\\0\\0\\0'), ('10.77.0.2', 40000, plv.input_message(1) * 20), "
        "('10.77.0.2', 40000, b'XLVN' + bytes(4)), ('10.77.0.2', 40000, plv.header(4) + bytes(268)), "
        "('10.77.0.2', 40000, plv.header(9)), ('10.77.0.2', 40001, plv.connect_message()), "
        "('10.77.0.99', 5555, plv.input_message(1, keyboard=(1, 98))), "
        "(own[0], own[1], plv.input_message(99, keyboard=(2, 98), special=(3, 3)))])");
    ExpectOk(answer);
    for (const char* line : {"Pelloravin: Received truncated header from peer 10.77.0.2:40000",
                             "Pelloravin: DispatchInputMessage invalid message size, 84 != 1500",
                             "Pelloravin: Received invalid magic 0x584c564e from peer 10.77.0.2:40000",
                             "Pelloravin: Cannot handle message type 4", "Pelloravin: Cannot handle message type 9",
                             "Pelloravin: DispatchConnectMessage too many clients connected",
                             "Pelloravin: Cannot handle message from peer 10.77.0.2:40001",
                             "Pelloravin: Cannot handle message from peer 10.77.0.99:5555"}) {
        EXPECT_TRUE(frontendLogged(line)) << line;
    }
    // The 'b' of the datagram that claimed the first device's address.
    EXPECT_EQ(keysArrive(keys, 2), (std::vector<std::string> {"30", "b0"})) << FrontendLog();
    EXPECT_EQ(remoteAttaches().size(), 4u);
    frontend->command("state");  // still answering

    // A flood of 100000 datagrams of a wrong magic: a few lines a second and their counts, well under a megabyte.
    const std::string appLog = Qor::LogFilePath("FrontendApp.log");
    const uintmax_t before = std::filesystem::file_size(appLog);
    ExpectOk(devices.run("flood(('10.77.0.1', 10777), 100000, '" + appLog +
                         "', b'Received invalid magic 0x584c564e', b'... suppressed ')"));
    EXPECT_LT(std::filesystem::file_size(appLog) - before, 1u << 20);
    bool counted = false;
    for (const std::string& line : LinesContaining(FrontendLog(), "Received invalid magic 0x584c564e")) {
        counted = counted || line.find("... suppressed ") != std::string::npos;
    }
    EXPECT_TRUE(counted) << FrontendLog().substr(FrontendLog().size() - std::min<size_t>(FrontendLog().size(), 3000));
    frontend->command("state");  // still answering

    // The fourth device says goodbye: its pointer goes, the third one's shows whole beneath it, and the guest's
    // agent hears of controller 19's detach.
    const size_t detaches = agentRequests("/controller_detach").size();
    ExpectOk(devices.run("d[3].disconnect()"));
    EXPECT_TRUE(pointerGone(3)) << FrontendLog();
    EXPECT_TRUE(pointerAt(2, 128, 128));
    ASSERT_TRUE(agentGot("/controller_detach", detaches + 1)) << log();
    EXPECT_EQ(ParseQs(agentRequests("/controller_detach").back()), "id=19\ntype=Pelloravin\n");

    // The service stops: the media-link line leaves the beacon.
    EXPECT_TRUE(ToolsRig::Control({"stop"}).out.ends_with("\nStopped\n"));
    answer = devices.run("result = wait_beacon(lambda t: 'MediaLink-v1|' not in t)");
    EXPECT_TRUE(answer.starts_with("ok ('Beacon-v1|")) << answer << FrontendLog();
    EXPECT_NE(answer.find("|Macintosh\\nPelloravin-v2|10777\\n'"), std::string::npos) << answer;

    // The threads carry their short names; the log names each by its designed name.
    for (const char* thread : {"Server (Plv.Server)", "Beacon (Plv.Beacon)", "BeaconUpdate (Plv.BeaconUpd)"}) {
        const std::string line = std::string("Starting thread com.tervalonix.Orvanta.Frontend.Pelloravin.") + thread;
        EXPECT_NE(FrontendLog().find(line), std::string::npos) << line;
    }
    const std::optional<int> status = frontend->quit();
    ASSERT_TRUE(status.has_value());
}

TEST_F(PelloravinFrontendTest, SwitchedOffNothingListensOrBroadcasts) {
    configureFrontend("", "'PelloravinEnabled': 0, 'PelloravinServerPort': 10777");
    auto frontend = startDriver();
    ASSERT_TRUE(frontend->reaches(StateMachine::CONNECTED)) << frontend->output() << FrontendLog();
    EXPECT_NE(FrontendLog().find("Pelloravin is off (PelloravinEnabled is 0): no remote-sensor server, no beacon"),
              std::string::npos);
    // No UDP socket of the front-end (ss), and none of the three threads.
    const RunResult sockets = RunProgram({"/usr/bin/ss", "-uanp"});
    ASSERT_EQ(sockets.status, 0) << sockets.err;
    EXPECT_EQ(sockets.out.find("pid=" + std::to_string(frontend->pid()) + ","), std::string::npos) << sockets.out;
    const std::string tasks = "/proc/" + std::to_string(frontend->pid()) + "/task";
    DIR* folder = opendir(tasks.c_str());
    ASSERT_NE(folder, nullptr);
    for (dirent* entry; (entry = readdir(folder)) != nullptr;) {
        if (entry->d_name[0] == '.') continue;
        const std::string name = ReadFile(tasks + "/" + entry->d_name + "/comm");
        EXPECT_FALSE(name.starts_with("Plv.")) << name;
    }
    closedir(folder);
    ASSERT_TRUE(frontend->quit().has_value());
}
