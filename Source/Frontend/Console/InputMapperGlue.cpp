/*
 * Sits between the console and the input mapper library, running the library calls on one worker
 * thread. Dispatch and gesture methods wrap a call in a closure and put it in one of two lanes: a
 * local one, and a remote one with a limit per device. workLoop() takes closures out one at a
 * time, and the library answers through the trampolines, which lead back to the handle methods.
 * Since those callbacks can come on another thread than the console's, shared settings and cursor
 * movements have locks of their own. setupWithFolder() must come first, because input sent before
 * it is ignored.
 */
#include "Frontend/Console/InputMapperGlue.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <QFile>
#include <QLocale>
#include <QTimer>
#include <QUrl>

#include "Common/Logger.h"
#include "Frontend/Console/ConsoleCursor.h"
#include "Frontend/Console/ConsoleParts.h"
#include "Frontend/Console/InputMapperPanel.h"
#include "Frontend/Devices/AbstractDevice.h"
#include "Frontend/Devices/SensorDevice.h"
#include "Platform/Constants.h"

namespace {

// Each hands the library's call to the object it was registered with.
void TiltHandlerTrampoline(void* context, float x, float y, float z) {
    // The context is the InputMapper pointer that setupWithFolder registers, so the cast back from
    // void* must name exactly that type.
    static_cast<InputMapper*>(context)->handleTiltX(x, y, z);
}

void ModeHandlerTrampoline(void* context, const char* mode) { static_cast<InputMapper*>(context)->handleMode(mode); }

void MoveHandlerTrampoline(void* context, int32_t padId, int32_t x, int32_t y) {
    static_cast<InputMapper*>(context)->handleCursorMove(padId, x, y);
}

void ClickHandlerTrampoline(void* context, int32_t padId, int32_t down) {
    static_cast<InputMapper*>(context)->handleCursorClick(padId, down != 0);
}

void SpecialHandlerTrampoline(void* context, const char* text) {
    static_cast<InputMapper*>(context)->handleSpecial(text);
}

void GamepadHandlerTrampoline(void* context, int32_t padId, int32_t event, const char* layout) {
    static_cast<InputMapper*>(context)->handleGamepad(padId, event, layout);
}

// The message is passed as an argument, not as the format, so percent signs in it stay plain text.
void LoggerCallback(const char* message) { LoggerPrint("InputMapper: %s", message); }
// What the library writes follows input from outside (the guest's foreground application, remote devices).
void LimitedLoggerCallback(const void* kind, const char* message) {
    LoggerPrintLimitedAs(kind, "InputMapper: %s", message);
}

}  // namespace

InputMapper::InputMapper(ConsoleInputActions* actions) : mActions(actions), mWorker([this] { workLoop(); }) {}

// The flag is set under the lock so that the worker cannot miss it between testing its condition
// and going to sleep. The worker returns only once both lanes are empty, so work queued earlier
// still runs during the join, and whatever it uses must live until then.
InputMapper::~InputMapper() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
    }
    mWake.notify_all();
    mWorker.join();
}

void InputMapper::queue(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mWork.push_back(std::move(work));
    }
    mWake.notify_all();
}

// The button's place in the list is its bit: A is 0, H is 7, u is 8 and r is 11. Any other
// character gives -1, which queueRemote treats as having no held state.
int InputMapper::RemoteBit(int button) {
    static constexpr char kButtons[] = "ABCDEFGHudlr";
    for (int bit = 0; kButtons[bit] != '\0'; ++bit) {
        if (kButtons[bit] == button) return bit;
    }
    return -1;
}

namespace {
// The held bits of the remote gestures, after the twelve buttons'.
constexpr int kScrollBit = 12;
// Both follow bit 11, the last that RemoteBit gives, so a gesture and a button never share a bit
// in a device's held mask.
constexpr int kZoomBit = 13;
}  // namespace

// Adds a call to the remote lane, or drops and counts it when the device has too many waiting. The
// held mask follows what entered the lane, not what has run. Say C (bit 2, mask 4) was pressed and
// the device then fills its share: the release of C still goes in, since bit 2 is set, and clears
// it. If the press itself was dropped, the bit is clear and its release is dropped as well while
// the share is full, so no button stays down.
void InputMapper::queueRemote(int identity, Hold hold, int bit, std::function<void()> work) {
    int waiting = 0;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        RemoteDevice& device = mRemoteDevices[identity];
        // A bit of -1 gives an empty mask, so such a call can never pass as the release of
        // something held.
        const uint32_t mask = bit >= 0 ? 1u << bit : 0;
        // A release whose press went in always goes in too: at most one per press, so the lane stays bounded.
        const bool closesHeld = hold == Hold::Close && (device.held & mask) != 0;
        if (device.queued < kRemoteQueueLimit || closesHeld) {
            if (hold == Hold::Open) device.held |= mask;
            if (hold == Hold::Close) device.held &= ~mask;
            ++device.queued;
            mRemoteWork.push_back({identity, std::move(work)});
            mWake.notify_all();
            return;
        }
        waiting = device.queued;
        dropped = ++device.dropped;
        ++mRemoteDropped;
    }
    // Logged after the lock is gone, so that writing the line does not hold up the worker or other
    // callers.
    LoggerPrintLimited("Dropping input of remote device %d: %d calls wait already (%llu dropped)", identity, waiting,
                       static_cast<unsigned long long>(dropped));
}

uint64_t InputMapper::remoteDropped() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRemoteDropped;
}

void InputMapper::workLoop() {
    DeviceNameThread(kWorkQueueThreadName);
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        // The predicate is tested again after each wake-up, so spurious ones and work that came
        // before the wait are both handled.
        mWake.wait(lock, [this] { return mStopping || !mWork.empty() || !mRemoteWork.empty(); });
        std::function<void()> work;
        // The local lane first: the console's own input never waits behind a remote device's.
        if (!mWork.empty()) {
            work = std::move(mWork.front());
            mWork.pop_front();
        } else if (!mRemoteWork.empty()) {
            RemoteWork& remote = mRemoteWork.front();
            work = std::move(remote.work);
            auto device = mRemoteDevices.find(remote.identity);
            // The call stops counting when it is taken out, before it has run, so the limit covers
            // only calls still waiting.
            if (device != mRemoteDevices.end()) --device->second.queued;
            mRemoteWork.pop_front();
        } else {
            // Reached only when stopping with both lanes empty.
            return;
        }
        // Work runs without the lock, so it can queue more work and callers are not held up by a
        // slow call.
        lock.unlock();
        work();
        // Destroys what the closure captured before the lock is taken again, so no destructor runs
        // while it is held.
        work = nullptr;
        lock.lock();
    }
}

// Blocks until the worker has passed both marks. It must not be called from work on the worker
// itself, which would wait for marks that only it can run.
void InputMapper::sync() {
    // A mark on each lane; both have run when everything queued before them has.
    std::mutex doneLock;
    std::condition_variable doneWake;
    int marks = 2;
    // The lambda captures by reference, so its copies in the two lanes count down the same marks.
    // It notifies with doneLock held: sync() cannot return and destroy the condition variable
    // while the worker is still using it.
    const auto mark = [&] {
        std::lock_guard<std::mutex> lock(doneLock);
        if (--marks == 0) doneWake.notify_all();
    };
    {
        std::lock_guard<std::mutex> lock(mLock);
        mWork.push_back(mark);
        // Put into the lane directly, not through queueRemote, so that a full device cannot get
        // the mark dropped.
        mRemoteWork.push_back({kLocal, mark});
    }
    mWake.notify_all();
    std::unique_lock<std::mutex> lock(doneLock);
    doneWake.wait(lock, [&] { return marks == 0; });
}

// Prepares the paths and the panel, queues the library's initialisation and starts the cursor
// timer. A user folder chosen earlier through setUserFolder is kept; the standard one only fills
// an empty setting.
void InputMapper::setupWithFolder(const QString& folder, int verbose, SensorDevice* sensorDevice, Cursor* cursor,
                                  QWidget* window) {
    mFolder = folder;
    if (mUserFolder.isEmpty()) mUserFolder = QString::fromStdString(Qor::StandardizePath(Qor::kUserInputMapperFolder));
    mGamePadDbPath = (folder + QStringLiteral("/GamePads.db")).toUtf8();
    mSensorDevice = sensorDevice;
    mCursor = cursor;
    mWindow = window;
    mPanel = new InputMapperPanel(window);
    mPanel->setFolder(mFolder, mUserFolder);

    LoggerPrint("InputMapper work queue %s runs as thread %s", kWorkQueueName, kWorkQueueThreadName);
    // The paths and the locale are turned into bytes here and copied into the closure, so they are
    // still valid when the worker gets to it.
    const QByteArray defaultConfig = (folder + QStringLiteral("/DEFAULT.cfg")).toUtf8();
    const QByteArray locale = QLocale::system().name().toUtf8();
    queue([this, defaultConfig, locale, verbose] {
        // Each function is followed by the context it gets back: the sender for keys and touches,
        // this object for the rest.
        const INPUT_MAPPER_HANDLERS handlers {
            InputSender::KeyHandler,  &mSender, InputSender::TouchHandler, &mSender, TiltHandlerTrampoline,   this,
            ModeHandlerTrampoline,    this,     MoveHandlerTrampoline,     this,     ClickHandlerTrampoline,  this,
            SpecialHandlerTrampoline, this,     GamepadHandlerTrampoline,  this};
        InputMapperSetLimitedLog(LimitedLoggerCallback);
        InputMapperInit(&handlers, defaultConfig.constData(), LoggerCallback, verbose);
        InputMapperSetLocale(locale.constData());
    });

    mCursorTimer = new QTimer(this);
    // The qualified name is needed because this class has a connect() of its own, which hides
    // QObject's.
    QObject::connect(mCursorTimer, &QTimer::timeout, this, [this] { handleCursorTick(); });
    mCursorTimer->start(kCursorTickMs);
    // Set last, when the initialisation is already queued: input let in from here on goes to the
    // worker behind it in the local lane.
    mSetUp = true;
}

void InputMapper::setUserFolder(const QString& folder) {
    mUserFolder = folder;
    if (mPanel != nullptr) mPanel->setFolder(mFolder, mUserFolder);
}

void InputMapper::overrideLocale(const QString& locale) {
    queue([text = locale.toUtf8()] { InputMapperSetLocale(text.constData()); });
}

void InputMapper::setModeHandler(std::function<void(const char*)> handler) {
    std::lock_guard<std::mutex> lock(mSettingsLock);
    mModeHandler = std::move(handler);
}

void InputMapper::setEmulatedSwipeLength(float length, int durationMs) {
    queue([=] { InputMapperSetEmulatedSwipeKnobs(length, durationMs); });
}

void InputMapper::setEmulatedPinchSplit(float split, float lengthIn, float lengthOut, int durationMs) {
    queue([=] { InputMapperSetEmulatedPinchKnobs(split, lengthIn, lengthOut, durationMs); });
}

void InputMapper::setDisplayPortrait(bool portrait, bool rotated180) {
    LoggerPrintLimited("%s -> %d, %d", "-[InputMapper setDisplayPortrait:rotated:]", portrait ? 1 : 0,
                       rotated180 ? 1 : 0);
    mSender.setDisplay(portrait, rotated180);
}

// Accepts parts of ASCII letters, digits and underscores joined by single dots, 255 bytes at most.
// "com.example.app" and plain "android" pass; "a..b" fails on its empty part and "a/b" on the
// slash. configPath() relies on this, as it puts the name into a file path unchanged.
bool InputMapper::IsPackageName(const QString& text) {
    if (text.isEmpty() || text.toUtf8().size() > 255) return false;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        if (part.isEmpty()) return false;  // also rules out "." and ".." parts
        for (const QChar c : part) {
            const char16_t u = c.unicode();
            const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
            if (!allowed) return false;
        }
    }
    return true;
}

// A file in the user's folder wins over the supplied one of the same name. The supplied path is
// returned without a check, so the result may name a file that does not exist.
QString InputMapper::configPath(const QString& package) const {
    const QString name = package + QStringLiteral(".cfg");
    const QString user = mUserFolder + QLatin1Char('/') + name;
    return QFile::exists(user) ? user : mFolder + QLatin1Char('/') + name;
}

QString InputMapper::mappingPath(const QString& package) const {
    return !package.isEmpty() ? configPath(package) : mFolder + QStringLiteral("/DEFAULT.cfg");
}

// Joins the chosen path, that file's stamp and DEFAULT.cfg's. A stamp is
// device:inode:size:seconds.nanoseconds, or "-" when stat fails. Adding a user file changes the
// path, and editing DEFAULT.cfg changes the last part, so setPackage() sees either as a reason to
// load again.
QByteArray InputMapper::mappingStamp(const QString& package) const {
    // A file as it is now: another file, or the same one edited, shows another stamp.
    const auto stamp = [](const QString& path) {
        struct stat st {};
        if (stat(path.toUtf8().constData(), &st) != 0) return QByteArray("-");
        return QByteArray::number(st.st_dev) + ':' + QByteArray::number(st.st_ino) + ':' +
               QByteArray::number(st.st_size) + ':' + QByteArray::number(st.st_mtim.tv_sec) + '.' +
               QByteArray::number(st.st_mtim.tv_nsec);
    };
    const QString path = mappingPath(package);
    return path.toUtf8() + '|' + stamp(path) + '|' + stamp(mFolder + QStringLiteral("/DEFAULT.cfg"));
}

void InputMapper::setPackage(const QString& package) {
    const bool valid = IsPackageName(package);
    if (!valid) {
        // The name comes from the guest: it never becomes a path.
        LoggerPrintLimited("Ignoring top package that is no package name: %s",
                           QUrl::toPercentEncoding(package).constData());
    }
    // An invalid name becomes the empty package, for which mappingPath() gives DEFAULT.cfg.
    const QString current = valid ? package : QString();
    const QByteArray stamp = mappingStamp(current);
    {
        std::lock_guard<std::mutex> lock(mSettingsLock);
        // The guest names its application at every change of activity: a name that changes nothing loads nothing.
        const bool unchanged = current == mCurrentPackage && stamp == mLoadedStamp;
        mCurrentPackage = current;
        if (unchanged) return;
        mLoadedStamp = stamp;
    }
    // Loads are merged: while one waits in the lane, further changes only update the current
    // package, which that load reads when it runs. Three quick changes can thus end in a single
    // load of the last one.
    if (mLoadQueued.exchange(true)) return;
    queue([this] {
        // Cleared before the package is read. Were it cleared after the load, a change made during
        // the load would find the flag set, queue nothing and be lost.
        mLoadQueued = false;
        InputMapperLoadConfig(mappingPath(currentPackage()).toUtf8().constData());
    });
}

QString InputMapper::currentPackage() const {
    std::lock_guard<std::mutex> lock(mSettingsLock);
    // A copy of its own: Qt counts the references to shared text with atomics that the thread sanitizer cannot see
    // (in Qt's own library), so text shared across threads looks to it like a race when one thread frees it.
    return QString(mCurrentPackage.constData(), mCurrentPackage.size());
}

void InputMapper::showConfigDialog(QWidget* window) {
    const QString package = currentPackage();
    LoggerPrint("%s -> %s", "-[InputMapper showConfigDialog:]", package.toUtf8().constData());
    if (mPanel == nullptr) return;
    // Passing the flags on keeps the panel a window: setParent without them would reset it to a
    // plain child widget.
    if (window != nullptr && mPanel->parentWidget() != window) mPanel->setParent(window, mPanel->windowFlags());
    mPanel->setPackageName(package);
    mPanel->setWindowModality(Qt::WindowModal);
    // Runs an event loop of its own and returns when the panel is closed.
    mPanel->exec();
}

void InputMapper::connect() {
    // Opening, like closing below, takes its turn in the local lane, so it keeps its order with
    // local input queued before and after it.
    queue([this] { mSender.open(); });
}

void InputMapper::disconnect() {
    queue([this] { mSender.close(); });
}

void InputMapper::dispatchKeyboardEvent(uint32_t scanCode, bool pressed) {
    if (!mSetUp) return;
    queue([=] { InputMapperHandleKey(scanCode, pressed ? 1 : 0); });
}

// A character has no release to match, so it is queued without a held bit and is simply dropped
// when the device's share is full.
void InputMapper::dispatchCharacter(int identity, unsigned char character) {
    if (!mSetUp) return;
    queueRemote(identity, Hold::None, -1, [=] { InputMapperHandleCharacter(character); });
}

void InputMapper::dispatchControllerEvent(int identity, int button, bool pressed) {
    if (!mSetUp) return;
    // The press and the release of a button give the same bit, which is how queueRemote matches
    // them.
    queueRemote(identity, pressed ? Hold::Open : Hold::Close, RemoteBit(button),
                [=] { InputMapperHandleController(identity, button, pressed ? 1 : 0); });
}

void InputMapper::dispatchGamePadAttached(int padId, int vendor, int product) {
    if (!mSetUp) return;
    queue([=, this] { InputMapperHandleGamePadAttach(padId, vendor, product, mGamePadDbPath.constData()); });
}

void InputMapper::dispatchGamePadDetached(int padId) {
    if (!mSetUp) return;
    queue([=] { InputMapperHandleGamePadDetach(padId); });
}

void InputMapper::dispatchGamePadUpdate(int padId, const INPUT_MAPPER_GAMEPAD& state) {
    if (!mSetUp) return;
    // The state is copied into the closure: the caller's record may change before the worker gets
    // here, and each update must carry the state of its own moment.
    queue([padId, state] { InputMapperHandleGamePadUpdate(padId, &state); });
}

// The hold and the bit matter to remote devices only; the local lane has no limit, so nothing in
// it is dropped.
void InputMapper::queueGesture(int identity, Hold hold, int bit, std::function<void()> work) {
    if (!mSetUp) return;
    if (identity == kLocal) {
        queue(std::move(work));
    } else {
        queueRemote(identity, hold, bit, std::move(work));
    }
}

void InputMapper::scrollBegin(float x, float y, int identity) {
    queueGesture(identity, Hold::Open, kScrollBit, [=] { InputMapperScrollBegin(x, y); });
}

void InputMapper::scrollUpdate(float dx, float dy, int identity) {
    // Updates neither open nor close the hold, so a full share may drop them, while the end of a
    // gesture whose begin went in still gets through.
    queueGesture(identity, Hold::None, kScrollBit, [=] { InputMapperScrollUpdate(dx, dy); });
}

void InputMapper::scrollEnd(int identity) {
    queueGesture(identity, Hold::Close, kScrollBit, [] { InputMapperScrollEnd(); });
}

void InputMapper::zoomBegin(float x, float y, int identity) {
    queueGesture(identity, Hold::Open, kZoomBit, [=] { InputMapperZoomBegin(x, y); });
}

void InputMapper::zoomUpdate(float scale, int identity) {
    queueGesture(identity, Hold::None, kZoomBit, [=] { InputMapperZoomUpdate(scale); });
}

void InputMapper::zoomEnd(int identity) {
    queueGesture(identity, Hold::Close, kZoomBit, [] { InputMapperZoomEnd(); });
}

void InputMapper::startGesture(std::function<void()> gesture) {
    // Set here, cleared on the queue when the gesture is over: requests meanwhile are lost, not delayed.
    bool idle = false;
    // The exchange tests and sets the flag in one step, so of two requests made at once only one
    // is queued.
    if (!mSetUp || !mGestureInProgress.compare_exchange_strong(idle, true)) return;
    queue([this, gesture = std::move(gesture)] {
        gesture();
        mGestureInProgress = false;
    });
}

void InputMapper::emulateSwipe(float x, float y, int direction) {
    bool portrait = false;
    bool rotated = false;
    mSender.display(&portrait, &rotated);
    // The point is converted in place with the orientation at the time of the request, so a
    // display that turns while the gesture waits does not shift it.
    InputSender::NormalizePoint(&x, &y, portrait, rotated);
    startGesture([x, y, direction] { InputMapperEmulateSwipe(x, y, direction); });
}

void InputMapper::emulatePinch(float x, float y, bool zoomIn) {
    bool portrait = false;
    bool rotated = false;
    mSender.display(&portrait, &rotated);
    // As for a swipe, the orientation of the moment of the request counts, not that of the moment
    // the gesture runs.
    InputSender::NormalizePoint(&x, &y, portrait, rotated);
    startGesture([x, y, zoomIn] { InputMapperEmulatePinch(x, y, zoomIn ? 1 : 0); });
}

void InputMapper::handleTiltX(float x, float y, float z) {
    if (mSensorDevice != nullptr) mSensorDevice->SetAccelerometerVector(x, y, z);
}

void InputMapper::handleMode(const char* text) {
    std::function<void(const char*)> handler;
    {
        std::lock_guard<std::mutex> lock(mSettingsLock);
        // The handler is copied under the lock and called without it, so it may itself call
        // setModeHandler without a deadlock.
        handler = mModeHandler;
    }
    if (handler) handler(text);
}

void InputMapper::handleCursorMove(int padId, int x, int y) {
    if (padId < 0 || padId >= kCursorPads) return;
    std::lock_guard<std::mutex> lock(mCursorLock);
    // Replaces the last movement instead of adding to it. The tick applies the stored value again
    // and again, so a stick held still keeps its pointer moving until 0, 0 is reported.
    mCursorDeltas[padId] = {x, y};
}

void InputMapper::handleCursorClick(int padId, bool down) {
    if (mCursor != nullptr) mCursor->click(padId, down);
}

// Copies the movements under the lock and moves the pointers after it, so the callback that stores
// new ones never waits for the cursor.
void InputMapper::handleCursorTick() {
    IntPoint deltas[kCursorPads];
    {
        std::lock_guard<std::mutex> lock(mCursorLock);
        std::copy(std::begin(mCursorDeltas), std::end(mCursorDeltas), deltas);
    }
    if (mCursor == nullptr) return;
    for (int pad = 0; pad < kCursorPads; ++pad) {
        if (deltas[pad].X == 0 && deltas[pad].Y == 0) continue;
        // A fully deflected stick moves its pointer 10 units a tick.
        mCursor->move(pad, static_cast<float>(deltas[pad].X) / 1000.0f * 10.0f,
                      static_cast<float>(deltas[pad].Y) / 1000.0f * 10.0f, false);
    }
}

void InputMapper::handleSpecial(const char* text) {
    // Null becomes an empty text, which matches none of the names below. The comparison is
    // case-sensitive, and other texts are ignored.
    const QByteArray special(text != nullptr ? text : "");
    if (mActions == nullptr) return;
    if (special == "Back") {
        mActions->back();
    } else if (special == "Menu") {
        mActions->menu();
    } else if (special == "Home") {
        mActions->home();
    }
}

void InputMapper::handleGamepad(int padId, int event, const char* layout) {
    switch (event) {
        case INPUT_MAPPER_GAMEPAD_ATTACHED:
            // The cursor is attached before the console's actions hear of the pad, so its pointer
            // is already set up when they do.
            if (mCursor != nullptr) mCursor->attach(padId);
            if (mActions != nullptr) mActions->controllerAttach(true, padId, layout);
            break;
        case INPUT_MAPPER_GAMEPAD_DETACHED:
            if (mCursor != nullptr) mCursor->detach(padId);
            if (mActions != nullptr) mActions->controllerAttach(false, padId, layout);
            break;
        case INPUT_MAPPER_GAMEPAD_GUIDANCE_PRESSED:
        case INPUT_MAPPER_GAMEPAD_GUIDANCE_RELEASED:
            if (mActions != nullptr) {
                mActions->controllerGuidance(event == INPUT_MAPPER_GAMEPAD_GUIDANCE_PRESSED, padId, layout);
            }
            break;
        default:
            LoggerPrint("Cannot handle gamepad event %d", event);
    }
}
