#pragma once
// Stands where the front-end stands: starts the input mapper with handlers that write every call as one line of
// text, catches its log, and records sleeps instead of waiting. One recorder is active at a time.

#include <string>
#include <vector>

#include "Frontend/InputMapper/Native/InputMapper.h"

namespace InputMapperTest {

// Folders of the test fixtures and of the files that ship with the input mapper.
std::string Fixture(const std::string& name);
std::string ShippedFile(const std::string& name);

class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // InputMapperInit with this recorder's handlers. Returns the events that starting caused; the recorded events
    // and log are cleared afterwards.
    std::vector<std::string> Init(const std::string& defaultConfig = "", bool verbose = false);

    // Handler calls in order, one line each:
    //   "key 1e"                        a scan-code byte
    //   "touch 0:(0.500,0.500,1) ..."   the points handed over (of 16, only the slots that are not all zero)
    //   "tilt 0.000,0.000,1.000"        a gravity vector
    //   "mode <text>", "move <pad> <x>,<y>" (only when not 0,0), "click <pad> <down>", "special <text>",
    //   "pad <pad> <event> <layout>", "sleep <microseconds>"
    std::vector<std::string> events;
    std::vector<std::string> log;

    // The events since the last call, which are then forgotten.
    std::vector<std::string> Take();
    bool Logged(const std::string& line) const;

    // Handlers that can also be given to the dispatcher and its siblings directly.
    static void KeyHandler(void* context, uint8_t byte);
    static void TouchHandler(void* context, const INPUT_MAPPER_TOUCH_POINT* points, int count);
    static void TiltHandler(void* context, float x, float y, float z);

private:
    static void ModeHandler(void* context, const char* mode);
    static void MoveHandler(void* context, int32_t pad, int32_t x, int32_t y);
    static void ClickHandler(void* context, int32_t pad, int32_t down);
    static void SpecialHandler(void* context, const char* text);
    static void GamepadHandler(void* context, int32_t pad, int32_t event, const char* layout);
    static void LogFunction(const char* message);

    static Recorder* sActive;
};

}  // namespace InputMapperTest
