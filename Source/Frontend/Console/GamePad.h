#pragma once
// The game-pad reader: joysticks and game pads through SDL's joystick API (SdlRuntime's initialisation, SDL's HIDAPI
// drivers off so that pads are read through the kernel's joystick devices, the numbering of the game-pad database's
// [Hardware.Linux] section). Each pad gets the lowest pad id from 0 that no other attached pad holds, and every
// change of its axes, buttons or hat reaches the sink with the pad's whole raw state (Native/JoystickState.h).
// SDL opens pads without exclusive use: other programs still see them.
//
// Main thread: SDL's events are read by a timer on the thread that calls startup.

#include <cstddef>
#include <cstdint>
#include <map>

#include "Frontend/InputMapper/Native/InputMapper.h"

class QTimer;

// Who hears of pads: the input mapper (InputMapperGlue.h).
class GamePadSink {
public:
    virtual void dispatchGamePadAttached(int padId, int vendor, int product) = 0;
    virtual void dispatchGamePadDetached(int padId) = 0;
    virtual void dispatchGamePadUpdate(int padId, const INPUT_MAPPER_GAMEPAD& state) = 0;

protected:
    ~GamePadSink() = default;
};

class GamePad {
public:
    explicit GamePad(GamePadSink* inputMapper);
    ~GamePad();
    GamePad(const GamePad&) = delete;
    GamePad& operator=(const GamePad&) = delete;

    // Starts SDL's joystick subsystem and watches for pads; false (logged, game pads stay off) when SDL cannot.
    bool startup();
    // Reads every SDL event waiting (the timer calls it; tests may too).
    void poll();
    // Pads attached now.
    size_t padCount() const { return mGamePadMap.size(); }

private:
    struct Record {
        int32_t padId = 0;
        INPUT_MAPPER_GAMEPAD state = {0, 0, 0, 0, 0, 0, -1, 0};
        void* joystick = nullptr;  // the SDL_Joystick, open while attached
    };

    void deviceMatching(int deviceIndex);
    void deviceRemoval(int32_t instance);
    // A value of an axis, button or hat (kind 0, 1, 2); pads without a record are logged and ignored.
    void deviceInputValue(int32_t instance, int kind, int index, int value);
    int32_t getNewControllerId() const;
    bool isIdInMap(int32_t id) const;

    GamePadSink* mInputMapper;
    QTimer* mTimer = nullptr;
    bool mStarted = false;
    // SDL's instance ids only key the map; the pad ids are ours.
    std::map<int32_t, Record> mGamePadMap;
};
