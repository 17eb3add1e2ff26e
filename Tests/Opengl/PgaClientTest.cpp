// The guest-side test client against a renderer server with the recording backend: entry points encoded into the
// stream with exact replies, client arrays packed at draw time, one connection per thread, capture and replay, and
// raw packets.

#include <gtest/gtest.h>

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <GLES2/gl2.h>

#include <cstring>
#include <thread>

#include "Tests/Opengl/Client/PgaClient.h"
#include "Tests/Opengl/PgaTestServer.h"
#include "Tests/Opengl/Recording/PgaRecorder.h"
#include "Tests/Support/TestSupport.h"

namespace {

class PgaClientRig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_->Listening());
        PgaRecorder::Reset();
    }
    void TearDown() override {
        PgaClient::Disconnect();
        server_.reset();
    }

    // Every call so far: a query with a reply makes sure the server has carried out all before it.
    std::vector<PgaRecordedCall> CallsSoFar() {
        glGetError();
        auto calls = PgaRecorder::Calls();
        if (!calls.empty()) calls.pop_back();
        return calls;
    }

    TestSupport::Sandbox sandbox_;
    std::unique_ptr<PgaTestServer> server_ = std::make_unique<PgaTestServer>();
};

std::vector<std::string> Names(const std::vector<PgaRecordedCall>& calls) {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.name);
    return names;
}

std::string FloatBytes(std::initializer_list<float> values) {
    std::string bytes;
    for (float v : values) bytes.append(reinterpret_cast<const char*>(&v), 4);
    return bytes;
}

}  // namespace

TEST_F(PgaClientRig, EntryPointsWithExactReplies) {
    GLuint names[4] = {0, 0, 0, 0xFFFFFFFF};
    glGenTextures(3, names);
    EXPECT_EQ(names[0], 0x14131211u);
    EXPECT_EQ(names[3], 0xFFFFFFFFu);  // nothing past the three names
    EXPECT_EQ(glIsTexture(names[0]), 0x04);
    GLint viewport[5] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[3], 0x201F'1E1D);  // bytes 12 to 15 of the recorded pattern
    EXPECT_EQ(viewport[4], 0);
    const GLuint program = glCreateProgram();
    EXPECT_EQ(program, 0x01020304u);
    glBindAttribLocation(program, 2, "position");
    const auto calls = CallsSoFar();
    EXPECT_EQ(Names(calls), (std::vector<std::string> {"pga_glGenTextures", "pga_glIsTexture", "pga_glGetIntegerv",
                                                       "pga_glCreateProgram", "pga_glBindAttribLocation"}));
    EXPECT_EQ(calls.back().inputs[0], std::string("position", 9));

    const EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EXPECT_NE(display, EGL_NO_DISPLAY);
    EGLint major = 0, minor = 0;
    EXPECT_EQ(eglInitialize(display, &major, &minor), EGLBoolean {0x01020304});
    EXPECT_EQ(major, 0x14131211);
    EXPECT_EQ(minor, 0x25242322);
    PgaRecorder::QueueString("1.4");
    EXPECT_STREQ(eglQueryString(display, EGL_VERSION), "1.4");
    EGLConfig configs[2] = {};
    EGLint count = 0;
    const EGLint attributes[] = {EGL_RED_SIZE, 8, EGL_NONE};
    eglChooseConfig(display, attributes, configs, 2, &count);
    EXPECT_EQ(configs[1], reinterpret_cast<EGLConfig>(0x101));
    EXPECT_EQ(PgaRecorder::Calls().back().inputs[0], std::string(reinterpret_cast<const char*>(attributes), 12));
}

TEST_F(PgaClientRig, ClientArraysArePackedAtDrawTime) {
    // Two floats of position every 12 bytes; the draw uses elements 0 to 2.
    const float interleaved[] = {1, 2, 99, 3, 4, 99, 5, 6, 99, 7, 8, 99};
    glVertexPointer(2, GL_FLOAT, 12, interleaved);
    glEnableClientState(GL_VERTEX_ARRAY);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // With indices in client memory, the range runs to the highest index.
    const GLushort indices[] = {0, 3, 1};
    glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, indices);
    // With a buffer bound, the pointer is an offset and goes at once.
    glBindBuffer(GL_ARRAY_BUFFER, 5);
    glVertexPointer(3, GL_FLOAT, 16, reinterpret_cast<const void*>(32));
    auto calls = CallsSoFar();
    ASSERT_EQ(Names(calls), (std::vector<std::string> {"pga_glEnableClientState", "pga_glVertexPointerData",
                                                       "pga_glDrawArrays", "pga_glVertexPointerData",
                                                       "pga_glDrawElements", "pga_glBindBuffer",
                                                       "pga_glVertexPointerOffset"}));
    EXPECT_EQ(calls[1].args, (std::vector<uint64_t> {2, GL_FLOAT, 24}));
    EXPECT_EQ(calls[1].inputs[0], FloatBytes({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(calls[3].inputs[0], FloatBytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(calls[6].args, (std::vector<uint64_t> {3, GL_FLOAT, 16, 32}));

    // Generic attributes the same way, and element indices from a bound buffer as an offset.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    const GLubyte colours[] = {1, 2, 3, 4, 5, 6, 7, 8};
    glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, colours);
    glEnableVertexAttribArray(1);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 9);
    glDisableClientState(GL_VERTEX_ARRAY);
    CallsSoFar();
    PgaRecorder::Reset();
    glDrawArrays(GL_POINTS, 1, 1);
    glDrawElements(GL_POINTS, 1, GL_UNSIGNED_BYTE, reinterpret_cast<const void*>(0x10));
    calls = CallsSoFar();
    ASSERT_EQ(Names(calls), (std::vector<std::string> {"pga_glVertexAttribPointerData", "pga_glDrawArrays",
                                                       "pga_glDrawElements"}));
    EXPECT_EQ(calls[0].args, (std::vector<uint64_t> {1, 4, GL_UNSIGNED_BYTE, 1, 8}));
    EXPECT_EQ(calls[0].inputs[0], std::string("\1\2\3\4\5\6\7\10", 8));
    EXPECT_EQ(calls[2].pointers[0], reinterpret_cast<const void*>(0x10));
}

TEST_F(PgaClientRig, OneConnectionPerThread) {
    glFlush();
    std::thread other([] {
        glFlush();
        glGetError();
    });
    other.join();
    glGetError();
    EXPECT_EQ(server_->Connections(), 2);
}

TEST_F(PgaClientRig, CapturedStreamReplays) {
    const std::string capture = sandbox_.root() + "/stream";
    ASSERT_TRUE(PgaClient::CaptureTo(capture));
    glClear(GL_COLOR_BUFFER_BIT);
    GLuint names[2];
    glGenTextures(2, names);
    eglQueryString(reinterpret_cast<EGLDisplay>(0), EGL_VENDOR);
    PgaClient::ctlPostFramebuffer();
    PgaClient::StopCapture();
    const auto first = Names(CallsSoFar());
    PgaClient::Disconnect();
    PgaRecorder::Reset();
    EXPECT_EQ(PgaClient::Replay(capture), 4);
    EXPECT_EQ(Names(CallsSoFar()), first);
}

TEST_F(PgaClientRig, MalformedRawPacketClosesTheConnection) {
    const uint32_t header[2] = {2122, 7};
    ASSERT_TRUE(PgaClient::SendRaw(header, sizeof(header)));
    EXPECT_TRUE(PgaClient::WaitClosed());
}
