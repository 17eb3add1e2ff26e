/*
 * Keeps one log of recorded calls and two queues of answers, shared by all threads under gLock.
 * Begin opens a call and puts it in the log at once; the argument functions then fill it through
 * the reference Begin returned, and the result functions take the oldest queued answer or fall
 * back to a default. What belongs to the operation in progress, such as its output count, is kept
 * per thread. Tests read copies through Calls, which may include a call that is still being
 * filled.
 */
#include "Tests/Opengl/Recording/PgaRecorder.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace {

// Decoders run on the test's thread or on a server thread; tests read the calls from theirs.
std::mutex gLock;
// Each call is shared with the thread that records it, so that a Reset while an operation records does not pull
// the call from under it.
std::deque<std::shared_ptr<PgaRecordedCall>> gCalls;
// Keeps the call alive until this thread's next Begin, even after Reset has emptied the log; the
// reference from Begin must not be used beyond that.
thread_local std::shared_ptr<PgaRecordedCall> tCall;
std::deque<uint64_t> gResults;
// An empty optional is a queued null answer, which differs from an empty queue.
std::deque<std::optional<std::string>> gStrings;
// Backs the pointer StringResult returns, which holds until this thread takes its next queued
// text.
thread_local std::string tString;
thread_local size_t tOutputs;
std::atomic<bool> gKeepInputs {true};

struct Record {
    char bytes[64];
};
Record gRecords[4];

}  // namespace

namespace PgaRecorder {

// The keep-inputs setting survives a Reset.
void Reset() {
    std::lock_guard<std::mutex> lock(gLock);
    gCalls.clear();
    gResults.clear();
    gStrings.clear();
}

std::vector<PgaRecordedCall> Calls() {
    std::lock_guard<std::mutex> lock(gLock);
    std::vector<PgaRecordedCall> calls;
    for (const auto& call : gCalls) calls.push_back(*call);
    return calls;
}

void SetKeepInputs(bool keep) {
    std::lock_guard<std::mutex> lock(gLock);
    gKeepInputs = keep;
}

void QueueResult(uint64_t value) {
    std::lock_guard<std::mutex> lock(gLock);
    gResults.push_back(value);
}

void QueueString(const char* text) {
    std::lock_guard<std::mutex> lock(gLock);
    gStrings.push_back(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
}

// Kinds must be numbered 1 to 4: kind 1 has the first record.
const void* DefaultRecord(PgaHandleKind kind) { return &gRecords[static_cast<int>(kind) - 1]; }

PgaRecordedCall& Begin(const char* name) {
    std::lock_guard<std::mutex> lock(gLock);
    tOutputs = 0;
    tCall = std::make_shared<PgaRecordedCall>();
    tCall->name = name;
    gCalls.push_back(tCall);
    return *tCall;
}

// Operations of several connection threads record at once, and tests read while they do: every change is made
// under the lock.
static void Update(PgaRecordedCall& call, void (*change)(PgaRecordedCall&, const void*), const void* what) {
    std::lock_guard<std::mutex> lock(gLock);
    change(call, what);
}

void Arg(PgaRecordedCall& call, uint64_t value) {
    Update(call, [](PgaRecordedCall& c, const void* v) { c.args.push_back(*static_cast<const uint64_t*>(v)); }, &value);
}

// Bits compare exactly, even for NaN and negative zero: 1.0f is recorded as 0x3F800000.
void ArgFloat(PgaRecordedCall& call, float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    Update(call, [](PgaRecordedCall& c, const void* v) { c.floats.push_back(*static_cast<const uint32_t*>(v)); }, &bits);
}

namespace {

struct Input {
    const void* pointer;
    std::string bytes;
};

void AddInput(PgaRecordedCall& call, const void* pointer, std::string bytes) {
    Input input {pointer, std::move(bytes)};
    Update(call, [](PgaRecordedCall& c, const void* v) {
        const Input* in = static_cast<const Input*>(v);
        // Both lists grow together, so an input and its pointer share an index; outputs and index
        // pointers add an empty input to keep it so.
        c.pointers.push_back(in->pointer);
        c.inputs.push_back(in->bytes);
    }, &input);
}

}  // namespace

void In(PgaRecordedCall& call, const void* data, uint64_t bytes) {
    const bool keep = gKeepInputs && data != nullptr;
    AddInput(call, data, keep ? std::string(static_cast<const char*>(data), bytes) : std::string());
}

void Text(PgaRecordedCall& call, const char* text) {
    AddInput(call, text, text != nullptr ? std::string(text, strlen(text) + 1) : std::string());
}

// Copies pairs up to and including 0x3038, which has no value: {0x3057, 64, 0x3038} gives 12
// bytes. Only keys are tested, so a value of 0x3038 does not end the list.
void Attribs(PgaRecordedCall& call, const int32_t* list) {
    std::string bytes;
    for (const int32_t* at = list; at != nullptr; at += 2) {
        bytes.append(reinterpret_cast<const char*>(at), 4);
        if (*at == 0x3038) break;
        bytes.append(reinterpret_cast<const char*>(at + 1), 4);
    }
    AddInput(call, list, bytes);
}

// GL may take this pointer as an offset into a bound buffer, so it is recorded and never read.
void Indices(PgaRecordedCall& call, const void* indices, uint64_t) { AddInput(call, indices, std::string()); }

namespace {

void AddOutput(PgaRecordedCall& call, void* data, uint64_t written) {
    const uint64_t bytes = data != nullptr ? written : 0;
    Update(call, [](PgaRecordedCall& c, const void* v) { c.written.push_back(*static_cast<const uint64_t*>(v)); },
           &bytes);
    AddInput(call, data, std::string());
}

}  // namespace

void Out(PgaRecordedCall& call, void* data, uint64_t bytes) {
    // A null output still takes its number, so the patterns of later outputs do not shift: byte 2
    // of output 1 is 0x22 + 2 = 0x24.
    const size_t k = tOutputs++;
    if (data != nullptr) {
        for (uint64_t j = 0; j < bytes; ++j) static_cast<uint8_t*>(data)[j] = OutputByte(k, j);
    }
    AddOutput(call, data, bytes);
}

void Configs(PgaRecordedCall& call, void** configs, int32_t count) {
    tOutputs++;
    if (configs != nullptr) {
        for (int32_t i = 0; i < count; ++i) configs[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(0x100 + i));
    }
    AddOutput(call, configs, count > 0 ? static_cast<uint64_t>(count) * sizeof(void*) : 0);
}

uint64_t Result() {
    std::lock_guard<std::mutex> lock(gLock);
    if (gResults.empty()) return kDefaultResult;
    const uint64_t value = gResults.front();
    gResults.pop_front();
    return value;
}

const char* StringResult() {
    std::lock_guard<std::mutex> lock(gLock);
    if (gStrings.empty()) return "recorded";
    const std::optional<std::string> next = gStrings.front();
    gStrings.pop_front();
    if (!next) return nullptr;
    tString = *next;
    return tString.c_str();
}

void* HandleResult(PgaHandleKind kind) {
    {
        // Handles and scalars draw on the same queue, so tests must queue results in the order the
        // operations ask for them.
        std::lock_guard<std::mutex> lock(gLock);
        if (!gResults.empty()) {
            const uint64_t value = gResults.front();
            gResults.pop_front();
            return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
        }
    }
    return const_cast<void*>(DefaultRecord(kind));
}

void* PointerResult() { return HandleResult(PgaHandleKind::Procedure); }

}  // namespace PgaRecorder
