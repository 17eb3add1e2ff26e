#include "Frontend/Console/InputMapperGlue.h"

#include <algorithm>
#include <utility>

#include <QLocale>

#include "Common/Logger.h"
#include "Frontend/Console/Console.h"
#include "Frontend/Console/ConsoleWindow.h"
#include "Frontend/Devices/ConsoleDevices.h"
#include "Frontend/InputMapper/Native/InputMapper.h"
#include "Platform/Constants.h"

namespace {

void KeyHandler(void* context, uint8_t byte) { static_cast<InputMapper*>(context)->handleKey(byte); }

void TouchHandler(void* context, const INPUT_MAPPER_TOUCH_POINT* points, int count) {
    MONITOR_TOUCH_POINT touch[kMonitorTouchSlots] = {};
    const int n = count < 0 ? 0 : count > kMonitorTouchSlots ? kMonitorTouchSlots : count;
    for (int i = 0; i < n; ++i) touch[i] = {points[i].X, points[i].Y, points[i].Down != 0 ? 1 : 0};
    static_cast<InputMapper*>(context)->handleTouch(touch, n, 0);
}

void TiltHandler(void*, float x, float y, float z) { ConsoleSensor.SetAccelerometerVector(x, y, z); }
void ModeHandler(void*, const char*) {}
void MoveHandler(void*, int32_t, int32_t, int32_t) {}
void ClickHandler(void*, int32_t, int32_t) {}

void SpecialHandler(void* context, const char* text) { static_cast<InputMapper*>(context)->handleSpecial(text); }

void GamepadHandler(void* context, int32_t padId, int32_t event, const char* layout) {
    static_cast<InputMapper*>(context)->handleGamepad(padId, event, layout);
}

void LoggerCallback(const char* message) { LoggerPrint("InputMapper: %s", message); }

// The mapper's coordinates are the guest display as the application stands upright; the guest's are the frame
// buffer's. The two transforms are each other's inverse.
void MapperFromGuest(float* x, float* y, bool portrait, bool rotated180) {
    if (portrait) *x = std::exchange(*y, 1.0f - *x);
    if (rotated180) {
        *x = 1.0f - *x;
        *y = 1.0f - *y;
    }
}

void GuestFromMapper(float* x, float* y, bool portrait, bool rotated180) {
    if (portrait) *x = 1.0f - std::exchange(*y, *x);
    if (rotated180) {
        *x = 1.0f - *x;
        *y = 1.0f - *y;
    }
}

}  // namespace

InputMapper::InputMapper() : mWorker([this] { workLoop(); }) {}

InputMapper::~InputMapper() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
    }
    mWake.notify_all();
    mWorker.join();
    if (mMonitor != -1) MonitorClose(mMonitor);
}

void InputMapper::queue(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mWork.push_back(std::move(work));
    }
    mWake.notify_all();
}

void InputMapper::workLoop() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mWake.wait(lock, [this] { return mStopping || !mWork.empty(); });
        if (mWork.empty()) return;
        std::function<void()> work = std::move(mWork.front());
        mWork.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
}

void InputMapper::sync() {
    std::mutex doneLock;
    std::condition_variable doneWake;
    bool done = false;
    queue([&] {
        std::lock_guard<std::mutex> lock(doneLock);
        done = true;
        doneWake.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneLock);
    doneWake.wait(lock, [&] { return done; });
}

void InputMapper::setupWithFolder(const QString& folder, int verbose, QWidget*) {
    mFolder = folder;
    const QByteArray defaultConfig = (folder + QStringLiteral("/DEFAULT.cfg")).toUtf8();
    const QByteArray locale = QLocale().name().toUtf8();
    queue([this, defaultConfig, locale, verbose] {
        const INPUT_MAPPER_HANDLERS handlers {KeyHandler,   this, TouchHandler, this, TiltHandler,    this,
                                              ModeHandler,  this, MoveHandler,  this, ClickHandler,   this,
                                              SpecialHandler, this, GamepadHandler, this};
        InputMapperInit(&handlers, defaultConfig.constData(), LoggerCallback, verbose);
        InputMapperSetLocale(locale.constData());
    });
    mSetUp = true;
}

void InputMapper::overrideLocale(const QString& locale) {
    queue([text = locale.toUtf8()] { InputMapperSetLocale(text.constData()); });
}

void InputMapper::setEmulatedSwipeLength(float length, int durationMs) {
    queue([=] { InputMapperSetEmulatedSwipeKnobs(length, durationMs); });
}

void InputMapper::setEmulatedPinchSplit(float split, float lengthIn, float lengthOut, int durationMs) {
    queue([=] { InputMapperSetEmulatedPinchKnobs(split, lengthIn, lengthOut, durationMs); });
}

void InputMapper::setDisplayPortrait(bool portrait, bool rotated180) {
    LoggerPrint("%s -> %d, %d", "-[InputMapper setDisplayPortrait:rotated:]", portrait ? 1 : 0, rotated180 ? 1 : 0);
    std::lock_guard<std::mutex> lock(mLock);
    mEmulatedPortraitMode = portrait;
    mRotateGuest180 = rotated180;
}

void InputMapper::setPackage(const QString& package) {
    QByteArray path;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCurrentPackage = package;
        path = (mFolder + QLatin1Char('/') + package + QStringLiteral(".cfg")).toUtf8();
    }
    queue([path] { InputMapperLoadConfig(path.constData()); });
}

void InputMapper::showConfigDialog(QWidget*) {
    std::lock_guard<std::mutex> lock(mLock);
    LoggerPrint("%s -> %s", "-[InputMapper showConfigDialog:]", mCurrentPackage.toUtf8().constData());
}

void InputMapper::connect() {
    queue([this] {
        mMonitor = MonitorConnect(Qor::FrontendRendezvousPath("InputMapper").c_str());
        {
            std::lock_guard<std::mutex> lock(mTouchLock);
            mTouchMonitor = mMonitor;
        }
        if (mMonitor == -1) {
            LoggerPrint("Cannot connect InputMapper to monitor");
        } else {
            LoggerPrint("InputMapper using monitor socket %d", mMonitor);
        }
    });
}

void InputMapper::disconnect() {
    queue([this] {
        std::lock_guard<std::mutex> lock(mTouchLock);
        if (mMonitor != -1) MonitorClose(mMonitor);
        mMonitor = -1;
        mTouchMonitor = -1;
    });
}

void InputMapper::dispatchKeyboardEvent(uint32_t scanCode, bool pressed) {
    if (!mSetUp) return;
    queue([=] { InputMapperHandleKey(scanCode, pressed ? 1 : 0); });
}

void InputMapper::handleKey(uint8_t byte) {
    if (mMonitor == -1) return;
    if (MonitorSendScanCode(mMonitor, byte) == -1) LoggerPrint("Cannot send keyboard scan code to guest");
}

void InputMapper::emulateSwipe(float x, float y, int direction) {
    if (!mSetUp || mGestureInProgress.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(mLock);
        MapperFromGuest(&x, &y, mEmulatedPortraitMode, mRotateGuest180);
    }
    queue([this, x, y, direction] {
        InputMapperEmulateSwipe(x, y, direction);
        mGestureInProgress = false;
    });
}

void InputMapper::emulatePinch(float x, float y, bool zoomIn) {
    if (!mSetUp || mGestureInProgress.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(mLock);
        MapperFromGuest(&x, &y, mEmulatedPortraitMode, mRotateGuest180);
    }
    queue([this, x, y, zoomIn] {
        InputMapperEmulatePinch(x, y, zoomIn ? 1 : 0);
        mGestureInProgress = false;
    });
}

void InputMapper::handleTouch(const MONITOR_TOUCH_POINT* points, int count, int offset) {
    bool portrait = false;
    bool rotated = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        portrait = mEmulatedPortraitMode;
        rotated = mRotateGuest180;
    }
    std::lock_guard<std::mutex> lock(mTouchLock);
    if (offset >= 0 && offset < kMonitorTouchSlots && count > 0) {
        const int n = std::min(count, kMonitorTouchSlots - offset);
        for (int i = 0; i < n; ++i) {
            MONITOR_TOUCH_POINT point = points[i];
            GuestFromMapper(&point.X, &point.Y, portrait, rotated);
            mTouchPoints[offset + i] = {point.X, point.Y, point.Down != 0 ? 1 : 0};
        }
    }
    const int monitor = mTouchMonitor;
    if (monitor == -1) return;
    if (MonitorSendTouchState(monitor, mTouchPoints, kMonitorTouchSlots) == -1) {
        LoggerPrint("Cannot send touch state to guest");
    }
}

void InputMapper::handleSpecial(const char* text) {
    const QByteArray special(text);
    if (special == "Back") ConsoleSoftButtonBack();
    if (special == "Menu") ConsoleSoftButtonMenu();
    if (special == "Home") ConsoleHomeButton();
}

void InputMapper::handleGamepad(int padId, int event, const char* layout) {
    switch (event) {
        case INPUT_MAPPER_GAMEPAD_ATTACHED:
        case INPUT_MAPPER_GAMEPAD_DETACHED:
            ConsoleHandleControllerAttach(event == INPUT_MAPPER_GAMEPAD_ATTACHED, padId, layout);
            break;
        case INPUT_MAPPER_GAMEPAD_GUIDANCE_PRESSED:
        case INPUT_MAPPER_GAMEPAD_GUIDANCE_RELEASED:
            ConsoleHandleControllerGuidance(event == INPUT_MAPPER_GAMEPAD_GUIDANCE_PRESSED, padId, layout);
            break;
        default:
            LoggerPrint("Cannot handle gamepad event %d", event);
    }
}
