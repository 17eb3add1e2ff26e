/*
 * Decides from a single key event what the key means to the host, keeping no state between calls.
 * ConsoleHotKeyFor tests its cases in order and the first that fits wins. ConsoleKeyAllowed is a
 * separate filter and goes by host key codes, not scan codes.
 */
#include "Frontend/Console/ConsoleHotKeys.h"

namespace {

constexpr Qt::KeyboardModifier kControl = Qt::ControlModifier;
constexpr Qt::KeyboardModifier kCommand = Qt::MetaModifier;
constexpr Qt::KeyboardModifier kOption = Qt::AltModifier;

constexpr unsigned kScanI = 0x17;
constexpr unsigned kScanF1 = 0x3B;
constexpr unsigned kScanF5 = 0x3F;
constexpr unsigned kScanF7 = 0x41;

}  // namespace

ConsoleHotKey ConsoleHotKeyFor(unsigned scanCode, bool down, Qt::KeyboardModifiers modifiers, bool repeat, int glMode,
                               bool access) {
    if (scanCode == kScanI && down && modifiers.testFlag(kControl) && modifiers.testFlag(kCommand)) {
        return {repeat ? ConsoleHotKeyAction::None : ConsoleHotKeyAction::ConfigDialog, true};
    }
    // With access, every Option key in GL mode is settled here, so the renderer command below is
    // reached only without access: Control+Option+F2 gives HideGlSubview with access and
    // RendererCommand without it.
    if (access && glMode != 0 && modifiers.testFlag(kOption)) {
        if (repeat) return {ConsoleHotKeyAction::None, false};
        if (scanCode >= kScanF1 && scanCode <= kScanF5) return {ConsoleHotKeyAction::HideGlSubview, false};
        if (scanCode == kScanF7) return {ConsoleHotKeyAction::ShowGlSubview, false};
        return {ConsoleHotKeyAction::None, false};
    }
    if (glMode != 0 && modifiers.testFlag(kControl) && modifiers.testFlag(kOption) && !repeat) {
        return {ConsoleHotKeyAction::RendererCommand, false};
    }
    return {ConsoleHotKeyAction::None, false};
}

bool ConsoleKeyAllowed(short hostKeyCode, Qt::KeyboardModifiers modifiers, bool access) {
    // Codes not listed below pass, so Option+F5 (host key code 96) is allowed even without access.
    if (access || !modifiers.testFlag(kOption)) return true;
    switch (hostKeyCode) {
        case 122:  // F1
        case 120:  // F2
        case 99:   // F3
        case 118:  // F4
        case 123:  // Left
        case 124:  // Right
            return false;
        default:
            return true;
    }
}
