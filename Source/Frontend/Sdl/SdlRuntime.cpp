#include "Frontend/Sdl/SdlRuntime.h"

#include <SDL2/SDL.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "Common/Logger.h"

namespace {

std::mutex SdlLock;
bool SdlReady = false;

// SDL asks PulseAudio for streams exactly one callback deep, and PulseAudio then requests a quarter of that depth at
// a time: with 512-frame callbacks SDL's audio thread woke four times per callback to write a quarter of it. Streams
// four callbacks deep make each request one callback, one wake-up per callback; the callbacks keep their size. The
// library reads the depth from its environment when a stream opens, and the environment is only safe to change
// while the process has a single thread: before main. A depth the user set stays.
struct PulseStreamDepth {
    PulseStreamDepth() {
        setenv("PULSE_LATENCY_MSEC", std::to_string(SdlRuntime::kPulseLatencyMilliseconds).c_str(), 0);
    }
} SetPulseStreamDepth;

// The hints that hold for the whole process, set before SDL's first initialisation reads them.
bool InitializeOnce() {
    if (SdlReady) return true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_APP_NAME, SdlRuntime::kApplicationName);
    SDL_SetMainReady();
    if (SDL_Init(0) != 0) {
        LoggerPrint("Cannot initialize SDL: %s", SDL_GetError());
        return false;
    }
    SDL_version version;
    SDL_GetVersion(&version);
    LoggerPrint("SDL %d.%d.%d initialized", version.major, version.minor, version.patch);
    SdlReady = true;
    return true;
}

}  // namespace

namespace SdlRuntime {

bool Acquire(uint32_t subsystems) {
    std::lock_guard<std::mutex> lock(SdlLock);
    if (!InitializeOnce()) return false;
    // SDL counts the users of each subsystem itself.
    if (SDL_InitSubSystem(subsystems) != 0) {
        LoggerPrint("Cannot initialize SDL subsystems 0x%x: %s", subsystems, SDL_GetError());
        return false;
    }
    return true;
}

void Release(uint32_t subsystems) {
    std::lock_guard<std::mutex> lock(SdlLock);
    if (SdlReady) SDL_QuitSubSystem(subsystems);
}

}  // namespace SdlRuntime
