// The console's key path without a whole front-end: a synthetic QKeyEvent at the real display view goes through the
// input translation, the console session's decision and the input mapper's queue and library to the sender, whose
// 'kbrd' bytes a stand-in for the service's bus (BusRig) receives as the guest would. The display and the window
// are stand-ins; the session is not started (the settings' defaults: no GL mode, no console access). Both sanitized
// trees run it.
// The keys the guest holds are read from those bytes alone: after a key the console keeps for itself, and after
// the view loses the keyboard focus, the guest holds none. Remote devices (the remote-sensor server on loopback,
// in the network namespace the test runs in) flood the same queue while a local key goes through.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QOpenGLWindow>
#include <QTimer>

#include "Frontend/Console/ConsoleRendererHost.h"
#include "Frontend/Console/ConsoleSession.h"
#include "Frontend/Console/ConsoleView.h"
#include "Frontend/Console/FrontendCommandProcessor.h"
#include "Frontend/Console/InputMapperPanel.h"
#include "Frontend/Console/PelloravinGlue.h"
#include "Frontend/Pelloravin/Native/Protocol.h"
#include "Tests/Frontend/Connection/ConnectionSupport.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

namespace {

using namespace TestSupport;
using namespace std::chrono_literals;
using ConnectionRig::SpinUntil;
using Bytes = std::vector<int>;

class StandInDisplay : public ConsoleDisplayPart {
public:
    void loadImages() override {}
    void create(int, bool, Cursor*) override {}
    void resize(int, int) override {}
    void setLoadingBlankFrames(bool) override {}
    void enterStopped() override {}
    void enterConnecting(void*, int) override {}
    void leaveConnecting() override {}
    void enterConnected() override {}
    void leaveConnected() override {}
    void setGlViewShown(bool) override { ++glViewRequests; }
    void setOrientation(bool portrait, bool rotated180) override {
        ++orientations;
        lastPortrait = portrait;
        lastRotated180 = rotated180;
    }
    void toggleFullScreen() override {}
    // Without GL mode: no renderer, no GL view.
    ConsoleRendererHost& renderer() override { return mRenderer; }

    int glViewRequests = 0;
    int orientations = 0;
    bool lastPortrait = false;
    bool lastRotated180 = false;

private:
    ConsoleRendererHost mRenderer {nullptr};
};

// One request to 127.0.0.1:port; the response's status line and body, or "" when the connection failed.
std::string Ask(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (fd != -1) close(fd);
        return {};
    }
    std::string response;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
    close(fd);
    const size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? response : response.substr(0, response.find("\r\n")) + " " + response.substr(body + 4);
}

class StandInWindow : public ConsoleWindowPart {
public:
    QWidget* widget() override { return nullptr; }
    void setActions(ConsoleWindowActions*) override {}
    void home() override {}
};

// Linux input key codes (linux/input-event-codes.h); the X11 key code is 8 more.
constexpr unsigned kKeyA = 30, kKeyEquals = 13, kKeyF1 = 59, kKeyCapsLock = 58, kKeyLeftShift = 42,
                   kKeyRightCtrl = 97, kKeyRightMeta = 126, kKeyI = 23, kKeyMinus = 12, kKeyLeftCtrl = 29,
                   kKeyLeftMeta = 125, kKeyLeftAlt = 56;
// Space's set-1 scan code, the end mark of what a case sent.
constexpr uint32_t kScanSpace = 0x39;

class ConsoleKeyPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Without an X server the view takes every release it gets for a real one (none is X's auto-repeat).
        unsetenv("DISPLAY");
        static int argc = 1;
        static char name[] = "ConsoleKeyPathTest";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }

    void SetUp() override {
        session_ = std::make_unique<ConsoleSession>(display_, window_, view_);
        InputMapper& mapper = session_->inputMapper();
        mapper.setUserFolder(QString::fromStdString(sandbox_.root() + "/user"));
        mapper.setupWithFolder(QOR_INPUT_MAPPER_FILES, 0, nullptr, nullptr, nullptr);
        bus_.serveWhile([&mapper] {
            mapper.connect();
            mapper.sync();
        });
    }
    void TearDown() override { session_.reset(); }

    void key(QEvent::Type type, unsigned linuxCode, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
             bool repeat = false) {
        QKeyEvent event(type, 0, modifiers, linuxCode + 8, 0, 0, QString(), repeat);
        QApplication::sendEvent(&view_, &event);
    }

    // The scan-code bytes the bus got from everything queued so far: a Space pressed and released straight into the
    // mapper's queue ends them, so that nothing sent is told apart from nothing sent yet.
    Bytes sent() {
        InputMapper& mapper = session_->inputMapper();
        mapper.dispatchKeyboardEvent(kScanSpace, true);
        mapper.dispatchKeyboardEvent(kScanSpace, false);
        Bytes bytes;
        for (;;) {
            const std::optional<BusMessage> message = bus_.receive(60s);
            if (!message) return {-1};
            if (message->header.target.type != kEndpointKeyboard) continue;
            const int byte = static_cast<unsigned char>(message->body.at(0));
            bytes.push_back(byte);
            if (byte == (kScanSpace | 0x80)) break;
        }
        return Bytes(bytes.begin(), bytes.end() - 2);
    }

    static QApplication* app_;
    Sandbox sandbox_;
    BusRig bus_;
    StandInDisplay display_;
    StandInWindow window_;
    View view_;
    std::unique_ptr<ConsoleSession> session_;
};

QApplication* ConsoleKeyPathTest::app_ = nullptr;

// The scan codes a guest holds down after it got bytes, as a PS/2 keyboard's bytes tell it: 0xE0 prefixes the next
// byte, bit 7 marks a release.
std::set<int> Held(const Bytes& bytes) {
    std::set<int> held;
    int prefix = 0;
    for (const int byte : bytes) {
        if (byte == 0xE0) {
            prefix = 0xE000;
            continue;
        }
        const int code = prefix | (byte & 0x7F);
        if ((byte & 0x80) != 0) {
            held.erase(code);
        } else {
            held.insert(code);
        }
        prefix = 0;
    }
    return held;
}

}  // namespace

TEST_F(ConsoleKeyPathTest, HostKeysReachTheBusAsTheGuestsScanCodes) {
    const auto press = QEvent::KeyPress;
    const auto release = QEvent::KeyRelease;
    struct Step {
        QEvent::Type type;
        unsigned key;
        Qt::KeyboardModifiers modifiers;
        bool repeat;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Bytes bytes;
    };
    const Case cases[] = {
        {"a letter: its press, then its release with 0x80", {{press, kKeyA, {}, false}, {release, kKeyA, {}, false}},
         {0x1E, 0x9E}},
        {"an auto-repeated press reaches the guest, a repeated release does not",
         {{press, kKeyA, {}, false}, {press, kKeyA, {}, true}, {release, kKeyA, {}, true}, {release, kKeyA, {}, false}},
         {0x1E, 0x1E, 0x9E}},
        {"an extended key goes out with its prefix byte",
         {{press, kKeyRightCtrl, {}, false}, {release, kKeyRightCtrl, {}, false}},
         {0xE0, 0x1D, 0xE0, 0x9D}},
        {"a modifier reports its state, once per change",
         {{press, kKeyLeftShift, {}, false}, {press, kKeyLeftShift, {}, true}, {release, kKeyLeftShift, {}, false}},
         {0x2A, 0xAA}},
        {"Caps Lock is a lock: only a released state, when pressed",
         {{press, kKeyCapsLock, {}, false}, {release, kKeyCapsLock, {}, false}},
         {0xBA}},
        {"right Super has no scan code: nothing at all",
         {{press, kKeyRightMeta, {}, false}, {release, kKeyRightMeta, {}, false}},
         {}},
        {"Alt+F1 without console access: the press is held back, the release still goes",
         {{press, kKeyF1, Qt::AltModifier, false}, {release, kKeyF1, Qt::AltModifier, false}},
         {0xBB}},
        {"Control+equals is an emulated pinch, neither its press nor its release a key",
         {{press, kKeyEquals, Qt::ControlModifier, false}, {release, kKeyEquals, Qt::ControlModifier, false}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) key(step.type, step.key, step.modifiers, step.repeat);
        EXPECT_EQ(sent(), c.bytes);
    }
    // Without GL mode no key asks for the renderer's view.
    EXPECT_EQ(display_.glViewRequests, 0);

    // The control bar's soft buttons take the same way from the session on.
    session_->back();
    EXPECT_EQ(sent(), (Bytes {0x01, 0x81}));
    session_->menu();
    EXPECT_EQ(sent(), (Bytes {0xE0, 0x5D, 0xE0, 0xDD}));
}

TEST_F(ConsoleKeyPathTest, TheGuestHoldsNoKeyAfterAKeyTheConsoleKeepsOrAFocusLoss) {
    const auto press = QEvent::KeyPress;
    // The focus leaves the view (key 0) or the OpenGL window inside it (key 1), which holds the keyboard focus once
    // the view is on the screen.
    const auto focusOut = QEvent::FocusOut;
    const Qt::KeyboardModifiers control = Qt::ControlModifier;
    const Qt::KeyboardModifiers controlSuper = Qt::ControlModifier | Qt::MetaModifier;
    struct Step {
        QEvent::Type type;
        unsigned key;
        Qt::KeyboardModifiers modifiers;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // the releases the view never gets are left out
        Bytes presses;            // what the guest saw go down before the console kept the key
    };
    const Case cases[] = {
        {"Control+Super+I: the mapping dialog, which takes the chord's releases",
         {{press, kKeyLeftCtrl, {}}, {press, kKeyLeftMeta, control}, {press, kKeyI, controlSuper}},
         {0x1D, 0xE0, 0x5B}},
        {"Super+Control+I",
         {{press, kKeyLeftMeta, {}}, {press, kKeyLeftCtrl, Qt::MetaModifier}, {press, kKeyI, controlSuper}},
         {0xE0, 0x5B, 0x1D}},
        {"right Control with equals: zoom in",
         {{press, kKeyRightCtrl, {}}, {press, kKeyEquals, control}},
         {0xE0, 0x1D}},
        {"Shift and Control with minus: zoom out",
         {{press, kKeyLeftShift, {}}, {press, kKeyLeftCtrl, Qt::ShiftModifier},
          {press, kKeyMinus, Qt::ShiftModifier | control}},
         {0x2A, 0x1D}},
        {"the focus leaves while Shift and a letter are held",
         {{press, kKeyLeftShift, {}}, {press, kKeyA, Qt::ShiftModifier}, {focusOut, 0, {}}},
         {0x2A, 0x1E}},
        {"the focus leaves the OpenGL window while Alt is held with F1, which was held back",
         {{press, kKeyLeftAlt, {}}, {press, kKeyF1, Qt::AltModifier}, {focusOut, 1, {}}},
         {0x38}},
    };
    InputMapperPanel* dialog = session_->inputMapper().panel();
    ASSERT_NE(dialog, nullptr);
    int dialogs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            if (step.type == focusOut) {
                QFocusEvent event(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
                QObject* target = &view_;
                for (QWindow* window : QGuiApplication::allWindows()) {
                    if (step.key == 1 && qobject_cast<QOpenGLWindow*>(window) != nullptr) target = window;
                }
                ASSERT_TRUE(step.key == 0 || target != &view_);
                QApplication::sendEvent(target, &event);
                continue;
            }
            // The dialog runs its own loop until it is closed.
            if (step.key == kKeyI) {
                QTimer::singleShot(0, dialog, [&] {
                    dialogs += dialog->isVisible() ? 1 : 0;
                    dialog->reject();
                });
            }
            key(step.type, step.key, step.modifiers);
        }
        const Bytes bytes = sent();
        // Every press the guest saw, and then its release.
        ASSERT_GE(bytes.size(), c.presses.size());
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.presses.size())), c.presses);
        EXPECT_EQ(Held(bytes), std::set<int> {}) << ::testing::PrintToString(bytes);
    }
    EXPECT_EQ(dialogs, 2);
}

// The guest's commands run on the command listener's thread while the main thread sends keys, which go out whole.
// A stream of orientations that comes while the main thread is busy makes one display update, to the last of them.
// The thread-sanitized tree runs it too.
TEST_F(ConsoleKeyPathTest, TheGuestsCommandsRunBesideTheKeys) {
    FrontendCommandProcessor commands;
    commands.SetInputMapper(&session_->inputMapper());
    commands.SetOrientationHandler([this](int orientation) { session_->setOrientation(orientation); });
    ASSERT_TRUE(commands.Listen());
    constexpr int kRequests = 200;
    std::atomic<int> answered {0};
    std::atomic<bool> done {false};
    std::thread guest([&] {
        const std::string form = "packageName=com.example.game&activityName=Main";
        for (int i = 0; i < kRequests; ++i) {
            // Orientations 0, 1, 2, 3, ..., the last one 3: portrait, rotated.
            const std::string orientation = "GET /switchorientation?orientation=" + std::to_string(i % 4) +
                                            " HTTP/1.1\r\n\r\n";
            const std::string top = "POST /topActivityInfo HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) +
                                    "\r\n\r\n" + form;
            if (Ask(commands.GetPort(), orientation) == "HTTP/1.1 200 OK ok") ++answered;
            if (Ask(commands.GetPort(), top) == "HTTP/1.1 200 OK ok") ++answered;
        }
        done = true;
    });
    // The main thread runs no events meanwhile: the display's updates wait.
    bool keysWhole = true;
    while (!done && keysWhole) {
        key(QEvent::KeyPress, kKeyA);
        key(QEvent::KeyRelease, kKeyA);
        keysWhole = sent() == Bytes {0x1E, 0x9E};
    }
    guest.join();
    EXPECT_TRUE(keysWhole);
    EXPECT_EQ(answered, 2 * kRequests);
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!(display_.lastPortrait && display_.lastRotated180) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    EXPECT_TRUE(display_.lastPortrait && display_.lastRotated180);
    EXPECT_EQ(display_.orientations, 1);
    EXPECT_EQ(session_->inputMapper().currentPackage(), QStringLiteral("com.example.game"));
}

namespace {

// Counts the remote devices' connects and disconnects; it outlives the server thread that calls it.
class StandInActions : public ConsoleInputActions {
public:
    void back() override {}
    void menu() override {}
    void home() override {}
    void controllerAttach(bool attach, int, const char*) override { ++(attach ? attached : detached); }
    void controllerGuidance(bool, int, const char*) override {}

    std::atomic<int> attached {0};
    std::atomic<int> detached {0};
};

// A remote device: a UDP socket on loopback, connected to the server.
class RemoteDevice {
public:
    explicit RemoteDevice(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) fd_ = -1;
    }
    ~RemoteDevice() {
        if (fd_ != -1) close(fd_);
    }
    bool message(uint32_t type) { return send(std::string(Pelloravin::Protocol::kHeaderSize, '\0'), type); }
    // An Input whose keyboard sequence is new: one typed character.
    bool character(uint32_t sequence, char character) {
        namespace P = Pelloravin::Protocol;
        std::string input(P::kInputSize, '\0');
        auto* bytes = reinterpret_cast<uint8_t*>(input.data());
        P::WriteU32(bytes + P::Input::kSequence, sequence);
        P::WriteU32(bytes + P::Input::kKeyboardSequence, sequence);
        P::WriteU32(bytes + P::Input::kKeyboardCharacter, static_cast<uint8_t>(character));
        return send(std::move(input), P::kInput);
    }

private:
    bool send(std::string datagram, uint32_t type) {
        Pelloravin::Protocol::WriteHeader(reinterpret_cast<uint8_t*>(datagram.data()), type);
        // A full socket buffer drops the datagram, as a network would.
        return ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT) == static_cast<ssize_t>(datagram.size()) ||
               errno == EAGAIN || errno == ENOBUFS;
    }
    int fd_;
};

// Kilobytes ("123 kB").
long ResidentKilobytes() { return std::stol(ProcessStatusField(getpid(), "VmRSS")); }

}  // namespace

// Four remote devices type 200000 characters as fast as loopback carries them; meanwhile a key pressed at the view
// overtakes them: it reaches the bus before a second's worth of remote characters (100, at 10 ms each) that came
// after it, and what the devices could queue stays bounded (the excess counted), so memory stays put.
TEST_F(ConsoleKeyPathTest, ALocalKeyOvertakesAFloodOfRemoteCharacters) {
    // The server's beacon broadcasts: only where no network but loopback is in sight.
    struct if_nameindex* interfaces = if_nameindex();
    ASSERT_NE(interfaces, nullptr);
    bool loopbackOnly = true;
    for (const struct if_nameindex* at = interfaces; at->if_index != 0; ++at) {
        loopbackOnly = loopbackOnly && strcmp(at->if_name, "lo") == 0;
    }
    if_freenameindex(interfaces);
    if (!loopbackOnly) GTEST_SKIP() << "not in a network namespace of its own";
    // The server and its threads live as long as the process: so do the glue and what it calls, and the devices
    // say goodbye before the session goes.
    static StandInActions actions;
    static PelloravinGlue* remote = nullptr;
    ASSERT_EQ(remote, nullptr) << "once per process";
    remote = new PelloravinGlue(&session_->inputMapper(), 10600, 5000, "Macintosh", nullptr, nullptr, false, 0,
                                &actions);
    ASSERT_TRUE(remote->start());
    constexpr int kDevices = 4;
    constexpr uint32_t kDatagrams = 200000;
    std::vector<std::unique_ptr<RemoteDevice>> devices;
    for (int i = 0; i < kDevices; ++i) {
        devices.push_back(std::make_unique<RemoteDevice>(PelloravinGetServerPort()));
        ASSERT_TRUE(devices.back()->message(Pelloravin::Protocol::kConnect));
    }
    ASSERT_TRUE(SpinUntil([&] { return actions.attached == kDevices; }));

    const long residentBefore = ResidentKilobytes();
    std::atomic<uint32_t> sent {0};
    std::thread flood([&] {
        // 'b' (scan code 0x30), round robin over the devices.
        for (uint32_t n = 0; n < kDatagrams; ++n) {
            if (!devices[n % kDevices]->character(n / kDevices + 1, 'b')) break;
            sent = n + 1;
        }
    });
    constexpr int kRemotePress = 0x30, kRemoteRelease = 0xB0, kLocalPress = 0x1E, kLocalRelease = 0x9E;
    // The next keyboard byte at the bus, -1 after the hang limit.
    const auto nextByte = [this](std::chrono::milliseconds timeout) {
        for (;;) {
            const std::optional<BusMessage> message = bus_.receive(timeout);
            if (!message) return -1;
            if (message->header.target.type == kEndpointKeyboard) return static_cast<int>(message->body.at(0)) & 0xFF;
        }
    };
    // Half the flood sent and remote characters reaching the guest: then the bytes the bus holds already are taken
    // away, and the key is pressed.
    ASSERT_TRUE(SpinUntil([&] { return sent >= kDatagrams / 2; }));
    ASSERT_EQ(nextByte(kHangLimit), kRemotePress);
    while (nextByte(0ms) != -1) {
    }
    const auto pressed = std::chrono::steady_clock::now();
    key(QEvent::KeyPress, kKeyA);
    key(QEvent::KeyRelease, kKeyA);
    constexpr int kOvertaken = 100;
    int remoteCharacters = 0;
    int byte = -1;
    while ((byte = nextByte(kHangLimit)) != kLocalPress && byte != -1 && remoteCharacters < kOvertaken) {
        if (byte == kRemoteRelease) ++remoteCharacters;
    }
    const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    ASSERT_EQ(byte, kLocalPress) << remoteCharacters << " remote characters went first, in " << latency << " s";
    std::cout << "The local key reached the bus " << latency << " s after its press, after " << remoteCharacters
              << " remote characters\n";
    while (byte != -1 && byte != kLocalRelease) byte = nextByte(kHangLimit);
    EXPECT_EQ(byte, kLocalRelease);
    flood.join();
    EXPECT_EQ(sent, kDatagrams);
    const long grown = ResidentKilobytes() - residentBefore;
    std::cout << "Resident memory grew by " << grown << " kB; " << session_->inputMapper().remoteDropped()
              << " remote calls dropped\n";
    // The address sanitizer keeps freed memory resident a while (its quarantine): there the growth says little.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(grown, 50 * 1024);
#endif
    EXPECT_GT(session_->inputMapper().remoteDropped(), 0u);

    for (const auto& device : devices) EXPECT_TRUE(device->message(Pelloravin::Protocol::kDisconnect));
    EXPECT_TRUE(SpinUntil([&] { return actions.detached == kDevices; }));
    // What the devices still have waiting goes out while the bus reads it.
    bus_.serveWhile([this] { session_->inputMapper().sync(); });
}
