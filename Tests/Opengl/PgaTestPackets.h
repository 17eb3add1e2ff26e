#pragma once
// Packets for the decoder tests and the fuzz driver, built by hand (Packet) or for any command of the table from
// its wire forms (SamplePacket), and a rig that hands packets to the three decoders with the reply socket's far
// end in reach.

#include <cstdint>
#include <string>
#include <vector>

#include "Opengl/Common/PgaCommandList.h"
#include "Opengl/Common/PgaSocket.h"
#include "Tests/Opengl/Recording/PgaRecorder.h"

class Packet {
public:
    explicit Packet(uint32_t opcode);
    Packet& U32(uint32_t value);
    Packet& F32(float value);
    Packet& U8(uint8_t value);
    Packet& I16(int16_t value);
    Packet& Array(const std::string& bytes);  // count, then the bytes
    // The packet with its length filled in (or the given length, for malformed headers).
    std::vector<uint8_t> Bytes() const;
    std::vector<uint8_t> BytesWithLength(uint32_t length) const;

private:
    std::vector<uint8_t> bytes_;
};

// A well-formed packet for a command of the table: scalars 2 + the argument's index (so that swapped arguments
// show), floats 1.5 + index, bytes 0x40 + index, shorts -(index + 1), handles 0, arrays of 8 bytes, texts with their
// NUL, outputs asking for 4 + index bytes, config arrays present.
struct SamplePacket {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> args;    // what the recording backend should record as arguments
    std::vector<uint32_t> floats;  // and as float bits
    std::vector<uint32_t> outputs; // the reply bytes asked for by each output, in order (configs: 4 per config)
};
SamplePacket MakeSamplePacket(const PgaCommandInfo& command);
// The reply the recording backend's outputs and default result give for the sample packet.
std::string ExpectedSampleReply(const PgaCommandInfo& command, const SamplePacket& sample, const PgaRecordedCall& call);

// Hands packets to the decoders in the server's order; replies arrive on the far end of a socket pair.
class DecoderRig {
public:
    DecoderRig();
    ~DecoderRig();
    DecoderRig(const DecoderRig&) = delete;
    DecoderRig& operator=(const DecoderRig&) = delete;

    // 0, 1 or -1 as the decoders answer (1: none took it). The packet is copied into a buffer of exactly its length.
    int Decode(const std::vector<uint8_t>& packet);
    // The three decoders' answers for the packet, in order.
    std::vector<int> EachDecoder(const std::vector<uint8_t>& packet);
    // Everything written back since the last call.
    std::string Reply();

    PgaSocket socket;

private:
    int peer_ = -1;
};
