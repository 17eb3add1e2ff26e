#pragma once
// The console's input and geometry rules apart from the window system: the host key codes an X11 keyboard gives,
// their PS/2 set-1 scan codes, the view's keys translated for the session (ConsoleKeyInput), the guest area fitted
// into the view, and view points turned into guest points by the guest's orientation. The view (ConsoleView.h), the
// window layout (ConsoleWindowLayout.cpp) and the pointer overlays use them; the tests check them as tables.
//
// Host key codes are those of the console's key table: the virtual key codes of the keyboard the console was first
// made for (A 0, S 1, Return 36, Escape 53, F1 122, Left 123, ...). An X11 key code is the Linux input key code + 8.

#include <cstdint>
#include <set>

#include "Frontend/Console/ConsoleParts.h"

// The guest display size the console uses when the settings give none (0 for "Width" or "Height").
inline constexpr int kConsoleDefaultDisplayWidth = 1024;
inline constexpr int kConsoleDefaultDisplayHeight = 576;

// The control bar under the guest display.
inline constexpr int kConsoleControlBarHeight = 40;

// The host key code of an X11 key code, or -1 for a key the table does not know.
short ConsoleHostKeyCode(unsigned x11KeyCode);

// Keyboard::NativeToScanCodes: the set-1 scan code of a host key code (prefix bytes above: Up is 0xE048); 0 for a
// code with no scan code and, after "Key code %d is out of bounds", for one outside 0..127.
uint32_t ConsoleNativeToScanCodes(short hostKeyCode);

// The modifier keys, which report their state rather than a press: Command (54, 55), Shift (56, 60), Caps Lock (57),
// Option (58, 61), Control (59, 62).
bool ConsoleIsModifierKey(short hostKeyCode);
// For a modifier key: whether the guest sees it pressed. Caps Lock, a lock and not a held key, always counts as
// released.
bool ConsoleModifierPressed(short hostKeyCode, bool down);

// The view's keys on their way to the session (the key path's second stop, after the view): an X11 key code becomes
// the host key code and its scan code; a modifier reports its state as it changes (its auto-repeat is no change);
// Control with equals or minus is an emulated pinch, and its release is not the guest's either; every other key goes
// to the sink with its modifiers, which decides on hot keys and on what reaches the guest. Keys the table does not
// know, and modifiers without a scan code (right Super), go nowhere. The view's loss of the keyboard focus goes to the
// sink too. Main thread.
class ConsoleKeyInput {
public:
    void setSink(ConsoleKeySink* sink) { mSink = sink; }
    // A press, autoRepeat as the window system reports it.
    void press(unsigned x11KeyCode, Qt::KeyboardModifiers modifiers, bool autoRepeat);
    // A real release: the view has dropped the window system's auto-repeat releases.
    void release(unsigned x11KeyCode, Qt::KeyboardModifiers modifiers);
    // The view lost the keyboard focus: no release of a key held now comes to it.
    void focusLost();

private:
    ConsoleKeySink* mSink = nullptr;
    // Keys whose press became an emulated pinch.
    std::set<short> mPinchKeys;
};

struct ConsoleIntRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ConsoleIntRect&) const = default;
};

// The configured guest display size, with 0 in either taken as the default size (a zero size has no aspect).
void ConsoleEffectiveDisplaySize(int configuredWidth, int configuredHeight, int* width, int* height);

// The guest area letter-boxed into a current display area of currentWidth x currentHeight for a guest of
// configuredWidth x configuredHeight (swapped in portrait), in view coordinates with the origin at the bottom left.
// Single-precision arithmetic and truncation as the display has always done it, so 1440x860 gives 0,25,1440x810
// for 16:9 and 478,0,483x860 for 9:16. An empty current area gives an empty guest area.
ConsoleIntRect ConsoleFitGuestArea(int currentWidth, int currentHeight, int configuredWidth, int configuredHeight,
                                   bool portrait);

struct ConsolePoint {
    float x = 0;
    float y = 0;
};

// A view point (origin bottom left) as a guest point (x from the frame buffer's first column, y from its first
// row), clamped to the guest area's edges. False, and nothing to send, when the guest area is empty.
bool ConsoleNormalizePoint(float viewX, float viewY, const ConsoleIntRect& guestArea, bool portrait, bool rotated180,
                           ConsolePoint* guest);

// Moves a guest point by a raw delta in the orientation's terms, without clamping.
ConsolePoint ConsoleAdjustNormalizedPoint(ConsolePoint point, float dx, float dy, bool portrait, bool rotated180);

// The 'mous' state the view keeps: last position and buttons.
class Mouse {
public:
    void UpdatePosition(float x, float y) {
        m_x = x;
        m_y = y;
    }
    // button 0 left, 1 right, 2 middle.
    void UpdateButton(float x, float y, int button, bool down);
    float GetX() const { return m_x; }
    float GetY() const { return m_y; }
    bool GetButtonLeft() const { return m_bl; }
    bool GetButtonRight() const { return m_br; }
    bool GetButtonMiddle() const { return m_bm; }

private:
    float m_x = 0;
    float m_y = 0;
    bool m_bl = false;
    bool m_br = false;
    bool m_bm = false;
};
