#pragma once
// The console display: what the display view shows and where. While the guest boots with its boot messages hidden,
// a splash with a loading animation; then the guest's frame buffer (RGB565, mapped from the service), uploaded when
// the guest marks it dirty or a redraw is forced, drawn into the letter-boxed guest area turned by the guest's
// orientation; in GL mode a black backdrop under the renderer's GL view, which lies over the same area. It owns the
// two 1/30 s display timers (one runs while connecting, the other while connected), the window's geometry in
// windowed and full-screen mode, and the fitting of the guest area. The console core calls it through its seams
// (ConsoleSeams.h); the view calls the two GL functions below.
//
// Main thread only.

class View;
class PgaNSView;

// From the view's initializeGL and paintGL (its context is current).
void ConsoleDisplayInitializeGL();
void ConsoleDisplayPaint(int width, int height);

// Sizes and places the window (windowed: the configured guest size, 30 pixels from the left and 10 below the top of
// the screen's available area; full screen: the whole screen, the guest area letter-boxed above the control bar),
// then fixes up the guest area and forces a redraw.
void ConsoleResizeFrontendWindow();
// Fits the guest area to the guest's aspect ratio and orientation, lays the renderer's view over it and tells the
// view and the renderer.
void ConsoleFixupGuestDisplay();

// The window's full-screen button.
void ConsoleToggleFullScreen();
bool ConsoleIsFullScreen();

// One tick of each display timer, as the timers run them.
void ConsoleDisplayConnectingTick();
void ConsoleDisplayConnectedTick();
// Stops (false) or restarts (true) whichever display timer the state has running, so that ticks can be driven one
// at a time (tests).
void ConsoleDisplaySetTimersRunning(bool running);
// The animation's tick counter (it is never reset).
int ConsoleDisplayLoadingFrame();
// The frame-buffer uploads so far.
int ConsoleDisplayUploadCount();

// The display view given to the console (null before ConsoleInit).
View* ConsoleDisplayView();
// The renderer's GL view's frame in its window (it lies over the guest area), empty without one.
void ConsoleDisplayGuestAreaInWindow(int* x, int* y, int* width, int* height);
