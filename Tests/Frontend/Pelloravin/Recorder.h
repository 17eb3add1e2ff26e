#pragma once
// Stands where the front-end stands: the ten server callbacks write every call as one line of text, and the
// library's log lines are kept beside them, in one order. Shared by the in-process tests and the probe program.

#include <mutex>
#include <string>
#include <vector>

#include "Frontend/Pelloravin/Native/Pelloravin.h"

namespace PelloravinTest {

class Recorder {
public:
    // Callback lines (identity first, numbers with three decimals):
    //   "connect 2 1 3"               identity 2 connected, 3 clients now
    //   "move 0 5.000 -3.000 0", "click 0 1", "scroll 0 0.000 0.000 0", "zoom 0 0.250 1"
    //   "touch 0 0.500,0.250,1 0.000,0.000,0 ..."  the four points
    //   "key 0 61"                    the character's byte in hex
    //   "controller 0 u 1", "accel 0 0.100 -0.200 0.981", "special 0 Back"
    // Log lines: "log <text>".
    PELLORAVIN_CALLBACKS Callbacks();

    // Every line is also written here (with a line end, flushed) when set: the probe's standard output.
    FILE* echo = nullptr;

    void Add(const std::string& line);
    void Log(const char* text) { Add(std::string("log ") + text); }
    // The callback lines since the last call, which are then forgotten; log lines stay for Logged.
    std::vector<std::string> Take();
    // The log lines since the last call, which are then forgotten.
    std::vector<std::string> TakeLog();

private:
    std::mutex mLock;
    std::vector<std::string> mLines;
    std::vector<std::string> mLog;
};

// The recorder that receives the library's log (one at a time: the library has one log function).
void SetLogRecorder(Recorder* recorder);
void RecorderLogFunction(const char* text);

}  // namespace PelloravinTest
