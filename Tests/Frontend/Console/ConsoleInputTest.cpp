// The console's input and geometry rules as tables: X11 key codes to host key codes to scan codes (against the
// Linux input key codes of the keys' names), the guest area fitted into the display, view points as guest points
// per orientation with their edges and an empty area, and the gestures' fingers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Frontend/Console/ConsoleGestures.h"
#include "Frontend/Console/ConsoleInput.h"

namespace {

// Linux input key codes (linux/input-event-codes.h) by name; the X11 key code is 8 more.
struct Key {
    const char* name;
    unsigned linuxCode;
    uint32_t scan;
};

}  // namespace

TEST(ConsoleInput, X11KeysThroughTheHostTableToScanCodes) {
    const Key keys[] = {
        {"A", 30, 0x1E},         {"H", 35, 0x23},        {"digit 5", 6, 0x06},   {"digit 6", 7, 0x07},
        {"equals", 13, 0x0D},    {"Return", 28, 0x1C},   {"Tab", 15, 0x0F},      {"Backspace", 14, 0x0E},
        {"Escape", 1, 0x01},     {"left Control", 29, 0x1D}, {"right Control", 97, 0xE01D},
        {"left Alt", 56, 0x38},  {"right Alt", 100, 0xE038}, {"left Super", 125, 0xE05B},
        {"right Super", 126, 0}, {"Caps Lock", 58, 0x3A}, {"F1", 59, 0x3B},      {"F4", 62, 0x3E},
        {"F12", 88, 0x58},       {"keypad Enter", 96, 0xE01C}, {"keypad divide", 98, 0xE035},
        {"keypad 7", 71, 0x47},  {"Home", 102, 0xE047}, {"Delete", 111, 0xE053}, {"Up", 103, 0xE048},
        {"Left", 105, 0xE04B},   {"Page Down", 109, 0xE051}, {"Insert has none", 110, 0},
        {"102nd key has none", 86, 0},
    };
    for (const Key& key : keys) {
        SCOPED_TRACE(key.name);
        const short host = ConsoleHostKeyCode(key.linuxCode + 8);
        ASSERT_GE(host, 0);
        EXPECT_EQ(ConsoleNativeToScanCodes(host), key.scan);
    }
    EXPECT_EQ(ConsoleHostKeyCode(8 + 240), -1);  // a key the table does not know
    EXPECT_EQ(ConsoleHostKeyCode(3), -1);
    EXPECT_EQ(ConsoleNativeToScanCodes(128), 0u);
    EXPECT_EQ(ConsoleNativeToScanCodes(-1), 0u);
    // Modifiers report their state; Caps Lock is always released.
    EXPECT_TRUE(ConsoleModifierPressed(ConsoleHostKeyCode(29 + 8), true));
    EXPECT_FALSE(ConsoleModifierPressed(ConsoleHostKeyCode(29 + 8), false));
    EXPECT_FALSE(ConsoleModifierPressed(ConsoleHostKeyCode(58 + 8), true));
    EXPECT_TRUE(ConsoleIsModifierKey(ConsoleHostKeyCode(126 + 8)));
    EXPECT_FALSE(ConsoleIsModifierKey(ConsoleHostKeyCode(30 + 8)));
}

TEST(ConsoleInput, GuestAreaFitsTheDisplay) {
    struct Case {
        const char* name;
        int currentWidth, currentHeight, width, height;
        bool portrait;
        ConsoleIntRect area;
    };
    const Case cases[] = {
        {"windowed, as configured", 1024, 576, 1024, 576, false, {0, 0, 1024, 576}},
        {"full screen 1440x900 less the bar", 1440, 860, 1024, 576, false, {0, 25, 1440, 810}},
        {"portrait in full screen", 1440, 860, 1024, 576, true, {478, 0, 483, 860}},
        {"portrait in a window", 1024, 576, 1024, 576, true, {350, 0, 324, 576}},
        {"a 1600x900 guest in full screen", 1440, 860, 1600, 900, false, {0, 25, 1440, 810}},
        {"a tall display", 600, 1000, 1024, 576, false, {0, 331, 600, 337}},
        {"an empty display", 0, 576, 1024, 576, false, {}},
        {"no guest size", 1024, 576, 0, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleIntRect area = ConsoleFitGuestArea(c.currentWidth, c.currentHeight, c.width, c.height, c.portrait);
        EXPECT_EQ(area, c.area) << area.x << "," << area.y << " " << area.width << "x" << area.height;
    }
    // Width or Height 0 (the settings' default) is the default size, not an aspect of NaN.
    int width = 0, height = 0;
    ConsoleEffectiveDisplaySize(0, 576, &width, &height);
    EXPECT_EQ(width, 1024);
    EXPECT_EQ(height, 576);
    ConsoleEffectiveDisplaySize(800, 480, &width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 480);
}

TEST(ConsoleInput, ViewPointsAsGuestPointsByOrientation) {
    const ConsoleIntRect area {100, 50, 400, 200};
    struct Case {
        const char* name;
        float x, y;  // view, origin bottom left
        bool portrait, rotated;
        float gx, gy;
    };
    const Case cases[] = {
        {"landscape: the area's top left is (0, 0)", 100, 250, false, false, 0, 0},
        {"landscape: its bottom right is (1, 1)", 500, 50, false, false, 1, 1},
        {"landscape: outside clamps to the edge", 20, 400, false, false, 0, 0},
        {"landscape rotated: top left is (1, 1)", 100, 250, false, true, 1, 1},
        {"portrait: bottom left is (0, 0)", 100, 50, true, false, 0, 0},
        {"portrait: top left is (1, 0)", 100, 250, true, false, 1, 0},
        {"portrait rotated: bottom left is (1, 1)", 100, 50, true, true, 1, 1},
        {"a quarter across, a quarter up", 200, 100, false, false, 0.25f, 0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsolePoint point;
        ASSERT_TRUE(ConsoleNormalizePoint(c.x, c.y, area, c.portrait, c.rotated, &point));
        EXPECT_FLOAT_EQ(point.x, c.gx);
        EXPECT_FLOAT_EQ(point.y, c.gy);
    }
    // An empty guest area has no guest points: nothing, and no NaN, is sent.
    ConsolePoint point {0.5f, 0.5f};
    EXPECT_FALSE(ConsoleNormalizePoint(10, 10, ConsoleIntRect {0, 0, 0, 576}, false, false, &point));
    EXPECT_FALSE(ConsoleNormalizePoint(10, 10, ConsoleIntRect {}, true, true, &point));
    EXPECT_FALSE(
        ConsoleNormalizePoint(std::numeric_limits<float>::quiet_NaN(), 10, area, false, false, &point));
    EXPECT_FLOAT_EQ(point.x, 0.5f);
    // Deltas follow the orientation.
    const ConsolePoint moved = ConsoleAdjustNormalizedPoint({0.5f, 0.5f}, 0.1f, 0.2f, true, false);
    EXPECT_FLOAT_EQ(moved.x, 0.3f);
    EXPECT_FLOAT_EQ(moved.y, 0.6f);
}

TEST(ConsoleInput, GesturesAsFingersSwipesAndPinches) {
    ConsoleGestures gestures;
    ConsoleGestureOutput out = gestures.begin(ConsoleGestures::kZoom, {0.5f, 0.5f});
    ASSERT_EQ(out.kind, ConsoleGestureOutput::kTouches);
    ASSERT_EQ(out.count, 2);
    EXPECT_FLOAT_EQ(out.touches[0].y, 0.7f);
    EXPECT_FLOAT_EQ(out.touches[1].y, 0.3f);
    out = gestures.magnify(1.0f);
    EXPECT_FLOAT_EQ(out.touches[0].y, 0.8f);
    EXPECT_FLOAT_EQ(out.touches[1].y, 0.2f);
    out = gestures.end(ConsoleGestures::kZoom);
    EXPECT_EQ(out.kind, ConsoleGestureOutput::kTouches);
    EXPECT_EQ(out.count, 0);

    // A scroll: natural deltas move the finger with them, others against them; a line wheel meanwhile is coarse.
    gestures.begin(ConsoleGestures::kScroll, {0.5f, 0.5f});
    out = gestures.wheel(0, 100, true, true, {}, false, false, false);
    EXPECT_FLOAT_EQ(out.touches[0].y, 0.6f);
    out = gestures.wheel(0, 100, true, false, {}, false, false, false);
    EXPECT_FLOAT_EQ(out.touches[0].y, 0.5f);
    EXPECT_EQ(gestures.wheel(0, 1, false, false, {}, false, false, false).kind, ConsoleGestureOutput::kCoarseScroll);
    gestures.end(ConsoleGestures::kScroll);

    struct Wheel {
        float dx, dy;
        bool control;
        ConsoleGestureOutput::Kind kind;
        int direction;
        bool zoomIn;
    };
    const Wheel wheels[] = {
        {0, 1, false, ConsoleGestureOutput::kSwipe, 1, false},  {0, -1, false, ConsoleGestureOutput::kSwipe, 2, false},
        {1, 0, false, ConsoleGestureOutput::kSwipe, 4, false},  {-1, 0, false, ConsoleGestureOutput::kSwipe, 3, false},
        {0, -1, true, ConsoleGestureOutput::kPinch, 0, true},   {0, 1, true, ConsoleGestureOutput::kPinch, 0, false},
        {0, 0, false, ConsoleGestureOutput::kNothing, 0, false},
    };
    for (const Wheel& w : wheels) {
        SCOPED_TRACE(std::to_string(w.dx) + " " + std::to_string(w.dy) + (w.control ? " ctrl" : ""));
        out = gestures.wheel(w.dx, w.dy, false, false, {0.25f, 0.75f}, w.control, false, false);
        EXPECT_EQ(out.kind, w.kind);
        if (w.kind == ConsoleGestureOutput::kSwipe) {
            EXPECT_EQ(out.direction, w.direction);
        }
        if (w.kind == ConsoleGestureOutput::kPinch) {
            EXPECT_EQ(out.zoomIn, w.zoomIn);
        }
        if (w.kind != ConsoleGestureOutput::kNothing) {
            EXPECT_FLOAT_EQ(out.point.x, 0.25f);
        }
    }
}
