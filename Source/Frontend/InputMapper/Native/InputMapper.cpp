/*
 * Routes the host's input calls to the guest through a handful of objects shared by the whole
 * file. InputMapperInit creates them and must run first, since the other calls use them mostly
 * without a null check. A key is looked up in the current configuration and its action goes to the
 * dispatcher or the accelerometer; controller buttons become keys first. Typed characters and
 * emulated swipes and pinches skip the configuration and go straight to the dispatcher. Pad calls
 * are forwarded to GamePad, scrolls and zooms to the gesture generator. Loading a configuration
 * replaces the old one and resets what depended on it.
 */
#include "Frontend/InputMapper/Native/InputMapper.h"

#include <memory>
#include <string>

#include "Frontend/InputMapper/Native/Accelerometer.h"
#include "Frontend/InputMapper/Native/Clock.h"
#include "Frontend/InputMapper/Native/Config.h"
#include "Frontend/InputMapper/Native/Dispatcher.h"
#include "Frontend/InputMapper/Native/GamePad.h"
#include "Frontend/InputMapper/Native/GestureGenerator.h"
#include "Frontend/InputMapper/Native/KeyCode.h"
#include "Frontend/InputMapper/Native/Log.h"

using namespace InputMapping;

namespace {

// A typed character waits this long before the next input, so the guest sees separate key strokes.
constexpr unsigned kCharacterPauseMicroseconds = 10000;

std::string sDefaultConfig;
// Owned here, while the game pads get a bare pointer through GamePad::SetConfig. Whoever replaces
// this object must also give the pads the new pointer.
std::unique_ptr<Config> sConfig;
std::unique_ptr<Dispatcher> sDispatcher;
std::unique_ptr<GestureGenerator> sGestureGenerator;
std::unique_ptr<Accelerometer> sAccelerometer;
InputMapperModeHandler sModeHandler = nullptr;
void* sModeContext = nullptr;

// Used for emulated gestures only, not for swipes and pinches that come from mapped keys. A
// duration of 0 means the knobs have not been set.
float sEmulatedSwipeLength = 0;
int sEmulatedSwipeDuration = 0;
float sEmulatedPinchSplit = 0;
float sEmulatedPinchLengthIn = 0;
float sEmulatedPinchLengthOut = 0;
int sEmulatedPinchDuration = 0;

// The type tag alone decides the cast, so GetType must agree with the action's real class. Keys,
// taps and absolute tilts need both press and release. Swipes, pinches and relative tilts run
// once, on the press, and their release is dropped.
void InputMapperHandleAction(const Action& action, bool pressed) {
    switch (action.GetType()) {
        case kKeyAction: sDispatcher->DispatchKeyAction(static_cast<const KeyAction&>(action), pressed); break;
        case kTapAction: sDispatcher->DispatchTapAction(static_cast<const TapAction&>(action), pressed); break;
        case kSwipeAction:
            if (pressed) sDispatcher->DispatchSwipeAction(static_cast<const SwipeAction&>(action));
            break;
        case kPinchAction:
            if (pressed) sDispatcher->DispatchPinchAction(static_cast<const PinchAction&>(action));
            break;
        case kAbsoluteTiltAction:
            sAccelerometer->HandleAbsoluteTiltAction(static_cast<const AbsoluteTiltAction&>(action), pressed);
            break;
        case kRelativeTiltAction:
            if (pressed) sAccelerometer->HandleRelativeTiltAction(static_cast<const RelativeTiltAction&>(action));
            break;
        default: break;
    }
}

// Every load starts the game pads' left-stick tilt from level with a quarter turn at full deflection.
constexpr int32_t kDefaultTiltZero = 0;
constexpr int32_t kDefaultTiltMax = 90;

}  // namespace

void InputMapperSetLimitedLog(InputMapperLimitedLogFunction logFunction) { SetLimitedLogFunction(logFunction); }

// The handlers pointer is read without a check and must not be null. Logging is set up first
// because the next line already logs.
void InputMapperInit(const INPUT_MAPPER_HANDLERS* handlers, const char* defaultConfigPath,
                     InputMapperLogFunction logFunction, int verbose) {
    LogInit(logFunction, verbose != 0);
    Log("Initializing InputMapper");
    sDefaultConfig = defaultConfigPath != nullptr ? defaultConfigPath : "";
    sModeHandler = handlers->mode;
    sModeContext = handlers->modeContext;
    sDispatcher = std::make_unique<Dispatcher>(handlers->key, handlers->keyContext, handlers->touch,
                                               handlers->touchContext);
    sAccelerometer = std::make_unique<Accelerometer>(handlers->tilt, handlers->tiltContext);
    sGestureGenerator = std::make_unique<GestureGenerator>(handlers->touch, handlers->touchContext);
    KeyCode::Init();
    GamePad::Init(*handlers);
    // Gives key lookups a configuration to ask before the first load. It also means that the reset
    // block in InputMapperLoadConfig runs on the first load too.
    sConfig = Config::LoadEmpty();
}

void InputMapperFini(void) { Log("Finalizing InputMapper"); }

void InputMapperSetLocale(const char* locale) { Config::SetLocale(locale != nullptr ? locale : ""); }

void InputMapperSetEmulatedSwipeKnobs(float length, int duration) {
    Log("Emulated swipe knobs: length=%f, duration=%d", length, duration);
    sEmulatedSwipeLength = length;
    sEmulatedSwipeDuration = duration;
}

void InputMapperSetEmulatedPinchKnobs(float split, float lengthIn, float lengthOut, int duration) {
    Log("Emulated pinch knobs: split=%f, lengthIn=%f, lengthOut=%f, duration=%d", split, lengthIn, lengthOut,
        duration);
    sEmulatedPinchSplit = split;
    sEmulatedPinchLengthIn = lengthIn;
    sEmulatedPinchLengthOut = lengthOut;
    sEmulatedPinchDuration = duration;
}

// Tries the requested file, then the default one, then an empty configuration. The result is 0 in
// each case, so a fallback shows only in the log.
int InputMapperLoadConfig(const char* path) {
    const std::string file = path != nullptr ? path : "";
    Log("Loading config at %s", file.c_str());
    if (sConfig) {
        sConfig.reset();
        sAccelerometer->Reset();
        // Slots were reserved for the tap actions of the configuration being dropped; they are
        // cleared before the new one reserves its own below.
        sDispatcher->FlushTouchSlots();
        GamePad::SetConfig(nullptr);
        // The defaults go in before Config::Load runs; set afterwards, they would overwrite any
        // calibration made during the load.
        GamePad::SetTiltZero(true, kDefaultTiltZero);
        GamePad::SetTiltZero(false, kDefaultTiltZero);
        GamePad::SetTiltMax(true, kDefaultTiltMax);
        GamePad::SetTiltMax(false, kDefaultTiltMax);
    }
    sConfig = Config::Load(file);
    if (!sConfig) {
        Log("Cannot load config, loading default config");
        sConfig = Config::Load(sDefaultConfig);
        if (!sConfig) {
            Log("Cannot load default config %s", sDefaultConfig.c_str());
            sConfig = Config::LoadEmpty();
        }
    }
    // Sent after the fallbacks, so the host hears the mode of the configuration really in use,
    // which may not be that of the requested file.
    sModeHandler(sModeContext, sConfig->GetMode().c_str());
    for (const Action* action : sConfig->GetActions()) {
        if (action->GetType() == kTapAction) sDispatcher->ReserveTouchSlot(static_cast<const TapAction*>(action));
    }
    GamePad::SetConfig(sConfig.get());
    return 0;
}

void InputMapperHandleKey(uint32_t scanCode, int pressed) {
    const Action* action = sConfig->LookupActionForKey(scanCode);
    if (action != nullptr) {
        InputMapperHandleAction(*action, pressed != 0);
    } else {
        // Unmapped keys reach the guest unchanged.
        InputMapperHandleAction(KeyAction(scanCode), pressed != 0);
    }
}

// The first argument is ignored, so all controllers share one button mapping. The button's key
// then takes the normal key path, where it may trigger a tap or swipe just as the real key would.
// A button without a key is dropped.
void InputMapperHandleController(int, int button, int pressed) {
    const uint32_t key = sConfig->LookupKeyForPelloravinButton(static_cast<unsigned>(button));
    if (key == kNoScanCode) return;
    InputMapperHandleKey(key, pressed);
}

// Returns -1, with nothing sent, when the character has no scan code, else 0 after the strokes.
int InputMapperHandleCharacter(unsigned char character) {
    // 0xFF is taken as a second code for backspace.
    if (character == 0xFF) character = KeyCode::kBackspaceCharacter;
    const uint32_t code = KeyCode::FromChar(character);
    if (code == kNoScanCode) return -1;
    const KeyAction shift(KeyCode::FromChar(KeyCode::kShiftCharacter));
    const bool needsShift = KeyCode::NeedsShift(character);
    const KeyAction key(code);
    // Straight to the guest: a typed character is never a mapped action.
    if (needsShift) sDispatcher->DispatchKeyAction(shift, true);
    // The key goes down and up inside the shift press, so the guest sees shift held for the whole
    // stroke: four events for a shifted character, two for a plain one.
    sDispatcher->DispatchKeyAction(key, true);
    sDispatcher->DispatchKeyAction(key, false);
    if (needsShift) sDispatcher->DispatchKeyAction(shift, false);
    // Blocks the caller for 10 ms per character, so a text of 100 characters takes at least a
    // second.
    SleepMicroseconds(kCharacterPauseMicroseconds);
    return 0;
}

void InputMapperHandleGamePadAttach(int padId, int vendorId, int productId, const char* databasePath) {
    GamePad::Attach(padId, vendorId, productId, databasePath != nullptr ? databasePath : "");
}

void InputMapperHandleGamePadDetach(int padId) { GamePad::Detach(padId); }

void InputMapperHandleGamePadUpdate(int padId, const INPUT_MAPPER_GAMEPAD* state) {
    if (state != nullptr) GamePad::Update(padId, *state);
}

// Builds a swipe action on the spot from the knobs and sends it as a mapped key would. Without
// knobs the call is logged and dropped.
void InputMapperEmulateSwipe(float x, float y, int direction) {
    Log("%s(%f, %f, %d)", "InputMapperEmulateSwipe", x, y, direction);
    if (sEmulatedSwipeDuration == 0) {
        Log("Emulated swipe knobs not set");
        return;
    }
    SwipeAction swipe(x, y, direction);
    swipe.SetLength(sEmulatedSwipeLength);
    swipe.SetDuration(sEmulatedSwipeDuration);
    swipe.SetMomentum(false);
    sDispatcher->DispatchSwipeAction(swipe);
}

void InputMapperEmulatePinch(float x, float y, int zoomIn) {
    Log("%s(%f, %f, %d)", "InputMapperEmulatePinch", x, y, zoomIn);
    if (sEmulatedPinchDuration == 0) {
        Log("Emulated pinch knobs not set");
        return;
    }
    // Any nonzero zoomIn counts as zooming in. Both lengths are handed over whichever way the
    // pinch goes.
    PinchAction pinch(x, y, zoomIn != 0);
    pinch.SetSplit(sEmulatedPinchSplit);
    pinch.SetLength(sEmulatedPinchLengthIn, sEmulatedPinchLengthOut);
    pinch.SetDuration(sEmulatedPinchDuration);
    sDispatcher->DispatchPinchAction(pinch);
}

// Scroll and zoom share one gesture state, so the host must end one before it begins the other. A
// zoom begun during a scroll is ignored, and so are its updates and its end, while the scroll
// carries on.
void InputMapperScrollBegin(float x, float y) { sGestureGenerator->ScrollBegin(x, y); }
void InputMapperScrollUpdate(float dx, float dy) { sGestureGenerator->ScrollUpdate(dx, dy); }
void InputMapperScrollEnd(void) { sGestureGenerator->ScrollEnd(); }
void InputMapperZoomBegin(float x, float y) { sGestureGenerator->ZoomBegin(x, y); }
void InputMapperZoomUpdate(float scale) { sGestureGenerator->ZoomUpdate(scale); }
void InputMapperZoomEnd(void) { sGestureGenerator->ZoomEnd(); }
