#pragma once
// The front-end's one initialisation of SDL, shared by every user of it (the audio device; the game-pad reader).
// SDL is set up once for the process: it installs no signal handlers of its own (the front-end's signal handling
// stays as it is) and names the application for the desktop's mixer and device lists. Each user then asks for the
// subsystems it needs and gives them back when it is done; a subsystem runs while at least one user holds it, so a
// later acquire starts it afresh (and reads SDL's environment, such as SDL_AUDIODRIVER, again).
//
// Any thread may call these; calls are serialised.

#include <cstdint>

namespace SdlRuntime {

// The name SDL gives the desktop for this program's streams and devices.
inline constexpr char kApplicationName[] = "Tervalonix Orvanta";

// The depth of the process's PulseAudio streams, set for it before main unless PULSE_LATENCY_MSEC says otherwise:
// four 512-frame callbacks at 44100 Hz (46.4 ms), rounded up.
inline constexpr int kPulseLatencyMilliseconds = 47;

// Starts the subsystems (SDL_INIT_AUDIO, SDL_INIT_GAMECONTROLLER, ...) for one more user. False (and the reason
// logged) when SDL cannot start them; nothing is held then.
bool Acquire(uint32_t subsystems);
// Gives back what one Acquire of the same subsystems took.
void Release(uint32_t subsystems);

}  // namespace SdlRuntime
