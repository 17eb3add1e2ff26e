/*
 * Connects the remote-device library to the console. start() gives the library a table of plain C
 * functions, each paired with this object as context; they cast the context back and call the
 * matching handler. The handlers turn a device's identity into what each receiver expects: the
 * cursor and the controller attachment take it raised by kFirstIdentity, the input mapper takes it
 * as it is. In the other direction, mode texts from the input mapper go to the library, and a
 * separate thread keeps the advertised media-link port up to date. Receivers may be null, in which
 * case their events are dropped.
 */
#include "Frontend/Console/PelloravinGlue.h"

#include <pthread.h>

#include <thread>

#include <QWidget>

#include "Common/GuestNetwork.h"
#include "Common/Kal.h"
#include "Common/Logger.h"
#include "Frontend/Console/ConsoleCursor.h"
#include "Frontend/Console/ConsoleParts.h"
#include "Frontend/Console/InputMapperGlue.h"
#include "Frontend/Console/MainThread.h"
#include "Frontend/Devices/SensorDevice.h"
#include "Frontend/Pelloravin/Native/Host.h"

namespace {

// The text goes in as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void LoggerCallback(const char* text) { LoggerPrint("Pelloravin: %s", text); }
// The lines that remote devices (or anyone on the network) trigger.
void LimitedLoggerCallback(const void* kind, const char* text) { LoggerPrintLimitedAs(kind, "Pelloravin: %s", text); }

// The context is the pointer that start() puts beside each function in the table; no other type
// may be passed there, since the cast checks nothing.
PelloravinGlue* Glue(void* context) { return static_cast<PelloravinGlue*>(context); }

void ConnectCallback(void* c, int i, int connected, int count) { Glue(c)->handleConnect(i, connected != 0, count); }
void TrackPadMoveCallback(void* c, int i, float dx, float dy, int absolute) {
    Glue(c)->handleTrackPadMove(i, dx, dy, absolute);
}
void TrackPadClickCallback(void* c, int i, int down) { Glue(c)->handleTrackPadClick(i, down != 0); }
void TrackPadScrollCallback(void* c, int i, float dx, float dy, int event) {
    Glue(c)->handleTrackPadScroll(i, dx, dy, event);
}
void TrackPadZoomCallback(void* c, int i, float dz, int event) { Glue(c)->handleTrackPadZoom(i, dz, event); }
void TouchCallback(void* c, int i, const PELLORAVIN_TOUCH_POINT* points, int count) {
    Glue(c)->handleTouch(i, points, count);
}
void KeyboardCallback(void* c, int i, char character) { Glue(c)->handleKeyboard(i, character); }
void ControllerCallback(void* c, int i, int code, int pressed) { Glue(c)->handleController(i, code, pressed != 0); }
void AccelerometerCallback(void* c, int i, float x, float y, float z) { Glue(c)->handleAccelerometer(i, x, y, z); }
void SpecialCallback(void* c, int i, const char* command) { Glue(c)->handleSpecial(i, command); }

// Called by a thread on itself as its first step. The kernel keeps only the short name, so the log
// line ties the two names together.
void NameThread(const char* shortName, const char* designedName) {
    pthread_setname_np(pthread_self(), shortName);
    LoggerPrint("Starting thread %s (%s)", designedName, shortName);
}

}  // namespace

PelloravinGlue::PelloravinGlue(InputMapper* inputMapper, int beaconPort, int beaconInterval,
                               const QByteArray& deviceType, SensorDevice* sensorDevice, Cursor* cursor, bool verbose,
                               int serverPort, ConsoleInputActions* actions)
    : mInputMapper(inputMapper),
      mBeaconPort(beaconPort),
      mBeaconInterval(beaconInterval),
      mDeviceType(deviceType),
      mSensorDevice(sensorDevice),
      mCursor(cursor),
      mVerbose(verbose),
      mServerPort(serverPort),
      mActions(actions) {}

void PelloravinGlue::setWindow(QWidget* window, QWidget* view) {
    mWindow = window;
    mView = view;
}

// The order matters: the log hook and the table are in place before the library starts, and the
// threads begin only after it has started. A failed start returns before any thread or mode
// handler exists.
bool PelloravinGlue::start() {
    // The entries are matched to the struct's fields by position, so a function and its context
    // must stay together and in the order the struct declares them.
    const PELLORAVIN_CALLBACKS callbacks {ConnectCallback,       this, TrackPadMoveCallback,  this,
                                          TrackPadClickCallback, this, TrackPadScrollCallback, this,
                                          TrackPadZoomCallback,  this, TouchCallback,          this,
                                          KeyboardCallback,      this, ControllerCallback,     this,
                                          AccelerometerCallback, this, SpecialCallback,        this};
    PelloravinSetLimitedLog(LimitedLoggerCallback);
    if (PelloravinInit(LoggerCallback, mBeaconPort, mBeaconInterval, &callbacks, mDeviceType.constData(),
                       mVerbose ? 1 : 0, mServerPort) != 0) {
        return false;
    }
    // The threads live as long as the process, as does the glue they use.
    std::thread([this] { serverThreadEntry(); }).detach();
    std::thread([this] { beaconThreadEntry(); }).detach();
    std::thread([this] { beaconUpdateThreadEntry(); }).detach();
    // Set last, so that no mode text reaches the library through this handler before it has
    // started.
    if (mInputMapper != nullptr) mInputMapper->setModeHandler([this](const char* mode) { handleModeChange(mode); });
    return true;
}

void PelloravinGlue::serverThreadEntry() {
    NameThread(kServerThreadShortName, kServerThreadName);
    PelloravinRunServer();
}

void PelloravinGlue::beaconThreadEntry() {
    NameThread(kBeaconThreadShortName, kBeaconThreadName);
    PelloravinRunBeacon();
}

// The first update runs at once and the next ones after each pause, so a forward that appears or
// goes is advertised about five seconds later at most, plus the time of the update itself.
void PelloravinGlue::beaconUpdateThreadEntry() {
    NameThread(kBeaconUpdateThreadShortName, kBeaconUpdateThreadName);
    for (;;) {
        beaconUpdateMediaLink();
        Pelloravin::Host::Sleep(kBeaconUpdateIntervalMs);
    }
}

void PelloravinGlue::beaconUpdateMediaLink() {
    // The network helper's record of a forward outlives the service that made it: only a running service forwards.
    const int port = KalGetPid() > 0 ? GuestNetworkGetHostPort(0, kMediaLinkGuestPort) : -1;
    // Anything that is not a valid port is advertised as 0: -1 and 70000 both become 0, while
    // 49153 is passed on.
    PelloravinAdvertiseBeacon("MediaLink-v1", port > 0 && port <= 65535 ? port : 0);
}

void PelloravinGlue::handleModeChange(const char* mode) { PelloravinSetMode(mode); }

// Blocks the calling thread until the main thread has read the size. The main thread must
// therefore not be waiting for the caller at that moment, or neither would go on.
QSize PelloravinGlue::getWindowSize() {
    QSize size(0, 0);
    if (mWindow == nullptr) return size;
    RUN_SYNC_ON_MAIN_THREAD([&] { size = mWindow->frameGeometry().size(); });
    return size;
}

// Stays at (0, 0) without a cursor, so a gesture then begins at that corner.
QPointF PelloravinGlue::cursorPosition(int identity) {
    float x = 0;
    float y = 0;
    if (mCursor != nullptr) mCursor->getNormalizedPosition(identity + kFirstIdentity, &x, &y);
    return QPointF(x, y);
}

// In a window of 1000 by 500, a scroll of (50, -25) gives (0.05, -0.05). On false, x and y are
// left untouched.
bool PelloravinGlue::ScrollFraction(float dx, float dy, QSize window, float* x, float* y) {
    if (window.width() <= 0 || window.height() <= 0) return false;
    *x = dx / static_cast<float>(window.width());
    *y = dy / static_cast<float>(window.height());
    return true;
}

void PelloravinGlue::handleConnect(int identity, bool connected, int count) {
    LoggerPrintLimited("Pelloravin client %d %s", identity, connected ? "connected" : "disconnected");
    LoggerPrintLimited("Pelloravin now has %d clients", count);
    // Device 2 becomes pointer and controller 18, which keeps remote devices clear of the
    // identities below 16.
    const int id = identity + kFirstIdentity;
    if (mCursor != nullptr) {
        if (connected) {
            mCursor->attach(id);
        } else {
            mCursor->detach(id);
        }
    }
    // Told of both arrival and departure, after the cursor has been updated.
    if (mActions != nullptr) mActions->controllerAttach(connected, id, "Pelloravin");
}

void PelloravinGlue::handleTrackPadMove(int identity, float dx, float dy, int absolute) {
    if (mCursor != nullptr) mCursor->move(identity + kFirstIdentity, dx, dy, absolute != 0);
}

void PelloravinGlue::handleTrackPadClick(int identity, bool down) {
    if (mCursor != nullptr) mCursor->click(identity + kFirstIdentity, down);
}

// Event 0 begins a scroll, 1 updates it and 2 ends it; other values are ignored. Begin uses the
// pointer's position and ignores dx and dy.
void PelloravinGlue::handleTrackPadScroll(int identity, float dx, float dy, int event) {
    if (mInputMapper == nullptr) return;
    switch (event) {
        case 0: {
            const QPointF at = cursorPosition(identity);
            mInputMapper->scrollBegin(static_cast<float>(at.x()), static_cast<float>(at.y()), identity);
            break;
        }
        case 1: {
            // Asked anew for each update, so resizing the window in the middle of a gesture
            // changes the scale from the next update on.
            const QSize size = getWindowSize();
            float x = 0;
            float y = 0;
            if (!ScrollFraction(dx, dy, size, &x, &y)) {
                // Also reached without a window, whose size reads as 0 by 0. Only this update is
                // lost; the gesture stays open until its end event.
                LoggerPrintLimited("Pelloravin: dropping a scroll update in a window of size %dx%d", size.width(),
                                   size.height());
                return;
            }
            mInputMapper->scrollUpdate(x, y, identity);
            break;
        }
        case 2: mInputMapper->scrollEnd(identity); break;
        default: break;
    }
}

// Follows the same three events as the scroll, but dz is passed on unscaled, so no window size and
// no wait for the main thread is needed.
void PelloravinGlue::handleTrackPadZoom(int identity, float dz, int event) {
    if (mInputMapper == nullptr) return;
    switch (event) {
        case 0: {
            const QPointF at = cursorPosition(identity);
            mInputMapper->zoomBegin(static_cast<float>(at.x()), static_cast<float>(at.y()), identity);
            break;
        }
        case 1: mInputMapper->zoomUpdate(dz, identity); break;
        case 2: mInputMapper->zoomEnd(identity); break;
        default: break;
    }
}

void PelloravinGlue::handleTouch(int identity, const PELLORAVIN_TOUCH_POINT* touches, int count) {
    if (mInputMapper == nullptr || touches == nullptr || count <= 0) return;
    constexpr int kSlots = 4;  // each device owns four of the guest's sixteen touch slots
    // Touches past the fourth are dropped, since a fifth would land in the next device's slots.
    const int n = count < kSlots ? count : kSlots;
    MONITOR_TOUCH_POINT points[kSlots] = {};
    for (int i = 0; i < n; ++i) points[i] = {touches[i].x, touches[i].y, touches[i].down != 0 ? 1 : 0};
    // The last argument is the device's first slot: device 3 starts at 12 and fills up to 15.
    mInputMapper->handleTouch(points, n, identity * kSlots);
}

void PelloravinGlue::handleKeyboard(int identity, char character) {
    // The cast keeps bytes above 127 positive: 0xE9 arrives as 233, where a signed char would give
    // -23.
    if (mInputMapper != nullptr) mInputMapper->dispatchCharacter(identity, static_cast<unsigned char>(character));
}

void PelloravinGlue::handleController(int identity, int code, bool pressed) {
    if (mInputMapper != nullptr) mInputMapper->dispatchControllerEvent(identity, code, pressed);
}

// The identity is dropped: vectors from different devices go to the same sensor device, which is
// not told whose they are.
void PelloravinGlue::handleAccelerometer(int, float x, float y, float z) {
    if (mSensorDevice != nullptr) mSensorDevice->SetAccelerometerVector(x, y, z);
}

void PelloravinGlue::handleSpecial(int, const char* command) {
    // Held as a byte array so that the comparisons below look at the characters, not at pointers.
    // They are exact and case-sensitive; an unknown command is logged and nothing more.
    const QByteArray text(command != nullptr ? command : "");
    LoggerPrintLimited("%s -> %s", "-[Pelloravin handleSpecial:command:]", text.constData());
    if (mActions == nullptr) return;
    if (text == "Back") {
        mActions->back();
    } else if (text == "Menu") {
        mActions->menu();
    } else if (text == "Home") {
        mActions->home();  // the window's Home action, on the main thread
    }
}
