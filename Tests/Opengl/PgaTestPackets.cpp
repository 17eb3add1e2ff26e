/*
 * Builds command packets byte by byte, works out what a correct decoder should make of them, and
 * runs them through the decoders. MakeSamplePacket walks a command's wire string and notes the
 * arguments and output sizes to expect as it appends each value. ExpectedSampleReply walks the
 * same string again, so the two must treat the output letters alike and in the same order.
 * DecoderRig passes packets to the decoders on one end of a socket pair and collects the replies
 * from the other, all on one thread.
 */
#include "Tests/Opengl/PgaTestPackets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Opengl/Common/PgaPacket.h"
#include "Opengl/Host/PgaDecode.h"

Packet::Packet(uint32_t opcode) {
    // The header is the opcode and then the length, which stays 0 until Bytes fills it in. Writing
    // the length relies on these 8 bytes being there.
    U32(opcode);
    U32(0);
}

Packet& Packet::U32(uint32_t value) {
    // Lowest byte first: 0x0DE1 becomes E1 0D 00 00.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

Packet& Packet::F32(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return U32(bits);
}

Packet& Packet::U8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

Packet& Packet::I16(int16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value));
    // Made unsigned before the shift, so no sign bits come in: -2 is 0xFFFE and gives FE FF.
    bytes_.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
    return *this;
}

Packet& Packet::Array(const std::string& bytes) {
    // The count is in bytes, with no padding and no NUL added: "abc" gives 03 00 00 00 and then
    // the three letters.
    U32(static_cast<uint32_t>(bytes.size()));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

// The length includes the header, so a packet with one U32 says 12.
std::vector<uint8_t> Packet::Bytes() const { return BytesWithLength(static_cast<uint32_t>(bytes_.size())); }

std::vector<uint8_t> Packet::BytesWithLength(uint32_t length) const {
    // Works on a copy, so one Packet can be written out with several lengths.
    std::vector<uint8_t> bytes = bytes_;
    memcpy(bytes.data() + 4, &length, 4);
    return bytes;
}

SamplePacket MakeSamplePacket(const PgaCommandInfo& command) {
    SamplePacket sample;
    Packet packet(command.opcode);
    uint32_t configSizeFollows = 0;
    for (uint32_t i = 0; command.wire[i] != '\0'; ++i) {
        // The place in the wire string counts letters of all kinds, so the first letter's value is
        // 2 whatever kinds follow.
        const uint32_t value = 2 + i;
        switch (command.wire[i]) {
            case 'u':
                packet.U32(value);
                sample.args.push_back(value);
                // After a 'c', the next 'u' is the number of configs there is room for: at place 3
                // it is 5, so 20 reply bytes. The size is noted here and not at the 'c', so no
                // other output may stand between the two.
                if (configSizeFollows != 0) sample.outputs.push_back(value * 4);
                configSizeFollows = 0;
                break;
            case 'r':
                packet.U32(value);
                sample.args.push_back(value);
                break;
            case 'h':
                packet.U32(0);
                sample.args.push_back(0);
                break;
            case 'f': {
                const float f = 1.5f + static_cast<float>(i);
                packet.F32(f);
                uint32_t bits;
                memcpy(&bits, &f, 4);
                // Floats are compared by their bits in a list of their own: 2.5 at place 1 is
                // 0x40200000.
                sample.floats.push_back(bits);
                break;
            }
            case 'b':
                packet.U8(static_cast<uint8_t>(0x40 + i));
                sample.args.push_back(0x40 + i);
                break;
            case 's':
                packet.I16(static_cast<int16_t>(-static_cast<int>(i) - 1));
                // Expected sign-extended to 64 bits: place 2 sends FD FF and expects -3 as a
                // 64-bit value.
                sample.args.push_back(static_cast<uint64_t>(-static_cast<int64_t>(i) - 1));
                break;
            case 'i': case 'z': case 'g': packet.Array("ABCDEFGH"); break;
            case 'd':
                packet.Array("ABCDEFGH");
                sample.args.push_back(8);
                break;
            // The explicit size of 5 takes in the NUL.
            case 't': packet.Array(std::string("name", 5)); break;
            case 'n':
                packet.Array(std::string("void main() {}", 15));
                // Overwrites the scalar before it, so an 'n' needs one ahead of it in the wire
                // string.
                sample.args.back() = 1;  // the joined text is one string
                break;
            case 'a': packet.Array(std::string("\x38\x30\0\0", 4)); break;  // EGL_NONE
            // Unlike 't', this name is sent without a NUL.
            case 'q': packet.Array("glFoo"); break;
            case 'x': packet.U32(0).U32(0x40); break;
            case 'o': case 'p':
                packet.U32(4 + i);
                sample.outputs.push_back(4 + i);
                break;
            // A fixed 4 bytes, so the packet carries no size for it.
            case 'v': sample.outputs.push_back(4); break;
            case 'c':
                packet.U32(1);
                configSizeFollows = 1;
                break;
        }
    }
    sample.bytes = packet.Bytes();
    return sample;
}

std::string ExpectedSampleReply(const PgaCommandInfo& command, const SamplePacket& sample, const PgaRecordedCall& call) {
    std::string reply;
    size_t k = 0;
    for (const char* w = command.wire; *w != '\0'; ++w) {
        // Only these letters produce reply bytes, and k moves on only for them, keeping in step
        // with the sample's outputs and the recorded writes.
        if (*w != 'o' && *w != 'p' && *w != 'v' && *w != 'c') continue;
        const uint32_t asked = sample.outputs.at(k);
        if (*w == 'c') {
            // The recording backend's configs are 0x100 + i; each crosses as 4 bytes.
            for (uint32_t i = 0; i < asked / 4; ++i) {
                const uint32_t value = 0x100 + i;
                reply.append(reinterpret_cast<const char*>(&value), 4);
            }
        } else {
            // All the bytes asked for cross, and those the backend did not write must be zero: 7
            // asked and 4 written give 4 pattern bytes and 3 zeros.
            for (uint32_t j = 0; j < asked; ++j)
                reply += static_cast<char>(j < call.written.at(k) ? PgaRecorder::OutputByte(k, j) : 0);
        }
        ++k;
    }
    uint32_t result = static_cast<uint32_t>(PgaRecorder::kDefaultResult);
    switch (command.result) {
        // A text result is sent whole with its NUL, 8 letters and 1, whatever resultBytes says.
        case 't': reply += std::string("recorded", 9); return reply;
        // Handles cross as 32-bit ids, so the expected value is the id of the recorder's default
        // object, not its address.
        case 'D': result = PgaHandleId(PgaHandleKind::Display, PgaRecorder::DefaultRecord(PgaHandleKind::Display)); break;
        case 'S': result = PgaHandleId(PgaHandleKind::Surface, PgaRecorder::DefaultRecord(PgaHandleKind::Surface)); break;
        case 'C': result = PgaHandleId(PgaHandleKind::Context, PgaRecorder::DefaultRecord(PgaHandleKind::Context)); break;
        case 'P':
            result = PgaHandleId(PgaHandleKind::Procedure, PgaRecorder::DefaultRecord(PgaHandleKind::Procedure));
            break;
        default: break;
    }
    // Nothing is added for a command without a result. The value has 4 bytes, so resultBytes may
    // not exceed that.
    if (command.resultBytes > 0) reply.append(reinterpret_cast<const char*>(&result), static_cast<size_t>(command.resultBytes));
    return reply;
}

DecoderRig::DecoderRig() {
    PgaSocketLibInit(PGA_TRANSPORT_UNIX);
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    socket.fd = fds[0];
    peer_ = fds[1];
    // Replies are written before Reply reads them, on the same thread, so a large one has to fit
    // in the buffers or the decoder would block.
    const int size = 8 << 20;
    setsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // Only the reading end is non-blocking: Reply can then stop once nothing is left, while the
    // decoders' writes still block as usual.
    fcntl(peer_, F_SETFL, O_NONBLOCK);
}

DecoderRig::~DecoderRig() {
    PgaSocketDestroy(&socket);
    close(peer_);
}

int DecoderRig::Decode(const std::vector<uint8_t>& packet) {
    // Exactly the packet's bytes, so that a read past its end is a read past the allocation.
    const size_t size = packet.size();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size != 0 ? size : 1]);
    memcpy(buffer.get(), packet.data(), size);
    uint32_t opcode = 0, length = 0;
    // Opcode and length come from the packet, which must hold at least its 8-byte header. The
    // length is passed on as it stands, even where it differs from the real size.
    memcpy(&opcode, packet.data(), 4);
    memcpy(&length, packet.data() + 4, 4);
    int taken = PgaDecodeGles(&socket, opcode, length, buffer.get());
    // An answer of 1 passes the packet on to the next decoder; 0 or -1 ends the search.
    if (taken == 1) taken = PgaDecodeEgl(&socket, opcode, length, buffer.get());
    if (taken == 1) taken = PgaDecodeCtl(&socket, opcode, length, buffer.get());
    return taken;
}

std::vector<int> DecoderRig::EachDecoder(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> copy = packet;
    uint32_t opcode = 0, length = 0;
    memcpy(&opcode, copy.data(), 4);
    memcpy(&length, copy.data() + 4, 4);
    // Every decoder is asked, even after one has taken the packet. A braced list is evaluated left
    // to right, so the order of the calls is fixed.
    return {PgaDecodeGles(&socket, opcode, length, copy.data()), PgaDecodeEgl(&socket, opcode, length, copy.data()),
            PgaDecodeCtl(&socket, opcode, length, copy.data())};
}

std::string DecoderRig::Reply() {
    std::string reply;
    char buffer[65536];
    for (;;) {
        const ssize_t got = recv(peer_, buffer, sizeof(buffer), 0);
        // Stops when nothing is waiting (-1) or the other end has closed (0).
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    return reply;
}
