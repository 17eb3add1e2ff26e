#pragma once
// Turns key, tap, swipe and pinch actions into scan-code bytes and touch states for the host's handlers.
// Taps hold a touch slot of their own (2 to 15) for as long as the mapping that made them is current; swipes use
// slot 0 and pinches slots 0 and 1.

#include <map>
#include <set>

#include "Frontend/InputMapper/Native/Action.h"
#include "Frontend/InputMapper/Native/InputMapper.h"

namespace InputMapping {

class Dispatcher {
public:
    static constexpr int kSlotCount = 16;

    Dispatcher(InputMapperKeyHandler keyHandler, void* keyContext, InputMapperTouchHandler touchHandler,
               void* touchContext);

    void ReserveTouchSlot(const TapAction* action);
    // Forgets every reservation. A slot that is still down is lifted first, so that no finger stays on the guest's
    // screen when the mapping that held it goes away.
    void FlushTouchSlots();
    int GetTouchSlotForAction(const TapAction* action) const;

    void DispatchKeyAction(const KeyAction& action, bool pressed);
    void DispatchTapAction(const TapAction& action, bool pressed);
    // The whole gesture, paced in eight (or nine) equal steps; returns when the finger has lifted.
    void DispatchSwipeAction(const SwipeAction& action);
    void DispatchPinchAction(const PinchAction& action);

private:
    void SendTouches(int count);

    INPUT_MAPPER_TOUCH_POINT mTouchPoints[kSlotCount] = {};
    InputMapperKeyHandler mKeyHandler;
    void* mKeyContext;
    InputMapperTouchHandler mTouchHandler;
    void* mTouchContext;
    std::set<int> mFreeSlots;
    std::map<const TapAction*, int> mSlotTable;
};

}  // namespace InputMapping
