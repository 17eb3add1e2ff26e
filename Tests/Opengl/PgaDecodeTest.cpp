// The decoders against the recording backend: every decoded opcode as a case (arguments as recorded, reply bytes
// exact), the wire layouts the prototypes alone do not give, the sizes handed to the host operations, handles,
// and the trace lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>

#include "Opengl/Common/PgaCommandList.h"
#include "Opengl/Host/PgaDecode.h"
#include "Opengl/Host/PgaHandles.h"
#include "Tests/Opengl/PgaTestPackets.h"
#include "Tests/Opengl/Recording/PgaRecorder.h"
#include "Tests/Support/TestSupport.h"

namespace {

class PgaDecoders : public ::testing::Test {
protected:
    void SetUp() override { PgaRecorder::Reset(); }
    void TearDown() override { PgaDecodeSetTrace(false); }

    // Decodes one packet that must be taken; answers the reply and leaves the single recorded call in call_.
    std::string Run(const std::vector<uint8_t>& packet, size_t expectedCalls = 1) {
        PgaRecorder::Reset();
        EXPECT_EQ(rig_.Decode(packet), 0);
        const auto calls = PgaRecorder::Calls();
        EXPECT_EQ(calls.size(), expectedCalls);
        if (!calls.empty()) call_ = calls.back();
        return rig_.Reply();
    }

    std::string Bytes(std::initializer_list<uint32_t> words) {
        std::string s;
        for (uint32_t w : words) s.append(reinterpret_cast<const char*>(&w), 4);
        return s;
    }

    std::string Pattern(size_t k, size_t n) {
        std::string s;
        for (size_t j = 0; j < n; ++j) s += static_cast<char>(PgaRecorder::OutputByte(k, j));
        return s;
    }

    DecoderRig rig_;
    PgaRecordedCall call_;
};

}  // namespace

TEST_F(PgaDecoders, EveryDecodedOpcode) {
    for (size_t i = 0; i < kPgaCommandCount; ++i) {
        const PgaCommandInfo& command = kPgaCommands[i];
        SCOPED_TRACE(std::to_string(command.opcode) + " " + command.name);
        const SamplePacket sample = MakeSamplePacket(command);
        const std::vector<int> answers = rig_.EachDecoder(sample.bytes);
        rig_.Reply();
        const int owner = command.opcode < 3000 ? 0 : command.opcode < 4000 ? 1 : 2;
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(answers[d], d == owner && command.family != PgaFamily::None ? 0 : 1) << "decoder " << d;
        }
        if (command.family == PgaFamily::None) continue;
        const std::string reply = Run(sample.bytes, 1);
        // Its arguments are not read: the entry point is called with nothing, to say that it is not there.
        if (command.opcode == 3010) {
            EXPECT_EQ(call_.name, command.call);
            EXPECT_EQ(reply, "");
            continue;
        }
        EXPECT_EQ(call_.name, command.call);
        EXPECT_EQ(call_.args, sample.args);
        EXPECT_EQ(call_.floats, sample.floats);
        EXPECT_EQ(reply, ExpectedSampleReply(command, sample, call_));
    }
}

TEST_F(PgaDecoders, OpcodesWithoutDecoderAreRefusedByAllThree) {
    for (uint32_t opcode : {5000u, 2005u, 3008u, 3031u, 1234u, 4000u}) {
        EXPECT_EQ(rig_.EachDecoder(Packet(opcode).Bytes()), (std::vector<int> {1, 1, 1})) << opcode;
    }
    EXPECT_EQ(PgaRecorder::Calls().size(), 0u);
    EXPECT_EQ(rig_.Reply(), "");
}

TEST_F(PgaDecoders, RepliesOfTheProtocolsExamples) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        size_t replyBytes;
    };
    const Case cases[] = {
        {"glGenTextures n=3", Packet(2147).U32(3).U32(12).Bytes(), 12},
        {"glIsTexture", Packet(2223).U32(7).Bytes(), 1},
        {"glGetString", Packet(2195).U32(0x1F00).Bytes(), 0},
        {"glGetActiveAttrib without length and name", Packet(2151).U32(1).U32(0).U32(16).U32(0).U32(4).U32(4).U32(0).Bytes(), 8},
        {"eglGetConfigs without array", Packet(3005).U32(0).U32(0).U32(5).Bytes(), 8},
        {"eglGetConfigs of 5", Packet(3005).U32(0).U32(1).U32(5).Bytes(), 28},
        {"ctlCopySurfaceToTexture", Packet(4004).U32(0).Bytes(), 0},
        {"ctlPostFramebuffer", Packet(4003).Bytes(), 4},
        {"a packet of its header only", Packet(2241).Bytes(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.packet).size(), c.replyBytes) << c.what;
    }
    EXPECT_EQ(Run(Packet(2147).U32(3).U32(12).Bytes()), Pattern(0, 12));
    // No length and no name asked for: both are null, and only size and type come back.
    Run(Packet(2151).U32(1).U32(0).U32(16).U32(0).U32(4).U32(4).U32(0).Bytes());
    EXPECT_EQ(call_.pointers[0], nullptr);
    EXPECT_NE(call_.pointers[1], nullptr);
    EXPECT_EQ(call_.pointers[3], nullptr);

    PgaRecorder::Reset();
    PgaRecorder::QueueString("1.4");
    EXPECT_EQ(rig_.Decode(Packet(3004).U32(0).U32(0x3054).Bytes()), 0);
    EXPECT_EQ(rig_.Reply(), std::string("1.4", 4));
    PgaRecorder::QueueString(nullptr);  // no string: a lone NUL
    EXPECT_EQ(rig_.Decode(Packet(3004).U32(0).U32(0x3099).Bytes()), 0);
    EXPECT_EQ(rig_.Reply(), std::string(1, '\0'));
}

TEST_F(PgaDecoders, WireLayoutsBeyondThePrototypes) {
    Run(Packet(2001).U32(0x0206).F32(0.5f).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {0x0206}));
    EXPECT_EQ(call_.floats, (std::vector<uint32_t> {0x3F000000}));

    Run(Packet(2043).U8(1).U8(2).U8(0xFE).U8(0xFF).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {1, 2, 0xFE, 0xFF}));

    Run(Packet(2095).I16(-1).I16(2).I16(-32768).I16(64).I16(32767).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {~0ull, 2, static_cast<uint64_t>(-32768), 64, 32767}));

    const std::string matrix(64, '\x3F');
    Run(Packet(2377).U32(3).U32(1).U8(0).Array(matrix).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {3, 1, 0}));
    EXPECT_EQ(call_.inputs[0], matrix);

    // glBufferData: no data bytes pass a null pointer; with data, the size bytes.
    Run(Packet(2022).U32(0x8892).U32(64).Array("").U32(0x88E4).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {0x8892, 64, 0x88E4}));
    EXPECT_EQ(call_.pointers[0], nullptr);
    Run(Packet(2022).U32(0x8892).U32(4).Array("DATA").U32(0x88E4).Bytes());
    EXPECT_EQ(call_.inputs[0], "DATA");

    // glShaderSource: one joined text, count 1, no lengths.
    Run(Packet(2317).U32(9).U32(3).Array(std::string("void main() {}", 15)).Array(Bytes({4, 5, 6})).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {9, 1}));
    EXPECT_EQ(call_.inputs[0], std::string("void main() {}", 15));
    EXPECT_EQ(call_.pointers[1], nullptr);

    // Client arrays: the Data forms carry the array and its byte count, the Offset forms an offset.
    Run(Packet(2390).U32(2).U32(3).U32(0x1406).U8(1).Array(std::string(24, 'v')).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {2, 3, 0x1406, 1, 24}));
    EXPECT_EQ(call_.inputs[0], std::string(24, 'v'));
    Run(Packet(2391).U32(2).U32(3).U32(0x1406).U8(0).U32(12).U32(0x40).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {2, 3, 0x1406, 0, 12, 0x40}));
    Run(Packet(2328).U32(0x84C1).U32(2).U32(0x140C).Array("12345678").Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {0x84C1, 2, 0x140C, 8}));
    Run(Packet(2273).U32(0x1406).U32(12).U32(96).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {0x1406, 12, 96}));
}

TEST_F(PgaDecoders, DrawElementsIndexSource) {
    // No index bytes: the offset goes through as the pointer value.
    Run(Packet(2088).U32(4).U32(6).U32(0x1403).U32(0).U32(0x40).Bytes());
    EXPECT_EQ(call_.pointers[0], reinterpret_cast<const void*>(0x40));
    // Twelve bytes of GL_UNSIGNED_SHORT: six indices from the packet, in place.
    const std::vector<uint8_t> packet = Packet(2088).U32(4).U32(6).U32(0x1403).Array("abcdefghijkl").Bytes();
    PgaRecorder::Reset();
    std::vector<uint8_t> buffer = packet;
    EXPECT_EQ(PgaDecodeGles(&rig_.socket, 2088, static_cast<uint32_t>(buffer.size()), buffer.data()), 0);
    ASSERT_EQ(PgaRecorder::Calls().size(), 1u);
    EXPECT_EQ(PgaRecorder::Calls()[0].pointers[0], buffer.data() + 24);
    EXPECT_EQ(PgaRecorder::Calls()[0].args, (std::vector<uint64_t> {4, 6, 0x1403}));
}

TEST_F(PgaDecoders, OperationsGetWhatTheCallTouches) {
    // Inputs shorter than the call reads arrive zero-padded.
    Run(Packet(2372).U32(1).U32(2).Array(std::string(16, 'u')).Bytes());
    EXPECT_EQ(call_.inputs[0], std::string(16, 'u') + std::string(16, '\0'));
    Run(Packet(2073).U32(4).Array("12345678").Bytes());
    EXPECT_EQ(call_.inputs[0], std::string("12345678") + std::string(8, '\0'));
    // Parameter vectors: the 16 values desktop GL may read.
    Run(Packet(2232).U32(0x4000).U32(0x1200).Array(std::string(16, 'l')).Bytes());
    EXPECT_EQ(call_.inputs[0].size(), 64u);
    // An image: rows padded to 8, the last one unpadded (3 x 2 RGB bytes: 9 + 8 ... = 16 + 9).
    Run(Packet(2344).U32(0x0DE1).U32(0).U32(0x1907).U32(3).U32(3).U32(0).U32(0x1907).U32(0x1401).Array(std::string(27, 'p')).Bytes());
    EXPECT_EQ(call_.inputs[0].size(), 41u);
    EXPECT_EQ(call_.inputs[0].substr(0, 27), std::string(27, 'p'));

    // Outputs are as large as the call writes, the reply as large as the guest asked.
    EXPECT_EQ(Run(Packet(2147).U32(8).U32(4).Bytes()), Pattern(0, 4));
    EXPECT_EQ(call_.written, (std::vector<uint64_t> {32}));
    EXPECT_EQ(Run(Packet(2172).U32(0x0BA2).U32(16).Bytes()), Pattern(0, 16));
    EXPECT_EQ(call_.written, (std::vector<uint64_t> {4096}));
    // A guest that asks for more than the call writes gets zeros after it.
    EXPECT_EQ(Run(Packet(2147).U32(1).U32(8).Bytes()), Pattern(0, 4) + std::string(4, '\0'));
    EXPECT_EQ(Run(Packet(2298).U32(0).U32(0).U32(2).U32(2).U32(0x1908).U32(0x1401).U32(16).Bytes()), Pattern(0, 16));
    EXPECT_EQ(call_.written, (std::vector<uint64_t> {16}));

    // A typed array at an odd place in the packet reaches the operation aligned.
    Run(Packet(2377).U32(3).U32(1).U8(0).Array(std::string(64, 'm')).Bytes());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(call_.pointers[0]) % alignof(float), 0u);
    // An EGL procedure name is terminated within its count.
    Run(Packet(3033).Array("glFoo").Bytes());
    EXPECT_EQ(call_.inputs[0], std::string("glFoo", 6));
}

TEST_F(PgaDecoders, HandlesCrossAsIdsOfLiveRecords) {
    const std::string reply = Run(Packet(3001).U32(0).Bytes());
    ASSERT_EQ(reply.size(), 4u);
    uint32_t display = 0;
    memcpy(&display, reply.data(), 4);
    EXPECT_NE(display, 0u);
    EXPECT_EQ(display, PgaHandleId(PgaHandleKind::Display, PgaRecorder::DefaultRecord(PgaHandleKind::Display)));

    Run(Packet(3002).U32(display).Bytes());
    EXPECT_EQ(call_.args, (std::vector<uint64_t> {reinterpret_cast<uintptr_t>(
                              PgaRecorder::DefaultRecord(PgaHandleKind::Display))}));

    // A context made and forgotten: its id names nothing any more, and nothing is called with it.
    static char context[16];
    PgaRecorder::Reset();
    PgaRecorder::QueueResult(reinterpret_cast<uintptr_t>(context));
    EXPECT_EQ(rig_.Decode(Packet(3022).U32(display).U32(0).U32(0).Array("").Bytes()), 0);
    uint32_t contextId = 0;
    memcpy(&contextId, rig_.Reply().data(), 4);
    EXPECT_EQ(PgaHandleRecord(PgaHandleKind::Context, contextId), context);
    EXPECT_EQ(PgaHandleRecord(PgaHandleKind::Surface, contextId), nullptr);
    PgaHandleForget(context);
    EXPECT_FALSE(PgaHandleIsLive(PgaHandleKind::Context, context));
    const std::string refused = Run(Packet(3028).U32(display).U32(contextId).U32(0x3097).Bytes(), 0);
    EXPECT_EQ(refused, std::string(8, '\0'));
    EXPECT_EQ(Run(Packet(3024).U32(display).U32(0).U32(0).U32(0xDEAD).Bytes(), 0), std::string(4, '\0'));
    // A new record at the same address gets a new id.
    EXPECT_NE(PgaHandleId(PgaHandleKind::Context, context), contextId);
}

TEST_F(PgaDecoders, TraceLinesBeforeAndAfterEachCall) {
    TestSupport::Sandbox sandbox;
    const std::string path = sandbox.root() + "/stdout";
    fflush(stdout);
    const int saved = dup(1);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, 1);
    close(file);
    PgaDecodeSetTrace(true);
    Run(Packet(2022).U32(0x8892).U32(4).Array("DATA").U32(0x88E4).Bytes());
    Run(Packet(2014).F32(0.5f).F32(1).F32(0).F32(0.25f).Bytes());
    Run(Packet(3024).U32(0).U32(0).U32(0).U32(0).Bytes());
    Run(Packet(4002).U32(0).Bytes());
    Run(Packet(4004).U32(0).Bytes());
    rig_.Decode(Packet(3010).U32(0).U32(0).U32(0).Array("").Bytes());
    PgaDecodeSetTrace(false);
    Run(Packet(2026).U32(0x4000).Bytes());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    const std::string out = TestSupport::ReadFile(path);
    const std::string expected =
        "PGA: INFO: gl: glBufferData\\(0x00008892 4 0x[0-9a-f]+\\(4\\) 0x000088e4 \\)\n"
        "PGA: INFO: gl: glBufferData\\(\\) returned\n"
        "PGA: INFO: gl2: glBlendColor\\(0.500000 1.000000 0.000000 0.250000 \\)\n"
        "PGA: INFO: gl2: glBlendColor\\(\\) returned\n"
        "PGA: INFO: egl: eglMakeCurrent\\(\\(nil\\), \\(nil\\), \\(nil\\), \\(nil\\)\\)\n"
        "PGA: INFO: egl: eglMakeCurrent\\(\\(nil\\), \\(nil\\), \\(nil\\), \\(nil\\)\\) = 1020304\n"
        "PGA: INFO: CTL: ctlSwapBuffers\\(surface \\(nil\\) \\)\n"
        "PGA: INFO: CTL: ctlSwapBuffers\\(surface \\(nil\\) \\) = 16909060\n"
        "PGA: INFO: CTL: ctlCopySurfaceToTexture\\(surface \\(nil\\) \\)\n"
        "PGA: INFO: CTL: ctlCopySurfaceToTexture\\(surface \\(nil\\) \\) returned\n"
        "PGA: INFO: egl: eglCreatePixmapSurface\\(...\\): Not Implemented\n";
    EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;
}
