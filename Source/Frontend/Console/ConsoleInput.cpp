/*
 * Turns X11 key events into scan codes for the sink, and view coordinates into guest coordinates.
 * A key goes through two tables, X11 code to host key code and host key code to scan code, before
 * ConsoleKeyInput sorts it into modifier, pinch or ordinary key. The only state kept between key
 * events is the set of keys whose press became a pinch, which press, release and focusLost must
 * keep in step. The geometry functions are pure: the fitted rectangle feeds the point conversion,
 * and both take the same portrait flag.
 */
#include "Frontend/Console/ConsoleInput.h"

#include <cmath>

#include "Common/Logger.h"

namespace {

// By Linux input key code (the X11 key code - 8): the host key code of the same key, -1 for none.
struct KeyPair {
    unsigned linux;
    short host;
};
// Searched from the front by the linux field, so gaps are harmless and the order does not matter
// as long as no linux code appears twice.
constexpr KeyPair kLinuxToHost[] = {
    {1, 53},    {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},    {7, 22},    {8, 26},    {9, 28},
    {10, 25},   {11, 29},   {12, 27},   {13, 24},   {14, 51},   {15, 48},   {16, 12},   {17, 13},   {18, 14},
    {19, 15},   {20, 17},   {21, 16},   {22, 32},   {23, 34},   {24, 31},   {25, 35},   {26, 33},   {27, 30},
    {28, 36},   {29, 59},   {30, 0},    {31, 1},    {32, 2},    {33, 3},    {34, 5},    {35, 4},    {36, 38},
    {37, 40},   {38, 37},   {39, 41},   {40, 39},   {41, 50},   {42, 56},   {43, 42},   {44, 6},    {45, 7},
    {46, 8},    {47, 9},    {48, 11},   {49, 45},   {50, 46},   {51, 43},   {52, 47},   {53, 44},   {54, 60},
    {55, 67},   {56, 58},   {57, 49},   {58, 57},   {59, 122},  {60, 120},  {61, 99},   {62, 118},  {63, 96},
    {64, 97},   {65, 98},   {66, 100},  {67, 101},  {68, 109},  {69, 71},   {71, 89},   {72, 91},   {73, 92},
    {74, 78},   {75, 86},   {76, 87},   {77, 88},   {78, 69},   {79, 83},   {80, 84},   {81, 85},   {82, 82},
    {83, 65},   {86, 10},   {87, 103},  {88, 111},  {96, 76},   {97, 62},   {98, 75},   {99, 105},  {100, 61},
    {102, 115}, {103, 126}, {104, 116}, {105, 123}, {106, 124}, {107, 119}, {108, 125}, {109, 121}, {110, 114},
    {111, 117}, {117, 81},  {125, 55},  {126, 54},  {127, 110},
};

// Keyboard::m_keyMappingTable: by host key code, the scan code's bytes b0, b1, b2.
struct ScanBytes {
    uint8_t b0, b1, b2;
};
// Indexed directly by host key code, so an entry's position is its key: one entry too many or too
// few would shift every key after it. Three zeros mean no scan code, as for 54.
constexpr ScanBytes kKeyMappingTable[128] = {
    {0x1E, 0, 0},    {0x1F, 0, 0},    {0x20, 0, 0},    {0x21, 0, 0},    {0x23, 0, 0},    {0x22, 0, 0},
    {0x2C, 0, 0},    {0x2D, 0, 0},    {0x2E, 0, 0},    {0x2F, 0, 0},    {0, 0, 0},       {0x30, 0, 0},
    {0x10, 0, 0},    {0x11, 0, 0},    {0x12, 0, 0},    {0x13, 0, 0},    {0x15, 0, 0},    {0x14, 0, 0},
    {0x02, 0, 0},    {0x03, 0, 0},    {0x04, 0, 0},    {0x05, 0, 0},    {0x07, 0, 0},    {0x06, 0, 0},
    {0x0D, 0, 0},    {0x0A, 0, 0},    {0x08, 0, 0},    {0x0C, 0, 0},    {0x09, 0, 0},    {0x0B, 0, 0},
    {0x1B, 0, 0},    {0x18, 0, 0},    {0x16, 0, 0},    {0x1A, 0, 0},    {0x17, 0, 0},    {0x19, 0, 0},
    {0x1C, 0, 0},    {0x26, 0, 0},    {0x24, 0, 0},    {0x28, 0, 0},    {0x25, 0, 0},    {0x27, 0, 0},
    {0x2B, 0, 0},    {0x33, 0, 0},    {0x35, 0, 0},    {0x31, 0, 0},    {0x32, 0, 0},    {0x34, 0, 0},
    {0x0F, 0, 0},    {0x39, 0, 0},    {0x29, 0, 0},    {0x0E, 0, 0},    {0, 0, 0},       {0x01, 0, 0},
    {0, 0, 0},       {0xE0, 0x5B, 0}, {0x2A, 0, 0},    {0x3A, 0, 0},    {0x38, 0, 0},    {0x1D, 0, 0},
    {0x36, 0, 0},    {0xE0, 0x38, 0}, {0xE0, 0x1D, 0}, {0, 0, 0},       {0, 0, 0},       {0x53, 0, 0},
    {0, 0, 0},       {0x37, 0, 0},    {0, 0, 0},       {0x4E, 0, 0},    {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0xE0, 0x35, 0}, {0xE0, 0x1C, 0}, {0, 0, 0},
    {0x4A, 0, 0},    {0, 0, 0},       {0, 0, 0},       {0x0D, 0, 0},    {0x52, 0, 0},    {0x4F, 0, 0},
    {0x50, 0, 0},    {0x51, 0, 0},    {0x4B, 0, 0},    {0x4C, 0, 0},    {0x4D, 0, 0},    {0x47, 0, 0},
    {0, 0, 0},       {0x48, 0, 0},    {0x49, 0, 0},    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},
    {0x3F, 0, 0},    {0x40, 0, 0},    {0x41, 0, 0},    {0x3D, 0, 0},    {0x42, 0, 0},    {0x43, 0, 0},
    {0, 0, 0},       {0x57, 0, 0},    {0, 0, 0},       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {0x44, 0, 0},    {0, 0, 0},       {0x58, 0, 0},    {0, 0, 0},       {0, 0, 0},
    {0, 0, 0},       {0xE0, 0x47, 0}, {0xE0, 0x49, 0}, {0xE0, 0x53, 0}, {0x3E, 0, 0},    {0xE0, 0x4F, 0},
    {0x3C, 0, 0},    {0xE0, 0x51, 0}, {0x3B, 0, 0},    {0xE0, 0x4B, 0}, {0xE0, 0x4D, 0}, {0xE0, 0x50, 0},
    {0xE0, 0x48, 0}, {0, 0, 0},
};

// A NaN fails both comparisons and comes back unchanged, which the isnan test in
// ConsoleNormalizePoint relies on.
float Clamp(float value) { return value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value; }

constexpr short kHostKeyEquals = 24;
constexpr short kHostKeyMinus = 27;
constexpr short kHostKeyCapsLock = 57;

}  // namespace

short ConsoleHostKeyCode(unsigned x11KeyCode) {
    // The subtraction below is unsigned, so a code under 8 would wrap to a huge number. The
    // failure value is -1 because 0 is a real host key code (A).
    if (x11KeyCode < 8) return -1;
    for (const KeyPair& pair : kLinuxToHost) {
        if (pair.linux == x11KeyCode - 8) return pair.host;
    }
    return -1;
}

uint32_t ConsoleNativeToScanCodes(short hostKeyCode) {
    if (hostKeyCode < 0 || hostKeyCode > 127) {
        LoggerPrint("Key code %d is out of bounds", hostKeyCode);
        return 0;
    }
    // The first byte ends up highest. Left, for example: X11 code 113 is Linux code 105, host key
    // code 123, bytes 0xE0 and 0x4B, giving 0xE04B.
    const ScanBytes& bytes = kKeyMappingTable[hostKeyCode];
    if (bytes.b2 != 0) return static_cast<uint32_t>(bytes.b0) << 16 | static_cast<uint32_t>(bytes.b1) << 8 | bytes.b2;
    if (bytes.b1 != 0) return static_cast<uint32_t>(bytes.b0) << 8 | bytes.b1;
    return bytes.b0;
}

bool ConsoleIsModifierKey(short hostKeyCode) { return hostKeyCode >= 54 && hostKeyCode <= 62; }

bool ConsoleModifierPressed(short hostKeyCode, bool down) { return down && hostKeyCode != kHostKeyCapsLock; }

void ConsoleKeyInput::press(unsigned x11KeyCode, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
    const short code = ConsoleHostKeyCode(x11KeyCode);
    if (code < 0 || mSink == nullptr) return;
    const uint32_t scan = ConsoleNativeToScanCodes(code);
    if (ConsoleIsModifierKey(code)) {
        // The return below stands outside this test, so a repeated modifier, or one without a scan
        // code, is dropped rather than sent on as an ordinary key.
        if (!autoRepeat && scan != 0) mSink->modifierKey(scan, ConsoleModifierPressed(code, true));
        return;
    }
    // The test is on host key codes, not scan codes: the keypad's equals (81) shares scan code
    // 0x0D with the main one (24) but stays an ordinary key.
    if (modifiers.testFlag(Qt::ControlModifier) && (code == kHostKeyEquals || code == kHostKeyMinus)) {
        // Remembered so that release can recognise the key without looking at the modifiers.
        // Repeats insert the same code again, which a set ignores, and only the first press zooms.
        mPinchKeys.insert(code);
        if (!autoRepeat) mSink->pinchKey(code == kHostKeyEquals);
        return;
    }
    // An ordinary key is passed on even when its scan code is 0, since the sink also gets the host
    // key code and decides for itself.
    mSink->key({scan, code, true, modifiers, autoRepeat});
}

void ConsoleKeyInput::release(unsigned x11KeyCode, Qt::KeyboardModifiers modifiers) {
    const short code = ConsoleHostKeyCode(x11KeyCode);
    if (code < 0 || mSink == nullptr) return;
    const uint32_t scan = ConsoleNativeToScanCodes(code);
    if (ConsoleIsModifierKey(code)) {
        // Caps Lock reported its (released) state when it was pressed.
        if (code != kHostKeyCapsLock && scan != 0) mSink->modifierKey(scan, false);
        return;
    }
    // The set decides here, not the Control modifier, because Control may already be up: after
    // Control down, equals down, Control up, equals up, the last release is still dropped. Erasing
    // also readies the key for its next press.
    if (mPinchKeys.erase(code) != 0) return;
    mSink->key({scan, code, false, modifiers, false});
}

void ConsoleKeyInput::focusLost() {
    // The releases of these keys will not arrive, and a code left behind would swallow the release
    // of a later ordinary press. Cleared even when there is no sink.
    mPinchKeys.clear();
    if (mSink != nullptr) mSink->focusLost();
}

void ConsoleEffectiveDisplaySize(int configuredWidth, int configuredHeight, int* width, int* height) {
    // The two sizes are replaced together, so a configured 800x0 gives 1024x576 and not 800x576,
    // which would mix two aspects. Negative values count as unset too.
    const bool usable = configuredWidth > 0 && configuredHeight > 0;
    *width = usable ? configuredWidth : kConsoleDefaultDisplayWidth;
    *height = usable ? configuredHeight : kConsoleDefaultDisplayHeight;
}

ConsoleIntRect ConsoleFitGuestArea(int currentWidth, int currentHeight, int configuredWidth, int configuredHeight,
                                   bool portrait) {
    if (currentWidth <= 0 || currentHeight <= 0 || configuredWidth <= 0 || configuredHeight <= 0) return {};
    const float desired = portrait ? static_cast<float>(configuredHeight) / static_cast<float>(configuredWidth)
                                   : static_cast<float>(configuredWidth) / static_cast<float>(configuredHeight);
    const float width = static_cast<float>(currentWidth);
    const float height = static_cast<float>(currentHeight);
    const float current = width / height;
    // The view is wider than the guest, so the full height is used with bars left and right. A
    // 1000x500 view for a 16:9 guest has aspect 2 against 1.78: the width is 888.9, cut to 888,
    // and x is (1000 - 888) / 2 = 56.
    if (current > desired) {
        const int w = static_cast<int>(width / current * desired);
        return {(currentWidth - w) / 2, 0, w, currentHeight};
    }
    // The view is narrower or of equal aspect, so the full width is used. A 1000x700 view at 16:9
    // gives a height of 562.5, cut to 562, and y = 69.
    const int h = static_cast<int>(height * current / desired);
    return {0, (currentHeight - h) / 2, currentWidth, h};
}

bool ConsoleNormalizePoint(float viewX, float viewY, const ConsoleIntRect& guestArea, bool portrait, bool rotated180,
                           ConsolePoint* guest) {
    if (guestArea.width <= 0 || guestArea.height <= 0) return false;
    const float u = Clamp((viewX - static_cast<float>(guestArea.x)) / static_cast<float>(guestArea.width));
    const float v = Clamp((viewY - static_cast<float>(guestArea.y)) / static_cast<float>(guestArea.height));
    // Only a NaN input gets this far unclamped. The caller's point is left untouched on either
    // false return.
    if (std::isnan(u) || std::isnan(v)) return false;
    // Exactly one of the four cases applies. View v grows upwards while guest y grows downwards,
    // hence the flip here. With u = 0.25 and v = 0.1 the results are, in order, (0.25, 0.9),
    // (0.75, 0.1), (0.1, 0.25) and (0.9, 0.75).
    if (!portrait && !rotated180) *guest = {u, 1.0f - v};
    if (!portrait && rotated180) *guest = {1.0f - u, v};
    if (portrait && !rotated180) *guest = {v, u};
    if (portrait && rotated180) *guest = {1.0f - v, 1.0f - u};
    return true;
}

// The signs match ConsoleNormalizePoint with dx to the right and dy downwards in the view. In
// portrait guest x follows v, which falls on a downward move, so dy is subtracted from x. Change
// the two functions together.
ConsolePoint ConsoleAdjustNormalizedPoint(ConsolePoint point, float dx, float dy, bool portrait, bool rotated180) {
    if (!portrait && !rotated180) return {point.x + dx, point.y + dy};
    if (!portrait && rotated180) return {point.x - dx, point.y - dy};
    if (portrait && !rotated180) return {point.x - dy, point.y + dx};
    return {point.x + dy, point.y - dx};
}

void Mouse::UpdateButton(float x, float y, int button, bool down) {
    // The position is updated for any button number; one outside 0 to 2 leaves the three flags as
    // they were.
    UpdatePosition(x, y);
    if (button == 0) m_bl = down;
    if (button == 1) m_br = down;
    if (button == 2) m_bm = down;
}
