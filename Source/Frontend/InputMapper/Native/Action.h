#pragma once
// What a mapped key does: send a scan code, hold a touch at a point, swipe, pinch, or tilt the emulated device.
// Coordinates are fractions 0..1 of the display as the user sees it (x right, y down); durations are milliseconds;
// tilt vectors are (pitch-like, roll-like) angles in degrees.

#include <cstdint>

namespace InputMapping {

enum ActionType : int32_t {
    kKeyAction = 1,
    kTapAction = 2,
    kSwipeAction = 3,
    kPinchAction = 4,
    kAbsoluteTiltAction = 5,
    kRelativeTiltAction = 6,
};

struct Point {
    float x;
    float y;
};

class Action {
public:
    virtual ~Action() = default;
    int32_t GetType() const { return mType; }

protected:
    Action(int32_t type, float x, float y) : mType(type), mX(x), mY(y) {}

    int32_t mType;
    float mX;  // the action's point; the tilt actions keep their vector here
    float mY;
};

class KeyAction : public Action {
public:
    explicit KeyAction(uint32_t code) : Action(kKeyAction, 0, 0), mCode(code) {}
    uint32_t GetCode() const { return mCode; }

private:
    uint32_t mCode;
};

class TapAction : public Action {
public:
    TapAction(float x, float y) : Action(kTapAction, x, y) {}
    Point GetPoint() const { return {mX, mY}; }
};

class SwipeAction : public Action {
public:
    SwipeAction(float x, float y, int32_t direction) : Action(kSwipeAction, x, y), mDirection(direction) {}
    Point GetPoint() const { return {mX, mY}; }
    int32_t GetDirection() const { return mDirection; }
    float GetLength() const { return mLength; }
    int32_t GetDuration() const { return mDuration; }
    bool GetMomentum() const { return mMomentum; }
    void SetLength(float length) { mLength = length; }
    void SetDuration(int32_t duration) { mDuration = duration; }
    void SetMomentum(bool momentum) { mMomentum = momentum; }

private:
    int32_t mDirection;
    int32_t mDuration = 100;
    float mLength = 0.2f;
    bool mMomentum = true;
};

class PinchAction : public Action {
public:
    PinchAction(float x, float y, bool zoomIn) : Action(kPinchAction, x, y), mZoomIn(zoomIn) {}
    Point GetPoint() const { return {mX, mY}; }
    bool IsZoomIn() const { return mZoomIn; }
    float GetSplit() const { return mSplit; }
    float GetLengthIn() const { return mLengthIn; }
    float GetLengthOut() const { return mLengthOut; }
    int32_t GetDuration() const { return mDuration; }
    void SetSplit(float split) { mSplit = split; }
    void SetLength(float lengthIn, float lengthOut) {
        mLengthIn = lengthIn;
        mLengthOut = lengthOut;
    }
    void SetDuration(int32_t duration) { mDuration = duration; }

private:
    bool mZoomIn;
    int32_t mDuration = 100;
    float mSplit = 0.2f;
    float mLengthIn = 0.1f;
    float mLengthOut = 0.1f;
};

class AbsoluteTiltAction : public Action {
public:
    AbsoluteTiltAction(float a, float b, bool returns) : Action(kAbsoluteTiltAction, a, b), mReturn(returns) {}
    Point GetVector() const { return {mX, mY}; }
    bool GetReturn() const { return mReturn; }

private:
    bool mReturn;
};

class RelativeTiltAction : public Action {
public:
    RelativeTiltAction(float a, float b) : Action(kRelativeTiltAction, a, b) {}
    Point GetVector() const { return {mX, mY}; }
};

}  // namespace InputMapping
