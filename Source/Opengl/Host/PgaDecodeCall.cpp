/*
 * Carries one command from packet bytes to reply bytes. The cursor reads arguments in wire order;
 * inputs are then handed on in place or as padded copies, and outputs are registered as slots.
 * Allocate turns the slots into one zeroed block, OutputPointer gives addresses inside it, and
 * Send packs the block into the reply and writes it. Errors on the way are only noted, by the
 * cursor's flag or by Fail, so reading can run on and be judged once. Allocate must have succeeded
 * before OutputPointer or Send touches the block.
 */
#include "Opengl/Host/PgaDecodeCall.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "Opengl/Common/PgaSocket.h"
#include "Opengl/Host/PgaDecode.h"

namespace {

constexpr int32_t kEglNone = 0x3038;

// Rounds up to a multiple of 16: 16 stays 16, 17 becomes 32. Each output in the block thus starts
// at an offset fit for any basic type.
uint64_t AlignUp(uint64_t value) { return (value + 15) & ~uint64_t {15}; }

}  // namespace

const uint8_t* PgaCursor::Take(uint64_t n) {
    // Failure sticks: after one read past the end even a smaller read gets null, so later
    // arguments are never taken from a wrong position. Comparing in 64 bits keeps a count near 4
    // GB from wrapping.
    if (!ok_ || static_cast<uint64_t>(end_ - next_) < n) {
        ok_ = false;
        return nullptr;
    }
    const uint8_t* at = next_;
    next_ += n;
    return at;
}

uint32_t PgaCursor::U32() {
    const uint8_t* at = Take(4);
    if (at == nullptr) return 0;
    // Assembled byte by byte because arguments need not be aligned; lowest byte first, so 34 12 00
    // 00 reads as 0x1234.
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

float PgaCursor::F32() {
    const uint32_t bits = U32();
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint8_t PgaCursor::U8() {
    const uint8_t* at = Take(1);
    return at != nullptr ? at[0] : 0;
}

int16_t PgaCursor::I16() {
    const uint8_t* at = Take(2);
    return at != nullptr ? static_cast<int16_t>(at[0] | at[1] << 8) : 0;
}

PgaBytes PgaCursor::Array() {
    PgaBytes bytes;
    bytes.count = U32();
    // An empty array still has a non-null data pointer into the packet; null data means the cursor
    // failed.
    bytes.data = Take(bytes.count);
    if (bytes.data == nullptr) bytes.count = 0;
    return bytes;
}

PgaIndices PgaCursor::Indices() {
    PgaIndices indices;
    indices.count = U32();
    if (indices.count != 0) {
        indices.bytes.data = Take(indices.count);
        indices.bytes.count = indices.bytes.data != nullptr ? indices.count : 0;
    } else {
        // The offset is on the wire only when the count is 0, so reading it in the other case
        // would swallow the next argument.
        indices.offset = U32();
    }
    return indices;
}

PgaDecodeCall::PgaDecodeCall(PgaSocket* socket, uint32_t opcode, const uint8_t* packet, uint32_t length)
    : cursor(packet, length), trace(PgaDecodeTraceOn()), socket_(socket), opcode_(opcode), length_(length) {}

void PgaDecodeCall::Fail(const char* why) {
    // The first reason wins, so a follow-up failure doesn't hide its cause in the log.
    if (failure_ == nullptr) failure_ = why;
}

uint8_t* PgaDecodeCall::Scratch(uint64_t size) {
    if (size > kPgaMaxPacketLength) {
        Fail("size beyond the packet limit");
        return nullptr;
    }
    // Zero-filled, which gives the padding and terminators the callers rely on. One byte is made
    // for size 0 so that null means failure alone. The call object owns the memory, and pointers
    // into it end with the call.
    uint8_t* memory = new (std::nothrow) uint8_t[size != 0 ? size : 1]();
    if (memory == nullptr) {
        Fail("out of memory");
        return nullptr;
    }
    scratch_.emplace_back(memory);
    return memory;
}

void* PgaDecodeCall::Handle(PgaHandleKind kind, uint32_t id) {
    if (id == 0) return nullptr;
    void* record = PgaHandleRecord(kind, id);
    if (record == nullptr) deadHandle = true;
    return record;
}

const void* PgaDecodeCall::Input(PgaBytes wire, uint64_t need, bool nullWhenEmpty, size_t alignment) {
    if (wire.count == 0 && nullWhenEmpty) return nullptr;
    const bool aligned = reinterpret_cast<uintptr_t>(wire.data) % alignment == 0;
    // Passes the packet's own bytes when they suffice. With need 16 and 12 bytes sent, a 16-byte
    // copy is made whose last 4 bytes are zero.
    if (wire.count >= need && aligned && wire.data != nullptr) return wire.data;
    uint8_t* copy = Scratch(std::max<uint64_t>(need, wire.count));
    if (copy == nullptr) return nullptr;
    if (wire.count != 0) memcpy(copy, wire.data, wire.count);
    return copy;
}

const char* PgaDecodeCall::String(PgaBytes wire) {
    if (wire.count == 0 || memchr(wire.data, '\0', wire.count) == nullptr) {
        Fail("text without its NUL");
        return "";
    }
    return reinterpret_cast<const char*>(wire.data);
}

const int32_t* PgaDecodeCall::Attribs(PgaBytes wire) {
    if (wire.count == 0) return nullptr;
    // Key and value pairs plus a lone terminator leave a remainder of 4: one pair and EGL_NONE are
    // 12 bytes. The copy also gives the list the alignment int32_t needs.
    uint8_t* copy = wire.count % 8 == 4 ? Scratch(wire.count) : nullptr;
    if (copy == nullptr) {
        Fail("attribute list of a bad size");
        return nullptr;
    }
    memcpy(copy, wire.data, wire.count);
    const int32_t* list = reinterpret_cast<const int32_t*>(copy);
    // Steps over values, so a value that happens to equal EGL_NONE doesn't end the list.
    for (uint32_t i = 0; i < wire.count / 4; i += 2) {
        if (list[i] == kEglNone) return list;
    }
    Fail("attribute list without EGL_NONE");
    return nullptr;
}

const char* PgaDecodeCall::ProcName(PgaBytes wire) {
    // The extra zero byte terminates a name sent without a NUL; widening first keeps the sum from
    // wrapping.
    char* copy = reinterpret_cast<char*>(Scratch(uint64_t {wire.count} + 1));
    if (copy == nullptr) return "";
    if (wire.count != 0) memcpy(copy, wire.data, wire.count);
    return copy;
}

size_t PgaDecodeCall::Output(uint32_t wireCount, uint64_t need, bool optional) {
    // There are six slots, so a command can register at most six outputs, Configs included.
    OutputSlot& slot = outputs_[outputCount_];
    slot.wireBytes = wireCount;
    slot.null = optional && wireCount == 0;
    slot.hostBytes = slot.null ? 0 : std::max<uint64_t>(wireCount, need);
    hasReply_ = true;
    return outputCount_++;
}

size_t PgaDecodeCall::Configs(uint32_t present, int32_t configSize) {
    OutputSlot& slot = outputs_[outputCount_];
    const uint64_t count = present != 0 && configSize > 0 ? static_cast<uint64_t>(configSize) : 0;
    slot.configs = true;
    slot.null = present == 0;
    slot.wireBytes = count * 4;
    // The host operation writes pointers while the guest reads 4-byte values: on a 64-bit host 10
    // configs take 80 bytes here and 40 in the reply.
    slot.hostBytes = count * sizeof(void*);
    hasReply_ = true;
    return outputCount_++;
}

bool PgaDecodeCall::Allocate() {
    if (failure_ != nullptr) return false;
    uint64_t total = 0;
    for (size_t i = 0; i < outputCount_; ++i) {
        if (outputs_[i].hostBytes > kPgaMaxPacketLength) {
            Fail("output beyond the packet limit");
            return false;
        }
        outputs_[i].offset = total;
        total = AlignUp(total + outputs_[i].hostBytes);
    }
    if (total > kPgaMaxPacketLength) {
        Fail("outputs beyond the packet limit");
        return false;
    }
    total += 16;  // room for the result behind the outputs
    if (total <= sizeof(inlineBlock_)) {
        block_ = inlineBlock_;
    } else {
        heapBlock_.reset(new (std::nothrow) uint8_t[total]);
        if (heapBlock_ == nullptr) {
            Fail("out of memory");
            return false;
        }
        block_ = heapBlock_.get();
    }
    // The guest reads every byte it asked for: outputs the host operation leaves alone are zeros.
    memset(block_, 0, total);
    return true;
}

void* PgaDecodeCall::OutputPointer(size_t index) {
    const OutputSlot& slot = outputs_[index];
    return slot.null ? nullptr : block_ + slot.offset;
}

void PgaDecodeCall::Result32(uint32_t value) {
    for (size_t i = 0; i < 4; ++i) result_[i] = static_cast<uint8_t>(value >> (8 * i));
    resultBytes_ = 4;
    hasReply_ = true;
}

void PgaDecodeCall::Result8(uint8_t value) {
    result_[0] = value;
    resultBytes_ = 1;
    hasReply_ = true;
}

void PgaDecodeCall::ResultString(const char* text) {
    // Only the pointer is kept, so the text must stay valid until Send, which writes it with its
    // NUL.
    resultText_ = text != nullptr ? text : "";
    hasReply_ = true;
}

void PgaDecodeCall::Send() {
    if (!hasReply_) return;
    // The outputs move down to their reply positions in place: each one's reply bytes never exceed its host bytes.
    uint64_t at = 0;
    for (size_t i = 0; i < outputCount_; ++i) {
        const OutputSlot& slot = outputs_[i];
        if (slot.configs) {
            // Narrows each pointer to its low 32 bits. Going upwards is safe in place, as entry k
            // is written at or below where it was read.
            for (uint64_t k = 0; k < slot.wireBytes / 4; ++k) {
                uintptr_t config;
                memcpy(&config, block_ + slot.offset + k * sizeof(void*), sizeof(config));
                const uint32_t value = static_cast<uint32_t>(config);
                memcpy(block_ + at + k * 4, &value, 4);
            }
        } else if (slot.wireBytes != 0) {
            // Regions may overlap, hence memmove. Two outputs of 4 and 8 bytes lie at 0 and 16;
            // the second moves to 4 and a result follows at 12.
            memmove(block_ + at, block_ + slot.offset, slot.wireBytes);
        }
        at += slot.wireBytes;
    }
    // The result goes behind the outputs (Allocate left room for it).
    if (resultBytes_ != 0) {
        memcpy(block_ + at, result_, resultBytes_);
        at += resultBytes_;
    }
    if (at != 0) PgaSocketWriteAll(socket_, block_, static_cast<int>(at));
    if (resultText_ != nullptr) PgaSocketWriteAll(socket_, resultText_, static_cast<int>(strlen(resultText_) + 1));
}

int PgaDecodeCall::Malformed() {
    QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Malformed packet: opcode %u, len %u: %s\n", opcode_, length_,
               failure_ != nullptr ? failure_ : "arguments run past the end of the packet");
    return -1;
}

int PgaDecodeCall::RefuseDeadHandle(const char* name, int resultBytes) {
    QnLogPrint(QN_LOG_WARNING, kQnLogTagPga, "%s: a handle names no live record\n", name);
    // The guest still waits for a full reply, so the zeroed outputs and a zero result are sent and
    // the stream stays in step. Any other size adds no result.
    if (resultBytes == 1) Result8(0);
    if (resultBytes == 4) Result32(0);
    Send();
    return 0;
}

void PgaDecodeTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    QnLogPrintV(QN_LOG_INFO, kQnLogTagPga, format, args);
    va_end(args);
}
