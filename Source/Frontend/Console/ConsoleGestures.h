#pragma once
// Trackpad gestures and the wheel as guest input, apart from the window system: a two-finger scroll becomes one
// finger dragged across the guest, a pinch two fingers moving apart or together around its centre, and the wheel
// outside a gesture an emulated swipe or (with Control) an emulated pinch of the input mapper. The view feeds it
// events already turned into guest points and sends what it answers.

#include "Frontend/Console/ConsoleInput.h"

// What the view sends for one event.
struct ConsoleGestureOutput {
    enum Kind {
        kNothing,
        kTouches,      // touches[0..count) down; count 0 lifts every finger
        kSwipe,        // the input mapper's emulated swipe at point in direction (1 up, 2 down, 3 left, 4 right)
        kPinch,        // the input mapper's emulated pinch at point, zooming in or out
        kCoarseScroll  // a line-based wheel during a scroll gesture: logged, the finger stays
    };
    Kind kind = kNothing;
    ConsolePoint touches[2];
    int count = 0;
    ConsolePoint point;
    int direction = 0;
    bool zoomIn = false;
};

class ConsoleGestures {
public:
    enum Kind { kScroll, kZoom, kOther };

    ConsoleGestureOutput begin(Kind kind, ConsolePoint point);
    // magnification: the change of scale this event reports (0.1 for 10 % larger).
    ConsoleGestureOutput magnify(float magnification);
    ConsoleGestureOutput end(Kind kind);
    // A wheel event. continuous: pixel deltas (a trackpad), else angle deltas (a wheel's clicks); inverted: the
    // deltas already follow the content ("natural" scrolling). point: where the pointer is, for a wheel outside a
    // gesture; control: Control held.
    ConsoleGestureOutput wheel(float dx, float dy, bool continuous, bool inverted, ConsolePoint point, bool control,
                               bool portrait, bool rotated180);

    bool scrollInProgress() const { return mScrollInProgress; }

private:
    bool mScrollInProgress = false;
    ConsolePoint mScrollPoint;
    ConsolePoint mPinchCenter;
    float mPinchDelta = 0;
};
