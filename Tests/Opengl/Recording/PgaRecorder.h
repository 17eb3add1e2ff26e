#pragma once
// The recording backend: every host operation the decoders call (pga_gl..., pga_egl..., ctl...) records its name
// and arguments instead of acting, fills its outputs with a known pattern and answers a queued or default result.
// The definitions are generated from the command table (PgaRecordingBackend.cpp); tests read the calls back.

#include <cstdint>
#include <string>
#include <vector>

#include "Opengl/Host/PgaHandles.h"

struct PgaRecordedCall {
    std::string name;              // the host operation: "pga_glBufferData", "ctl_eglCreateContext" ...
    std::vector<uint64_t> args;    // scalars (sign-extended), handles and raw EGL values, data byte counts, in order
    std::vector<uint32_t> floats;  // the bits of float arguments, in order
    std::vector<std::string> inputs;     // the bytes of each input the call reads (texts with their NUL)
    std::vector<const void*> pointers;   // every pointer argument as it was passed
    std::vector<uint64_t> written;       // the bytes written to each output (0 for a null one), in order
};

namespace PgaRecorder {

// Forgets the calls and the queued results; inputs are kept unless SetKeepInputs(false).
void Reset();
std::vector<PgaRecordedCall> Calls();
void SetKeepInputs(bool keep);
// The next result of any operation (scalar, or a handle's address); strings for eglQueryString (null: none).
void QueueResult(uint64_t value);
void QueueString(const char* text);

// Default results: scalars 0x01020304 (a GLboolean its low byte), handles the address of a record of their kind
// (DefaultRecord), texts "recorded".
inline constexpr uint64_t kDefaultResult = 0x01020304;
const void* DefaultRecord(PgaHandleKind kind);
// Byte j of the k-th output of a call (outputs count from 0 in prototype order).
inline uint8_t OutputByte(size_t k, size_t j) { return static_cast<uint8_t>(0x11 * (k + 1) + j); }

// Used by the generated operations.
PgaRecordedCall& Begin(const char* name);
void Arg(PgaRecordedCall& call, uint64_t value);
void ArgFloat(PgaRecordedCall& call, float value);
void In(PgaRecordedCall& call, const void* data, uint64_t bytes);
void Text(PgaRecordedCall& call, const char* text);
void Attribs(PgaRecordedCall& call, const int32_t* list);
void Indices(PgaRecordedCall& call, const void* indices, uint64_t bytes);
void Out(PgaRecordedCall& call, void* data, uint64_t bytes);
void Configs(PgaRecordedCall& call, void** configs, int32_t count);
uint64_t Result();
const char* StringResult();
void* HandleResult(PgaHandleKind kind);
void* PointerResult();

}  // namespace PgaRecorder
