#include "Frontend/InputMapper/Native/Accelerometer.h"

#include <cmath>

#include "Frontend/InputMapper/Native/Log.h"

namespace InputMapping {

float DegreesToRadians(float degrees) { return static_cast<float>(degrees / 180.0 * M_PI); }

Accelerometer::Accelerometer(InputMapperTiltHandler tiltHandler, void* tiltContext)
    : mTiltHandler(tiltHandler), mTiltContext(tiltContext) {
    Reset();
}

void Accelerometer::Reset() {
    Log("%s()", "Reset");
    mVector = {0, 0};
    Notify(mVector.x, mVector.y);
}

void Accelerometer::Notify(float a, float b) {
    const float pitch = DegreesToRadians(a);
    const float roll = DegreesToRadians(b);
    mTiltHandler(mTiltContext, std::sin(roll), std::sin(pitch), std::cos(pitch) * std::cos(roll));
}

void Accelerometer::HandleAbsoluteTiltAction(const AbsoluteTiltAction& action, bool pressed) {
    if (pressed) {
        mVector = action.GetVector();
        Notify(mVector.x, mVector.y);
    } else if (action.GetReturn()) {
        mVector = {0, 0};
        Notify(mVector.x, mVector.y);
    }
}

void Accelerometer::HandleRelativeTiltAction(const RelativeTiltAction& action) {
    const Point delta = action.GetVector();
    mVector.x += delta.x;
    mVector.y += delta.y;
    Notify(mVector.x, mVector.y);
}

}  // namespace InputMapping
