// The console's key path without a whole front-end: a synthetic QKeyEvent at the real display view goes through the
// input translation, the console session's decision and the input mapper's queue and library to the sender, whose
// 'kbrd' bytes a stand-in for the service's bus (BusRig) receives as the guest would. The display and the window
// are stand-ins; the session is not started (the settings' defaults: no GL mode, no console access). Both sanitized
// trees run it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>

#include "Frontend/Console/ConsoleRendererHost.h"
#include "Frontend/Console/ConsoleSession.h"
#include "Frontend/Console/ConsoleView.h"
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
    void setOrientation(bool, bool) override {}
    void toggleFullScreen() override {}
    // Without GL mode: no renderer, no GL view.
    ConsoleRendererHost& renderer() override { return mRenderer; }

    int glViewRequests = 0;

private:
    ConsoleRendererHost mRenderer {nullptr};
};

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
