/*
 * Ties the console session together: it applies the configuration, starts the input, sensor,
 * display, service and command parts, and then lets the connection's state machine drive them. The
 * callbacks registered at the end of ConsoleInit run as the guest stops, connects and goes; they
 * switch the display, input mapper, devices and controllers along with it. Requests to the guest
 * go through one agent queue, which is emptied when the connection is left. The shared state is
 * the set of file-level variables, mostly filled by ConsoleInit, which therefore has to come
 * before the other calls. Launch and controller requests from other threads are moved to the main
 * thread first.
 */
#include "Frontend/Console/Console.h"

#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <QThread>
#include <QTimeZone>
#include <QWidget>

#include "Common/Config.h"
#include "Common/Kal.h"
#include "Common/Logger.h"
#include "Frontend/Connection/StateMachine.h"
#include "Frontend/Console/ConsoleAccess.h"
#include "Frontend/Console/ConsoleAgent.h"
#include "Frontend/Console/ConsoleControllers.h"
#include "Frontend/Console/ConsoleCursor.h"
#include "Frontend/Console/ConsoleHotKeys.h"
#include "Frontend/Console/ConsoleSeams.h"
#include "Frontend/Console/ConsoleService.h"
#include "Frontend/Console/FrontendCommandProcessor.h"
#include "Frontend/Console/InputMapperGlue.h"
#include "Frontend/Devices/ConsoleDevices.h"
#include "Platform/Constants.h"

namespace {

QWidget* ConsoleWindow = nullptr;
QWidget* ConsoleGLView = nullptr;
QWidget* ConsoleControlBarView = nullptr;
InputMapper* ConsoleInputMapper = nullptr;
FrontendCommandProcessor* ConsoleCommandProcessor = nullptr;
// Stays 0 until the command processor listens, and for good if it cannot.
int ConsoleCommandProcessorPort = 0;
std::string ConsoleRuntimeDirectory;
bool ConsoleRestartKalOnLaunch = false;
// Compared in EnterConnecting after a pid of -1 has been ruled out, so -1 here matches no running
// KAL.
int ConsoleRestartKalOldPid = -1;
int ConsoleGlMode = 0;
bool ConsoleHideBootMessages = false;
bool ConsoleLockdownDisabled = false;
// This and the next are atomic because ConsoleSetOrientation writes them on whatever thread calls
// it, while other code reads them.
std::atomic<bool> ConsoleEmulatedPortraitMode {false};
std::atomic<bool> ConsoleRotateGuest180 {false};
// One slot for a launch asked for while no guest was connected; EnterConnected sends it and
// empties it.
bool ConsoleHasDeferredLaunch = false;
QString ConsoleDeferredLaunchPackage;
QString ConsoleDeferredLaunchActivity;
int ConsoleConfiguredWidth = 0;
int ConsoleConfiguredHeight = 0;

// The process's one machine and agent queue; like the rest of the console they live until the process ends.
StateMachine& Machine() {
    static StateMachine* machine = new StateMachine;
    return *machine;
}

ConsoleAgentQueue& Agent() {
    static ConsoleAgentQueue* agent = new ConsoleAgentQueue;
    return *agent;
}

const GuestAgentLines kControllerLines {"Controller event result: %s", "Cannot send controller event to guest: %s",
                                        "Cannot send controller event to guest",
                                        "Cannot send controller event to guest",
                                        "No network redirect rules for guest port 9999"};

// The joined path and query are built for the log line alone; the agent gets them separately. An
// empty completion means that the caller does not wait for the result.
void SendControllerEvent(const char* path, const GuestAgentQuery& query, std::function<void()> completion) {
    const QByteArray shown = query.encoded().isEmpty() ? QByteArray(path) : QByteArray(path) + '?' + query.encoded();
    LoggerPrint("Sending controller event %s", shown.constData());
    Agent().get(path, query, kControllerLines, std::move(completion));
}

ConsoleControllers& Controllers() {
    // Gives the controller logic its four ways out: a controller event with id and type to the
    // guest, a flush that reports its completion, and attach and detach for the sensor part, which
    // needs just the type.
    static ConsoleControllers* controllers = new ConsoleControllers({
        [](const char* path, int id, const QString& type) {
            SendControllerEvent(path, GuestAgentQuery().add("id", QString::number(id)).add("type", type), {});
        },
        [](std::function<void()> completion) {
            SendControllerEvent(kGuestAgentControllerFlush, GuestAgentQuery(), std::move(completion));
        },
        [](const QString& type) { ConsoleSensorControllerAttach(type.toUtf8().constData()); },
        [](const QString& type) { ConsoleSensorControllerDetach(type.toUtf8().constData()); },
    });
    return *controllers;
}

// False as well when there is no application object, so callers have to treat that case on their
// own.
bool OnMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

void SendLaunch(const QString& package, const QString& activity) {
    LoggerPrint("Launching package %s, activity %s", package.toUtf8().constData(), activity.toUtf8().constData());
    // Both names go into the package argument with '/' as separator; the activity argument is sent
    // empty.
    Agent().get(kGuestAgentPowerRun, GuestAgentQuery().add("package", {package, activity}, '/').add("activity", ""),
                {"Package launch result: %s", "Cannot launch app: %s", "Cannot launch app",
                 "Cannot connect to command processor"});
}

void SendTimeZone() {
    // The offset is today's and includes daylight saving, while the name below is that of standard
    // time. In Berlin in July this gives 7200 seconds together with the standard-time name.
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    LoggerPrint("Setting guest timezone offset to %d seconds", offset);
    const QString zone =
        QTimeZone::systemTimeZone().displayName(QTimeZone::StandardTime, QTimeZone::LongName, QLocale());
    Agent().get(kGuestAgentSetTimeZone,
                GuestAgentQuery().add("foo", zone).add("bar", ConsoleTimeZoneOffsetText(offset)),
                {"Set guest timezone result: %s", "Cannot set guest timezone: %s", "Cannot set guest timezone",
                 "Cannot send timezone command to guest"});
}

// Tells the guest where to reach the command processor, as host and port joined by a colon: port
// 8080 ends the text in ":8080". ConsoleInit settles the port before it starts the machine, so it
// is known by the time this runs.
void SendFrontendAddress() {
    LoggerPrint("Establishing command processor connection to guest");
    Agent().get(kGuestAgentSetFrontendAddress,
                GuestAgentQuery().add("arg", QStringLiteral("%1:%2").arg(QString::fromLatin1(Qor::kGuestHostAddress))
                                                 .arg(ConsoleCommandProcessorPort)),
                {"Set host frontend address result: %s", "Cannot establish command processor connection: %s",
                 "Cannot establish command processor connection", "Cannot connect to guest command processor"});
}

void EnterStopped(void*) {
    LoggerPrint("Entering state STOPPED");
    // The view and the input mapper lose their connection before the display changes to its
    // stopped state.
    ConsoleViewSetMonitor(-1);
    if (ConsoleInputMapper != nullptr) ConsoleInputMapper->disconnect();
    ConsoleDisplayEnterStopped();
    ConsoleDisplaySetLoadingBlankFrames(false);
}

// Attaches the display to the guest's frame buffer, or gives the connection up when no KAL runs or
// the one found is the instance about to be replaced. After Disconnect it returns at once, so the
// display is not given a frame buffer of an abandoned connection.
void EnterConnecting(void*) {
    LoggerPrint("Entering state CONNECTING");
    const int pid = KalGetPid();
    if (pid == -1) {
        LoggerPrint("KAL not running");
        Machine().Disconnect();
        return;
    }
    LoggerPrint("Connected to guest on socket %d", Machine().GetMonitor());
    LoggerPrint("KAL has PID %d", pid);
    // With a restart wanted, the old KAL may still answer while it shuts down. If pid 4120 was
    // noted at start-up, a connection to 4120 is refused and one to a later pid is accepted.
    if (ConsoleRestartKalOnLaunch && pid == ConsoleRestartKalOldPid) {
        LoggerPrint("Attached to dying KAL, aborting");
        Machine().Disconnect();
        return;
    }
    int length = 0;
    void* frameBuffer = Machine().GetFrameBuffer(&length);
    if (frameBuffer == nullptr) LoggerDie("Guest frame buffer is NULL");
    ConsoleDisplayEnterConnecting(frameBuffer, length);
}

void LeaveConnecting(void*) {
    LoggerPrint("Exiting state CONNECTING");
    ConsoleDisplayLeaveConnecting();
}

// Brings the parts up for a connected guest. The time zone and the front-end's address are handed
// to the agent before a deferred launch, and input is connected before that launch is sent.
void EnterConnected(void*) {
    LoggerPrint("Entering state CONNECTED");
    ConsoleDisplayEnterConnected();
    SendTimeZone();
    SendFrontendAddress();
    ConsoleDevicesStart();
    if (ConsoleGlMode != 0) ConsoleDisplaySetGlSubviewShown(true);
    ConsoleViewSetMonitor(Machine().GetMonitor());
    if (ConsoleInputMapper != nullptr) ConsoleInputMapper->connect();
    // The flag is cleared before sending, so a later reconnection does not launch the same app
    // again.
    if (ConsoleHasDeferredLaunch) {
        ConsoleHasDeferredLaunch = false;
        SendLaunch(ConsoleDeferredLaunchPackage, ConsoleDeferredLaunchActivity);
        ConsoleDeferredLaunchPackage.clear();
        ConsoleDeferredLaunchActivity.clear();
    }
    Controllers().enterConnected();
}

void LeaveConnected(void*) {
    LoggerPrint("Exiting state CONNECTED");
    // Calls not yet sent were meant for the guest that has gone.
    Agent().drop();
    Controllers().leaveConnected();
    ConsoleDisplayLeaveConnected();
    // Counterpart of ConsoleDevicesStart in EnterConnected, so each connection starts the devices
    // afresh.
    ConsoleDevicesStop();
}

// For settings the console cannot run without: a missing node ends the program with the given
// message. A null path asks for the root. The message goes through "%s", so a percent sign in it
// would do no harm.
ConfigNode RequiredNode(const char* path, const char* failure) {
    const ConfigNode node = ConfigGetNode(path);
    if (node == nullptr) LoggerDie("%s", failure);
    return node;
}

// The settings are whole percentages and the input mapper takes fractions: 20 becomes 0.2.
float Percent(ConfigNode node, const char* key, int defaultValue) {
    return static_cast<float>(ConfigGetInt(node, key, defaultValue)) / 100.0f;
}

}  // namespace

// The order matters. The cursor exists before the input mapper receives it, the configured size is
// stored before the display is resized, and the command port is chosen before a guest can be told
// of it. The state machine starts last, because its callbacks use what is built here. window, view
// and controlBar are kept as plain pointers and must outlive their use by the console.
void ConsoleInit(QWidget* window, QWidget* view, QWidget* controlBar, InputMapper* inputMapper) {
    ConsoleWindow = window;
    ConsoleGLView = view;
    ConsoleControlBarView = controlBar;
    ConsoleInputMapper = inputMapper;
    LoggerPrint("Applying configuration");

    const ConfigNode root = RequiredNode(nullptr, "Cannot get Orvanta config");
    const QString runtimeDir = ConfigGetString(root, "RuntimeDir", QString());
    if (runtimeDir.isEmpty()) LoggerDie("Cannot get Orvanta config: no RuntimeDir");
    ConsoleRuntimeDirectory = Qor::StandardizePath(runtimeDir.toStdString());
    const char* guestPath = "Guests/Android/Config";
    const char* guestFailure = "Cannot get guest config";
    ConsoleRestartKalOnLaunch = ConfigGetInt(RequiredNode(guestPath, guestFailure), "RestartGuestOnFrontendLaunch", 0);
    // The pid has to be read before ConsoleServiceStart is given the restart flag, or the pid
    // noted could already be the new KAL's.
    if (ConsoleRestartKalOnLaunch) {
        ConsoleRestartKalOldPid = KalGetPid();
        LoggerPrint("Will not attach to a KAL with PID %d", ConsoleRestartKalOldPid);
    }

    const char* frameBufferPath = "Guests/Android/FrameBuffer/0";
    const char* frameBufferFailure = "Cannot get frame buffer config";
    ConfigNode frameBuffer = RequiredNode(frameBufferPath, frameBufferFailure);
    // Keeps the low byte: 1 stays 1, but 256 becomes 0, which counts as no GL.
    ConsoleGlMode = ConfigGetInt(frameBuffer, "GlMode", 0) & 0xFF;
    ConsoleHideBootMessages = ConfigGetInt(frameBuffer, "HideBootMessages", 0) != 0;
    const QString access = ConfigGetString(frameBuffer, "EnableConsoleAccess", QString());
    // A setting that is absent yields the null default and leaves the lockdown on; one that is
    // present has to match the expected digest.
    if (!access.isNull()) ConsoleLockdownDisabled = ConsoleAccessMatches(access, ConsoleAccessExpectedDigest());

    ConsoleDisplayLoadImages();
    ConsoleCursorCreate();

    ConfigNode guest = RequiredNode(guestPath, guestFailure);
    // The console also runs without an input mapper, so uses of it in this code are guarded by
    // such a check.
    if (ConsoleInputMapper != nullptr) {
        ConsoleInputMapper->setupWithFolder(
            QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeInputMapperFolder),
            ConfigGetInt(guest, "InputMapperVerbose", 0) & 0xFF, &ConsoleSensor, ConsoleGetCursor(), ConsoleWindow);
        // Lengths and splits are percentages turned into fractions; the durations are passed on as
        // configured, without scaling.
        ConsoleInputMapper->setEmulatedSwipeLength(Percent(guest, "InputMapperEmulatedSwipeLength", 20),
                                                   ConfigGetInt(guest, "InputMapperEmulatedSwipeDuration", 100));
        ConsoleInputMapper->setEmulatedPinchSplit(Percent(guest, "InputMapperEmulatedPinchSplit", 20),
                                                  Percent(guest, "InputMapperEmulatedPinchLengthIn", 20),
                                                  Percent(guest, "InputMapperEmulatedPinchLengthOut", 10),
                                                  ConfigGetInt(guest, "InputMapperEmulatedPinchDuration", 50));
        // Landscape and not rotated, in line with the initial values of the two orientation flags,
        // until ConsoleSetOrientation reports something else.
        ConsoleInputMapper->setDisplayPortrait(false, false);
        const QString locale = ConfigGetString(guest, "InputMapperLocale", QString());
        if (!locale.isNull()) ConsoleInputMapper->overrideLocale(locale);
    }
    ConsoleViewSetInputMapper(ConsoleInputMapper);

    guest = RequiredNode(guestPath, guestFailure);
    ConsoleRemoteSensorStart(ConsoleInputMapper, ConfigGetInt(guest, "PelloravinBeaconPort", 10505),
                             ConfigGetInt(guest, "PelloravinBeaconInterval", 5000),
                             ConfigGetString(guest, "PelloravinDeviceType", QStringLiteral("Macintosh")).toUtf8(),
                             ConfigGetInt(guest, "PelloravinVerbose", 0) & 0xFF);
    ConsoleSensorStartThreads();
    ConsoleGamePadsStart(ConsoleInputMapper);
    ConsoleWindowSetDelegate();
    ConsoleDisplayCreate();

    frameBuffer = RequiredNode(frameBufferPath, frameBufferFailure);
    ConsoleConfiguredWidth = static_cast<int>(static_cast<unsigned>(ConfigGetInt(frameBuffer, "Width", 0)));
    ConsoleConfiguredHeight = static_cast<int>(static_cast<unsigned>(ConfigGetInt(frameBuffer, "Height", 0)));
    // Comes after the two assignments, so that ConsoleGetConfiguredDisplaySize already gives the
    // configured size.
    ConsoleDisplayResize();

    ConsoleServiceStart(ConsoleRuntimeDirectory, ConsoleRestartKalOnLaunch);

    // Here the mode must be exactly 1, whereas the subview is shown on connection for other
    // nonzero modes too. The renderer gets the size the view has at this moment.
    if (ConsoleGlMode == 1 && ConsoleGLView != nullptr) {
        ConsoleRendererStart(ConsoleGLView, 0, 0, ConsoleGLView->width(), ConsoleGLView->height());
    }

    ConsoleCommandProcessor = new FrontendCommandProcessor;
    ConsoleCommandProcessor->SetInputMapper(ConsoleInputMapper);
    // A failure is logged and start-up goes on, with the port left at 0.
    if (ConsoleCommandProcessor->Listen()) {
        ConsoleCommandProcessorPort = ConsoleCommandProcessor->GetPort();
        LoggerPrint("Using HTTP port %d for command processor", ConsoleCommandProcessorPort);
    } else {
        LoggerPrint("Cannot listen for command processor connections");
    }

    ConsoleDisplaySetLoadingBlankFrames(true);

    StateMachine& machine = Machine();
    // Registered before Start, so that no transition goes by without its callback.
    machine.SetCallback(StateMachine::ENTER_STOPPED, EnterStopped, nullptr);
    machine.SetCallback(StateMachine::ENTER_CONNECTING, EnterConnecting, nullptr);
    machine.SetCallback(StateMachine::LEAVE_CONNECTING, LeaveConnecting, nullptr);
    machine.SetCallback(StateMachine::ENTER_CONNECTED, EnterConnected, nullptr);
    machine.SetCallback(StateMachine::LEAVE_CONNECTED, LeaveConnected, nullptr);
    machine.Start(Qor::FrontendRendezvousPath("Console"));
}

// Sends the launch at once when a guest is connected, otherwise keeps it for EnterConnected. The
// call returns after the main thread has done this, which is why the block may capture the
// arguments by reference.
void ConsoleLaunch(const QString& package, const QString& activity) {
    RUN_SYNC_ON_MAIN_THREAD([&] {
        if (Machine().GetState() == StateMachine::CONNECTED) {
            LoggerPrint("Got immediate launch request for package %s, activity %s", package.toUtf8().constData(),
                        activity.toUtf8().constData());
            SendLaunch(package, activity);
            return;
        }
        LoggerPrint("Got deferred launch request for package %s, activity %s", package.toUtf8().constData(),
                    activity.toUtf8().constData());
        // There is room for one request: a second one before the guest connects replaces the
        // first.
        ConsoleHasDeferredLaunch = true;
        ConsoleDeferredLaunchPackage = package;
        ConsoleDeferredLaunchActivity = activity;
    });
}

void ConsoleSetOrientation(int orientation) {
    LoggerPrint("Got orientation change notification for %d", orientation);
    // The number holds two facts: 1 and 3 are portrait, 2 and 3 are turned by 180 degrees. So 3
    // sets both flags, 0 sets neither, and a number outside 0 to 3 is treated like 0.
    const bool portrait = orientation == 1 || orientation == 3;
    const bool rotated = orientation == 2 || orientation == 3;
    ConsoleEmulatedPortraitMode = portrait;
    ConsoleRotateGuest180 = rotated;
    if (ConsoleInputMapper != nullptr) ConsoleInputMapper->setDisplayPortrait(portrait, rotated);
    ConsoleSensorSetDisplay(portrait, rotated);
    if (QCoreApplication::instance() != nullptr) {
        // Queued rather than waited for, so the caller is not held up by the display. The flags
        // are stored beforehand, and the queued call finds them there.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { ConsoleDisplayOrientationChanged(); },
                                  Qt::QueuedConnection);
    }
}

// ConsoleHotKeyFor decides from the key, the GL mode and the lockdown; this function carries the
// action out. The result tells whether the key was used up, and it is the decision's own flag, not
// a sign that the action had an effect.
bool ConsoleProcessKey(unsigned scanCode, bool down, Qt::KeyboardModifiers modifiers, bool repeat) {
    const ConsoleHotKey hotKey =
        ConsoleHotKeyFor(scanCode, down, modifiers, repeat, ConsoleGlMode, ConsoleLockdownDisabled);
    switch (hotKey.action) {
        case ConsoleHotKeyAction::ConfigDialog:
            if (ConsoleInputMapper != nullptr) ConsoleInputMapper->showConfigDialog(ConsoleWindow);
            break;
        case ConsoleHotKeyAction::HideGlSubview:
            ConsoleDisplaySetGlSubviewShown(false);
            break;
        case ConsoleHotKeyAction::ShowGlSubview:
            ConsoleDisplaySetGlSubviewShown(true);
            break;
        case ConsoleHotKeyAction::RendererCommand:
            ConsoleRendererHandleCommand(static_cast<int>(scanCode));
            break;
        case ConsoleHotKeyAction::None:
            break;
    }
    return hotKey.consumed;
}

bool ConsoleIsKeyAllowed(short hostKeyCode, Qt::KeyboardModifiers modifiers) {
    return ConsoleKeyAllowed(hostKeyCode, modifiers, ConsoleLockdownDisabled);
}

// Sends a press and its release together, since a press alone would leave the key held down in the
// guest. Does nothing without an input mapper.
void ConsoleSoftButtonBack() {
    if (ConsoleInputMapper == nullptr) return;
    ConsoleInputMapper->dispatchKeyboardEvent(0x01, true);
    ConsoleInputMapper->dispatchKeyboardEvent(0x01, false);
}

void ConsoleSoftButtonMenu() {
    if (ConsoleInputMapper == nullptr) return;
    ConsoleInputMapper->dispatchKeyboardEvent(0xE05D, true);
    ConsoleInputMapper->dispatchKeyboardEvent(0xE05D, false);
}

void ConsoleHandleControllerAttach(bool attach, int controllerId, const char* type) {
    // A null type becomes an empty text. The conversion is done before the change of thread, so
    // the block works on a string of its own.
    const QString text = QString::fromUtf8(type != nullptr ? type : "");
    RUN_SYNC_ON_MAIN_THREAD([&] { Controllers().handleAttach(attach, controllerId, text); });
}

void ConsoleHandleControllerGuidance(bool pressed, int controllerId, const char* type) {
    // Button events are dropped while no guest is connected; attach and detach are passed on in
    // every state. The check runs on the caller's thread, before the change to the main thread.
    if (Machine().GetState() != StateMachine::CONNECTED) return;
    const QString text = QString::fromUtf8(type != nullptr ? type : "");
    RUN_SYNC_ON_MAIN_THREAD([&] { Controllers().handleGuidance(pressed, controllerId, text); });
}

// Null while GL is off, so callers must check the result.
PgaNSView* ConsoleGetGlSubview() { return ConsoleGlMode != 0 ? ConsoleRendererSubview() : nullptr; }

// Runs the block on the main thread and returns when it has finished, so it may refer to the
// caller's locals. On the main thread it is called directly, because a blocking queued call to
// one's own thread would deadlock; the same is done when no application exists to queue it to. A
// caller must not hold a lock that the main thread may be waiting for.
void RUN_SYNC_ON_MAIN_THREAD(const std::function<void()>& block) {
    if (OnMainThread() || QCoreApplication::instance() == nullptr) {
        block();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), block, Qt::BlockingQueuedConnection);
}

StateMachine& ConsoleGetStateMachine() { return Machine(); }
int ConsoleGetGlMode() { return ConsoleGlMode; }
bool ConsoleGetHideBootMessages() { return ConsoleHideBootMessages; }
bool ConsoleIsAccessEnabled() { return ConsoleLockdownDisabled; }

// Both pointers must be valid. The values come from atomics, so other threads may ask too.
void ConsoleGetOrientation(bool* portrait, bool* rotated180) {
    *portrait = ConsoleEmulatedPortraitMode;
    *rotated180 = ConsoleRotateGuest180;
}

// Both are 0 before ConsoleInit has read the configuration, and remain so for a size that is not
// configured.
void ConsoleGetConfiguredDisplaySize(int* width, int* height) {
    *width = ConsoleConfiguredWidth;
    *height = ConsoleConfiguredHeight;
}

// 0 means that no command processor is listening.
int ConsoleGetCommandPort() { return ConsoleCommandProcessorPort; }
QWidget* ConsoleGetWindow() { return ConsoleWindow; }
QWidget* ConsoleGetView() { return ConsoleGLView; }
QWidget* ConsoleGetControlBarView() { return ConsoleControlBarView; }
InputMapper* ConsoleGetInputMapper() { return ConsoleInputMapper; }
