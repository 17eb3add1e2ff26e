#pragma once
// The console: the front-end's core once its launch checks have passed. ConsoleInit reads the console's settings,
// wires the input mapper, the remote-sensor server, the game pads, the pointer overlays, the display, the OpenGL ES
// renderer and the guest devices together (ConsoleSeams.h), starts or restarts the service through Qor-Control,
// opens the loopback command listener and starts the connection state machine. Through the machine's callbacks it
// follows the guest: once the guest's agent answers, it sets the guest's time zone, announces the command port,
// starts the devices, launches a waiting activity and tells the guest which controllers are attached.
//
// Threads: everything runs on the main thread (the Qt application's) unless a function says otherwise. Calls to the
// guest's agent go out one at a time, in the order they were asked for, so the guest sees /settz,
// /setwindowsfrontendaddr, a waiting /powerrun and /controller_flush in that order.

#include <functional>

#include <QString>
#include <Qt>

class InputMapper;
class PgaNSView;
class QWidget;
class StateMachine;

// ConsoleInit with the console window, the view that shows the guest display and takes host input, the control bar
// under it and the input-mapper glue. Once, on the main thread, with a QApplication in place. Missing configuration
// nodes end the process ("Cannot get Orvanta config", "Cannot get guest config", "Cannot get frame buffer config").
void ConsoleInit(QWidget* window, QWidget* view, QWidget* controlBar, InputMapper* inputMapper);

// Starts an Android activity now when the guest is connected, else when it next connects (a later request replaces
// a waiting one). The package and the activity travel percent-encoded, joined by a literal "/".
void ConsoleLaunch(const QString& package, const QString& activity);

// The guest's display orientation changed: 0 landscape, 1 portrait, 2 landscape rotated 180, 3 portrait rotated 180
// (other values count as 0). Any thread; the display is fixed up on the main thread.
void ConsoleSetOrientation(int orientation);

// Host hot keys, for every key press and release of the view, with the modifiers held (Control = Ctrl, Command =
// Super, Option = Alt; X11 has no Fn) and whether the press is an auto-repeat. True when the key is consumed and
// must not reach the guest:
//   Control+Command+I (scan code 0x17), press: the input mapper's configuration dialog; consumed.
//   console access, GL mode, Option: F1 to F5 hide the renderer's view (the guest's text consoles show), F7 shows it.
//   GL mode, Control+Option: the renderer's debug keys (PgaServerHandleCommand).
// Both of the latter act on press and release (a debug flag is on while its key is held), never on a repeat, and
// let the key through.
bool ConsoleProcessKey(unsigned scanCode, bool down, Qt::KeyboardModifiers modifiers, bool repeat);

// Whether a key press may reach the guest: without console access, Option with F1 to F4 or the Left or Right arrow
// (host key codes 122, 120, 99, 118, 123, 124) is held back.
bool ConsoleIsKeyAllowed(short hostKeyCode, Qt::KeyboardModifiers modifiers);

// Press and release of the guest's Back (scan code 0x01) and Menu (0xE05D) keys, through the input mapper.
void ConsoleSoftButtonBack();
void ConsoleSoftButtonMenu();

// A controller (game pad, remote device) came or went. Any thread; runs on the main thread. The console keeps the
// set of attached controllers in every state and tells every guest it connects to about all of them once its
// /controller_flush has completed; while connected, a change also goes to the guest at once.
void ConsoleHandleControllerAttach(bool attach, int controllerId, const char* type);
// The controller's guidance button, sent to the guest only while connected (else dropped). Any thread.
void ConsoleHandleControllerGuidance(bool pressed, int controllerId, const char* type);

// The renderer's view over the guest display (Opengl/Host/PgaServer.h), null in frame-buffer mode or before the
// renderer made it.
PgaNSView* ConsoleGetGlSubview();

// Runs block on the main thread: at once when called there, else as a blocking queued call.
void RUN_SYNC_ON_MAIN_THREAD(const std::function<void()>& block);

// What the console read and keeps, for the window, the display, the cursor overlays and the glues.
StateMachine& ConsoleGetStateMachine();
// The low byte of "GlMode": 1 runs the OpenGL ES renderer; any nonzero value enables the GL hot keys.
int ConsoleGetGlMode();
// "HideBootMessages": the loading animation shows instead of the guest's boot output.
bool ConsoleGetHideBootMessages();
// Console access ("EnableConsoleAccess" matched the build's digest).
bool ConsoleIsAccessEnabled();
// The guest's display orientation as the last ConsoleSetOrientation left it (both false at start).
void ConsoleGetOrientation(bool* portrait, bool* rotated180);
// "Width" and "Height" of the frame-buffer settings.
void ConsoleGetConfiguredDisplaySize(int* width, int* height);
// The loopback command port announced to the guest (0 when listening failed).
int ConsoleGetCommandPort();
// The four objects given to ConsoleInit.
QWidget* ConsoleGetWindow();
QWidget* ConsoleGetView();
QWidget* ConsoleGetControlBarView();
InputMapper* ConsoleGetInputMapper();
