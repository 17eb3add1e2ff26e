// The server on the test's own clock, driven one turn at a time from the test's thread over real loopback sockets:
// each device is a UDP socket, so what the server reads, and what it sends back, crosses the Linux network stack.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Frontend/Pelloravin/Native/Host.h"
#include "Frontend/Pelloravin/Native/Log.h"
#include "Frontend/Pelloravin/Native/Server.h"
#include "Tests/Frontend/Pelloravin/Recorder.h"
#include "Tests/Support/TestSupport.h"

namespace {

using Pelloravin::Server;
using PelloravinTest::Recorder;
using Lines = std::vector<std::string>;

// Writes big-endian, as the wire format has it, over bytes that must already exist: the string is
// not grown.
void Put16(std::string& b, size_t at, uint16_t v) {
    b[at] = static_cast<char>(v >> 8);
    b[at + 1] = static_cast<char>(v);
}
void Put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
uint32_t Get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    // The cast keeps a byte such as 0xFF from being sign-extended, which would set all the higher
    // bits of the result.
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

// Builds a zero-filled message of any length, so tests can also make ones that are too short or
// too long. The magic is cut to fit and the type is written only when the full 8-byte header has
// room.
std::string Message(uint32_t type, size_t size) {
    std::string bytes(size, '\0');
    memcpy(bytes.data(), "PLVN", std::min<size_t>(4, size));
    if (size >= 8) Put32(bytes, 4, type);
    return bytes;
}

// The Input fields at the offsets of the wire format.
struct Touch {
    uint16_t state = 0, x = 0, y = 0;
};
// With its defaults an Input carries only a sequence number and brings no callbacks of its own;
// sent after another, it releases what that one held, such as a click or buttons.
struct Input {
    uint32_t sequence = 1;
    uint16_t cursorType = 0;
    int16_t dx = 0, dy = 0, dz = 0;
    uint32_t touchSequence = 0;
    Touch touch[4] = {};
    uint16_t accelerometer = 0;
    int16_t ax = 0, ay = 0, az = 0;
    uint32_t buttons = 0;
    uint32_t keyboardSequence = 0, character = 0;
    uint32_t specialSequence = 0, command = 0;

    // Signed fields go out as their two's complement bits. The message starts zeroed, so whatever
    // is not written here stays zero.
    std::string Encode() const {
        std::string b = Message(3, 84);
        Put32(b, 8, sequence);
        Put16(b, 12, cursorType);
        Put16(b, 14, static_cast<uint16_t>(dx));
        Put16(b, 16, static_cast<uint16_t>(dy));
        Put16(b, 18, static_cast<uint16_t>(dz));
        Put32(b, 20, touchSequence);
        // Each touch takes 8 bytes, of which the last two stay zero. The four fill bytes 24 to 55,
        // so touch 3 has its state at 48, x at 50 and y at 52.
        for (int i = 0; i < 4; ++i) {
            Put16(b, 24 + 8 * i, touch[i].state);
            Put16(b, 26 + 8 * i, touch[i].x);
            Put16(b, 28 + 8 * i, touch[i].y);
        }
        Put16(b, 56, accelerometer);
        Put16(b, 58, static_cast<uint16_t>(ax));
        Put16(b, 60, static_cast<uint16_t>(ay));
        Put16(b, 62, static_cast<uint16_t>(az));
        Put32(b, 64, buttons);
        Put32(b, 68, keyboardSequence);
        Put32(b, 72, character);
        Put32(b, 76, specialSequence);
        Put32(b, 80, command);
        return b;
    }
};

std::string ModeAck(uint32_t sequence) {
    std::string b = Message(5, 12);
    Put32(b, 8, sequence);
    return b;
}

// A phone: a UDP socket on 127.0.0.1 connected to the server.
struct Device {
    int fd = -1;
    int port = 0;
    explicit Device(int serverPort) {
        // The socket is bound to port 0, so the kernel picks a free port, and getsockname reads it
        // back. That fixes the source port before the first datagram, so Peer can be compared with
        // the peer text in the server's log.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The structure still holds the loopback address from the bind; only the port is swapped
        // for the server's. Once connected, the socket takes datagrams from the server alone.
        address.sin_port = htons(static_cast<uint16_t>(serverPort));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ~Device() { close(fd); }
    // An empty string is sent as a datagram of zero bytes, which the test of malformed datagrams
    // relies on.
    void Send(const std::string& bytes) const {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // The next datagram from the server (empty after the hang limit).
    std::string Receive() const {
        pollfd wait {fd, POLLIN, 0};
        const auto limit = std::chrono::milliseconds(TestSupport::kHangLimit).count();
        // Waiting with a limit makes a missing answer fail the test instead of hanging it.
        if (poll(&wait, 1, static_cast<int>(limit)) != 1) return "";
        char buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
    // Only looks: the datagram stays queued for a later Receive.
    bool Pending() const {
        pollfd wait {fd, POLLIN, 0};
        return poll(&wait, 1, 0) == 1;
    }
    std::string Peer() const { return "127.0.0.1:" + std::to_string(port); }
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PelloravinTest::SetLogRecorder(&recorder);
        Pelloravin::LogInit(PelloravinTest::RecorderLogFunction, false);
        // The clock reads the fixture's own field, so time stands still until a test adds to it,
        // in milliseconds.
        Pelloravin::Host::SetClock([this] { return now; });
        server = std::make_unique<Server>(recorder.Callbacks());
        port = server->Init();
        ASSERT_GT(port, 0);
        // Drops what starting the server logged, so that each test compares only its own lines.
        recorder.TakeLog();
    }
    // Both the clock and the log recorder point into this fixture and must be taken back before
    // its members are destroyed.
    void TearDown() override {
        Pelloravin::Host::SetClock({});
        PelloravinTest::SetLogRecorder(nullptr);
    }
    // A turn of the server: what the devices sent is already in its socket's queue (loopback delivers at once).
    void Turn() { ASSERT_TRUE(server->RunOnce(0)); }
    // The turn handles the Connect before returning, so several calls get their identities in call
    // order. The resulting connect line stays in the recorder for the caller to take.
    std::unique_ptr<Device> Connected() {
        auto device = std::make_unique<Device>(port);
        device->Send(Message(1, 8));
        Turn();
        return device;
    }

    // Declared before the server so that it is destroyed after it: the server's callbacks hold a
    // pointer to this recorder.
    Recorder recorder;
    uint64_t now = 5'000'000;
    std::unique_ptr<Server> server;
    int port = 0;
};

// All inputs of a case are sent before a single turn, and the expected lines are the callbacks of
// that turn in order.
struct InputCase {
    const char* name;
    std::vector<Input> inputs;
    Lines expected;
};

// The sequence is set before the edit runs, so an edit may still replace it.
Input With(std::function<void(Input&)> edit, uint32_t sequence = 1) {
    Input input;
    input.sequence = sequence;
    edit(input);
    return input;
}

TEST_F(ServerTest, InputGroupsBecomeCallbacks) {
    // Gesture events are 0 for begin, 1 for change and 2 for end. In the first case cursor type 2
    // begins a scroll with zero deltas and then reports 10 and -5; type 3 ends it, begins a zoom
    // and reports 250 as 0.250. Buttons follow the letters udlrABCDEFGH from bit 0: in the third
    // Input of that case bit 0 has gone, so u is released, bit 11 is new, so H is pressed, bit 4
    // is still held and stays quiet, and bits 12 and 31 have no letter.
    const std::vector<InputCase> cases = {
        {"scroll straight to zoom ends the scroll, begins the zoom, reports dz",
         {With([](Input& i) { i.cursorType = 2, i.dx = 10, i.dy = -5; }, 1),
          With([](Input& i) { i.cursorType = 3, i.dz = 250; }, 2)},
         {"scroll 0 0.000 0.000 0", "scroll 0 10.000 -5.000 1", "scroll 0 0.000 0.000 2", "zoom 0 0.000 0",
          "zoom 0 0.250 1"}},
        {"click-drag presses, moves unscaled and releases",
         {With([](Input& i) { i.cursorType = 1, i.dx = 3, i.dy = -4; }, 1), With([](Input&) {}, 2)},
         {"click 0 1", "move 0 3.000 -4.000 0", "click 0 0"}},
        {"a zoom without dz and a move without dx or dy report nothing further",
         {With([](Input& i) { i.cursorType = 3; }, 1), With([](Input& i) { i.cursorType = 0, i.dz = 7; }, 2)},
         {"zoom 0 0.000 0", "zoom 0 0.000 2"}},
        {"a cursor type outside 0..3 ends the gesture and begins nothing",
         {With([](Input& i) { i.cursorType = 2; }, 1), With([](Input& i) { i.cursorType = 7, i.dx = 9; }, 2)},
         {"scroll 0 0.000 0.000 0", "scroll 0 0.000 0.000 2"}},
        {"sequences 0 in a first Input report no touch, key or soft key",
         {With([](Input& i) {
             // Contents are filled in while their sequences stay 0. Touches, keys and soft keys
             // are reported on a change of sequence, not on their contents.
             i.touch[0] = {1, 500, 500};
             i.character = 'a';
             i.command = 1;
         })},
         {}},
        {"touch points: state 1 is down in thousandths, any other is up at 0,0; an unchanged sequence is quiet",
         {With([](Input& i) {
              // The jump from 0 to 9 counts as one change. Point 1 has state 2, so its 100,100 is
              // dropped, and point 2 keeps its zero defaults. The second Input has all points up
              // but the same sequence, so nothing is reported.
              i.touchSequence = 9;
              i.touch[0] = {1, 500, 250};
              i.touch[1] = {2, 100, 100};
              i.touch[3] = {1, 1000, 65535};
          }, 1),
          With([](Input& i) { i.touchSequence = 9; }, 2)},
         {"touch 0 0.500,0.250,1 0.000,0.000,0 0.000,0.000,0 1.000,65.535,1"}},
        {"a held button is pressed once and released once, in bit order",
         {With([](Input& i) { i.buttons = 1 | 1 << 4; }, 1), With([](Input& i) { i.buttons = 1 | 1 << 4; }, 2),
          With([](Input& i) { i.buttons = 1 << 4 | 1 << 11 | 1 << 12 | 1u << 31; }, 3), With([](Input&) {}, 4)},
         {"controller 0 u 1", "controller 0 A 1", "controller 0 u 0", "controller 0 H 1", "controller 0 A 0",
          "controller 0 H 0"}},
        {"the accelerometer's y axis is negated; only flag 1 counts",
         {With([](Input& i) { i.accelerometer = 1, i.ax = 100, i.ay = -200, i.az = 981; }, 1),
          With([](Input& i) { i.accelerometer = 2, i.ax = 5; }, 2)},
         {"accel 0 0.100 0.200 0.981"}},
        {"characters by their low byte; soft keys 1 to 3; other commands only move the sequence",
         {With([](Input& i) { i.keyboardSequence = 1, i.character = 0x161, i.specialSequence = 4, i.command = 3; }, 1),
          With([](Input& i) { i.keyboardSequence = 1, i.character = 'b', i.specialSequence = 5, i.command = 9; }, 2),
          With([](Input& i) { i.keyboardSequence = 2, i.character = 0xFF, i.specialSequence = 5, i.command = 1; }, 3),
          With([](Input& i) { i.keyboardSequence = 2, i.specialSequence = 6, i.command = 2; }, 4)},
         {"key 0 61", "special 0 Home", "key 0 ff", "special 0 Menu"}},
    };
    for (const InputCase& test : cases) {
        SCOPED_TRACE(test.name);
        // A new device per case starts with no remembered sequences, held buttons or open gesture.
        // The Disconnect at the end frees identity 0, which the next case expects again.
        auto device = Connected();
        ASSERT_EQ(recorder.Take(), Lines {"connect 0 1 1"});
        for (const Input& input : test.inputs) device->Send(input.Encode());
        Turn();
        EXPECT_EQ(recorder.Take(), test.expected);
        device->Send(Message(2, 8));
        Turn();
        // Exactly one line, even after the first case, which leaves its zoom open: disconnecting
        // does not report an end of the gesture.
        EXPECT_EQ(recorder.Take(), Lines {"connect 0 0 0"});
        recorder.TakeLog();
    }
}

// The server thread serves devices until it is asked to stop, and then ends.
TEST_F(ServerTest, TheServerThreadServesUntilAskedToStop) {
    // The test's clock is not moved while this thread runs, so the two threads share only the
    // recorder, which locks, and the server itself.
    std::thread thread([this] { server->Run(); });
    Device device(port);
    device.Send(Message(1, 8));
    // Served: the device's connect reaches the callbacks.
    Lines calls;
    // Measured in real time, since the test's own clock stands still here.
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangLimit;
    while (calls.empty() && std::chrono::steady_clock::now() < deadline) {
        calls = recorder.Take();
        if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An expectation rather than an assertion: the test must go on to stop and join the thread,
    // because destroying a joinable std::thread ends the process.
    EXPECT_EQ(calls, (Lines {"connect 0 1 1"}));
    server->Stop();
    thread.join();
    // Read after the join, when the thread can add nothing more, so the last line is really its
    // last.
    const Lines log = recorder.TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Starting server thread");
    EXPECT_EQ(log.back(), "Stopping server thread");
}

TEST_F(ServerTest, ConnectsTakeTheLowestFreeIdentityOfFour) {
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < 4; ++i) devices.push_back(Connected());
    EXPECT_EQ(recorder.Take(), (Lines {"connect 0 1 1", "connect 1 1 2", "connect 2 1 3", "connect 3 1 4"}));
    recorder.TakeLog();

    // A second Connect from a client leaves it as it is; a fifth device is refused without an answer.
    devices[1]->Send(Message(1, 8));
    // Both Connects wait in the socket for one turn and are handled in the order they arrived,
    // which is the order of the log lines below.
    Device fifth(port);
    fifth.Send(Message(1, 8));
    Turn();
    EXPECT_EQ(recorder.Take(), Lines {});
    EXPECT_EQ(recorder.TakeLog(),
              (Lines {"DispatchConnectMessage client already connected",
                      "Cannot handle message from peer " + devices[1]->Peer(),
                      "Got connect request from peer " + fifth.Peer(),
                      "DispatchConnectMessage too many clients connected",
                      "Cannot handle message from peer " + fifth.Peer()}));
    // -1 says that the address is not a client, whereas a client with nothing waiting would give
    // 0.
    EXPECT_EQ(server->QueuedDatagrams({AF_INET, htons(fifth.port), {htonl(INADDR_LOOPBACK)}, {}}), -1);

    // Identity 1 leaves; the fifth device then gets it, and its Input drives identity 1.
    devices[1]->Send(Message(2, 8));
    Turn();
    EXPECT_EQ(recorder.Take(), Lines {"connect 1 0 3"});
    EXPECT_EQ(recorder.TakeLog(), (Lines {"Got disconnect request from peer " + devices[1]->Peer(),
                                          "Closing connection with peer " + devices[1]->Peer()}));
    // Connect and Input go out together: the Input is accepted only because the same turn has
    // already handled the Connect before it. The character x is 0x78.
    fifth.Send(Message(1, 8));
    fifth.Send(With([](Input& i) { i.keyboardSequence = 1, i.character = 'x'; }).Encode());
    Turn();
    EXPECT_EQ(recorder.Take(), (Lines {"connect 1 1 4", "key 1 78"}));
}

TEST_F(ServerTest, SilentDevicesCloseAfterTwentySecondsOfTheClock) {
    auto quiet = Connected();
    auto talker = Connected();
    recorder.Take();
    // With both Connects at time T, the talker is heard again at T+15000. At T+20000 the quiet
    // device has been silent for exactly the limit and stays; at T+20001 it is closed.
    now += 15000;
    talker->Send(With([](Input&) {}).Encode());
    Turn();
    now += 5000;  // exactly 20 s after the Connect: not yet
    Turn();
    EXPECT_EQ(server->ClientCount(), 2u);
    now += 1;
    Turn();
    EXPECT_EQ(recorder.Take(), Lines {"connect 0 0 1"});
    // The Input refreshed the other; a ModeAck refreshes as well.
    now += 10000;
    // The ModeAck comes at T+30001, so the talker may stay until T+50001. Counted from its Input
    // at T+15000 it would have been closed at T+35001, so staying proves that the ModeAck counted.
    talker->Send(ModeAck(1));
    Turn();
    now += 20000;
    Turn();
    EXPECT_EQ(recorder.Take(), Lines {});
    now += 1;
    Turn();
    EXPECT_EQ(recorder.Take(), Lines {"connect 1 0 0"});
    const Lines log = recorder.TakeLog();
    // Searched for rather than compared whole, because the log also holds lines from connecting
    // and from the other device.
    EXPECT_NE(std::find(log.begin(), log.end(), "Closing connection with peer " + quiet->Peer()), log.end());
}

TEST_F(ServerTest, EveryDeviceGetsTheModeOncePerSecond) {
    auto device = Connected();  // the first turn notified before the device was there
    EXPECT_FALSE(device->Pending());
    // Checks one 276-byte Notify: the header, the sequence at 8, the mode's version at 12, a
    // 16-bit length at 16 and the text at 18. The text area has 258 bytes and whatever lies beyond
    // the length must be zero, so remains of an earlier, longer text would be caught.
    const auto expectNotify = [&](uint32_t sequence, uint32_t version, const std::string& text) {
        const std::string notify = device->Receive();
        ASSERT_EQ(notify.size(), 276u);
        EXPECT_EQ(notify.substr(0, 8), Message(4, 8));
        EXPECT_EQ(Get32(notify, 8), sequence);
        EXPECT_EQ(Get32(notify, 12), version);
        const size_t length = static_cast<uint8_t>(notify[16]) << 8 | static_cast<uint8_t>(notify[17]);
        EXPECT_EQ(notify.substr(18, length), text);
        EXPECT_EQ(notify.substr(18 + length), std::string(258 - length, '\0'));
    };
    now += 999;
    Turn();
    EXPECT_FALSE(device->Pending());
    now += 1;
    Turn();
    // Sequence 1 was used up by the turn that ran before the device was a client, so the first one
    // it sees is 2.
    expectNotify(2, 2, "Default");

    // Two texts in one cycle: the second goes out, the version one higher.
    server->SetMode("first");
    server->SetMode("second mode");
    now += 1000;
    Turn();
    expectNotify(3, 3, "second mode");
    now += 1000;
    // The text is sent again though nothing changed: the sequence rises from 3 to 4 while the
    // version stays at 3. No ModeAck is sent in this test, so repeating does not depend on one.
    Turn();
    expectNotify(4, 3, "second mode");

    // A 300-byte text goes as its first 256 bytes, unterminated, with a warning.
    std::string longText;
    // The letters depend on the position, so a text cut or shifted at the wrong place would not
    // match.
    for (int i = 0; i < 300; ++i) longText += static_cast<char>('a' + i % 26);
    recorder.TakeLog();
    server->SetMode(longText.c_str());
    now += 1000;
    Turn();
    expectNotify(5, 4, longText.substr(0, 256));
    EXPECT_EQ(recorder.TakeLog(), Lines {"WARNING: Sending truncated mode"});
    // A shorter text afterwards leaves nothing of the longer one behind.
    server->SetMode("short");
    now += 1000;
    Turn();
    expectNotify(6, 5, "short");
}

TEST_F(ServerTest, ModeTextsSetFromAnotherThreadArriveWhole) {
    auto device = Connected();
    std::atomic<bool> done {false};
    // A jthread joins when it goes out of scope, so an assertion that leaves the test early does
    // not end the process. It is declared after the flag it writes and is therefore joined before
    // the flag is gone.
    std::jthread mapper([&] {
        for (int i = 0; i < 2000; ++i) server->SetMode(("mode " + std::to_string(i)).c_str());
        server->SetMode("final");
        // Set only after the last SetMode, so once the loop sees it, a following turn is sure to
        // send the final text.
        done = true;
    });
    uint32_t lastVersion = 2;  // the first cycle took up "Default"
    std::string text;
    uint32_t acks = 0;
    while (!(done && text == "final")) {
        device->Send(ModeAck(++acks));  // keeps the device from expiring on the test's clock
        // A full second per round makes each turn send one Notify, which Receive then takes.
        now += 1000;
        Turn();
        const std::string notify = device->Receive();
        ASSERT_EQ(notify.size(), 276u);
        const uint32_t version = Get32(notify, 12);
        // However many texts were set between two turns, the version goes up by one at most; the
        // texts in between are not sent.
        EXPECT_TRUE(version == lastVersion || version == lastVersion + 1) << version;
        lastVersion = version;
        const size_t length = static_cast<uint8_t>(notify[16]) << 8 | static_cast<uint8_t>(notify[17]);
        text = notify.substr(18, length);
        ASSERT_TRUE(text == "Default" || text == "final" || text.starts_with("mode ")) << text;
    }
}

TEST_F(ServerTest, SequenceGapsAreLoggedAndTheInputApplied) {
    auto device = Connected();
    recorder.TakeLog();
    // The logged number is the sequence received minus the one expected, which is the previous
    // plus one. A first Input may start anywhere, so 7 logs nothing; 5 where 8 was due gives -3,
    // and 8 where 6 was due gives 2. The repeated ModeAck 2 where 3 was due gives -1.
    device->Send(With([](Input& i) { i.keyboardSequence = 1, i.character = 'a'; }, 7).Encode());
    device->Send(With([](Input& i) { i.keyboardSequence = 2, i.character = 'b'; }, 5).Encode());
    // Carries the same keyboard sequence as the Input before it, so b is reported once. That
    // earlier Input was applied although its own sequence went backwards.
    device->Send(With([](Input& i) { i.keyboardSequence = 2, i.character = 'b'; }, 8).Encode());
    device->Send(ModeAck(1));
    device->Send(ModeAck(2));
    device->Send(ModeAck(2));
    Turn();
    EXPECT_EQ(recorder.Take(), (Lines {"connect 0 1 1", "key 0 61", "key 0 62"}));
    const std::string peer = device->Peer();
    EXPECT_EQ(recorder.TakeLog(), (Lines {"Detected Input packet loss with peer " + peer + ", -3 packets",
                                          "Detected Input packet loss with peer " + peer + ", 2 packets",
                                          "Detected ModeAck packet loss with peer " + peer + ", -1 packets"}));
}

TEST_F(ServerTest, MalformedDatagramsAreLoggedAndChangeNothing) {
    auto client = Connected();
    Device stranger(port);
    recorder.Take();
    recorder.TakeLog();
    std::string wrongMagic = Message(1, 8);
    // The magic is logged as one big-endian number: P, L, V and X are 50, 4c, 56 and 58.
    wrongMagic[3] = 'X';
    // Longer than the server reads in one go, so the length it logs is the 1500 bytes it got, not
    // the 2000 sent.
    const std::string huge = Message(3, 2000);
    struct Case {
        const char* name;
        const Device* from;
        std::string bytes;
        Lines log;  // "%p" is the sender
    };
    // A fault in the header logs one line. A message with a good header that is then refused logs
    // its reason first and the peer second. The type is printed as a signed number, hence -1 for
    // all ones.
    const std::vector<Case> cases = {
        {"empty", &stranger, "", {"Received truncated header from peer %p"}},
        {"7 bytes", client.get(), std::string("PLVN\0\0\0", 7), {"Received truncated header from peer %p"}},
        {"wrong magic", client.get(), wrongMagic, {"Received invalid magic 0x504c5658 from peer %p"}},
        {"type 4", client.get(), Message(4, 276),
         {"Cannot handle message type 4", "Cannot handle message from peer %p"}},
        {"type 9", &stranger, Message(9, 8), {"Cannot handle message type 9", "Cannot handle message from peer %p"}},
        {"type all ones", &stranger, Message(0xFFFFFFFF, 8),
         {"Cannot handle message type -1", "Cannot handle message from peer %p"}},
        {"long Connect", &stranger, Message(1, 9),
         {"DispatchConnectMessage invalid message size", "Cannot handle message from peer %p"}},
        {"long Disconnect", client.get(), Message(2, 84),
         {"DispatchDisconnectMessage invalid message size", "Cannot handle message from peer %p"}},
        {"Disconnect of a stranger", &stranger, Message(2, 8),
         {"DispatchDisconnectMessage client not connected", "Cannot handle message from peer %p"}},
        {"short Input", client.get(), Message(3, 83),
         {"DispatchInputMessage invalid message size, 84 != 83", "Cannot handle message from peer %p"}},
        {"oversized Input, cut at 1500 bytes", client.get(), huge,
         {"DispatchInputMessage invalid message size, 84 != 1500", "Cannot handle message from peer %p"}},
        {"Input of a stranger", &stranger, With([](Input& i) { i.keyboardSequence = 1; }).Encode(),
         {"DispatchInputMessage client not connected", "Cannot handle message from peer %p"}},
        {"short ModeAck", client.get(), Message(5, 11),
         {"DispatchModeAckMessage invalid message size", "Cannot handle message from peer %p"}},
        {"ModeAck of a stranger", &stranger, ModeAck(1),
         {"DispatchModeAckMessage client not connected", "Cannot handle message from peer %p"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        test.from->Send(test.bytes);
        Turn();
        Lines expected;
        // Taken by value because the placeholder is replaced in it: the ports are known only once
        // the sockets are bound.
        for (std::string line : test.log) {
            const size_t at = line.find("%p");
            if (at != std::string::npos) line.replace(at, 2, test.from->Peer());
            expected.push_back(line);
        }
        // Compared whole, so an extra line fails as well as a missing one. The clock stands still
        // throughout, so no timer adds anything of its own.
        EXPECT_EQ(recorder.TakeLog(), expected);
        EXPECT_EQ(recorder.Take(), Lines {});
        // The client is still there after each case, including its own Disconnect of the wrong
        // size.
        EXPECT_EQ(server->ClientCount(), 1u);
    }
}

TEST(ServerQueueTest, ADeviceThatTakesNothingHoldsSixteenDatagramsAtMost) {
    uint64_t now = 1000;
    Pelloravin::Host::SetClock([&now] { return now; });
    Recorder recorder;
    Server server(recorder.Callbacks());  // no socket: nothing can be sent, as when every send answers EAGAIN
    sockaddr_in phone {};
    phone.sin_family = AF_INET;
    phone.sin_addr.s_addr = htonl(0x0A000002);
    phone.sin_port = htons(4000);
    const std::string connect = Message(1, 8);
    server.DispatchMessage(reinterpret_cast<const uint8_t*>(connect.data()), connect.size(), phone);
    for (uint32_t second = 1; second <= 40; ++second) {
        // The loop covers 40 seconds, twice the time after which a silent device is closed, so the
        // phone has to be heard from in every round to remain a client.
        const std::string ack = ModeAck(second);
        server.DispatchMessage(reinterpret_cast<const uint8_t*>(ack.data()), ack.size(), phone);
        ASSERT_TRUE(server.RunOnce(0));
        // The first turn already queues a Notify, and each further second adds one: 1 after the
        // first round, 16 after the sixteenth, and still 16 after the seventeenth and up to the
        // fortieth.
        EXPECT_EQ(server.QueuedDatagrams(phone), static_cast<int>(std::min<uint32_t>(second, 16)));
        now += 1000;
    }
    // No disconnect among the callbacks: a full queue does not cost the device its place.
    EXPECT_EQ(recorder.Take(), Lines {"connect 0 1 1"});
    Pelloravin::Host::SetClock({});
}

}  // namespace
