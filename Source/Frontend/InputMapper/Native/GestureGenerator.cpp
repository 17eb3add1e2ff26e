/*
 * Keeps the positions of up to two fingers between calls and passes them to the touch handler on
 * every accepted step. Begin places the fingers, update shifts the stored positions, and end
 * clears them and reports them lifted, which frees the generator for the next gesture.
 */
#include "Frontend/InputMapper/Native/GestureGenerator.h"

#include <cmath>

#include "Frontend/InputMapper/Native/Log.h"

namespace InputMapping {

namespace {
// Half the distance between the two fingers when a zoom begins.
constexpr float kZoomHalfSpread = 0.2f;
}  // namespace

GestureGenerator::GestureGenerator(InputMapperTouchHandler touchHandler, void* touchContext)
    : mTouchHandler(touchHandler), mTouchContext(touchContext) {}

void GestureGenerator::Send(int count) { mTouchHandler(mTouchContext, mTouchPoints, count); }

void GestureGenerator::ScrollBegin(float x, float y) {
    if (mGesture != kNone) {
        Log("Cannot begin scroll with current gesture = %d", mGesture);
        return;
    }
    mTouchPoints[0] = {x, y, 1};
    Send(1);
    mGesture = kScroll;
}

void GestureGenerator::ScrollUpdate(float dx, float dy) {
    if (mGesture != kScroll) {
        Log("Cannot update scroll with current gesture = %d", mGesture);
        return;
    }
    // The deltas add to the last position sent, not to the starting point.
    mTouchPoints[0].X += dx;
    mTouchPoints[0].Y += dy;
    Send(1);
}

void GestureGenerator::ScrollEnd() {
    if (mGesture != kScroll) {
        Log("Cannot end scroll with current gesture = %d", mGesture);
        return;
    }
    // A third field of 0 reports the finger up; the position is zeroed with it.
    mTouchPoints[0] = {0, 0, 0};
    Send(1);
    mGesture = kNone;
}

void GestureGenerator::ZoomBegin(float x, float y) {
    if (mGesture != kNone) {
        Log("Cannot begin zoom with current gesture = %d", mGesture);
        return;
    }
    // Zooming at x = 0.5 puts the fingers at 0.7 and 0.3.
    mTouchPoints[0] = {x + kZoomHalfSpread, y, 1};
    mTouchPoints[1] = {x - kZoomHalfSpread, y, 1};
    Send(2);
    mGesture = kZoom;
}

void GestureGenerator::ZoomUpdate(float scale) {
    if (mGesture != kZoom) {
        Log("Cannot update zoom with current gesture = %d", mGesture);
        return;
    }
    // The scale applies to the present gap, not the first one. With fingers at 0.7 and 0.3 and
    // scale 1.5, the gap 0.4 should become 0.6, so each finger moves out by 0.1, to 0.8 and 0.2.
    // The midpoint stays put.
    const float distance = std::fabs(mTouchPoints[0].X - mTouchPoints[1].X);
    const float spread = (scale * distance - distance) / 2;
    mTouchPoints[0].X += spread;
    mTouchPoints[1].X -= spread;
    Send(2);
}

void GestureGenerator::ZoomEnd() {
    if (mGesture != kZoom) {
        Log("Cannot end zoom with current gesture = %d", mGesture);
        return;
    }
    mTouchPoints[0] = {0, 0, 0};
    mTouchPoints[1] = {0, 0, 0};
    Send(2);
    mGesture = kNone;
}

}  // namespace InputMapping
