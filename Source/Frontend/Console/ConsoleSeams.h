#pragma once
// The places where the console calls the parts of the front-end that are built on it: the display, the cursor
// overlays, the window and its view, the guest devices, the game-pad reader, the remote-sensor glue and the OpenGL ES
// renderer. Each is a plain function that does nothing until its part fills it in (ConsoleSeams.cpp); the console
// calls them in this order and at these places, all on the main thread unless noted.
//
// ConsoleInit, after the settings are read:
//   ConsoleDisplayLoadImages, ConsoleCursorCreate, (the input mapper's set-up, InputMapperGlue.h),
//   ConsoleViewSetInputMapper, ConsoleRemoteSensorStart, ConsoleSensorStartThreads, ConsoleGamePadsStart,
//   ConsoleWindowSetDelegate, ConsoleDisplayCreate, ConsoleDisplayResize (the configured size is known by then:
//   ConsoleGetConfiguredDisplaySize), (the service started or restarted), ConsoleRendererStart (GL mode 1 only),
//   (the command listener), ConsoleDisplaySetLoadingBlankFrames, (the state machine started).
// The state machine's transitions:
//   enter STOPPED:     ConsoleViewSetMonitor(-1), (input mapper disconnect), ConsoleDisplayEnterStopped
//   enter CONNECTING:  ConsoleDisplayEnterConnecting (the service was accepted and its frame buffer is mapped)
//   leave CONNECTING:  ConsoleDisplayLeaveConnecting
//   enter CONNECTED:   ConsoleDisplayEnterConnected, (/settz, /setwindowsfrontendaddr), ConsoleDevicesStart,
//                      ConsoleDisplaySetGlSubviewShown(true) in GL mode, ConsoleViewSetMonitor(socket), (input mapper
//                      connect, a waiting launch, /controller_flush)
//   leave CONNECTED:   ConsoleDisplayLeaveConnected (in GL mode it hides the renderer's view at once; it forgets the
//                      frame buffer), ConsoleDevicesStop
// Elsewhere: ConsoleSensorSetDisplay and ConsoleDisplayOrientationChanged on an orientation change,
// ConsoleSensorControllerAttach/Detach with the controller events, ConsoleDisplaySetGlSubviewShown and
// ConsoleRendererHandleCommand from the hot keys, ConsoleRendererSubview for ConsoleGetGlSubview.

class InputMapper;
class PgaNSView;
class QWidget;

// The display: images, timers, texture, window geometry, splash and frame-buffer drawing.
void ConsoleDisplayLoadImages();
void ConsoleDisplayCreate();
// Sizes and places the window for the configured guest display and clears the view to black.
void ConsoleDisplayResize();
void ConsoleDisplaySetLoadingBlankFrames(bool blank);
void ConsoleDisplayEnterStopped();
void ConsoleDisplayEnterConnecting(void* frameBuffer, int length);
void ConsoleDisplayLeaveConnecting();
void ConsoleDisplayEnterConnected();
void ConsoleDisplayLeaveConnected();
// Asks for the renderer's view over the guest display to be shown or hidden (at the next display tick).
void ConsoleDisplaySetGlSubviewShown(bool shown);
// The orientation changed (ConsoleGetOrientation): fix up the guest area and redraw. Main thread.
void ConsoleDisplayOrientationChanged();

// The cursor overlays: the object shared by the game pads and the remote devices.
void ConsoleCursorCreate();

// The window and its view.
void ConsoleViewSetInputMapper(InputMapper* inputMapper);
// The console's bus socket while connected, -1 otherwise.
void ConsoleViewSetMonitor(int socket);
void ConsoleWindowSetDelegate();

// The guest devices (audio, camera, sensors).
void ConsoleSensorStartThreads();
void ConsoleDevicesStart();
void ConsoleDevicesStop();
// Any thread.
void ConsoleSensorSetDisplay(bool portrait, bool rotated180);
void ConsoleSensorControllerAttach(const char* type);
void ConsoleSensorControllerDetach(const char* type);

// The game-pad reader.
void ConsoleGamePadsStart(InputMapper* inputMapper);

// The remote-sensor glue, with the "Pelloravin*" settings of the guest's configuration.
void ConsoleRemoteSensorStart(InputMapper* inputMapper, int beaconPort, int beaconIntervalMs, const char* deviceType,
                              int verbose);

// The OpenGL ES renderer (Opengl/Host/PgaServer.h): PgaServerInit with the view's native window and its size, its
// debug keys (PgaServerHandleCommand), its view (PgaServerGetSubwindow).
void ConsoleRendererStart(QWidget* view, int x, int y, int width, int height);
void ConsoleRendererHandleCommand(int scanCode);
PgaNSView* ConsoleRendererSubview();
