/*
 * Turns every server callback into one line of text and keeps the lines in order, so that a test
 * can compare whole sequences. Callbacks hands out the recorder itself as each function's context;
 * the functions get it back, format their arguments and call Add, which files the line under
 * callbacks or log by its prefix. Log text arrives without a context and finds its recorder
 * through one process-wide pointer. A lock guards both lists, since the server may run on another
 * thread.
 */
#include "Tests/Frontend/Pelloravin/Recorder.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace PelloravinTest {

namespace {

std::atomic<Recorder*> sLogRecorder {nullptr};

// Declared apart from its definition because GCC does not accept the attribute in that place on a
// definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return buffer;
}

Recorder* Of(void* context) { return static_cast<Recorder*>(context); }

void OnConnect(void* c, int id, int connected, int count) {
    Of(c)->Add(Format("connect %d %d %d", id, connected, count));
}
void OnMove(void* c, int id, float dx, float dy, int absolute) {
    Of(c)->Add(Format("move %d %.3f %.3f %d", id, dx, dy, absolute));
}
void OnClick(void* c, int id, int down) { Of(c)->Add(Format("click %d %d", id, down)); }
void OnScroll(void* c, int id, float dx, float dy, int event) {
    Of(c)->Add(Format("scroll %d %.3f %.3f %d", id, dx, dy, event));
}
void OnZoom(void* c, int id, float dz, int event) { Of(c)->Add(Format("zoom %d %.3f %d", id, dz, event)); }
void OnTouch(void* c, int id, const PELLORAVIN_TOUCH_POINT* points, int count) {
    std::string line = Format("touch %d", id);
    for (int i = 0; i < count; ++i) line += Format(" %.3f,%.3f,%u", points[i].x, points[i].y, points[i].down);
    Of(c)->Add(line);
}
void OnKeyboard(void* c, int id, char character) {
    // Without the cast, a signed char of 0xFF would print as ffffffff.
    Of(c)->Add(Format("key %d %02x", id, static_cast<unsigned char>(character)));
}
void OnController(void* c, int id, int code, int pressed) {
    Of(c)->Add(Format("controller %d %c %d", id, code, pressed));
}
void OnAccelerometer(void* c, int id, float x, float y, float z) {
    Of(c)->Add(Format("accel %d %.3f %.3f %.3f", id, x, y, z));
}
void OnSpecial(void* c, int id, const char* command) { Of(c)->Add(Format("special %d %s", id, command)); }

}  // namespace

PELLORAVIN_CALLBACKS Recorder::Callbacks() {
    // Positional: each function is followed by its context, in the order of the struct's fields.
    return {OnConnect, this, OnMove,     this, OnClick,      this, OnScroll,        this, OnZoom,    this,
            OnTouch,   this, OnKeyboard, this, OnController, this, OnAccelerometer, this, OnSpecial, this};
}

void Recorder::Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mLock);
    if (line.rfind("log ", 0) == 0) {
        mLog.push_back(line.substr(4));
    } else {
        mLines.push_back(line);
    }
    // Written under the lock, so the echoed order matches the stored one.
    if (echo != nullptr) {
        fprintf(echo, "%s\n", line.c_str());
        fflush(echo);
    }
}

std::vector<std::string> Recorder::Take() {
    std::lock_guard<std::mutex> lock(mLock);
    return std::exchange(mLines, {});
}

std::vector<std::string> Recorder::TakeLog() {
    std::lock_guard<std::mutex> lock(mLock);
    return std::exchange(mLog, {});
}

void SetLogRecorder(Recorder* recorder) { sLogRecorder = recorder; }

void RecorderLogFunction(const char* text) {
    // Read once into a local, so a recorder reset in between cannot turn the tested pointer into
    // null.
    if (Recorder* recorder = sLogRecorder) recorder->Log(text);
}

}  // namespace PelloravinTest
