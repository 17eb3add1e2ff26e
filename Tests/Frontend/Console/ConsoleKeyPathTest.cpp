// The console's key path without a whole front-end: a synthetic QKeyEvent at the real display view goes through the
// input translation, the console session's decision and the input mapper's queue and library to the sender, whose
// 'kbrd' bytes a stand-in for the service's bus (BusRig) receives as the guest would. The display and the window
// are stand-ins; the session is not started (the settings' defaults: no GL mode, no console access). Both sanitized
// trees run it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QKeyEvent>

#include "Frontend/Console/ConsoleRendererHost.h"
#include "Frontend/Console/ConsoleSession.h"
#include "Frontend/Console/ConsoleView.h"
#include "Frontend/Console/FrontendCommandProcessor.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

namespace {

using namespace TestSupport;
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
                   kKeyRightCtrl = 97, kKeyRightMeta = 126;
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
