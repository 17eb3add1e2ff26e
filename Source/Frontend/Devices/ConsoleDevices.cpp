#include "Frontend/Devices/ConsoleDevices.h"

void ConsoleDevices::StartAll() {
    audio.Start();
    camera.Start();
    sensor.Start();
}

void ConsoleDevices::StopAll() {
    audio.Stop();
    camera.Stop();
    sensor.Stop();
}
