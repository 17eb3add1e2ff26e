// Qor-Kal: the service that runs the guest kernel inside its own address space. main brings the modules up in
// their fixed order, calls the guest kernel's entry point on the main thread with the host call table, and shuts
// down when the entry point returns (the guest returns after the shutdown event, SIGUSR1, SIGINT or SIGTERM).

#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "Core/Kal/Debug.h"
#include "Core/Kal/Descriptor.h"
#include "Core/Kal/FrameBuffer.h"
#include "Core/Kal/Guest.h"
#include "Core/Kal/HelperParent.h"
#include "Core/Kal/HostCallTableService.h"
#include "Core/Kal/HostMessage.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Process.h"
#include "Core/Kal/Service.h"
#include "Core/Kal/UserThread.h"
#include "Core/Shared/Config.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/ProcessControl.h"
#include "Platform/Constants.h"

namespace {

uint32_t ConfigRequireUInt32(const char* path, const char* key, const char* fatalText) {
    uint32_t value = 0;
    const unsigned status = ConfigGetUInt32(&value, path, key);
    if (status != kConfigSuccess) LoggerDie(fatalText, ConfigStatusString(status));
    return value;
}

char* ConfigRequireString(const char* key, bool expand, const char* fatalText) {
    char* value = nullptr;
    const unsigned status = expand ? ConfigGetStringExpand(&value, nullptr, key) : ConfigGetString(&value, nullptr, key);
    if (status != kConfigSuccess) LoggerDie(fatalText, ConfigStatusString(status));
    return value;
}

GUEST Guest;

}  // namespace

int main(int argc, char** argv) {
    // SIGINFO's stand-in is handled by process control, once that is up; until then it must not end the service.
    Qor::IgnoreInfoSignal();

    // 1. Logger, configuration, arguments.
    LoggerInit(argv[0], 0);
    ConfigInit();
    if (argc > 1) {
        fprintf(stderr, "Usgae: %s\n", "Kal");
        return 1;
    }

    // 2. Version.
    char* version = ConfigRequireString("Version", false, "Cannot get product version: %s");
    LoggerPrint("Starting Tervalonix Orvanta KAL version %s", version);
    ConfigStringFree(version);
    // The launcher and the helpers bind and connect in the service's folders: a path too long for them stops the
    // service here, not a guest process in the middle of the boot.
    LoggerDieUnlessSocketPathsFit(Qor::ServiceSocketPaths(getpid()));

    // 3. The guest kernel and RAM disk, then the frame-buffer geometry.
    GuestPrepare(&Guest);
    const char* const frameBuffer = "Guests/Android/FrameBuffer/0";
    const uint32_t width = ConfigRequireUInt32(frameBuffer, "Width", "Cannot get frame buffer width: %s");
    const uint32_t height = ConfigRequireUInt32(frameBuffer, "Height", "Cannot get frame buffer height: %s");
    const uint32_t depth = ConfigRequireUInt32(frameBuffer, "Depth", "Cannot get frame buffer depth: %s");
    LoggerPrint("Using guest frame buffer mode %dx%dx%d", width, height, depth);
    FrameBufferInit(width, height, depth);

    // 4. Runtime directory (the launcher and the helpers are started from it).
    char* runtimeDir = ConfigRequireString("RuntimeDir", true, "Cannot get runtime directory: %s");
    LoggerPrint("Using runtime directory %s", runtimeDir);

    // 5. Process control, before any other thread exists: every later thread inherits the blocked signals.
    ProcessControlInit();
    ProcessControlAddReinitHandler(LoggerReinit);
    ProcessControlAddQuitHandler(ShutdownWakeup);
    ProcessControlListen(0);

    // 6. Interrupts (statically initialised), kernel threads; then the user-thread layer and the host message bus,
    //    whose socket is bound before the pid file announces the service.
    KernelThreadInit();
    UserThreadInit();
    HostMessageInit();

    // 7. Private directory and pid file.
    TempDirInit();
    PidFileCreate();

    // 8. The process machinery (it starts Qor-Pal from the runtime directory), descriptors, the child watcher.
    ProcessInit(runtimeDir);
    DescriptorInit();
    HelperParentWatcherStart();

    // 9. The helper processes: block device, network and shared folder, in that order.
    pid_t helpers[std::size(kHelperProcesses)];
    for (size_t i = 0; i < std::size(kHelperProcesses); ++i) {
        helpers[i] = StartHelperProcess(runtimeDir, kHelperProcesses[i].program, kHelperProcesses[i].description);
    }

    // 10. Crash diagnostics take over the fatal path while the guest runs.
    DebugInit(&Guest);
    LoggerSetExitHook(DebugHandleCrash);

    // 11. The guest kernel runs on this thread until it returns.
    auto entry = reinterpret_cast<int (*)(const HOST_CALL_TABLE*)>(static_cast<uintptr_t>(Guest.entry));
    LoggerPrint("Calling entry point at %p\n", reinterpret_cast<void*>(entry));
    const int result = entry(&HostCallTable);

    // 12. Shutdown: the child watcher and the helpers stop in start order; the pid file and the bus socket go at
    //     exit.
    LoggerSetExitHook(nullptr);
    LoggerPrint("Guest kernel returned %d\n", result);
    HelperParentWatcherStop();
    for (size_t i = 0; i < std::size(kHelperProcesses); ++i) {
        StopHelperProcess(helpers[i], kHelperProcesses[i].description);
    }
    ConfigStringFree(runtimeDir);
    LoggerPrint("Shutdown complete, exiting");
    return 0;
}
