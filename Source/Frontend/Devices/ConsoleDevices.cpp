#include "Frontend/Devices/ConsoleDevices.h"

AudioDevice ConsoleAudio;
CameraDevice ConsoleCamera;
SensorDevice ConsoleSensor;

void ConsoleDevicesStartAll() {
    ConsoleAudio.Start();
    ConsoleCamera.Start();
    ConsoleSensor.Start();
}

void ConsoleDevicesStopAll() {
    ConsoleAudio.Stop();
    ConsoleCamera.Stop();
    ConsoleSensor.Stop();
}
