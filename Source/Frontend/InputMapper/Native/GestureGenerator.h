#pragma once
// Turns trackpad scrolls into one finger and zooms into two, moving between no gesture, a scroll and a zoom only
// through the begin and end calls; a call in the wrong state is logged and ignored.

#include "Frontend/InputMapper/Native/InputMapper.h"

namespace InputMapping {

class GestureGenerator {
public:
    GestureGenerator(InputMapperTouchHandler touchHandler, void* touchContext);

    void ScrollBegin(float x, float y);
    void ScrollUpdate(float dx, float dy);
    void ScrollEnd();
    void ZoomBegin(float x, float y);
    void ZoomUpdate(float scale);
    void ZoomEnd();

private:
    enum Gesture { kNone = 0, kScroll = 1, kZoom = 2 };

    void Send(int count);

    INPUT_MAPPER_TOUCH_POINT mTouchPoints[2] = {};
    int mGesture = kNone;
    InputMapperTouchHandler mTouchHandler;
    void* mTouchContext;
};

}  // namespace InputMapping
