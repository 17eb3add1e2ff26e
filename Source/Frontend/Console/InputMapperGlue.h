#pragma once
// The input-mapper glue: the object that owns the input-mapper library (Native/InputMapper.h) and runs every library
// call on one serial work queue. The library's scan codes and touch states go to the guest through the glue's sender
// (InputSender.h), whose bus socket is open while the console is connected; the library's key and touch handlers are
// registered with the sender itself. Tilt becomes the sensor device's gravity vector, game-pad right sticks move the
// pointer overlays (Cursor), and special buttons (Back, Menu, Home) and game-pad events reach the console through
// its input actions (ConsoleParts.h).
//
// Mapping files are looked up first in the user's folder ("~/Library/Tervalonix Orvanta/InputMapper"), then in the
// shipped folder, which is read-only in an installation; the panel (InputMapperPanel.h) copies a file into the
// user's folder to edit it. A package name from the guest becomes a file name only when it is a plain package name
// (IsPackageName).
//
// Threads: setupWithFolder on the main thread, once, before anything else; the cursor timer runs on the main thread;
// showConfigDialog on the main thread. Every other method may be called from any thread. Library calls, and so the
// handlers the library calls, run on the work queue; handleTouch is also entered directly by the pointer overlays
// (main thread) and the remote-sensor glue (its server thread).
//
// The queue has two lanes. Remote devices (anyone on the network) feed the remote lane; everything else, the
// console's own keys first, goes to the local lane, which the worker always empties first: local input waits at most
// for the one remote call that is running (a typed character takes 10 ms). Each lane runs in the order queued. A
// remote device may have kRemoteQueueLimit calls waiting; what it sends beyond that is dropped and counted ("Dropping
// input of remote device ...", a limited log line), except the release of a button or the end of a scroll or zoom
// whose press or begin went in, so that the guest is never left holding what the device let go.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <QObject>
#include <QString>

#include "Frontend/Connection/Monitor.h"
#include "Frontend/Console/GamePad.h"
#include "Frontend/Console/InputSender.h"
#include "Frontend/InputMapper/Native/InputMapper.h"

class ConsoleInputActions;
class Cursor;
class InputMapperPanel;
class QTimer;
class QWidget;
class SensorDevice;

class InputMapper : public QObject, public GamePadSink {
public:
    // The work queue's designed name; its thread carries a short one (thread names are at most 15 bytes).
    static constexpr char kWorkQueueName[] = "com.tervalonix.Orvanta.Frontend.InputMapper.Worker";
    static constexpr char kWorkQueueThreadName[] = "Qor-inputmapper";
    // Interval of the cursor timer, in milliseconds.
    static constexpr int kCursorTickMs = 15;
    // Pad ids whose right stick moves a pointer overlay.
    static constexpr int kCursorPads = 4;
    // The calls one remote device may have waiting on the remote lane (64 typed characters are 0.64 s of work).
    static constexpr int kRemoteQueueLimit = 64;
    // The device argument of the gesture calls that come from the console itself.
    static constexpr int kLocal = -1;

    // actions: where special buttons and game-pad events go (null: nowhere).
    explicit InputMapper(ConsoleInputActions* actions = nullptr);
    ~InputMapper() override;
    InputMapper(const InputMapper&) = delete;
    InputMapper& operator=(const InputMapper&) = delete;

    // Starts the library with the folder's "DEFAULT.cfg" and the host's locale and starts the cursor timer. The
    // sensor device, the cursor and the window may be null (tilt, pointers and Home then do nothing).
    void setupWithFolder(const QString& folder, int verbose, SensorDevice* sensorDevice, Cursor* cursor,
                         QWidget* window);
    // The folder mapping files are looked up in first (default: the user's, from the product's constants).
    void setUserFolder(const QString& folder);
    void overrideLocale(const QString& locale);
    // Who receives the mode texts the library sends (on the work queue; the text is valid during the call only).
    // An empty function stops them.
    void setModeHandler(std::function<void(const char* mode)> handler);
    void setEmulatedSwipeLength(float length, int durationMs);
    void setEmulatedPinchSplit(float split, float lengthIn, float lengthOut, int durationMs);
    void setDisplayPortrait(bool portrait, bool rotated180);
    // The application in the foreground: its mapping file is loaded on the queue. A text that is no package name is
    // logged, the default mapping is loaded, and the panel offers no Edit. A package that is already the current one,
    // while its mapping file and the default one are unchanged, loads nothing again. At most one load waits on the
    // queue: it loads the package current when it runs, so a stream of these (a guest repeating them) costs one.
    void setPackage(const QString& package);
    QString currentPackage() const;
    // Shows the mapping panel for the current package, modal over window, until it closes.
    void showConfigDialog(QWidget* window);
    InputMapperPanel* panel() const { return mPanel; }
    // Opens (queued) the sender's bus socket when the console connects; disconnect closes it.
    void connect();
    void disconnect();

    // Forwarders, queued with their arguments copied.
    // A host key as a set-1 scan code (0xE0xx for extended keys), pressed or released.
    void dispatchKeyboardEvent(uint32_t scanCode, bool pressed);
    // A character typed on remote device identity, and its buttons ('A' to 'H', 'u', 'd', 'l', 'r'): the remote lane.
    void dispatchCharacter(int identity, unsigned char character);
    void dispatchControllerEvent(int identity, int button, bool pressed);
    void dispatchGamePadAttached(int padId, int vendor, int product) override;
    void dispatchGamePadDetached(int padId) override;
    void dispatchGamePadUpdate(int padId, const INPUT_MAPPER_GAMEPAD& state) override;
    // Track-pad gestures of the console (kLocal) or of remote device identity (the remote lane).
    void scrollBegin(float x, float y, int identity = kLocal);
    void scrollUpdate(float dx, float dy, int identity = kLocal);
    void scrollEnd(int identity = kLocal);
    void zoomBegin(float x, float y, int identity = kLocal);
    void zoomUpdate(float scale, int identity = kLocal);
    void zoomEnd(int identity = kLocal);
    // An emulated swipe (direction 1 up, 2 down, 3 left, 4 right) or pinch at a point of the view's unit square.
    // One emulated gesture runs at a time: a request while one runs is dropped, not delayed.
    void emulateSwipe(float x, float y, int direction);
    void emulatePinch(float x, float y, bool zoomIn);

    // Writes points into the touch slots from offset on (the library from 0, remote device i from 4 i, pointer
    // overlay s at 4 s), each through denormalizePoint, and sends all 16 slots while connected: every source's
    // touches reach the guest together. Any thread; the update and the send are one step, so every state sent is
    // consistent. A first slot outside 0..15 writes nothing and still sends.
    void handleTouch(const MONITOR_TOUCH_POINT* points, int count, int offset = 0) {
        mSender.touch(points, count, offset);
    }

    // The library's handlers but key and touch (the sender's), on the work queue.
    void handleTiltX(float x, float y, float z);
    void handleMode(const char* text);
    // Pad ids outside 0..3 are ignored; the latest value replaces the previous one.
    void handleCursorMove(int padId, int x, int y);
    void handleCursorClick(int padId, bool down);
    // "Back", "Menu", "Home"; other texts are ignored.
    void handleSpecial(const char* text);
    // Event 1 attached, 2 detached, 3 and 4 guidance pressed and released.
    void handleGamepad(int padId, int event, const char* layout);
    // Main thread, every kCursorTickMs: moves each pad's pointer by its right stick.
    void handleCursorTick();

    // Letters, digits, "_" and "." in parts that are neither empty, "." nor "..", at most 255 bytes.
    static bool IsPackageName(const QString& text);

    // Waits until everything queued so far, on both lanes, has run.
    void sync();
    // The remote calls dropped so far, of all devices.
    uint64_t remoteDropped() const;

private:
    // What a remote call does to the device's held state: opens it (a press, a begin), closes it (a release, an end),
    // or neither. bit names the button or gesture (RemoteBit).
    enum class Hold { None, Open, Close };
    struct RemoteDevice {
        int queued = 0;     // calls waiting on the remote lane
        uint32_t held = 0;  // bits of what went in opened and not yet closed
        uint64_t dropped = 0;
    };
    struct RemoteWork {
        int identity;
        std::function<void()> work;
    };
    void queue(std::function<void()> work);
    // The remote lane's door: a call beyond the device's fill is dropped, counted and logged.
    void queueRemote(int identity, Hold hold, int bit, std::function<void()> work);
    // The gesture calls' lane: the local one for kLocal, else the device's on the remote one.
    void queueGesture(int identity, Hold hold, int bit, std::function<void()> work);
    // The held bit of a button id, -1 for an unknown one.
    static int RemoteBit(int button);
    void workLoop();
    void startGesture(std::function<void()> gesture);
    // The file a package's mapping is read from: the user's copy when there is one, else the shipped file.
    QString configPath(const QString& package) const;
    // The file a load of package reads (the default one for none), and a stamp of it and the default file as they
    // are now.
    QString mappingPath(const QString& package) const;
    QByteArray mappingStamp(const QString& package) const;

    QString mFolder;
    QString mUserFolder;
    QByteArray mGamePadDbPath;
    SensorDevice* mSensorDevice = nullptr;
    Cursor* mCursor = nullptr;
    QWidget* mWindow = nullptr;
    InputMapperPanel* mPanel = nullptr;
    QTimer* mCursorTimer = nullptr;
    std::atomic<bool> mSetUp {false};
    std::atomic<bool> mGestureInProgress {false};
    std::atomic<bool> mLoadQueued {false};
    ConsoleInputActions* mActions;
    InputSender mSender;

    // The settings other threads read: the current package, the mode handler.
    mutable std::mutex mSettingsLock;
    QString mCurrentPackage;
    QByteArray mLoadedStamp;  // mappingStamp of the last load queued
    std::function<void(const char*)> mModeHandler;

    std::mutex mCursorLock;
    struct IntPoint {
        int32_t X = 0;
        int32_t Y = 0;
    } mCursorDeltas[kCursorPads];

    mutable std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mWork;
    std::deque<RemoteWork> mRemoteWork;
    std::map<int, RemoteDevice> mRemoteDevices;
    uint64_t mRemoteDropped = 0;
    bool mStopping = false;
    std::thread mWorker;
};
