/*
 * Turns SDL joystick events into pad attach, detach and state calls on a sink. A Qt timer runs
 * poll(), which takes the waiting joystick events and hands them on by type. Opening a device adds
 * a record under SDL's instance id; input events look that record up, change its raw state and
 * send the whole state on under the pad id. startup() must succeed before poll() does anything,
 * and the thread that calls it needs a running Qt event loop for the timer.
 */
#include "Frontend/Console/GamePad.h"

#include <SDL2/SDL.h>

#include <QTimer>

#include "Common/Logger.h"
#include "Frontend/InputMapper/Native/JoystickState.h"
#include "Frontend/Sdl/SdlRuntime.h"

namespace {

// How often SDL's events are read: well below a frame, so that a pad feels as quick as a keyboard.
constexpr int kPollMs = 4;

}  // namespace

GamePad::GamePad(GamePadSink* inputMapper) : mInputMapper(inputMapper) {}

// The timer goes first so that no poll can run on closed joysticks, and the joysticks are closed
// before the subsystem is released. The sink hears of no detach for pads still attached here.
GamePad::~GamePad() {
    delete mTimer;
    for (auto& [instance, record] : mGamePadMap) SDL_JoystickClose(static_cast<SDL_Joystick*>(record.joystick));
    mGamePadMap.clear();
    if (mStarted) SdlRuntime::Release(SDL_INIT_JOYSTICK);
}

bool GamePad::startup() {
    LoggerPrint("Starting GamePad Support");
    // The kernel's joystick devices, whose numbering the game-pad database is written for.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    // Pads count while the console is in the background too.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // The hints above come before this because SDL reads them while it starts the joystick
    // subsystem.
    if (!SdlRuntime::Acquire(SDL_INIT_JOYSTICK)) {
        LoggerPrint("Cannot start game pads: SDL's joystick subsystem is not available");
        return false;
    }
    mStarted = true;
    // With events enabled, pumping SDL's events also updates the open joysticks, so poll() needs
    // no update call of its own.
    SDL_JoystickEventState(SDL_ENABLE);
    mTimer = new QTimer;
    QObject::connect(mTimer, &QTimer::timeout, [this] { poll(); });
    mTimer->start(kPollMs);
    return true;
}

void GamePad::poll() {
    if (!mStarted) return;
    // SDL_PeepEvents only reads the queue; without the pump nothing new would get into it.
    SDL_PumpEvents();
    // Events are taken in batches of up to 64 until none is left; an error gives a negative count
    // and ends the loop too.
    SDL_Event events[64];
    int n = 0;
    // Only the joystick's events: any other user of SDL keeps its own.
    while ((n = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_JOYAXISMOTION, SDL_JOYBATTERYUPDATED)) > 0) {
        for (int i = 0; i < n; ++i) {
            const SDL_Event& event = events[i];
            switch (event.type) {
                case SDL_JOYDEVICEADDED:
                    // For an added device, which is a device index that is good only for opening
                    // it; in the other events it is the instance id.
                    deviceMatching(event.jdevice.which);
                    break;
                case SDL_JOYDEVICEREMOVED:
                    deviceRemoval(event.jdevice.which);
                    break;
                case SDL_JOYAXISMOTION:
                    deviceInputValue(event.jaxis.which, 0, event.jaxis.axis, event.jaxis.value);
                    break;
                case SDL_JOYBUTTONDOWN:
                case SDL_JOYBUTTONUP:
                    deviceInputValue(event.jbutton.which, 1, event.jbutton.button, event.jbutton.state);
                    break;
                case SDL_JOYHATMOTION:
                    // The state has room for one hat, so further hats are ignored rather than
                    // mixed into it.
                    if (event.jhat.hat == 0) deviceInputValue(event.jhat.which, 2, 0, event.jhat.value);
                    break;
                default:
                    break;
            }
        }
    }
}

bool GamePad::isIdInMap(int32_t id) const {
    for (const auto& [instance, record] : mGamePadMap) {
        if (record.padId == id) return true;
    }
    return false;
}

// Counts up from 0 to the first id no record holds. With pads 0, 1 and 2 attached, removing 1
// makes the next new pad 1 again, while 0 and 2 keep their ids.
int32_t GamePad::getNewControllerId() const {
    int32_t id = 0;
    while (isIdInMap(id)) ++id;
    return id;
}

void GamePad::deviceMatching(int deviceIndex) {
    SDL_Joystick* joystick = SDL_JoystickOpen(deviceIndex);
    LoggerPrint("%s device %p", "-[GamePad deviceMatchingCallback:device:]", static_cast<void*>(joystick));
    if (joystick == nullptr) {
        LoggerPrint("Cannot open gamepad %d: %s", deviceIndex, SDL_GetError());
        return;
    }
    const SDL_JoystickID instance = SDL_JoystickInstanceID(joystick);
    // SDL counts the opens of a joystick, so the close below undoes only this second one and the
    // recorded handle stays open.
    if (mGamePadMap.count(instance) != 0) {  // SDL reported it before: the joystick was opened twice
        SDL_JoystickClose(joystick);
        return;
    }
    const int vendor = SDL_JoystickGetVendor(joystick);
    const int product = SDL_JoystickGetProduct(joystick);
    LoggerPrint("Found gamepad with ID %04x:%04x", vendor, product);
    Record record;
    record.padId = getNewControllerId();
    record.joystick = joystick;
    // Recorded before the sink is told, so the pad already counts as attached during that call.
    mGamePadMap[instance] = record;
    mInputMapper->dispatchGamePadAttached(record.padId, vendor, product);
}

void GamePad::deviceRemoval(int32_t instance) {
    const auto found = mGamePadMap.find(instance);
    LoggerPrint("%s device %p", "-[GamePad deviceRemovalCallback:device:]",
                found == mGamePadMap.end() ? nullptr : found->second.joystick);
    if (found == mGamePadMap.end()) {
        LoggerPrint("Cannot find gamepad map entry for device %p", reinterpret_cast<void*>(static_cast<intptr_t>(instance)));
        return;
    }
    // A copy, because erasing the entry ends the life of the record that found points to, and the
    // pad id and handle are still needed.
    const Record record = found->second;
    mGamePadMap.erase(found);
    mInputMapper->dispatchGamePadDetached(record.padId);
    SDL_JoystickClose(static_cast<SDL_Joystick*>(record.joystick));
}

void GamePad::deviceInputValue(int32_t instance, int kind, int index, int value) {
    const auto found = mGamePadMap.find(instance);
    if (found == mGamePadMap.end()) {
        LoggerPrint("Cannot find gamepad map entry for device %p", reinterpret_cast<void*>(static_cast<intptr_t>(instance)));
        return;
    }
    // A reference, so that changes add up in the map: an axis event leaves the buttons held before
    // it in the state that is sent.
    Record& record = found->second;
    bool changed = true;
    switch (kind) {
        case 0:
            changed = InputMapping::JoystickState::SetAxis(record.state, index, static_cast<int16_t>(value));
            break;
        case 1:
            changed = InputMapping::JoystickState::SetButton(record.state, index, value != 0);
            break;
        default:
            // A hat value holds all its directions at once as bits (up is 1 and right is 2, so
            // up-right is 3). It replaces the old value, and changed stays true.
            InputMapping::JoystickState::SetHat(record.state, static_cast<uint8_t>(value));
            break;
    }
    // Axes and buttons the raw state has no room for are not the pad's.
    if (changed) mInputMapper->dispatchGamePadUpdate(record.padId, record.state);
}
