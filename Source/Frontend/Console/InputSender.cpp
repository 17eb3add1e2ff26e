/*
 * Holds the socket and the 16 touch slots, and turns what the mapper produces into monitor
 * messages. A key byte is sent as it comes, while touches are rotated into guest coordinates,
 * merged into the slots and sent as a whole array. The static handlers get the sender back from
 * their context pointer and join the same two paths.
 */
#include "Frontend/Console/InputSender.h"

#include <algorithm>
#include <utility>

#include "Common/Logger.h"
#include "Platform/Constants.h"

InputSender::InputSender() {
    for (MONITOR_TOUCH_POINT& point : mTouchPoints) point = {0, 0, 0};
}

InputSender::~InputSender() { close(); }

void InputSender::open() {
    // The connection is made before the lock is taken, so touch calls on other threads do not wait
    // for it.
    const int socket = MonitorConnect(Qor::FrontendRendezvousPath(Qor::kFrontendInputMapperSocket).c_str());
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSocket = socket;
    }
    if (socket == -1) {
        LoggerPrint("Cannot connect InputMapper to monitor");
    } else {
        LoggerPrint("InputMapper using monitor socket %d", socket);
    }
}

// Taking the lock keeps the socket from being closed in the middle of a touch send. The reset to
// -1 makes a second close, such as the destructor's, do nothing.
void InputSender::close() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mSocket != -1) MonitorClose(mSocket);
    mSocket = -1;
}

void InputSender::sendScanCode(uint8_t byte) {
    if (mSocket == -1) return;
    if (MonitorSendScanCode(mSocket, byte) == -1) LoggerPrint("Cannot send keyboard scan code to guest");
}

void InputSender::touch(const MONITOR_TOUCH_POINT* points, int count, int offset) {
    std::lock_guard<std::mutex> lock(mLock);
    if (offset >= 0 && offset < kMonitorTouchSlots && count > 0) {
        // Points past the last slot are cut off: offset 12 with 8 points writes 4, into slots 12
        // to 15.
        const int n = std::min(count, kMonitorTouchSlots - offset);
        for (int i = 0; i < n; ++i) {
            MONITOR_TOUCH_POINT point = points[i];
            DenormalizePoint(&point.X, &point.Y, mPortrait, mRotated180);
            mTouchPoints[offset + i] = {point.X, point.Y, point.Down != 0 ? 1 : 0};
        }
    }
    // The slots are updated even while closed, so the first send after opening carries the touches
    // held by then.
    if (mSocket == -1) return;
    if (MonitorSendTouchState(mSocket, mTouchPoints, kMonitorTouchSlots) == -1) {
        LoggerPrint("Cannot send touch state to guest");
    }
}

void InputSender::setDisplay(bool portrait, bool rotated180) {
    std::lock_guard<std::mutex> lock(mLock);
    mPortrait = portrait;
    mRotated180 = rotated180;
}

void InputSender::display(bool* portrait, bool* rotated180) const {
    std::lock_guard<std::mutex> lock(mLock);
    *portrait = mPortrait;
    *rotated180 = mRotated180;
}

// The mapper's coordinates are the guest display as the application stands upright; the guest's are the frame
// buffer's.
void InputSender::NormalizePoint(float* x, float* y, bool portrait, bool rotated180) {
    // A quarter turn: (0.2, 0.3) becomes (0.3, 0.8). std::exchange hands out the old y while
    // storing the new one, so no temporary is needed.
    if (portrait) *x = std::exchange(*y, 1.0f - *x);
    if (rotated180) {
        *x = 1.0f - *x;
        *y = 1.0f - *y;
    }
}

void InputSender::DenormalizePoint(float* x, float* y, bool portrait, bool rotated180) {
    // The quarter turn back: (0.3, 0.8) becomes (0.2, 0.3) again. The half turn can follow in both
    // functions because the two rotations give the same result in either order.
    if (portrait) *x = 1.0f - std::exchange(*y, *x);
    if (rotated180) {
        *x = 1.0f - *x;
        *y = 1.0f - *y;
    }
}

void InputSender::KeyHandler(void* sender, uint8_t byte) { static_cast<InputSender*>(sender)->sendScanCode(byte); }

void InputSender::TouchHandler(void* sender, const INPUT_MAPPER_TOUCH_POINT* points, int count) {
    MONITOR_TOUCH_POINT touch[kMonitorTouchSlots] = {};
    // A negative count becomes 0 and a large one 16, which keeps the loop inside the local array.
    const int n = std::clamp(count, 0, kMonitorTouchSlots);
    for (int i = 0; i < n; ++i) touch[i] = {points[i].X, points[i].Y, points[i].Down != 0 ? 1 : 0};
    static_cast<InputSender*>(sender)->touch(touch, n, 0);
}
