#pragma once
// The front-end's three guest devices as the console holds them: started together when the guest comes up and
// stopped together when it goes, in one order (audio, camera, sensor). The console's start-up starts the
// accelerometer thread once; the orientation, the tilt and game controllers reach the sensor from any thread.

#include "Frontend/Devices/AudioDevice.h"
#include "Frontend/Devices/CameraDevice.h"
#include "Frontend/Devices/SensorDevice.h"

struct ConsoleDevices {
    AudioDevice audio;
    CameraDevice camera;
    SensorDevice sensor;

    // Main thread, on entering and on leaving the connected state.
    void StartAll();
    void StopAll();
};
