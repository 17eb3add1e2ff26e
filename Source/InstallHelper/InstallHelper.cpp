// Qor-InstallHelper: reports one install or uninstall event. The first-run setup runs it with "install-begin",
// "install-success" and "install-failure", the user-data uninstaller with "uninstall-begin" and "uninstall-success".
// This build records the event in the setup's log and sends nothing.

#include <cstring>

#include "Common/Logger.h"
#include "Platform/Constants.h"

namespace {

const char* const kCommands[] = {"install-begin", "install-success", "install-failure", "uninstall-begin",
                                 "uninstall-success"};

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    LoggerInit(Qor::kSetupLogName);
    if (argc != 2) return 0;
    for (const char* command : kCommands) {
        if (strcmp(argv[1], command) == 0) LoggerPrint("Command: %s", command);
    }
    LoggerFini();
    return 0;
}
