// Malformed packets through the connection loop, under the sanitizers: none is read or written past its buffer,
// the connection ends at the malformed packet (what came before it was carried out, nothing after it), and an
// unknown opcode is skipped without ending it.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Opengl/Common/PgaSocket.h"
#include "Opengl/Host/PgaRendererConnection.h"
#include "Tests/Opengl/PgaTestPackets.h"
#include "Tests/Opengl/Recording/PgaRecorder.h"

namespace {

// Feeds the stream to the connection loop and answers the host operations it called.
std::vector<std::string> Serve(const std::vector<std::vector<uint8_t>>& packets) {
    PgaSocketLibInit(PGA_TRANSPORT_UNIX);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The whole stream is written before anything reads it, all on this one thread, so it has to
    // fit in the socket's buffers: with small ones a write could block for good.
    const int size = 4 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    for (const auto& packet : packets) EXPECT_EQ(write(fds[1], packet.data(), packet.size()), ssize_t(packet.size()));
    // Ends the stream after the last packet, so a loop waiting for more bytes than were sent gets
    // end of file instead of hanging. The other direction stays open for replies.
    shutdown(fds[1], SHUT_WR);
    // The recorder is shared by the whole process; without this, calls of an earlier case would
    // count here.
    PgaRecorder::Reset();
    PgaSocket server;
    server.fd = fds[0];
    PgaRendererServeConnection(&server);
    PgaSocketDestroy(&server);
    close(fds[1]);
    std::vector<std::string> names;
    for (const PgaRecordedCall& call : PgaRecorder::Calls()) names.push_back(call.name);
    return names;
}

// Just the 8 header bytes with a length of the caller's choosing, whether or not that many bytes
// follow.
std::vector<uint8_t> Header(uint32_t opcode, uint32_t length) {
    return Packet(opcode).BytesWithLength(length);
}

}  // namespace

TEST(PgaMalformedPackets, EndTheConnectionAtTheMalformedPacket) {
    const auto before = Packet(2241).Bytes();  // glLoadIdentity
    const auto after = Packet(2122).Bytes();   // glFlush
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
    };
    // The size is given because the literal holds NULs. It makes two words, 0x3057 and 0x40; the
    // case below adds a third of four 'x', so the list is whole words with no terminator among
    // them.
    const std::string noNone = std::string("\x57\x30\0\0\x40\0\0\0", 8);
    // Lengths 0 and 7 are less than the header itself takes. Some sizes are chosen to wrap: 65536
    // x 65536 and 0x40000000 x 4 are both 2^32, which is 0 in 32 bits and would pass a check done
    // in that width.
    const Case cases[] = {
        {"length 0", Header(2122, 0)},
        {"length 7", Header(2122, 7)},
        {"length 2^31", Header(2122, 0x80000000u)},
        {"length 2^32-1", Header(2122, 0xFFFFFFFFu)},
        {"scalars past the end", Packet(2012).Bytes()},
        {"half a scalar", Packet(2012).U32(0x0DE1).U8(1).Bytes()},
        {"array count past the end", Packet(2073).U32(100).U32(400).U32(0x41414141).Bytes()},
        {"output count without its place", Packet(2147).U32(3).Bytes()},
        {"index count past the end", Packet(2088).U32(4).U32(6).U32(0x1403).U32(12).U32(0).Bytes()},
        {"text without NUL", Packet(2154).U32(1).Array("abc").Bytes()},
        {"empty text", Packet(2006).U32(1).U32(0).Array("").Bytes()},
        {"shader text without NUL", Packet(2317).U32(1).U32(1).Array("void main() {}").Array("").Bytes()},
        {"attribute list without EGL_NONE", Packet(3006).U32(0).Array(noNone + std::string(4, 'x')).U32(0).U32(0).Bytes()},
        {"attribute list of 6 bytes", Packet(3022).U32(0).U32(0).U32(0).Array("\x38\x30\0\0\0\0").Bytes()},
        {"output of 4 GiB", Packet(2147).U32(0x40000000).U32(4).Bytes()},
        {"image of 2^32 pixels", Packet(2298).U32(0).U32(0).U32(65536).U32(65536).U32(0x1908).U32(0x1401).U32(4).Bytes()},
        {"input of 32 GiB", Packet(2372).U32(1).U32(0x7FFFFFFF).Array(std::string(16, 'u')).Bytes()},
        {"2^31 configs", Packet(3005).U32(0).U32(1).U32(0x7FFFFFFF).Bytes()},
        {"arguments cut short by the stream's end", Header(2022, 100)},
    };
    for (const Case& c : cases) {
        // One name exactly: an empty list would mean the good packet before was lost, and a second
        // name that the malformed packet or the flush after it reached the backend.
        EXPECT_EQ(Serve({before, c.packet, after}), (std::vector<std::string> {"pga_glLoadIdentity"})) << c.what;
    }
}

TEST(PgaMalformedPackets, UnknownOpcodesAreSkipped) {
    // Skipping 5000 relies on its length, 16 bytes here, to find the next header. The packet with
    // 2005 leaves no call either, so only the flush is recorded.
    const auto calls = Serve({Packet(5000).U32(1).U32(2).Bytes(), Packet(2005).Bytes(), Packet(2122).Bytes()});
    EXPECT_EQ(calls, (std::vector<std::string> {"pga_glFlush"}));
}
