// The dispatcher, the gesture generator and the accelerometer over recorded handlers: key bytes, tap slots, swipe
// and pinch traces with their pacing, trackpad gestures and tilt vectors.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Frontend/InputMapper/Native/Accelerometer.h"
#include "Frontend/InputMapper/Native/Dispatcher.h"
#include "Frontend/InputMapper/Native/GestureGenerator.h"
#include "Tests/Frontend/InputMapper/Recorder.h"

using namespace InputMapping;
using InputMapperTest::Recorder;
using Events = std::vector<std::string>;

namespace {

// Feeds actions to the input code and compares what comes out, as exact text, with tables of
// expected events. The handlers given to the objects under test write into one shared recorder, so
// touches and the sleeps between them come back as a single ordered list. Take hands over that
// list and empties it, so a step that skips it leaves its events to show up in the next
// comparison. Calls that must be refused are checked through the recorder's log lines and by the
// absence of events.
class ActionsTest : public ::testing::Test {
protected:
    // Starts the library for its log; the objects under test get the recorder's handlers directly.
    void SetUp() override { recorder_.Init(); }

    // The recorder goes in twice, as the context of the key handler and of the touch handler.
    // Tests hold the dispatcher as a local, so it is gone before the fixture's recorder is.
    Dispatcher MakeDispatcher() {
        return Dispatcher(Recorder::KeyHandler, &recorder_, Recorder::TouchHandler, &recorder_);
    }

    Recorder recorder_;
};

// Interleaves touch reports with a sleep after each.
Events Paced(const Events& touches, unsigned microseconds) {
    Events paced;
    // The final lift gets its sleep too, so 8 touches become 16 events. A step of 0 still adds a
    // "sleep 0" entry.
    for (const std::string& touch : touches) {
        paced.push_back(touch);
        paced.push_back("sleep " + std::to_string(microseconds));
    }
    return paced;
}

}  // namespace

TEST_F(ActionsTest, KeyActionsSendTheirBytesHighFirst) {
    // Leading zero bytes of a code send nothing. A release sets bit 0x80 in the last byte alone
    // and repeats the prefix unchanged: 0xE048 sends e0, 48 on press and e0, c8 on release, since
    // 0x48 | 0x80 = 0xC8.
    const struct {
        uint32_t code;
        Events press;
        Events release;
    } cases[] = {
        {0x1E, {"key 1e"}, {"key 9e"}},
        {0xE048, {"key e0", "key 48"}, {"key e0", "key c8"}},
        {0xE04D, {"key e0", "key 4d"}, {"key e0", "key cd"}},
        {0xE1004D, {"key e1", "key 4d"}, {"key e1", "key cd"}},  // a zero middle byte is skipped
        {0x2A, {"key 2a"}, {"key aa"}},
    };
    Dispatcher dispatcher = MakeDispatcher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const KeyAction action(c.code);
        dispatcher.DispatchKeyAction(action, true);
        EXPECT_EQ(recorder_.Take(), c.press);
        dispatcher.DispatchKeyAction(action, false);
        EXPECT_EQ(recorder_.Take(), c.release);
    }
}

TEST_F(ActionsTest, TapsHoldSlotsTwoToFifteen) {
    Dispatcher dispatcher = MakeDispatcher();
    std::vector<std::unique_ptr<TapAction>> taps;
    for (int i = 0; i < 15; ++i) {
        // A slot is looked up by the action's address. Each tap is allocated on its own so that
        // its address holds while the vector grows.
        taps.push_back(std::make_unique<TapAction>(0.01f * i, 0.5f));
        dispatcher.ReserveTouchSlot(taps.back().get());
    }
    // Slots go out in the order of reservation. Slots 2 to 15 make 14, so the fifteenth tap gets
    // none and reads as -1. Slots 0 and 1 stay out of this range; the swipe and pinch traces below
    // report in them.
    for (int i = 0; i < 14; ++i) EXPECT_EQ(dispatcher.GetTouchSlotForAction(taps[i].get()), i + 2);
    EXPECT_EQ(dispatcher.GetTouchSlotForAction(taps[14].get()), -1);
    char pointer[32];
    // The text of %p differs between platforms and runs, so the expected log line is built from
    // the same pointer at run time.
    snprintf(pointer, sizeof pointer, "%p", static_cast<const void*>(taps[14].get()));
    EXPECT_TRUE(recorder_.Logged(std::string("Not enough free slots to reserve for action ") + pointer));

    // A tap without a slot must not borrow another one: the press sends no touch at all and only
    // logs.
    dispatcher.DispatchTapAction(*taps[14], true);
    EXPECT_EQ(recorder_.Take(), Events{});
    EXPECT_TRUE(recorder_.Logged(std::string("No touch slot for action ") + pointer));

    // Every report carries all sixteen slots, so two held taps show together.
    dispatcher.DispatchTapAction(*taps[1], true);
    // Tap i sits in slot i + 2 at x = 0.01 * i, so taps 1 and 3 show in slots 3 and 5. Tap 0 is
    // reserved but was never pressed, so slot 2 is absent. A lift keeps the position and turns the
    // last number from 1 to 0.
    dispatcher.DispatchTapAction(*taps[3], true);
    dispatcher.DispatchTapAction(*taps[1], false);
    EXPECT_EQ(recorder_.Take(), (Events{"touch 3:(0.010,0.500,1)",
                                        "touch 3:(0.010,0.500,1) 5:(0.030,0.500,1)",
                                        "touch 3:(0.010,0.500,0) 5:(0.030,0.500,1)"}));
}

TEST_F(ActionsTest, FlushLiftsHeldTapsBeforeForgettingThem) {
    Dispatcher dispatcher = MakeDispatcher();
    const TapAction held(0.25f, 0.75f);
    const TapAction released(0.5f, 0.5f);
    dispatcher.ReserveTouchSlot(&held);
    dispatcher.ReserveTouchSlot(&released);
    dispatcher.DispatchTapAction(held, true);
    dispatcher.DispatchTapAction(released, true);
    dispatcher.DispatchTapAction(released, false);
    // Drops the reports of the presses and the release, so that the next Take sees the flush
    // alone.
    recorder_.Take();

    // The flush sends one report for all slots. Slot 3 was lifted earlier, yet it appears again
    // with its last position because a reserved slot keeps its point until it is forgotten.
    dispatcher.FlushTouchSlots();
    EXPECT_EQ(recorder_.Take(), (Events{"touch 2:(0.250,0.750,0) 3:(0.500,0.500,0)"}));
    EXPECT_EQ(dispatcher.GetTouchSlotForAction(&held), -1);
    // Nothing is down any more: a second flush has nothing to send, and the slots are free again from slot 2.
    dispatcher.FlushTouchSlots();
    EXPECT_EQ(recorder_.Take(), Events{});
    // This action held slot 3 before the flush. Getting slot 2 now shows that the search begins
    // again at the lowest slot and that no old assignment is left.
    dispatcher.ReserveTouchSlot(&released);
    EXPECT_EQ(dispatcher.GetTouchSlotForAction(&released), 2);
}

TEST_F(ActionsTest, SwipeTraces) {
    // A swipe covers 0.2 of the screen in six moves of about 0.033, with y growing downwards. Each
    // point is held within 0 to 1 but the number of moves stays the same: going up from 0.05 gives
    // 0.017, then 0.000 for the remaining moves.
    const struct {
        const char* name;
        float x, y;
        int direction;
        int duration;
        // With momentum the finger lifts straight after the last move, 8 touches in all. Without
        // it the end point is reported once more first, which makes 9.
        bool momentum;
        Events touches;  // each followed by one pacing step
        // Microseconds, from the duration in whole milliseconds divided by 8: 100 / 8 = 12 gives
        // 12000, 250 / 8 = 31 gives 31000, and 7 / 8 = 0 gives no delay.
        unsigned step;
    } cases[] = {
        {"up into the top edge", 0.5f, 0.05f, INPUT_MAPPER_DIRECTION_UP, 100, true,
         {"touch 0:(0.500,0.050,1)", "touch 0:(0.500,0.017,1)", "touch 0:(0.500,0.000,1)", "touch 0:(0.500,0.000,1)",
          "touch 0:(0.500,0.000,1)", "touch 0:(0.500,0.000,1)", "touch 0:(0.500,0.000,1)",
          "touch 0:(0.500,0.000,0)"},
         12000},
        {"right without momentum rests before it lifts", 0.9f, 0.5f, INPUT_MAPPER_DIRECTION_RIGHT, 100, false,
         {"touch 0:(0.900,0.500,1)", "touch 0:(0.933,0.500,1)", "touch 0:(0.967,0.500,1)", "touch 0:(1.000,0.500,1)",
          "touch 0:(1.000,0.500,1)", "touch 0:(1.000,0.500,1)", "touch 0:(1.000,0.500,1)", "touch 0:(1.000,0.500,1)",
          "touch 0:(1.000,0.500,0)"},
         12000},
        {"down with a duration under 8 ms fires at once", 0.5f, 0.5f, INPUT_MAPPER_DIRECTION_DOWN, 7, true,
         {"touch 0:(0.500,0.500,1)", "touch 0:(0.500,0.533,1)", "touch 0:(0.500,0.567,1)", "touch 0:(0.500,0.600,1)",
          "touch 0:(0.500,0.633,1)", "touch 0:(0.500,0.667,1)", "touch 0:(0.500,0.700,1)",
          "touch 0:(0.500,0.700,0)"},
         0},
        {"left with a duration of 250 ms", 0.1f, 0.3f, INPUT_MAPPER_DIRECTION_LEFT, 250, true,
         {"touch 0:(0.100,0.300,1)", "touch 0:(0.067,0.300,1)", "touch 0:(0.033,0.300,1)", "touch 0:(0.000,0.300,1)",
          "touch 0:(0.000,0.300,1)", "touch 0:(0.000,0.300,1)", "touch 0:(0.000,0.300,1)",
          "touch 0:(0.000,0.300,0)"},
         31000},
        {"an unknown direction stays in place", 0.4f, 0.4f, 9, 100, true,
         {"touch 0:(0.400,0.400,1)", "touch 0:(0.400,0.400,1)", "touch 0:(0.400,0.400,1)", "touch 0:(0.400,0.400,1)",
          "touch 0:(0.400,0.400,1)", "touch 0:(0.400,0.400,1)", "touch 0:(0.400,0.400,1)",
          "touch 0:(0.400,0.400,0)"},
         12000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dispatcher dispatcher = MakeDispatcher();
        SwipeAction swipe(c.x, c.y, c.direction);
        swipe.SetDuration(c.duration);
        swipe.SetMomentum(c.momentum);
        dispatcher.DispatchSwipeAction(swipe);
        EXPECT_EQ(recorder_.Take(), Paced(c.touches, c.step));
    }
}

TEST_F(ActionsTest, PinchTraces) {
    // Finger 0 starts at x + split and finger 1 at x - split, each held within 0 to 1 by itself.
    // At x = 0.9 with split 0.2, finger 0 would be at 1.1 and stays at 1.0, while finger 1 still
    // moves from 0.7 to 0.6.
    const struct {
        const char* name;
        float x;
        bool zoomIn;
        float split;
        Events touches;
    } cases[] = {
        {"zoom in near the right edge", 0.9f, true, 0.2f,
         {"touch 0:(1.000,0.500,1) 1:(0.700,0.500,1)", "touch 0:(1.000,0.500,1) 1:(0.683,0.500,1)",
          "touch 0:(1.000,0.500,1) 1:(0.667,0.500,1)", "touch 0:(1.000,0.500,1) 1:(0.650,0.500,1)",
          "touch 0:(1.000,0.500,1) 1:(0.633,0.500,1)", "touch 0:(1.000,0.500,1) 1:(0.617,0.500,1)",
          "touch 0:(1.000,0.500,1) 1:(0.600,0.500,1)", "touch 0:(1.000,0.500,0) 1:(0.600,0.500,0)"}},
        {"zoom out closes the fingers by length out", 0.5f, false, 0.3f,
         {"touch 0:(0.800,0.500,1) 1:(0.200,0.500,1)", "touch 0:(0.775,0.500,1) 1:(0.225,0.500,1)",
          "touch 0:(0.750,0.500,1) 1:(0.250,0.500,1)", "touch 0:(0.725,0.500,1) 1:(0.275,0.500,1)",
          "touch 0:(0.700,0.500,1) 1:(0.300,0.500,1)", "touch 0:(0.675,0.500,1) 1:(0.325,0.500,1)",
          "touch 0:(0.650,0.500,1) 1:(0.350,0.500,1)", "touch 0:(0.650,0.500,0) 1:(0.350,0.500,0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dispatcher dispatcher = MakeDispatcher();
        PinchAction pinch(c.x, 0.5f, c.zoomIn);
        pinch.SetSplit(c.split);
        // The first length serves zooming in, the second zooming out. Over six moves that is about
        // 0.017 or 0.025 a move for each finger, so zooming out goes from 0.8 to 0.65.
        pinch.SetLength(0.1f, 0.15f);
        // 50 / 8 = 6 whole milliseconds, hence the 6000 below.
        pinch.SetDuration(50);
        dispatcher.DispatchPinchAction(pinch);
        EXPECT_EQ(recorder_.Take(), Paced(c.touches, 6000));
    }
}

TEST_F(ActionsTest, TrackpadGestures) {
    enum Call { kScrollBegin, kScrollUpdate, kScrollEnd, kZoomBegin, kZoomUpdate, kZoomEnd };
    // The steps share one generator, so their order matters. The gesture number in the log is 0
    // for none, 1 for scroll and 2 for zoom. A refused call changes nothing: after the refused
    // begin at 0.1 the scroll update still adds to 0.5, giving 1.1. Zoom factors build on each
    // other: the fingers start 0.2 from the centre, factor 2 makes that 0.4, and 0.5 brings it
    // back to 0.2.
    const struct {
        Call call;
        float a, b;
        const char* touch;    // nullptr: nothing is sent
        const char* refusal;  // the log line of a call in the wrong state
    } steps[] = {
        {kZoomUpdate, 2, 0, nullptr, "Cannot update zoom with current gesture = 0"},
        {kScrollEnd, 0, 0, nullptr, "Cannot end scroll with current gesture = 0"},
        {kScrollBegin, 0.5f, 0.5f, "touch 0:(0.500,0.500,1)", nullptr},
        {kScrollBegin, 0.1f, 0.1f, nullptr, "Cannot begin scroll with current gesture = 1"},
        {kZoomBegin, 0.1f, 0.1f, nullptr, "Cannot begin zoom with current gesture = 1"},
        {kScrollUpdate, 0.6f, -0.7f, "touch 0:(1.100,-0.200,1)", nullptr},  // no limits
        {kZoomEnd, 0, 0, nullptr, "Cannot end zoom with current gesture = 1"},
        {kScrollEnd, 0, 0, "touch 0:(0.000,0.000,0)", nullptr},
        {kZoomBegin, 0.5f, 0.4f, "touch 0:(0.700,0.400,1) 1:(0.300,0.400,1)", nullptr},
        {kScrollUpdate, 1, 1, nullptr, "Cannot update scroll with current gesture = 2"},
        {kZoomUpdate, 1, 0, "touch 0:(0.700,0.400,1) 1:(0.300,0.400,1)", nullptr},
        {kZoomUpdate, 2, 0, "touch 0:(0.900,0.400,1) 1:(0.100,0.400,1)", nullptr},
        {kZoomUpdate, 0.5f, 0, "touch 0:(0.700,0.400,1) 1:(0.300,0.400,1)", nullptr},
        {kZoomEnd, 0, 0, "touch 0:(0.000,0.000,0) 1:(0.000,0.000,0)", nullptr},
    };
    GestureGenerator gestures(Recorder::TouchHandler, &recorder_);
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "call " << step.call << " " << step.a << "," << step.b);
        // Leaves only the lines of this call for the exact comparison below, which also proves
        // that an accepted call logs nothing.
        recorder_.log.clear();
        switch (step.call) {
            case kScrollBegin: gestures.ScrollBegin(step.a, step.b); break;
            case kScrollUpdate: gestures.ScrollUpdate(step.a, step.b); break;
            case kScrollEnd: gestures.ScrollEnd(); break;
            case kZoomBegin: gestures.ZoomBegin(step.a, step.b); break;
            case kZoomUpdate: gestures.ZoomUpdate(step.a); break;
            case kZoomEnd: gestures.ZoomEnd(); break;
        }
        EXPECT_EQ(recorder_.Take(), step.touch != nullptr ? Events{step.touch} : Events{});
        EXPECT_EQ(recorder_.log, step.refusal != nullptr ? Events{step.refusal} : Events{});
    }
}

TEST_F(ActionsTest, TiltVectors) {
    // The constructor itself reports the level position, so this event must be taken before the
    // steps begin.
    Accelerometer accelerometer(Recorder::TiltHandler, &recorder_);
    EXPECT_EQ(recorder_.Take(), Events{"tilt 0.000,0.000,1.000"});

    const AbsoluteTiltAction returning(30, 0, true);
    const AbsoluteTiltAction staying(0, -90, false);
    const RelativeTiltAction nudge(0, 30);
    // The first angle gives y and the second x, by their sines: (30, 0) gives y = 0.5 and z =
    // 0.866. Relative tilts add to the angle left behind, so the order matters: the staying action
    // leaves -90, and five nudges of 30 lead through -60, -30, 0 and 30 to 60.
    const struct {
        const Action* action;
        bool pressed;
        Events tilt;
    } steps[] = {
        {&returning, true, {"tilt 0.000,0.500,0.866"}},
        {&returning, false, {"tilt 0.000,0.000,1.000"}},
        {&staying, true, {"tilt -1.000,0.000,0.000"}},
        {&staying, false, {}},  // stays tilted
        {&nudge, true, {"tilt -0.866,0.000,0.500"}},
        {&nudge, true, {"tilt -0.500,0.000,0.866"}},
        {&nudge, true, {"tilt 0.000,0.000,1.000"}},
        {&nudge, true, {"tilt 0.500,0.000,0.866"}},
        {&nudge, true, {"tilt 0.866,0.000,0.500"}},  // two presses past level: (0, 60)
    };
    for (const auto& step : steps) {
        // The type decides the cast. Whatever is not an absolute tilt is taken as a relative one,
        // so a further kind of action in the table would need its own branch.
        if (step.action->GetType() == kAbsoluteTiltAction) {
            accelerometer.HandleAbsoluteTiltAction(static_cast<const AbsoluteTiltAction&>(*step.action),
                                                   step.pressed);
        } else {
            accelerometer.HandleRelativeTiltAction(static_cast<const RelativeTiltAction&>(*step.action));
        }
        EXPECT_EQ(recorder_.Take(), step.tilt);
    }
    // The last step left a tilt of (0, 60), so the level report shows a real change back.
    accelerometer.Reset();
    EXPECT_EQ(recorder_.Take(), Events{"tilt 0.000,0.000,1.000"});
    EXPECT_TRUE(recorder_.Logged("Reset()"));
}
