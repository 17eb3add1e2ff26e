/*
 * Turns gesture and wheel events into touches or emulated gestures for the caller to send. begin
 * stores the finger's point or the pinch's centre, magnify and wheel move the touches from there,
 * and end lifts them, so a gesture's events must arrive in that order. A wheel event's meaning
 * depends on whether a scroll is in progress.
 */
#include "Frontend/Console/ConsoleGestures.h"

namespace {

constexpr float kPinchStart = 0.2f;
constexpr float kPinchScale = 0.1f;
constexpr float kScrollScale = 0.001f;

ConsoleGestureOutput Touches(ConsolePoint first, ConsolePoint second, int count) {
    ConsoleGestureOutput out;
    out.kind = ConsoleGestureOutput::kTouches;
    out.touches[0] = first;
    out.touches[1] = second;
    out.count = count;
    return out;
}

ConsoleGestureOutput Lift() { return Touches({}, {}, 0); }

}  // namespace

ConsoleGestureOutput ConsoleGestures::begin(Kind kind, ConsolePoint point) {
    if (kind == kScroll) {
        mScrollInProgress = true;
        mScrollPoint = point;
        return Touches(point, {}, 1);
    }
    if (kind == kZoom) {
        mPinchCenter = point;
        // Each pinch starts afresh with its fingers 0.2 above and below the centre.
        mPinchDelta = kPinchStart;
        return Touches({point.x, point.y + mPinchDelta}, {point.x, point.y - mPinchDelta}, 2);
    }
    return {};
}

ConsoleGestureOutput ConsoleGestures::magnify(float magnification) {
    // A magnification of 0.1 adds 0.01, so the first such event moves the offset from 0.2 to 0.21.
    mPinchDelta += magnification * kPinchScale;
    return Touches({mPinchCenter.x, mPinchCenter.y + mPinchDelta}, {mPinchCenter.x, mPinchCenter.y - mPinchDelta}, 2);
}

ConsoleGestureOutput ConsoleGestures::end(Kind kind) {
    if (kind == kScroll) {
        mScrollInProgress = false;
        mScrollPoint = {};
        return Lift();
    }
    if (kind == kZoom) {
        mPinchCenter = {};
        return Lift();
    }
    return {};
}

ConsoleGestureOutput ConsoleGestures::wheel(float dx, float dy, bool continuous, bool inverted, ConsolePoint point,
                                            bool control, bool portrait, bool rotated180) {
    if (mScrollInProgress) {
        if (!continuous) {
            ConsoleGestureOutput out;
            out.kind = ConsoleGestureOutput::kCoarseScroll;
            return out;
        }
        // The finger follows the content: against the deltas unless they already follow it.
        const float factor = inverted ? 1.0f : -1.0f;
        // A dy of 50, not inverted, passes -0.05 on.
        mScrollPoint = ConsoleAdjustNormalizedPoint(mScrollPoint, dx * kScrollScale * factor,
                                                    dy * kScrollScale * factor, portrait, rotated180);
        return Touches(mScrollPoint, {}, 1);
    }
    // Without this, a wheel event with no movement would fall through to direction 3.
    if (dx == 0 && dy == 0) return {};
    ConsoleGestureOutput out;
    out.point = point;
    if (control) {
        out.kind = ConsoleGestureOutput::kPinch;
        out.zoomIn = dy < 0;
        return out;
    }
    out.kind = ConsoleGestureOutput::kSwipe;
    // Vertical movement wins: dx 5 with dy -1 gives 2.
    out.direction = dy > 0 ? 1 : dy < 0 ? 2 : dx > 0 ? 4 : 3;
    return out;
}
