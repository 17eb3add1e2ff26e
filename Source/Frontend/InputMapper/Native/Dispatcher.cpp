/*
 * Turns actions into calls on the host's key and touch handlers. The array of touch points is the
 * shared state: a tap changes only its own slot and sends all sixteen, while a swipe or pinch
 * writes to the lowest slots and sends just those. A tap needs a slot reserved beforehand, and a
 * flush gives every slot back. Gestures sleep between their steps, so the calling thread is held
 * until the fingers have lifted.
 */
#include "Frontend/InputMapper/Native/Dispatcher.h"

#include <algorithm>

#include "Frontend/InputMapper/Native/Clock.h"
#include "Frontend/InputMapper/Native/Log.h"

namespace InputMapping {

namespace {

// Each gesture moves in six equal steps between its down and its up.
constexpr int kGestureSteps = 6;

// Step time of a gesture: an eighth of its duration (whole milliseconds), in microseconds.
unsigned StepMicroseconds(int32_t duration) { return static_cast<unsigned>(duration / 8) * 1000u; }

// Floor0 guards moves towards 0 and Cap1 moves towards 1, so each tests only the edge that its
// move can cross.
float Floor0(float value) { return std::max(value, 0.0f); }
float Cap1(float value) { return std::min(value, 1.0f); }

}  // namespace

Dispatcher::Dispatcher(InputMapperKeyHandler keyHandler, void* keyContext, InputMapperTouchHandler touchHandler,
                       void* touchContext)
    : mKeyHandler(keyHandler), mKeyContext(keyContext), mTouchHandler(touchHandler), mTouchContext(touchContext) {
    // Slots 0 and 1 stay out of the free set because gestures write to them without reserving.
    // That leaves 14 slots for taps.
    for (int slot = 2; slot < kSlotCount; ++slot) mFreeSlots.insert(slot);
}

void Dispatcher::SendTouches(int count) { mTouchHandler(mTouchContext, mTouchPoints, count); }

// Takes the lowest free slot. With none left the action gets no entry, and DispatchTapAction later
// drops its taps. Reserve an action once between flushes: a second call would overwrite its entry,
// and the flush returns only slots that the table still lists.
void Dispatcher::ReserveTouchSlot(const TapAction* action) {
    if (mFreeSlots.empty()) {
        Log("Not enough free slots to reserve for action %p", static_cast<const void*>(action));
        return;
    }
    const int slot = *mFreeSlots.begin();
    mFreeSlots.erase(mFreeSlots.begin());
    mSlotTable[action] = slot;
    Log("Using slot %d for action %p", slot, static_cast<const void*>(action));
}

void Dispatcher::FlushTouchSlots() {
    bool lifted = false;
    for (const auto& [action, slot] : mSlotTable) {
        Log("Removing action %p for slot %d", static_cast<const void*>(action), slot);
        // Only the Down flag changes, so the finger lifts at its last position. One send after the
        // loop reports all lifted slots together, and none is made if no finger was down.
        if (mTouchPoints[slot].Down != 0) {
            mTouchPoints[slot].Down = 0;
            lifted = true;
        }
        mFreeSlots.insert(slot);
    }
    mSlotTable.clear();
    if (lifted) SendTouches(kSlotCount);
}

int Dispatcher::GetTouchSlotForAction(const TapAction* action) const {
    const auto found = mSlotTable.find(action);
    return found != mSlotTable.end() ? found->second : -1;
}

void Dispatcher::DispatchKeyAction(const KeyAction& action, bool pressed) {
    if (LogVerbose) Log("%s(%p, %d)", "DispatchKeyAction", static_cast<const void*>(&action), pressed);
    // A release sets bit 7 of the lowest byte. The bytes then go out from highest to lowest with
    // zero bytes skipped: code 0xE048 sends E0 48 when pressed and E0 C8 when released, and 0x1E
    // sends just 1E.
    uint32_t code = action.GetCode();
    if (!pressed) code |= 0x80;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t byte = static_cast<uint8_t>(code >> shift);
        if (byte != 0) mKeyHandler(mKeyContext, byte);
    }
}

void Dispatcher::DispatchTapAction(const TapAction& action, bool pressed) {
    if (LogVerbose) Log("%s(%p, %d)", "DispatchTapAction", static_cast<const void*>(&action), pressed);
    const int slot = GetTouchSlotForAction(&action);
    if (slot < 0) {
        Log("No touch slot for action %p", static_cast<const void*>(&action));
        return;
    }
    const Point point = action.GetPoint();
    mTouchPoints[slot] = {point.x, point.y, pressed ? 1u : 0u};
    // The whole array goes out, so other fingers that are still down are reported along with this
    // one.
    SendTouches(kSlotCount);
}

void Dispatcher::DispatchSwipeAction(const SwipeAction& action) {
    if (LogVerbose) Log("%s(%p)", "DispatchSwipeAction", static_cast<const void*>(&action));
    // A duration of 100 gives 12 whole milliseconds, so each step sleeps 12000 microseconds; a
    // duration below 8 gives no pause at all.
    const unsigned step = StepMicroseconds(action.GetDuration());
    INPUT_MAPPER_TOUCH_POINT& finger = mTouchPoints[0];
    const Point start = action.GetPoint();
    finger = {start.x, start.y, 1};
    if (LogVerbose) Log("Swipe %f,%f DOWN", finger.X, finger.Y);
    SendTouches(1);
    SleepMicroseconds(step);

    const float delta = action.GetLength() / kGestureSteps;
    // A finger that reaches an edge stays there, and the remaining steps repeat that position,
    // which keeps the timing the same.
    for (int i = 0; i < kGestureSteps; ++i) {
        switch (action.GetDirection()) {
            case INPUT_MAPPER_DIRECTION_UP: finger.Y = Floor0(finger.Y - delta); break;
            case INPUT_MAPPER_DIRECTION_DOWN: finger.Y = Cap1(finger.Y + delta); break;
            case INPUT_MAPPER_DIRECTION_LEFT: finger.X = Floor0(finger.X - delta); break;
            case INPUT_MAPPER_DIRECTION_RIGHT: finger.X = Cap1(finger.X + delta); break;
            default: break;
        }
        if (LogVerbose) Log("Swipe %f,%f MOVE", finger.X, finger.Y);
        SendTouches(1);
        SleepMicroseconds(step);
    }
    if (!action.GetMomentum()) {
        // The finger rests before it lifts, so the guest sees no fling.
        if (LogVerbose) Log("Swipe %f,%f MOVE", finger.X, finger.Y);
        SendTouches(1);
        SleepMicroseconds(step);
    }
    finger.Down = 0;
    if (LogVerbose) Log("Swipe %f,%f UP", finger.X, finger.Y);
    SendTouches(1);
    SleepMicroseconds(step);
}

void Dispatcher::DispatchPinchAction(const PinchAction& action) {
    Log("%s(%p)", "DispatchPinchAction", static_cast<const void*>(&action));
    const unsigned step = StepMicroseconds(action.GetDuration());
    // Each finger travels this length, so the gap changes by twice as much. With centre 0.5, split
    // 0.1 and length 0.3, zooming in takes the right finger from 0.6 to 0.9 and the left from 0.4
    // to 0.1.
    const float length = action.IsZoomIn() ? action.GetLengthIn() : action.GetLengthOut();
    const float split = action.GetSplit();
    const Point centre = action.GetPoint();
    INPUT_MAPPER_TOUCH_POINT& right = mTouchPoints[0];
    INPUT_MAPPER_TOUCH_POINT& left = mTouchPoints[1];
    right = {Cap1(centre.x + split), centre.y, 1};
    left = {Floor0(centre.x - split), centre.y, 1};
    if (LogVerbose) Log("Pinch %f,%f %f,%f DOWN", right.X, right.Y, left.X, left.Y);
    SendTouches(2);
    SleepMicroseconds(step);

    const float delta = length / kGestureSteps;
    for (int i = 0; i < kGestureSteps; ++i) {
        if (action.IsZoomIn()) {
            right.X = Cap1(right.X + delta);
            left.X = Floor0(left.X - delta);
        } else {
            right.X = Floor0(right.X - delta);
            left.X = Cap1(left.X + delta);
        }
        if (LogVerbose) Log("Pinch %f,%f %f,%f DOWN", right.X, right.Y, left.X, left.Y);
        SendTouches(2);
        SleepMicroseconds(step);
    }
    // Both fingers lift in the same send, so the host is not shown a single finger left over from
    // the pinch.
    right.Down = 0;
    left.Down = 0;
    if (LogVerbose) Log("Pinch %f,%f %f,%f UP", right.X, right.Y, left.X, left.Y);
    SendTouches(2);
    SleepMicroseconds(step);
}

}  // namespace InputMapping
