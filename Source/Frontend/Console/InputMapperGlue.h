#pragma once
// The input-mapper glue as far as the console needs it: the object that owns the input-mapper library
// (Native/InputMapper.h), runs every library call on one serial work queue, and sends the library's scan codes and
// touch states to the guest through a Monitor socket of its own ("/tmp/Qor-Frontend-<user>-InputMapper"), open
// while the console is connected. The library's special buttons (Back, Menu) and game-pad events go to the console.
//
// Threads: setupWithFolder on the main thread, once, before anything else; every other method from any thread.
// Library calls, and so the handlers the library calls, run on the work queue in the order queued.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <QString>

#include "Frontend/Connection/Monitor.h"

class QWidget;

class InputMapper {
public:
    InputMapper();
    ~InputMapper();
    InputMapper(const InputMapper&) = delete;
    InputMapper& operator=(const InputMapper&) = delete;

    // Starts the library with the folder's "DEFAULT.cfg" and the host's locale.
    void setupWithFolder(const QString& folder, int verbose, QWidget* window);
    void overrideLocale(const QString& locale);
    void setEmulatedSwipeLength(float length, int durationMs);
    void setEmulatedPinchSplit(float split, float lengthIn, float lengthOut, int durationMs);
    void setDisplayPortrait(bool portrait, bool rotated180);
    // The application in the foreground: its mapping file "<folder>/<package>.cfg" is loaded on the queue.
    void setPackage(const QString& package);
    void showConfigDialog(QWidget* window);
    // Opens (queued) the Monitor socket when the console connects; disconnect closes it.
    void connect();
    void disconnect();
    // A host key as a set-1 scan code (0xE0xx for extended keys), pressed or released.
    void dispatchKeyboardEvent(uint32_t scanCode, bool pressed);
    // An emulated swipe (direction 1 up, 2 down, 3 left, 4 right) or pinch at a guest point. One emulated gesture
    // runs at a time: a request while one runs is dropped, not delayed.
    void emulateSwipe(float x, float y, int direction);
    void emulatePinch(float x, float y, bool zoomIn);

    // Waits until everything queued so far has run.
    void sync();

    // The library's handlers, on the work queue: a scan-code byte and the touch slots for the guest, a special
    // button ("Back", "Menu"), a game pad's event (1 attached, 2 detached, 3 and 4 guidance pressed and released).
    void handleKey(uint8_t byte);
    // Writes points into the touch slots from offset on (the library from 0, pointer overlay s at 4 s) and sends
    // all 16 slots while connected: every source's touches reach the guest together. Any thread; the update and
    // the send are one step, so every state sent is consistent.
    void handleTouch(const MONITOR_TOUCH_POINT* points, int count, int offset = 0);
    void handleSpecial(const char* text);
    void handleGamepad(int padId, int event, const char* layout);

private:
    void queue(std::function<void()> work);
    void workLoop();

    QString mFolder;
    QString mCurrentPackage;
    bool mEmulatedPortraitMode = false;
    bool mRotateGuest180 = false;
    int mMonitor = -1;  // queue only
    bool mSetUp = false;
    std::atomic<bool> mGestureInProgress {false};

    std::mutex mTouchLock;
    MONITOR_TOUCH_POINT mTouchPoints[kMonitorTouchSlots] = {};
    std::atomic<int> mTouchMonitor {-1};  // mMonitor, for senders off the queue

    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mWork;
    bool mStopping = false;
    std::thread mWorker;
};
