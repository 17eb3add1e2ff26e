/*
 * Ties the console's parts to the coming and going of the guest. Starting reads the settings,
 * hands the parts pointers to each other, launches the service and then the state machine, whose
 * callbacks switch input, display, devices and agent calls on and off. Keys pass through the
 * hot-key decision to the input mapper, and a list of the keys held down lets the session release
 * them when it takes the keyboard away. Launch, home and controller requests are carried out on
 * the main thread; an orientation change is stored at once and only its display update is queued.
 */
#include "Frontend/Console/ConsoleSession.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <QTimeZone>
#include <QWidget>

#include "Common/Config.h"
#include "Common/Kal.h"
#include "Common/Logger.h"
#include "Frontend/Console/ConsoleAccess.h"
#include "Frontend/Console/ConsoleCursor.h"
#include "Frontend/Console/ConsoleHotKeys.h"
#include "Frontend/Console/ConsoleRendererHost.h"
#include "Frontend/Console/ConsoleService.h"
#include "Frontend/Console/FrontendCommandProcessor.h"
#include "Frontend/Console/GamePad.h"
#include "Frontend/Console/MainThread.h"
#include "Frontend/Console/PelloravinGlue.h"
#include "Platform/Constants.h"

namespace {

constexpr char kGuestPath[] = "Guests/Android/Config";
constexpr char kGuestFailure[] = "Cannot get guest config";
constexpr char kFrameBufferPath[] = "Guests/Android/FrameBuffer/0";
constexpr char kFrameBufferFailure[] = "Cannot get frame buffer config";

const GuestAgentLines kControllerLines {"Controller event result: %s", "Cannot send controller event to guest: %s",
                                        "Cannot send controller event to guest",
                                        "Cannot send controller event to guest",
                                        "No network redirect rules for guest port 9999"};

// A null path asks for the root node. LoggerDie ends the process, so callers use the result
// without testing it.
ConfigNode RequiredNode(const char* path, const char* failure) {
    const ConfigNode node = ConfigGetNode(path);
    if (node == nullptr) LoggerDie("%s", failure);
    return node;
}

// The settings are whole percentages: 20 becomes 0.2. The default is given in percent too, as it
// passes through the same division.
float Percent(ConfigNode node, const char* key, int defaultValue) {
    return static_cast<float>(ConfigGetInt(node, key, defaultValue)) / 100.0f;
}

}  // namespace

ConsoleSettings ConsoleReadSettings() {
    ConsoleSettings settings;
    const ConfigNode root = RequiredNode(nullptr, "Cannot get Orvanta config");
    const QString runtimeDir = ConfigGetString(root, "RuntimeDir", QString());
    // An empty value counts as missing: the path of the control program is built on this
    // directory.
    if (runtimeDir.isEmpty()) LoggerDie("Cannot get Orvanta config: no RuntimeDir");
    settings.runtimeDirectory = Qor::StandardizePath(runtimeDir.toStdString());

    const ConfigNode guest = RequiredNode(kGuestPath, kGuestFailure);
    settings.restartKalOnLaunch = ConfigGetInt(guest, "RestartGuestOnFrontendLaunch", 0) != 0;
    const ConfigNode frameBuffer = RequiredNode(kFrameBufferPath, kFrameBufferFailure);
    // The mask comes before any test of the mode, so 257 counts as mode 1 and 256 as mode 0, which
    // is off.
    settings.glMode = ConfigGetInt(frameBuffer, "GlMode", 0) & 0xFF;
    settings.hideBootMessages = ConfigGetInt(frameBuffer, "HideBootMessages", 0) != 0;
    const QString access = ConfigGetString(frameBuffer, "EnableConsoleAccess", QString());
    // Without the value the setting keeps its default of false and no digest is compared.
    if (!access.isNull()) settings.consoleAccess = ConsoleAccessMatches(access, ConsoleAccessExpectedDigest());
    settings.width = static_cast<int>(static_cast<unsigned>(ConfigGetInt(frameBuffer, "Width", 0)));
    settings.height = static_cast<int>(static_cast<unsigned>(ConfigGetInt(frameBuffer, "Height", 0)));

    settings.inputMapperVerbose = ConfigGetInt(guest, "InputMapperVerbose", 0) & 0xFF;
    settings.swipeLength = Percent(guest, "InputMapperEmulatedSwipeLength", 20);
    settings.swipeDurationMs = ConfigGetInt(guest, "InputMapperEmulatedSwipeDuration", 100);
    settings.pinchSplit = Percent(guest, "InputMapperEmulatedPinchSplit", 20);
    settings.pinchLengthIn = Percent(guest, "InputMapperEmulatedPinchLengthIn", 20);
    settings.pinchLengthOut = Percent(guest, "InputMapperEmulatedPinchLengthOut", 10);
    settings.pinchDurationMs = ConfigGetInt(guest, "InputMapperEmulatedPinchDuration", 50);
    // Null marks an absent setting. start tests for null, not for empty, before it overrides the
    // locale.
    settings.inputMapperLocale = ConfigGetString(guest, "InputMapperLocale", QString());
    settings.pelloravinEnabled = ConfigGetInt(guest, "PelloravinEnabled", 1) != 0;
    settings.pelloravinServerPort = ConfigGetInt(guest, "PelloravinServerPort", 0);
    settings.pelloravinBeaconPort = ConfigGetInt(guest, "PelloravinBeaconPort", 10505);
    settings.pelloravinBeaconInterval = ConfigGetInt(guest, "PelloravinBeaconInterval", 5000);
    settings.pelloravinDeviceType = ConfigGetString(guest, "PelloravinDeviceType", QStringLiteral("Macintosh")).toUtf8();
    settings.pelloravinVerbose = ConfigGetInt(guest, "PelloravinVerbose", 0) & 0xFF;
    return settings;
}

// The callbacks given to mControllers reach mAgent and mDevices through this. mDevices is declared
// after mControllers and so is built later, which means the callbacks must not be called during
// construction.
ConsoleSession::ConsoleSession(ConsoleDisplayPart& display, ConsoleWindowPart& window, ConsoleInputPart& input)
    : mDisplay(display),
      mWindow(window),
      mInput(input),
      mControllers({
          [this](const char* path, int id, const QString& type) {
              sendControllerEvent(path, GuestAgentQuery().add("id", QString::number(id)).add("type", type), {});
          },
          [this](std::function<void()> completion) {
              sendControllerEvent(kGuestAgentControllerFlush, GuestAgentQuery(), std::move(completion));
          },
          // A controller's type names its layout; every controller counts as having an accelerometer of its own.
          [this](const QString&) { mDevices.sensor.ControllerAttach(SensorDevice::kAccelerometer); },
          [this](const QString&) { mDevices.sensor.ControllerDetach(SensorDevice::kAccelerometer); },
      }),
      mInputMapper(this) {
    mInput.setKeySink(this);
    mInput.setInputMapper(&mInputMapper);
}

// The body runs before the members are destroyed, so the parts let go of their pointers while the
// input mapper still exists.
ConsoleSession::~ConsoleSession() {
    mInput.setKeySink(nullptr);
    mInput.setInputMapper(nullptr);
    mWindow.setActions(nullptr);
}

void ConsoleSession::start() {
    LoggerPrint("Applying configuration");
    mSettings = ConsoleReadSettings();
    if (mSettings.restartKalOnLaunch) {
        // Taken before ConsoleServiceStart can stop the service, so that enterConnecting can tell
        // the old process from the new one. With no service running it is -1, a value
        // enterConnecting turns away before it compares.
        mRestartKalOldPid = KalGetPid();
        LoggerPrint("Will not attach to a KAL with PID %d", mRestartKalOldPid);
    }

    mDisplay.loadImages();
    // The input mapper, the remote-sensor glue and the display are given this raw pointer further
    // down, so the cursor has to exist first.
    mCursor = std::make_unique<Cursor>(mWindow.widget(), &mDisplay.renderer());

    mInputMapper.setupWithFolder(QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeInputMapperFolder),
                                 mSettings.inputMapperVerbose, &mDevices.sensor, mCursor.get(), mWindow.widget());
    mInputMapper.setEmulatedSwipeLength(mSettings.swipeLength, mSettings.swipeDurationMs);
    mInputMapper.setEmulatedPinchSplit(mSettings.pinchSplit, mSettings.pinchLengthIn, mSettings.pinchLengthOut,
                                       mSettings.pinchDurationMs);
    mInputMapper.setDisplayPortrait(false, false);
    if (!mSettings.inputMapperLocale.isNull()) mInputMapper.overrideLocale(mSettings.inputMapperLocale);

    if (!mSettings.pelloravinEnabled) {
        LoggerPrint("Pelloravin is off (PelloravinEnabled is 0): no remote-sensor server, no beacon");
    } else {
        mRemoteSensors = std::make_unique<PelloravinGlue>(
            &mInputMapper, mSettings.pelloravinBeaconPort, mSettings.pelloravinBeaconInterval,
            mSettings.pelloravinDeviceType, &mDevices.sensor, mCursor.get(), mSettings.pelloravinVerbose != 0,
            mSettings.pelloravinServerPort, this);
        mRemoteSensors->setWindow(mWindow.widget(), mInput.widget());
        // A failure is only logged, and the console runs on without remote input.
        if (!mRemoteSensors->start()) LoggerPrint("Pelloravin: remote input stays off");
    }
    mDevices.sensor.StartThreads();
    // Without SDL the pads stay off (logged).
    mGamePads = std::make_unique<GamePad>(&mInputMapper);
    mGamePads->startup();
    mWindow.setActions(this);
    mCursor->setInputMapper(&mInputMapper);
    mDisplay.create(mSettings.glMode, mSettings.hideBootMessages, mCursor.get());
    mDisplay.resize(mSettings.width, mSettings.height);

    // Returns before the service is up. The service may still be starting, or the old one still
    // dying, when the state machine begins below; enterConnecting checks for both.
    ConsoleServiceStart(mSettings.runtimeDirectory, mSettings.restartKalOnLaunch);

    // Only mode 1 starts the renderer here, whereas enterConnected shows the GL view for every
    // nonzero mode.
    if (mSettings.glMode == 1) mDisplay.renderer().start();

    mCommandProcessor = std::make_unique<FrontendCommandProcessor>();
    // The mapper and the handler are set before Listen, because commands run on the listener's own
    // thread and may arrive as soon as the port is open.
    mCommandProcessor->SetInputMapper(&mInputMapper);
    mCommandProcessor->SetOrientationHandler([this](int orientation) { setOrientation(orientation); });
    if (mCommandProcessor->Listen()) {
        mCommandPort = mCommandProcessor->GetPort();
        LoggerPrint("Using HTTP port %d for command processor", mCommandPort);
    } else {
        LoggerPrint("Cannot listen for command processor connections");
    }

    mDisplay.setLoadingBlankFrames(true);

    // The callbacks are set before Start so that the first transition already finds them. A lambda
    // without captures converts to a plain function pointer, so the session travels separately as
    // a void pointer, which Self casts back to the very type it came from.
    mMachine.SetCallback(StateMachine::ENTER_STOPPED, [](void* s) { Self(s)->enterStopped(); }, this);
    mMachine.SetCallback(StateMachine::ENTER_CONNECTING, [](void* s) { Self(s)->enterConnecting(); }, this);
    mMachine.SetCallback(StateMachine::LEAVE_CONNECTING, [](void* s) { Self(s)->leaveConnecting(); }, this);
    mMachine.SetCallback(StateMachine::ENTER_CONNECTED, [](void* s) { Self(s)->enterConnected(); }, this);
    mMachine.SetCallback(StateMachine::LEAVE_CONNECTED, [](void* s) { Self(s)->leaveConnected(); }, this);
    mMachine.Start(Qor::FrontendRendezvousPath(Qor::kFrontendConsoleSocket));
}

void ConsoleSession::sendControllerEvent(const char* path, const GuestAgentQuery& query,
                                         std::function<void()> completion) {
    // This text is for the log alone; the agent gets the path and the query separately. An empty
    // query is shown without the question mark.
    const QByteArray shown = query.encoded().isEmpty() ? QByteArray(path) : QByteArray(path) + '?' + query.encoded();
    LoggerPrint("Sending controller event %s", shown.constData());
    mAgent.get(path, query, kControllerLines, std::move(completion));
}

void ConsoleSession::sendLaunch(const QString& package, const QString& activity) {
    LoggerPrint("Launching package %s, activity %s", package.toUtf8().constData(), activity.toUtf8().constData());
    mAgent.get(kGuestAgentPowerRun, GuestAgentQuery().add("package", {package, activity}, '/').add("activity", ""),
               {"Package launch result: %s", "Cannot launch app: %s", "Cannot launch app",
                "Cannot connect to command processor"});
}

void ConsoleSession::sendTimeZone() {
    // The offset is the one in force now, daylight saving included, while the name below is the
    // zone's standard-time name. A zone at UTC+1 that is on summer time gives 7200 seconds here.
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    LoggerPrint("Setting guest timezone offset to %d seconds", offset);
    const QString zone =
        QTimeZone::systemTimeZone().displayName(QTimeZone::StandardTime, QTimeZone::LongName, QLocale());
    mAgent.get(kGuestAgentSetTimeZone, GuestAgentQuery().add("foo", zone).add("bar", ConsoleTimeZoneOffsetText(offset)),
               {"Set guest timezone result: %s", "Cannot set guest timezone: %s", "Cannot set guest timezone",
                "Cannot send timezone command to guest"});
}

void ConsoleSession::sendFrontendAddress() {
    LoggerPrint("Establishing command processor connection to guest");
    mAgent.get(kGuestAgentSetFrontendAddress,
               GuestAgentQuery().add("arg", QStringLiteral("%1:%2").arg(QString::fromLatin1(Qor::kGuestHostAddress))
                                                .arg(mCommandPort)),
               {"Set host frontend address result: %s", "Cannot establish command processor connection: %s",
                "Cannot establish command processor connection", "Cannot connect to guest command processor"});
}

void ConsoleSession::enterStopped() {
    LoggerPrint("Entering state STOPPED");
    // -1 stands for no monitor. Input is cut off from the guest before the display changes over to
    // its stopped state.
    mInput.setMonitor(-1);
    mInputMapper.disconnect();
    mDisplay.enterStopped();
    mDisplay.setLoadingBlankFrames(false);
}

// Decides whether the process behind the new connection is one to stay with. Each refusal
// disconnects and returns before the frame buffer is fetched, so the display never gets the memory
// of a service that is gone or going.
void ConsoleSession::enterConnecting() {
    LoggerPrint("Entering state CONNECTING");
    const int pid = KalGetPid();
    if (pid == -1) {
        LoggerPrint("KAL not running");
        mMachine.Disconnect();
        return;
    }
    LoggerPrint("Connected to guest on socket %d", mMachine.GetMonitor());
    LoggerPrint("KAL has PID %d", pid);
    // During a restart the old service may still accept a connection while it shuts down. If start
    // noted PID 4100 and 4100 answers, the session disconnects; a new service with PID 4180
    // passes.
    if (mSettings.restartKalOnLaunch && pid == mRestartKalOldPid) {
        LoggerPrint("Attached to dying KAL, aborting");
        mMachine.Disconnect();
        return;
    }
    int length = 0;
    void* frameBuffer = mMachine.GetFrameBuffer(&length);
    // There is nothing to show without a frame buffer, so this ends the process instead of
    // disconnecting.
    if (frameBuffer == nullptr) LoggerDie("Guest frame buffer is NULL");
    mDisplay.enterConnecting(frameBuffer, length);
}

void ConsoleSession::leaveConnecting() {
    LoggerPrint("Exiting state CONNECTING");
    mDisplay.leaveConnecting();
}

// The order of the agent calls here is the order in which the guest sees them, because the agent
// queue sends one at a time. Moving a call changes what the guest has been told when the next one
// arrives.
void ConsoleSession::enterConnected() {
    LoggerPrint("Entering state CONNECTED");
    mDisplay.enterConnected();
    sendTimeZone();
    sendFrontendAddress();
    mDevices.StartAll();
    if (mSettings.glMode != 0) mDisplay.setGlViewShown(true);
    mInput.setMonitor(mMachine.GetMonitor());
    mInputMapper.connect();
    // The flag is cleared as the request is handed over, so a later reconnect does not launch the
    // same activity again. sendLaunch has built its query by the time the strings are cleared.
    if (mHasDeferredLaunch) {
        mHasDeferredLaunch = false;
        sendLaunch(mDeferredLaunchPackage, mDeferredLaunchActivity);
        mDeferredLaunchPackage.clear();
        mDeferredLaunchActivity.clear();
    }
    mControllers.enterConnected();
}

void ConsoleSession::leaveConnected() {
    LoggerPrint("Exiting state CONNECTED");
    // Calls not yet sent were meant for the guest that has gone.
    mAgent.drop();
    mControllers.leaveConnected();
    mDisplay.leaveConnected();
    mDevices.StopAll();
}

void ConsoleSession::launch(const QString& package, const QString& activity) {
    // The state test and the waiting request are handled on the main thread, where enterConnected
    // runs too. A request therefore cannot fall between the test and the moment enterConnected
    // looks for a waiting one.
    RUN_SYNC_ON_MAIN_THREAD([&] {
        if (mMachine.GetState() == StateMachine::CONNECTED) {
            LoggerPrint("Got immediate launch request for package %s, activity %s", package.toUtf8().constData(),
                        activity.toUtf8().constData());
            sendLaunch(package, activity);
            return;
        }
        LoggerPrint("Got deferred launch request for package %s, activity %s", package.toUtf8().constData(),
                    activity.toUtf8().constData());
        // A single slot, not a queue: two requests made before the guest connects leave only the
        // second.
        mHasDeferredLaunch = true;
        mDeferredLaunchPackage = package;
        mDeferredLaunchActivity = activity;
    });
}

void ConsoleSession::setOrientation(int orientation) {
    LoggerPrintLimited("Got orientation change notification for %d", orientation);
    // Two independent properties come out of one number. 3 is portrait and rotated, stored as 1 |
    // 2 = 3; 2 is rotated only, stored as 2; 7 matches neither test and is stored as 0.
    const bool portrait = orientation == 1 || orientation == 3;
    const bool rotated = orientation == 2 || orientation == 3;
    // Both bits share one atomic so that the queued update reads a matching pair. The store must
    // come before the exchange below: a caller that finds an update already waiting relies on that
    // update to read the new value.
    mOrientation = (portrait ? kPortrait : 0) | (rotated ? kRotated180 : 0);
    mInputMapper.setDisplayPortrait(portrait, rotated);
    mDevices.sensor.SetDisplay(portrait, rotated);
    // One display update waits at most, and it shows the orientation current when it runs: the guest may send these
    // faster than the display can follow.
    if (QCoreApplication::instance() != nullptr && !mOrientationQueued.exchange(true)) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this] {
                // Cleared before the orientation is read. A change stored after the read then
                // finds the flag down and queues another update; with the two lines swapped, the
                // last change could be lost.
                mOrientationQueued = false;
                const int current = mOrientation;
                mDisplay.setOrientation((current & kPortrait) != 0, (current & kRotated180) != 0);
            },
            Qt::QueuedConnection);
    }
}

// Destroying the listener is what closes it. A second call, or one before start, finds an empty
// pointer and does nothing.
void ConsoleSession::stopCommands() { mCommandProcessor.reset(); }

void ConsoleSession::key(const ConsoleKey& key) {
    if (key.down) {
        // The two answers are independent: processKey runs even for a key that is held back, and a
        // hot key that is not consumed still reaches the guest if it is allowed.
        const bool allowed = isKeyAllowed(key.hostKeyCode, key.modifiers);
        const bool consumed = processKey(key.scanCode, true, key.modifiers, key.repeat);
        // A key without a scan code (right Super) has nothing to tell the guest: its release alone would be 0x80.
        if (allowed && !consumed && key.scanCode != 0) sendKey(key.scanCode, true);
        return;
    }
    // The result is ignored, since a release goes to the guest whether or not its press did. The
    // call itself still matters: it lets the renderer see the release of a debug key.
    processKey(key.scanCode, false, key.modifiers, false);
    if (key.scanCode != 0) sendKey(key.scanCode, false);
}

// Modifiers skip the hot-key and permission tests but are recorded as held, so releaseGuestKeys
// lets go of them too.
void ConsoleSession::modifierKey(uint32_t scanCode, bool pressed) { sendKey(scanCode, pressed); }

// The keys of the chord are released first, so the guest does not see the pinch with them still
// down. A key carries no position, so the pinch is placed at 0.5, 0.5.
void ConsoleSession::pinchKey(bool zoomIn) {
    releaseGuestKeys();
    mInputMapper.emulatePinch(0.5f, 0.5f, zoomIn);
}

void ConsoleSession::focusLost() { releaseGuestKeys(); }

// A repeated press is sent on but recorded once, so a single release clears it: press, repeat and
// release of 0x1E make three events while the list goes from one entry to none. A release of a key
// not in the list is sent as well.
void ConsoleSession::sendKey(uint32_t scanCode, bool pressed) {
    const auto held = std::find(mGuestKeysHeld.begin(), mGuestKeysHeld.end(), scanCode);
    if (pressed && held == mGuestKeysHeld.end()) mGuestKeysHeld.push_back(scanCode);
    if (!pressed && held != mGuestKeysHeld.end()) mGuestKeysHeld.erase(held);
    mInputMapper.dispatchKeyboardEvent(scanCode, pressed);
}

void ConsoleSession::releaseGuestKeys() {
    // Latest first, as a hand lets go of a chord.
    for (auto held = mGuestKeysHeld.rbegin(); held != mGuestKeysHeld.rend(); ++held) {
        mInputMapper.dispatchKeyboardEvent(*held, false);
    }
    mGuestKeysHeld.clear();
}

// An action and consumption are separate results: the view and renderer actions can be carried out
// while the return value still lets the key through to the guest.
bool ConsoleSession::processKey(uint32_t scanCode, bool down, Qt::KeyboardModifiers modifiers, bool repeat) {
    const ConsoleHotKey hotKey =
        ConsoleHotKeyFor(scanCode, down, modifiers, repeat, mSettings.glMode, mSettings.consoleAccess);
    // The console keeps the key: the guest lets go of the rest of the chord before the console acts (the dialog
    // takes the keyboard, and the chord's releases go to it).
    if (hotKey.consumed) releaseGuestKeys();
    switch (hotKey.action) {
        case ConsoleHotKeyAction::ConfigDialog:
            mInputMapper.showConfigDialog(mWindow.widget());
            break;
        case ConsoleHotKeyAction::HideGlSubview:
            mDisplay.setGlViewShown(false);
            break;
        case ConsoleHotKeyAction::ShowGlSubview:
            mDisplay.setGlViewShown(true);
            break;
        case ConsoleHotKeyAction::RendererCommand:
            mDisplay.renderer().handleCommand(static_cast<int>(scanCode));
            break;
        case ConsoleHotKeyAction::None:
            break;
    }
    return hotKey.consumed;
}

bool ConsoleSession::isKeyAllowed(short hostKeyCode, Qt::KeyboardModifiers modifiers) const {
    return ConsoleKeyAllowed(hostKeyCode, modifiers, mSettings.consoleAccess);
}

// The press and its release follow each other at once, so the pair bypasses sendKey and leaves the
// list of held keys as it was.
void ConsoleSession::back() {
    mInputMapper.dispatchKeyboardEvent(0x01, true);
    mInputMapper.dispatchKeyboardEvent(0x01, false);
}

void ConsoleSession::menu() {
    mInputMapper.dispatchKeyboardEvent(0xE05D, true);
    mInputMapper.dispatchKeyboardEvent(0xE05D, false);
}

void ConsoleSession::toggleFullScreen() { mDisplay.toggleFullScreen(); }

void ConsoleSession::windowActivationChanged() {
    if (mCursor != nullptr) mCursor->raiseKeyWindowChange();
}

void ConsoleSession::home() {
    RUN_SYNC_ON_MAIN_THREAD([this] { mWindow.home(); });
}

void ConsoleSession::controllerAttach(bool attach, int controllerId, const char* type) {
    // Converted before the change of thread, with a null type becoming empty text, so the block
    // works on the session's own copy of the caller's string.
    const QString text = QString::fromUtf8(type != nullptr ? type : "");
    RUN_SYNC_ON_MAIN_THREAD([&] { mControllers.handleAttach(attach, controllerId, text); });
}

void ConsoleSession::controllerGuidance(bool pressed, int controllerId, const char* type) {
    // Tested on the calling thread, so guidance without a connected guest costs no trip to the
    // main thread.
    if (mMachine.GetState() != StateMachine::CONNECTED) return;
    const QString text = QString::fromUtf8(type != nullptr ? type : "");
    RUN_SYNC_ON_MAIN_THREAD([&] { mControllers.handleGuidance(pressed, controllerId, text); });
}
