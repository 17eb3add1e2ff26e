#pragma once
// The emulated device's tilt: a (pitch-like, roll-like) vector in degrees that tilt actions set or add to, reported
// to the host as a gravity vector.

#include "Frontend/InputMapper/Native/Action.h"
#include "Frontend/InputMapper/Native/InputMapper.h"

namespace InputMapping {

class Accelerometer {
public:
    // Starts level, so the tilt handler hears (0, 0, 1) once right away.
    Accelerometer(InputMapperTiltHandler tiltHandler, void* tiltContext);

    void Reset();
    void Notify(float a, float b);
    void HandleAbsoluteTiltAction(const AbsoluteTiltAction& action, bool pressed);
    void HandleRelativeTiltAction(const RelativeTiltAction& action);

private:
    InputMapperTiltHandler mTiltHandler;
    void* mTiltContext;
    Point mVector = {0, 0};
};

// Degrees to radians as the tilt reports compute it.
float DegreesToRadians(float degrees);

}  // namespace InputMapping
