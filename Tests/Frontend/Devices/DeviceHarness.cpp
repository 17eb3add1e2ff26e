// Stands where the console stands for the guest devices: the console's three devices, the accelerometer thread
// started once at start-up, and their Start and Stop on the main thread. Lines on standard input drive it; each is answered with one line on standard output once carried out:
//   start | stop | display PORTRAIT ROTATED180 | vector X Y Z | attach TYPE | detach TYPE | quit
// (X, Y and Z in any form strtof reads, hexadecimal floats included, so the values arrive exactly). SIGUSR2 is
// caught and does nothing.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "Common/Config.h"
#include "Common/Logger.h"
#include "Frontend/Devices/ConsoleDevices.h"
#include "Platform/Constants.h"

int main() {
    Qor::IgnoreInfoSignal();
    // SIGUSR2 has a handler that does nothing (and does not ask for restarts), so that tests can cut the devices'
    // sleeps and waits short with it.
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigaction(SIGUSR2, &interrupt, nullptr);
    LoggerInit(Qor::kFrontendLogName);
    ConfigInit();
    ConsoleDevices devices;
    devices.sensor.StartThreads();
    std::cout << "ready" << std::endl;
    // The main thread reads its commands with SIGUSR2 held back (a cut read would end the input); the devices'
    // threads, started while it runs a command, take the signal.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR2);
    for (std::string line;;) {
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
        const bool read = static_cast<bool>(std::getline(std::cin, line));
        pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
        if (!read) break;
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "start") {
            devices.StartAll();
        } else if (verb == "stop") {
            devices.StopAll();
        } else if (verb == "display") {
            int portrait = 0;
            int rotated = 0;
            words >> portrait >> rotated;
            devices.sensor.SetDisplay(portrait != 0, rotated != 0);
        } else if (verb == "vector") {
            std::string x, y, z;
            words >> x >> y >> z;
            devices.sensor.SetAccelerometerVector(strtof(x.c_str(), nullptr), strtof(y.c_str(), nullptr),
                                                 strtof(z.c_str(), nullptr));
        } else if (verb == "attach" || verb == "detach") {
            unsigned type = 0;
            words >> type;
            if (verb == "attach") {
                devices.sensor.ControllerAttach(type);
            } else {
                devices.sensor.ControllerDetach(type);
            }
        } else if (verb == "quit") {
            std::cout << "bye" << std::endl;
            return 0;
        } else {
            std::cout << "unknown " << verb << std::endl;
            continue;
        }
        std::cout << "done " << verb << std::endl;
    }
    return 0;
}
