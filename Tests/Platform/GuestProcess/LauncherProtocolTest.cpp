/*
 * Checks the launcher messages on three levels: their bytes, the names built from a pid and a
 * counter, and what a receiver accepts. Expected bytes come from Python, so a changed field order
 * or padding in the C++ structs shows as two different hex strings. The malformed cases start from
 * a message that passes its check and spoil one thing, so a refusal can only come from that
 * change. The last test sends packets over a real socket pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Platform/Constants.h"
#include "Platform/GuestProcess/LauncherProtocol.h"
#include "Tests/Support/TestSupport.h"

using namespace LauncherProtocol;

namespace {

// Walks the object's memory in address order, high half of each byte first: 0x80001413 gives
// 13140080 on a little-endian machine, as Python's hex() does for the packed bytes.
template <typename T>
std::string Hex(const T& message) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&message);
    for (size_t i = 0; i < sizeof(T); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The designed layouts, written independently with Python's struct module.
std::string PythonBytes(const std::string& expression) {
    const TestSupport::RunResult result = TestSupport::RunPython(
        "import struct, sys\nprint(eval(sys.argv[1]).hex())\n", {expression});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, result.out.find('\n'));
}

}  // namespace

TEST(LauncherProtocol, MessagesMatchTheDesignedLayoutByteForByte) {
    // '<' switches off Python's padding, so the lengths add up by hand: 24 bytes of header, 4 for
    // the count and 12 for the descriptor make the 40 in the second word.
    EXPECT_EQ(Hex(MakeHello()), PythonBytes("struct.pack('<6II IIHBB', 0x80001413, 40, 0, 0, 0, 0, 1, 0, 0, 0, 0x13, 0)"));
    EXPECT_EQ(Hex(MakeForkRequest("com.tervalonix.Qor.ProcessKal-77-00000003")),
              PythonBytes("struct.pack('<6II128s', 0x1413, 156, 0, 0, 0, 0, 0, "
                          "b'com.tervalonix.Qor.ProcessKal-77-00000003')"));
    EXPECT_EQ(Hex(MakeForkResponse(4242)),
              PythonBytes("struct.pack('<6II IIHBB I', 0x80001413, 44, 0, 0, 0, 0, 1, 0, 0, 0, 0x13, 0, 4242)"));
}

TEST(LauncherProtocol, NamesCarryTheServicePidAndTheCounterInEightHexDigits) {
    EXPECT_EQ(Qor::LauncherHelloName(1234), "com.tervalonix.Qor.ProcessKal-1234");
    EXPECT_EQ(Qor::LauncherForkReplyName(1234, 3), "com.tervalonix.Qor.ProcessKal-1234-00000003");
    EXPECT_EQ(Qor::LauncherForkReplyName(1234, 0xabcdef12), "com.tervalonix.Qor.ProcessKal-1234-abcdef12");
}

TEST(LauncherProtocol, MalformedMessagesAreRefused) {
    const HelloMessage hello = MakeHello();
    EXPECT_TRUE(IsValidHello(&hello, sizeof(hello)));
    // The content still says 40 bytes; the length actually received has to be checked as well.
    EXPECT_FALSE(IsValidHello(&hello, sizeof(hello) - 1));
    const ForkResponse response = MakeForkResponse(99);
    EXPECT_TRUE(IsValidForkResponse(&response, sizeof(response)));

    struct Case {
        const char* what;
        void (*spoil)(ForkResponse&);
    };
    // Some spoiled values are right elsewhere: 0x1413 belongs to a fork request and 40 is the
    // length of a hello. 0x80000000 is the first pid that is negative as a signed 32-bit number.
    const Case cases[] = {
        {"bits", [](ForkResponse& r) { r.header.bits = 0x1413; }},
        {"size field", [](ForkResponse& r) { r.header.size = 40; }},
        {"id", [](ForkResponse& r) { r.header.id = 1; }},
        {"descriptor count", [](ForkResponse& r) { r.descriptorCount = 2; }},
        {"disposition", [](ForkResponse& r) { r.task.disposition = 0x11; }},
        {"pid 0", [](ForkResponse& r) { r.pid = 0; }},
        {"negative pid", [](ForkResponse& r) { r.pid = 0x80000000; }},
    };
    for (const Case& c : cases) {
        ForkResponse spoiled = response;
        c.spoil(spoiled);
        EXPECT_FALSE(IsValidForkResponse(&spoiled, sizeof(spoiled))) << c.what;
    }

    ForkRequest request = MakeForkRequest("name");
    EXPECT_TRUE(IsValidForkRequest(&request, sizeof(request)));
    for (const char* name : {"", ".", "..", "../elsewhere", "a/b"}) {
        ForkRequest bad = MakeForkRequest(name);
        EXPECT_FALSE(IsValidForkRequest(&bad, sizeof(bad))) << name;
    }
    memset(request.replyName, 'x', sizeof(request.replyName));  // no terminating NUL
    EXPECT_FALSE(IsValidForkRequest(&request, sizeof(request)));
}

TEST(LauncherProtocol, PacketsCarryAtMostOneDescriptor) {
    int pair[2];
    // SOCK_SEQPACKET keeps packet boundaries, so one send answers one receive and an oversized
    // packet can be noticed.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const ForkResponse response = MakeForkResponse(7);
    ASSERT_EQ(SendPacket(pair[0], &response, sizeof(response), STDIN_FILENO), 0);
    char buffer[kForkResponseReceiveSize];
    int fd = -1;
    EXPECT_EQ(ReceivePacket(pair[1], buffer, sizeof(buffer), &fd), static_cast<ssize_t>(sizeof(response)));
    EXPECT_GE(fd, 0);
    close(fd);

    // Longer than the receive buffer: refused, and its descriptor is not kept.
    char big[kForkResponseReceiveSize + 1] = {};
    ASSERT_EQ(SendPacket(pair[0], big, sizeof(big), STDIN_FILENO), 0);
    // fd still holds the number closed above, so the -1 shows that a refused packet overwrites it
    // too.
    EXPECT_EQ(ReceivePacket(pair[1], buffer, sizeof(buffer), &fd), -EMSGSIZE);
    EXPECT_EQ(fd, -1);

    close(pair[0]);
    EXPECT_EQ(ReceivePacket(pair[1], buffer, sizeof(buffer), &fd), 0);
    close(pair[1]);
}
