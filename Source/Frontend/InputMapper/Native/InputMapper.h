#pragma once
// The input mapper's plain interface. The front-end starts it once with its handlers, then feeds it host keys,
// remote-phone buttons and characters, game-pad events, trackpad gestures and emulated swipes and pinches on one
// serial work queue; the library answers through the handlers and never fails its caller.
// Names: this interface is the InputMapper... functions and INPUT_MAPPER_ types; the library's own classes behind it
// live in the namespace InputMapping; the class InputMapper is the console's glue that owns the library
// (Frontend/Console/InputMapperGlue.h).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One touch slot of the guest: fractions of the display and a down flag (the layout every touch source shares).
typedef struct _INPUT_MAPPER_TOUCH_POINT {
    float X;
    float Y;
    unsigned int Down;
} INPUT_MAPPER_TOUCH_POINT;

// Raw state of one game pad: axes scaled to -1000..1000, the hat in degrees clockwise from up (-1 when centred),
// and bit n - 1 of the button word set while raw button n is down.
typedef struct _INPUT_MAPPER_GAMEPAD {
    int32_t X;
    int32_t Y;
    int32_t Z;
    int32_t Rx;
    int32_t Ry;
    int32_t Rz;
    int32_t Hat;
    uint32_t Buttons;
} INPUT_MAPPER_GAMEPAD;

typedef enum _INPUT_MAPPER_GAMEPAD_EVENT {
    INPUT_MAPPER_GAMEPAD_ATTACHED = 1,
    INPUT_MAPPER_GAMEPAD_DETACHED = 2,
    INPUT_MAPPER_GAMEPAD_GUIDANCE_PRESSED = 3,
    INPUT_MAPPER_GAMEPAD_GUIDANCE_RELEASED = 4,
} INPUT_MAPPER_GAMEPAD_EVENT;

typedef enum _INPUT_MAPPER_DIRECTION {
    INPUT_MAPPER_DIRECTION_UP = 1,
    INPUT_MAPPER_DIRECTION_DOWN = 2,
    INPUT_MAPPER_DIRECTION_LEFT = 3,
    INPUT_MAPPER_DIRECTION_RIGHT = 4,
} INPUT_MAPPER_DIRECTION;

// The host's handlers; each gets back the context it was registered with.
typedef void (*InputMapperKeyHandler)(void* context, uint8_t scanCodeByte);
typedef void (*InputMapperTouchHandler)(void* context, const INPUT_MAPPER_TOUCH_POINT* points, int count);
typedef void (*InputMapperTiltHandler)(void* context, float x, float y, float z);
typedef void (*InputMapperModeHandler)(void* context, const char* mode);
typedef void (*InputMapperMoveHandler)(void* context, int32_t padId, int32_t x, int32_t y);
typedef void (*InputMapperClickHandler)(void* context, int32_t padId, int32_t down);
typedef void (*InputMapperSpecialHandler)(void* context, const char* text);
typedef void (*InputMapperGamepadHandler)(void* context, int32_t padId, int32_t event, const char* layout);
// Receives every message of the library, at most 1022 characters.
typedef void (*InputMapperLogFunction)(const char* message);
// Receives every message instead, with its kind (one pointer for the messages of one call site), when the host gives
// one: the messages follow input from outside (a guest naming its application again and again, a remote device's
// keys), so that the host can hold a stream of them to a few lines a second.
typedef void (*InputMapperLimitedLogFunction)(const void* kind, const char* message);

// The eight handlers, each with its context.
typedef struct INPUT_MAPPER_HANDLERS {
    InputMapperKeyHandler key;
    void* keyContext;
    InputMapperTouchHandler touch;
    void* touchContext;
    InputMapperTiltHandler tilt;
    void* tiltContext;
    InputMapperModeHandler mode;
    void* modeContext;
    InputMapperMoveHandler move;
    void* moveContext;
    InputMapperClickHandler click;
    void* clickContext;
    InputMapperSpecialHandler special;
    void* specialContext;
    InputMapperGamepadHandler gamepad;
    void* gamepadContext;
} INPUT_MAPPER_HANDLERS;

// The handlers are copied; every one must be set. defaultConfigPath is the mapping file a load falls back to.
void InputMapperInit(const INPUT_MAPPER_HANDLERS* handlers, const char* defaultConfigPath,
                     InputMapperLogFunction logFunction, int verbose);
void InputMapperFini(void);
// Sets the function that receives the messages with their kinds; before InputMapperInit, on the same thread.
void InputMapperSetLimitedLog(InputMapperLimitedLogFunction logFunction);
void InputMapperSetLocale(const char* locale);
void InputMapperSetEmulatedSwipeKnobs(float length, int duration);
void InputMapperSetEmulatedPinchKnobs(float split, float lengthIn, float lengthOut, int duration);

// Replaces the current mapping (falling back to the default file, then to an empty mapping) and always sends the
// new mode text to the mode handler. Returns 0.
int InputMapperLoadConfig(const char* path);

void InputMapperHandleKey(uint32_t scanCode, int pressed);
// A remote phone's button ('A' to 'H', 'u', 'd', 'l', 'r'); the identity of the phone is not used.
void InputMapperHandleController(int identity, int button, int pressed);
// Types one character with Shift where it needs it (0xFF is Backspace); -1 when no key types it, else 0.
int InputMapperHandleCharacter(unsigned char character);

void InputMapperHandleGamePadAttach(int padId, int vendorId, int productId, const char* databasePath);
void InputMapperHandleGamePadDetach(int padId);
void InputMapperHandleGamePadUpdate(int padId, const INPUT_MAPPER_GAMEPAD* state);

// Emulated gestures return when the gesture is over.
void InputMapperEmulateSwipe(float x, float y, int direction);
void InputMapperEmulatePinch(float x, float y, int zoomIn);

void InputMapperScrollBegin(float x, float y);
void InputMapperScrollUpdate(float dx, float dy);
void InputMapperScrollEnd(void);
void InputMapperZoomBegin(float x, float y);
void InputMapperZoomUpdate(float scale);
void InputMapperZoomEnd(void);

#ifdef __cplusplus
}
#endif
