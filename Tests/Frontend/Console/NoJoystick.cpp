// Preloaded into the front-end: SDL cannot start its joystick subsystem there, as on a machine where SDL's joystick
// backends fail; every other subsystem starts as usual.

#include <dlfcn.h>

#include <SDL2/SDL.h>

extern "C" int SDL_InitSubSystem(Uint32 flags) {
    if ((flags & (SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER)) != 0) {
        using SetError = int (*)(const char*, ...);
        auto setError = reinterpret_cast<SetError>(dlsym(RTLD_NEXT, "SDL_SetError"));
        if (setError != nullptr) setError("%s", "joystick backends unavailable");
        return -1;
    }
    using InitSubSystem = int (*)(Uint32);
    static const auto real = reinterpret_cast<InitSubSystem>(dlsym(RTLD_NEXT, "SDL_InitSubSystem"));
    return real != nullptr ? real(flags) : -1;
}
