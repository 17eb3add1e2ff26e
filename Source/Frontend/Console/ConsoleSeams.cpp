// Every seam does nothing until the part that owns it fills it in. The display, the window, its view, the cursor
// overlays and the renderer's seams are filled in by ConsoleDisplay.cpp, ConsoleWindow.cpp and ConsoleCursor.cpp,
// the guest devices' by ConsoleDeviceSeams.cpp.
#include "Frontend/Console/ConsoleSeams.h"

void ConsoleGamePadsStart(InputMapper*) {}

void ConsoleRemoteSensorStart(InputMapper*, int, int, const char*, int) {}

