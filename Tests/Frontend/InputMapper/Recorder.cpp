/*
 * Turns the input mapper's callbacks into lines of text that the tests compare as lists. Init
 * registers the static handlers with the recorder as their context, and each handler appends to
 * events, as does the replaced sleep function, so touches and pauses keep their common order. Log
 * messages arrive without a context and find the recorder through sActive, which allows for one
 * live recorder at a time. Take empties the events but not the log, which Init clears.
 */
#include "Tests/Frontend/InputMapper/Recorder.h"

#include <cstdarg>
#include <cstdio>

#include "Frontend/InputMapper/Native/Clock.h"

namespace InputMapperTest {

Recorder* Recorder::sActive = nullptr;

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Longer text is cut at 511 characters.
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

Recorder& Of(void* context) { return *static_cast<Recorder*>(context); }

}  // namespace

std::string Fixture(const std::string& name) { return std::string(QOR_INPUT_MAPPER_FIXTURES) + "/" + name; }

std::string ShippedFile(const std::string& name) { return std::string(QOR_INPUT_MAPPER_FILES) + "/" + name; }

Recorder::Recorder() {
    sActive = this;
    InputMapping::SetSleepFunction([this](unsigned microseconds) { events.push_back(Format("sleep %u", microseconds)); });
}

Recorder::~Recorder() {
    // The sleep function captured this recorder, so it must be removed before the object is gone.
    InputMapping::SetSleepFunction(nullptr);
    sActive = nullptr;
}

// Returns the events of the initialization itself, after any that were not yet taken.
std::vector<std::string> Recorder::Init(const std::string& defaultConfig, bool verbose) {
    const INPUT_MAPPER_HANDLERS handlers = {
        .key = KeyHandler,
        .keyContext = this,
        .touch = TouchHandler,
        .touchContext = this,
        .tilt = TiltHandler,
        .tiltContext = this,
        .mode = ModeHandler,
        .modeContext = this,
        .move = MoveHandler,
        .moveContext = this,
        .click = ClickHandler,
        .clickContext = this,
        .special = SpecialHandler,
        .specialContext = this,
        .gamepad = GamepadHandler,
        .gamepadContext = this,
    };
    InputMapperInit(&handlers, defaultConfig.c_str(), LogFunction, verbose);
    log.clear();
    return Take();
}

std::vector<std::string> Recorder::Take() {
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
}

bool Recorder::Logged(const std::string& line) const {
    for (const std::string& logged : log) {
        if (logged == line) return true;
    }
    return false;
}

void Recorder::KeyHandler(void* context, uint8_t byte) { Of(context).events.push_back(Format("key %02x", byte)); }

void Recorder::TouchHandler(void* context, const INPUT_MAPPER_TOUCH_POINT* points, int count) {
    std::string line = "touch";
    for (int i = 0; i < count; ++i) {
        const INPUT_MAPPER_TOUCH_POINT& point = points[i];
        // A report of 16 points covers all the slots, so the ones that are all zero are left out.
        // Shorter reports keep them, which is how a trackpad gesture's end shows as
        // 0:(0.000,0.000,0).
        if (count == 16 && point.X == 0 && point.Y == 0 && point.Down == 0) continue;
        line += Format(" %d:(%.3f,%.3f,%u)", i, point.X, point.Y, point.Down);
    }
    Of(context).events.push_back(line);
}

void Recorder::TiltHandler(void* context, float x, float y, float z) {
    // Rounded so that -0.000 and 0.000 read alike.
    const auto clean = [](float value) { return value > -0.0005f && value < 0.0005f ? 0.0f : value; };
    Of(context).events.push_back(Format("tilt %.3f,%.3f,%.3f", clean(x), clean(y), clean(z)));
}

void Recorder::ModeHandler(void* context, const char* mode) { Of(context).events.push_back(Format("mode %s", mode)); }

void Recorder::MoveHandler(void* context, int32_t pad, int32_t x, int32_t y) {
    // Zero moves are dropped, so that updates with a centred right stick need no move line in the
    // expected events.
    if (x != 0 || y != 0) Of(context).events.push_back(Format("move %d %d,%d", pad, x, y));
}

void Recorder::ClickHandler(void* context, int32_t pad, int32_t down) {
    Of(context).events.push_back(Format("click %d %d", pad, down));
}

void Recorder::SpecialHandler(void* context, const char* text) {
    Of(context).events.push_back(Format("special %s", text));
}

void Recorder::GamepadHandler(void* context, int32_t pad, int32_t event, const char* layout) {
    Of(context).events.push_back(Format("pad %d %d %s", pad, event, layout));
}

void Recorder::LogFunction(const char* message) {
    if (sActive != nullptr) sActive->log.push_back(message);
}

}  // namespace InputMapperTest
