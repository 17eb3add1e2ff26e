// Every seam does nothing until the part that owns it fills it in. The display, the window, its view, the cursor
// overlays and the renderer's seams are filled in by ConsoleDisplay.cpp, ConsoleWindow.cpp and ConsoleCursor.cpp,
// the guest devices' by ConsoleDeviceSeams.cpp, the remote-sensor glue's by PelloravinGlue.cpp.
#include "Frontend/Console/ConsoleSeams.h"

#include "Frontend/Console/GamePad.h"
#include "Frontend/Console/InputMapperGlue.h"

void ConsoleGamePadsStart(InputMapper* inputMapper) {
    if (inputMapper == nullptr) return;
    // Lives as long as the process, like the input mapper it reports to. Without SDL the pads stay off (logged).
    auto* gamePads = new GamePad(inputMapper);
    gamePads->startup();
}
