/*
 * Offers one packet to one of three opcode ranges and runs the matching command switch on the
 * calling thread. Nothing is kept between packets except the trace flag, which each call object
 * copies when it is built.
 */
#include "Opengl/Host/PgaDecode.h"

#include <atomic>

#include "Opengl/Host/PgaDecodeCall.h"

// The generated command switches (PgaDecoders.cpp).
int PgaDecodeGlesOpcode(PgaDecodeCall& call, uint32_t opcode);
int PgaDecodeEglOpcode(PgaDecodeCall& call, uint32_t opcode);
int PgaDecodeCtlOpcode(PgaDecodeCall& call, uint32_t opcode);

namespace {

// Relaxed order is enough: the flag guards logging alone and publishes no other data.
std::atomic<bool> gTrace {false};

int Decode(int (*decoder)(PgaDecodeCall&, uint32_t), uint32_t first, uint32_t last, PgaSocket* socket,
           uint32_t opcode, uint32_t length, uint8_t* packet) {
    if (opcode < first || opcode > last) return 1;
    // Must come before the call object: its cursor starts behind the header, so a shorter packet
    // would give a negative remainder that Take reads as a huge unsigned one.
    if (length < kPgaHeaderSize) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Malformed packet: opcode %u, len %u: shorter than its header\n",
                   opcode, length);
        return -1;
    }
    PgaDecodeCall call(socket, opcode, packet, length);
    return decoder(call, opcode);
}

}  // namespace

int PgaDecodeGles(PgaSocket* socket, uint32_t opcode, uint32_t length, uint8_t* packet) {
    return Decode(PgaDecodeGlesOpcode, kPgaGlesFirstOpcode, kPgaGlesLastOpcode, socket, opcode, length, packet);
}

int PgaDecodeEgl(PgaSocket* socket, uint32_t opcode, uint32_t length, uint8_t* packet) {
    return Decode(PgaDecodeEglOpcode, kPgaEglFirstOpcode, kPgaEglLastOpcode, socket, opcode, length, packet);
}

int PgaDecodeCtl(PgaSocket* socket, uint32_t opcode, uint32_t length, uint8_t* packet) {
    return Decode(PgaDecodeCtlOpcode, kPgaCtlFirstOpcode, kPgaCtlLastOpcode, socket, opcode, length, packet);
}

void PgaDecodeSetTrace(bool on) { gTrace.store(on, std::memory_order_relaxed); }

bool PgaDecodeTraceOn() { return gTrace.load(std::memory_order_relaxed); }
