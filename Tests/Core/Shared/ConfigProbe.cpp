// Loads the configuration in a process of its own (its failures end the process) and prints the user identifier.

#include <cstdio>

#include "Core/Shared/Config.h"
#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"

int main(int, char** argv) {
    Qor::IgnoreInfoSignal();
    LoggerInit(argv[0], 1);
    ConfigInit();
    printf("OK %s\n", ConfigGetGuid());
    return 0;
}
