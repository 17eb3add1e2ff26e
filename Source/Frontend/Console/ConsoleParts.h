#pragma once
// The small interfaces through which the console session (ConsoleSession.h) and its parts know each other: what the
// session asks of the display, of the window and of the view's input side, and what the parts, the input mapper and
// the remote devices hand to the session. A part holds the session only as one of these, never by a global.
//
// Main thread only, unless a method says otherwise.

#include <cstdint>

#include <Qt>

class ConsoleRendererHost;
class Cursor;
class InputMapper;
class QWidget;

// A key as the view's input translation (ConsoleKeyInput, ConsoleInput.h) hands it on: the set-1 scan code (0 for a
// key the guest has none for), the host key code it came from, the modifiers held and whether it is an auto-repeat.
struct ConsoleKey {
    uint32_t scanCode = 0;
    short hostKeyCode = -1;
    bool down = false;
    Qt::KeyboardModifiers modifiers;
    bool repeat = false;
};

// Where translated keys go: the session, which decides on hot keys and on what the guest may see.
class ConsoleKeySink {
public:
    // A key that is not a modifier, pressed or released.
    virtual void key(const ConsoleKey& key) = 0;
    // A modifier key's state as the guest is to see it (Caps Lock always released).
    virtual void modifierKey(uint32_t scanCode, bool pressed) = 0;
    // Control with equals (zoomIn) or minus: an emulated pinch at the middle of the display.
    virtual void pinchKey(bool zoomIn) = 0;
    // The view lost the keyboard focus: the releases of the keys held now go to another window.
    virtual void focusLost() = 0;

protected:
    ~ConsoleKeySink() = default;
};

// What the window's control bar and activation ask of the session.
class ConsoleWindowActions {
public:
    virtual void back() = 0;
    virtual void menu() = 0;
    virtual void toggleFullScreen() = 0;
    // The window became active or inactive (the pointer overlays show only while it is active).
    virtual void windowActivationChanged() = 0;

protected:
    ~ConsoleWindowActions() = default;
};

// What the input mapper's special buttons and game pads and the remote devices ask of the session. Any thread.
class ConsoleInputActions {
public:
    // Press and release of the guest's Back (scan code 0x01) and Menu (0xE05D) keys, through the input mapper.
    virtual void back() = 0;
    virtual void menu() = 0;
    // The window's Home action, on the main thread.
    virtual void home() = 0;
    // A controller (game pad, remote device) came or went; its guidance button.
    virtual void controllerAttach(bool attach, int controllerId, const char* type) = 0;
    virtual void controllerGuidance(bool pressed, int controllerId, const char* type) = 0;

protected:
    ~ConsoleInputActions() = default;
};

// The window part: the console window with its control bar.
class ConsoleWindowPart {
public:
    virtual QWidget* widget() = 0;
    // Where the control bar's Back, Menu and Full screen buttons and the window's activation go from now on.
    virtual void setActions(ConsoleWindowActions* actions) = 0;
    // Asks the guest's agent for the home screen.
    virtual void home() = 0;

protected:
    ~ConsoleWindowPart() = default;
};

// The input part: the display view's side that takes the host's keyboard, mouse, wheel and gestures.
class ConsoleInputPart {
public:
    virtual QWidget* widget() = 0;
    virtual void setKeySink(ConsoleKeySink* sink) = 0;
    // Who performs the wheel's emulated swipes and pinches.
    virtual void setInputMapper(InputMapper* inputMapper) = 0;
    // The console's bus socket while connected, -1 otherwise: mouse and touch states go out through it.
    virtual void setMonitor(int socket) = 0;

protected:
    ~ConsoleInputPart() = default;
};

// The display part: what the display view shows, the window's geometry and the renderer (ConsoleDisplay.h).
class ConsoleDisplayPart {
public:
    // The start-up's steps, in this order.
    virtual void loadImages() = 0;
    // glMode: the low byte of "GlMode"; hideBootMessages: the loading animation instead of the boot output; the
    // pointer overlays (null without) follow the guest area.
    virtual void create(int glMode, bool hideBootMessages, Cursor* cursor) = 0;
    // Sizes and places the window for the configured guest display ("Width" and "Height", 0 for the default) and
    // clears the view to black.
    virtual void resize(int configuredWidth, int configuredHeight) = 0;
    // The first-boot blank period of the loading animation.
    virtual void setLoadingBlankFrames(bool blank) = 0;

    // The connection state machine's transitions.
    virtual void enterStopped() = 0;
    virtual void enterConnecting(void* frameBuffer, int length) = 0;
    virtual void leaveConnecting() = 0;
    virtual void enterConnected() = 0;
    // In GL mode hides the renderer's view at once; forgets the frame buffer.
    virtual void leaveConnected() = 0;

    // The renderer's view over the guest area is to be shown or hidden (at the next display tick).
    virtual void setGlViewShown(bool shown) = 0;
    // The guest's display orientation changed: the guest area is fitted again and redrawn.
    virtual void setOrientation(bool portrait, bool rotated180) = 0;
    virtual void toggleFullScreen() = 0;
    // The OpenGL ES renderer over the display view and its GL view (ConsoleRendererHost.h).
    virtual ConsoleRendererHost& renderer() = 0;

protected:
    ~ConsoleDisplayPart() = default;
};
