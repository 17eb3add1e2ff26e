// The console's seams for the guest devices.
#include "Frontend/Console/ConsoleSeams.h"
#include "Frontend/Devices/ConsoleDevices.h"

void ConsoleSensorStartThreads() { ConsoleSensor.StartThreads(); }

void ConsoleDevicesStart() { ConsoleDevicesStartAll(); }

void ConsoleDevicesStop() { ConsoleDevicesStopAll(); }

void ConsoleSensorSetDisplay(bool portrait, bool rotated180) { ConsoleSensor.SetDisplay(portrait, rotated180); }

// A controller's type names its layout; every controller counts as having an accelerometer of its own.
void ConsoleSensorControllerAttach(const char*) { ConsoleSensor.ControllerAttach(SensorDevice::kAccelerometer); }

void ConsoleSensorControllerDetach(const char*) { ConsoleSensor.ControllerDetach(SensorDevice::kAccelerometer); }
