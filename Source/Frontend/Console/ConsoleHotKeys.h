#pragma once
// The console's host hot keys as decisions, apart from what they act on: which action a key event asks for and
// whether the guest may see it. The console session (ConsoleSession::key) carries them out.
//
// Modifiers as X11 keyboards have them: Control is Ctrl, Command is Super (Qt's Meta), Option is Alt; there is no
// Fn. Scan codes are PS/2 set 1 (F1 0x3B to F5 0x3F, F7 0x41, I 0x17); host key codes are those of the console view's
// key table (F1 122, F2 120, F3 99, F4 118, Left 123, Right 124).

#include <Qt>

enum class ConsoleHotKeyAction {
    None,
    ConfigDialog,     // the input mapper's configuration dialog
    HideGlSubview,    // the frame buffer, with the guest's text consoles, shows instead of the renderer's view
    ShowGlSubview,
    RendererCommand,  // the renderer's debug key, PgaServerHandleCommand with the scan code
};

struct ConsoleHotKey {
    ConsoleHotKeyAction action;
    bool consumed;  // the key does not reach the guest
};

// glMode: the low byte of "GlMode"; access: console access is enabled. An auto-repeated press acts on nothing (a
// debug flag toggled on every repeat would end up anywhere), and a repeat of the dialog's key stays consumed.
ConsoleHotKey ConsoleHotKeyFor(unsigned scanCode, bool down, Qt::KeyboardModifiers modifiers, bool repeat, int glMode,
                               bool access);

// False only without console access, with Option held, for F1 to F4 and the Left and Right arrows.
bool ConsoleKeyAllowed(short hostKeyCode, Qt::KeyboardModifiers modifiers, bool access);
