#pragma once
// The console session: the front-end's core once its launch checks have passed, and the one owner of the console's
// state. It holds the settings it read, the connection state machine, the calls to the guest's agent, the attached
// controllers, the guest devices, the input mapper's glue, the pointer overlays, the game-pad reader, the remote-
// sensor glue and the command listener, and it drives the display, the window and the view's input side, which it
// takes as parts (ConsoleParts.h), the way a main window owns its parts. Source/Frontend/Console/README.md maps who
// owns what, which thread runs what, and the key and frame paths.
//
// start (once) reads the console's settings, wires the parts together, starts or restarts the service through
// Qor-Control, opens the loopback command listener and starts the state machine. Through the machine's callbacks
// the session follows the guest: once the guest's agent answers, it sets the guest's time zone, announces the
// command port, starts the devices, launches a waiting activity and tells the guest which controllers are attached.
//
// Threads: everything runs on the main thread (the Qt application's) unless a method says otherwise. Calls to the
// guest's agent go out one at a time, in the order they were asked for, so the guest sees /settz,
// /setwindowsfrontendaddr, a waiting /powerrun and /controller_flush in that order. A started session lives for the
// rest of the process: the remote-sensor threads it starts never end.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "Frontend/Connection/StateMachine.h"
#include "Frontend/Console/ConsoleAgent.h"
#include "Frontend/Console/ConsoleControllers.h"
#include "Frontend/Console/ConsoleParts.h"
#include "Frontend/Console/InputMapperGlue.h"
#include "Frontend/Devices/ConsoleDevices.h"

class Cursor;
class FrontendCommandProcessor;
class GamePad;
class PelloravinGlue;

// What the console reads of the configuration. A missing node ends the process ("Cannot get Orvanta config",
// "Cannot get guest config", "Cannot get frame buffer config"); a missing value takes its default.
struct ConsoleSettings {
    std::string runtimeDirectory;  // "RuntimeDir", standardised; must be present
    bool restartKalOnLaunch = false;
    int inputMapperVerbose = 0;  // low byte
    float swipeLength = 0.2f;
    int swipeDurationMs = 100;
    float pinchSplit = 0.2f;
    float pinchLengthIn = 0.2f;
    float pinchLengthOut = 0.1f;
    int pinchDurationMs = 50;
    QString inputMapperLocale;  // null: the host's
    bool pelloravinEnabled = true;
    int pelloravinServerPort = 0;
    int pelloravinBeaconPort = 10505;
    int pelloravinBeaconInterval = 5000;
    QByteArray pelloravinDeviceType = "Macintosh";
    int pelloravinVerbose = 0;  // low byte
    int glMode = 0;             // the low byte of "GlMode": 1 runs the renderer, nonzero enables the GL hot keys
    bool hideBootMessages = false;
    bool consoleAccess = false;  // "EnableConsoleAccess" matched the build's digest
    int width = 0;               // "Width" and "Height" of the frame-buffer settings
    int height = 0;
};

// Reads them (Common/Config.h, after ConfigInit).
ConsoleSettings ConsoleReadSettings();

class ConsoleSession final : public ConsoleKeySink, public ConsoleWindowActions, public ConsoleInputActions {
public:
    // The parts outlive the session. The view's keys go to the session from now on.
    ConsoleSession(ConsoleDisplayPart& display, ConsoleWindowPart& window, ConsoleInputPart& input);
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // Once, with a QApplication in place.
    void start();

    // Starts an Android activity now when the guest is connected, else when it next connects (a later request
    // replaces a waiting one). The package and the activity travel percent-encoded, joined by a literal "/". Any
    // thread.
    void launch(const QString& package, const QString& activity);
    // The guest's display orientation changed: 0 landscape, 1 portrait, 2 landscape rotated 180, 3 portrait rotated
    // 180 (other values count as 0). Any thread; the display is fixed up on the main thread, once for a stream of
    // them, to the last.
    void setOrientation(int orientation);
    // Closes the loopback command listener, whose commands run on a thread of their own and call into the session:
    // before the application goes.
    void stopCommands();

    // Keys from the view's input translation: the session's decision.
    //   Control+Command+I (scan code 0x17), press: the input mapper's configuration dialog; consumed.
    //   console access, GL mode, Option: F1 to F5 hide the renderer's view (the guest's text consoles show), F7
    //   shows it.
    //   GL mode, Control+Option: the renderer's debug keys.
    // Both of the latter act on press and release (a debug flag is on while its key is held), never on a repeat, and
    // let the key through. Without console access, a press of Option with F1 to F4 or the Left or Right arrow is held
    // back. What is not consumed or held back goes to the input mapper's queue; every release goes there.
    // Every press the guest saw gets its release: before the console acts on a key it keeps for itself (a consumed
    // hot key, an emulated pinch), and when the view loses the keyboard focus, the guest is told of the release of
    // every key it still holds. The user's own release of such a key, if it comes to the view later, goes as well.
    void key(const ConsoleKey& key) override;
    void modifierKey(uint32_t scanCode, bool pressed) override;
    void pinchKey(bool zoomIn) override;
    void focusLost() override;

    // The window's and the input mapper's actions. back and menu press and release the guest's Back (scan code
    // 0x01) and Menu (0xE05D) keys through the input mapper; home, controllerAttach and controllerGuidance may be
    // called from any thread. The session keeps the set of attached controllers in every state and tells every guest
    // it connects to about all of them once its /controller_flush has completed; while connected, a change also goes
    // to the guest at once. A guidance press reaches the guest only while connected.
    void back() override;
    void menu() override;
    void toggleFullScreen() override;
    void windowActivationChanged() override;
    void home() override;
    void controllerAttach(bool attach, int controllerId, const char* type) override;
    void controllerGuidance(bool pressed, int controllerId, const char* type) override;

    // What the session holds, for its tests and the test driver.
    StateMachine& stateMachine() { return mMachine; }
    InputMapper& inputMapper() { return mInputMapper; }
    // Null before start.
    Cursor* cursor() { return mCursor.get(); }
    // The loopback command port announced to the guest (0 when listening failed or before start).
    int commandPort() const { return mCommandPort; }

private:
    // Carries out a hot key; true when the key is consumed.
    bool processKey(uint32_t scanCode, bool down, Qt::KeyboardModifiers modifiers, bool repeat);
    bool isKeyAllowed(short hostKeyCode, Qt::KeyboardModifiers modifiers) const;
    // A key for the guest, through the input mapper, and the guest's keys held as they change.
    void sendKey(uint32_t scanCode, bool pressed);
    // Releases every key the guest holds.
    void releaseGuestKeys();
    void sendControllerEvent(const char* path, const GuestAgentQuery& query, std::function<void()> completion);
    void sendLaunch(const QString& package, const QString& activity);
    void sendTimeZone();
    void sendFrontendAddress();
    // The state machine's callbacks, which get the session as their argument.
    static ConsoleSession* Self(void* session) { return static_cast<ConsoleSession*>(session); }
    void enterStopped();
    void enterConnecting();
    void leaveConnecting();
    void enterConnected();
    void leaveConnected();

    ConsoleDisplayPart& mDisplay;
    ConsoleWindowPart& mWindow;
    ConsoleInputPart& mInput;
    ConsoleSettings mSettings;
    int mRestartKalOldPid = -1;
    int mCommandPort = 0;
    bool mHasDeferredLaunch = false;
    static constexpr int kPortrait = 1;
    static constexpr int kRotated180 = 2;
    std::atomic<int> mOrientation {0};
    std::atomic<bool> mOrientationQueued {false};
    QString mDeferredLaunchPackage;
    QString mDeferredLaunchActivity;
    // The scan codes of the keys the guest was told are down and not yet told are up, in the order pressed.
    std::vector<uint32_t> mGuestKeysHeld;

    StateMachine mMachine;
    ConsoleAgentQueue mAgent;
    ConsoleControllers mControllers;
    ConsoleDevices mDevices;
    std::unique_ptr<Cursor> mCursor;
    // Its work queue calls the cursor, the sensor device and the session: it ends before them.
    InputMapper mInputMapper;
    std::unique_ptr<GamePad> mGamePads;
    std::unique_ptr<PelloravinGlue> mRemoteSensors;
    std::unique_ptr<FrontendCommandProcessor> mCommandProcessor;
};
