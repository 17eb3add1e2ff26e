#pragma once
// What one decoded command works with (used by the generated decoders): the bounded cursor over the packet's
// arguments, the inputs handed to the host operation, the block of outputs and the result, and the reply.
//
// Every count is checked against the packet before it is used and every size is computed in 64 bits. An input
// shorter than what the call reads is handed over as a zero-padded copy, a misaligned typed array as an aligned
// copy; outputs are zeroed host buffers of max(count, what the call writes) bytes. A packet whose arguments run
// past its end, a text without its NUL, an attribute list without EGL_NONE, or sizes past kPgaMaxPacketLength are
// malformed: the decoder logs them and answers -1, and the connection is closed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Opengl/Common/PgaPacket.h"
#include "Opengl/Host/PgaHandles.h"
#include "QnLog/QnLog.h"

struct PgaSocket;

struct PgaBytes {
    const uint8_t* data = nullptr;
    uint32_t count = 0;
};

// glDrawElements' index source: count bytes of indices, or (count 0) an offset into the bound buffer.
struct PgaIndices {
    PgaBytes bytes;
    uint32_t count = 0;
    uint32_t offset = 0;
};

class PgaCursor {
public:
    PgaCursor(const uint8_t* packet, uint32_t length) : next_(packet + kPgaHeaderSize), end_(packet + length) {}

    uint32_t U32();
    int32_t I32() { return static_cast<int32_t>(U32()); }
    float F32();
    uint8_t U8();
    int16_t I16();
    PgaBytes Array();
    PgaIndices Indices();
    bool Ok() const { return ok_; }

private:
    // The next n bytes, or null (and the cursor fails) when the packet holds fewer.
    const uint8_t* Take(uint64_t n);

    const uint8_t* next_;
    const uint8_t* end_;
    bool ok_ = true;
};

class PgaDecodeCall {
public:
    PgaDecodeCall(PgaSocket* socket, uint32_t opcode, const uint8_t* packet, uint32_t length);
    PgaDecodeCall(const PgaDecodeCall&) = delete;
    PgaDecodeCall& operator=(const PgaDecodeCall&) = delete;

    // The live record an id names; null for 0. A dead id sets deadHandle (the command is then not carried out).
    void* Handle(PgaHandleKind kind, uint32_t id);
    const void* Input(PgaBytes wire, uint64_t need, bool nullWhenEmpty, size_t alignment);
    const char* String(PgaBytes wire);
    const int32_t* Attribs(PgaBytes wire);
    const char* ProcName(PgaBytes wire);
    // Outputs in reply order; each answers an index for OutputPointer.
    size_t Output(uint32_t wireCount, uint64_t need, bool optional);
    size_t Configs(uint32_t present, int32_t configSize);
    // Makes the zeroed output block; false when anything before was malformed.
    bool Allocate();
    void* OutputPointer(size_t index);

    void Result32(uint32_t value);
    void Result8(uint8_t value);
    void ResultString(const char* text);
    // Writes the outputs and the result, if the command has any, in one piece.
    void Send();

    int Malformed();
    int RefuseDeadHandle(const char* name, int resultBytes);

    PgaCursor cursor;
    const bool trace;
    bool deadHandle = false;

private:
    struct OutputSlot {
        uint64_t wireBytes;
        uint64_t hostBytes;
        uint64_t offset;
        bool null;
        bool configs;
    };
    uint8_t* Scratch(uint64_t size);
    void Fail(const char* why);

    PgaSocket* socket_;
    uint32_t opcode_;
    uint32_t length_;
    const char* failure_ = nullptr;
    OutputSlot outputs_[6] {};
    size_t outputCount_ = 0;
    uint8_t* block_ = nullptr;
    std::unique_ptr<uint8_t[]> heapBlock_;
    std::vector<std::unique_ptr<uint8_t[]>> scratch_;
    uint8_t result_[4] {};
    size_t resultBytes_ = 0;
    const char* resultText_ = nullptr;
    bool hasReply_ = false;
    alignas(16) uint8_t inlineBlock_[8192];
};

void PgaDecodeTrace(const char* format, ...) QOR_PRINTF(1, 2);
