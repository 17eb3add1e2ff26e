// Every seam does nothing until the part that owns it fills it in.
#include "Frontend/Console/ConsoleSeams.h"

void ConsoleDisplayLoadImages() {}
void ConsoleDisplayCreate() {}
void ConsoleDisplayResize() {}
void ConsoleDisplaySetLoadingBlankFrames(bool) {}
void ConsoleDisplayEnterStopped() {}
void ConsoleDisplayEnterConnecting(void*, int) {}
void ConsoleDisplayLeaveConnecting() {}
void ConsoleDisplayEnterConnected() {}
void ConsoleDisplayLeaveConnected() {}
void ConsoleDisplaySetGlSubviewShown(bool) {}
void ConsoleDisplayOrientationChanged() {}

void ConsoleCursorCreate() {}

void ConsoleViewSetInputMapper(InputMapper*) {}
void ConsoleViewSetMonitor(int) {}
void ConsoleWindowSetDelegate() {}

void ConsoleSensorStartThreads() {}
void ConsoleDevicesStart() {}
void ConsoleDevicesStop() {}
void ConsoleSensorSetDisplay(bool, bool) {}
void ConsoleSensorControllerAttach(const char*) {}
void ConsoleSensorControllerDetach(const char*) {}

void ConsoleGamePadsStart(InputMapper*) {}

void ConsoleRemoteSensorStart(InputMapper*, int, int, const char*, int) {}

void ConsoleRendererStart(QWidget*, int, int, int, int) {}
void ConsoleRendererHandleCommand(int) {}
PgaNSView* ConsoleRendererSubview() { return nullptr; }
