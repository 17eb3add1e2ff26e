#pragma once
// The input mapper's sender: the bus socket ("/tmp/Qor-Frontend-<user>-InputMapper", open while the console is
// connected) through which the library's scan-code bytes and the guest's 16 touch slots reach the guest. The
// library's key and touch handlers are registered with the sender itself (KeyHandler, TouchHandler), so a key goes
// from the mapper's work queue through the library straight to the bus.
//
// The 16 slots are the guest's whole touch state as far as the front-end knows it: the library writes from slot 0,
// remote device i from 4 i, pointer overlay s at 4 s. Every update sends all of them, so every source's touches reach
// the guest together.
//
// Threads: open, close and sendScanCode on the input mapper's work queue (so the socket a key uses never changes
// under it); touch, setDisplay and display on any thread. A touch's update and its send are one step under one lock,
// so that every state sent is consistent.

#include <cstdint>
#include <mutex>

#include "Frontend/Connection/Monitor.h"
#include "Frontend/InputMapper/Native/InputMapper.h"

class InputSender {
public:
    InputSender();
    ~InputSender();
    InputSender(const InputSender&) = delete;
    InputSender& operator=(const InputSender&) = delete;

    // Opens the socket ("InputMapper using monitor socket %d", or "Cannot connect InputMapper to monitor"); close
    // closes it. Nothing is sent while it is closed.
    void open();
    void close();

    // One 'kbrd' byte ("Cannot send keyboard scan code to guest" when the send fails).
    void sendScanCode(uint8_t byte);
    // Writes points into the slots from offset on, each through DenormalizePoint with the display flags, and sends
    // all 16 slots while open. A first slot outside 0..15 writes nothing and still sends.
    void touch(const MONITOR_TOUCH_POINT* points, int count, int offset);

    // The guest's display orientation, which the touches follow.
    void setDisplay(bool portrait, bool rotated180);
    void display(bool* portrait, bool* rotated180) const;

    // The view's point in the mapper's coordinates, and the mapper's point in the guest's (inverses of each other).
    static void NormalizePoint(float* x, float* y, bool portrait, bool rotated180);
    static void DenormalizePoint(float* x, float* y, bool portrait, bool rotated180);

    // The library's key and touch handlers; context is the sender. The library's touches fill the slots from 0.
    static void KeyHandler(void* sender, uint8_t byte);
    static void TouchHandler(void* sender, const INPUT_MAPPER_TOUCH_POINT* points, int count);

private:
    mutable std::mutex mLock;
    int mSocket = -1;  // written under mLock on the work queue, so the queue reads it without the lock
    MONITOR_TOUCH_POINT mTouchPoints[kMonitorTouchSlots] = {};
    bool mPortrait = false;
    bool mRotated180 = false;
};
