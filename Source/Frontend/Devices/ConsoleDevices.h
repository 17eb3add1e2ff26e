#pragma once
// The front-end's three guest devices as the console holds them: static objects built at program start, started
// together when the guest comes up and stopped together when it goes, in one order (audio, camera, sensor). The
// console's start-up starts the accelerometer thread once; the orientation, the tilt and game controllers reach
// ConsoleSensor from any thread.

#include "Frontend/Devices/AudioDevice.h"
#include "Frontend/Devices/CameraDevice.h"
#include "Frontend/Devices/SensorDevice.h"

extern AudioDevice ConsoleAudio;
extern CameraDevice ConsoleCamera;
extern SensorDevice ConsoleSensor;

// Main thread, on entering and on leaving the connected state.
void ConsoleDevicesStartAll();
void ConsoleDevicesStopAll();
