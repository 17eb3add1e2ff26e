#include "Frontend/Console/InputMapperGlue.h"

#include <QLocale>

#include "Common/Logger.h"
#include "Frontend/Console/Console.h"
#include "Frontend/InputMapper/Native/InputMapper.h"
#include "Platform/Constants.h"

namespace {

void KeyHandler(void* context, uint8_t byte) { static_cast<InputMapper*>(context)->handleKey(byte); }

void TouchHandler(void* context, const INPUT_MAPPER_TOUCH_POINT* points, int count) {
    MONITOR_TOUCH_POINT touch[kMonitorTouchSlots] = {};
    const int n = count < 0 ? 0 : count > kMonitorTouchSlots ? kMonitorTouchSlots : count;
    for (int i = 0; i < n; ++i) touch[i] = {points[i].X, points[i].Y, points[i].Down != 0 ? 1 : 0};
    static_cast<InputMapper*>(context)->handleTouch(touch, n);
}

void TiltHandler(void*, float, float, float) {}
void ModeHandler(void*, const char*) {}
void MoveHandler(void*, int32_t, int32_t, int32_t) {}
void ClickHandler(void*, int32_t, int32_t) {}

void SpecialHandler(void* context, const char* text) { static_cast<InputMapper*>(context)->handleSpecial(text); }

void GamepadHandler(void* context, int32_t padId, int32_t event, const char* layout) {
    static_cast<InputMapper*>(context)->handleGamepad(padId, event, layout);
}

void LoggerCallback(const char* message) { LoggerPrint("InputMapper: %s", message); }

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
        if (mMonitor == -1) {
            LoggerPrint("Cannot connect InputMapper to monitor");
        } else {
            LoggerPrint("InputMapper using monitor socket %d", mMonitor);
        }
    });
}

void InputMapper::disconnect() {
    queue([this] {
        if (mMonitor != -1) MonitorClose(mMonitor);
        mMonitor = -1;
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

void InputMapper::handleTouch(const MONITOR_TOUCH_POINT* points, int count) {
    if (mMonitor == -1) return;
    if (MonitorSendTouchState(mMonitor, points, count) == -1) LoggerPrint("Cannot send touch state to guest");
}

void InputMapper::handleSpecial(const char* text) {
    const QByteArray special(text);
    if (special == "Back") ConsoleSoftButtonBack();
    if (special == "Menu") ConsoleSoftButtonMenu();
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
