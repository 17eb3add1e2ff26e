// The renderer's EGL through the stream (the guest program EglGuest): its answers to the edge cases, and object
// lifetimes with eight connections at once: objects shared between connections by id, destroyed while current
// elsewhere, connections closing under others' feet.

#include <gtest/gtest.h>

#include <map>

#include "Tests/Opengl/PgaRendererRig.h"
#include "Tests/Support/TestSupport.h"

namespace {

class EglLifetimeTest : public testing::TestWithParam<const char*> {};

TEST_P(EglLifetimeTest, EightConnections) {
    ASSERT_TRUE(PgaRendererRig::Start());
    const auto run = TestSupport::RunProgram({TestSupport::TestProgram("EglGuest"), "lifetime", GetParam()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("ok\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, EglLifetimeTest, testing::Values("borrow", "exclusive", "storm"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Each case with what the renderer answers: results, outputs and eglGetError, as the guest sees them.
const std::pair<const char*, const char*> kEdgeCases[] = {
    {"eglInitialize twice", "1 1.4 1 1.4 0x3000"},
    {"eglInitialize(EGL_NO_DISPLAY)", "0 0x3008 0x3000"},
    {"eglQueryString", "\"Tervalonix\" \"1.4\" \"\" \"OpenGL_ES\""},
    {"eglQueryString(0x1234)", "0x300c"},
    {"eglBindAPI(EGL_OPENGL_API)", "0 0x30a0"},
    {"pbuffer without a size", "1 0x0"},
    {"pbuffer of a negative size", "0 0x300c"},
    // EGL_BUFFER_DESTROYED is 0x3095 in the EGL headers guests are built with.
    {"eglQuerySurface(EGL_PIXEL_ASPECT_RATIO, EGL_SWAP_BEHAVIOR)", "1 10000 1 0x3095"},
    {"eglSurfaceAttrib of an unknown attribute", "1"},
    {"eglGetCurrentSurface without a context", "0 0x3000"},
    {"eglGetCurrentSurface(0x1234)", "0x300c"},
    // Refused, and the thread keeps its context.
    {"eglMakeCurrent with draw other than read", "0 0x3009 1"},
    {"eglQueryContext(EGL_CONTEXT_CLIENT_TYPE)", "1 0x30a0"},
    // The thread's own context and surface come back, and still draw.
    {"eglDestroyContext of another context", "1 1 1 1"},
    // Its id names nothing any more.
    {"eglMakeCurrent with a destroyed context", "0"},
    {"eglDestroyContext(EGL_NO_CONTEXT)", "0 0x3006"},
    {"eglDestroyContext of the current context", "1 1 0x3000"},
    {"eglGetProcAddress", "0"},
    {"eglCreatePixmapSurface", "0"},
    {"eglGetError after a successful call", "1 0x3000"},
};

TEST(EglStreamTest, EdgeCases) {
    ASSERT_TRUE(PgaRendererRig::Start());
    testing::internal::CaptureStdout();
    const auto run = TestSupport::RunProgram({TestSupport::TestProgram("EglGuest"), "edge"});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.status, 0) << run.err;
    // The renderer's own lines for the calls it does not have.
    for (const char* line : {"PGA: ERROR: eglCreatePixmapSurface: Not Implemented\n",
                             "PGA: ERROR: eglGetProcAddress: Not Implemented: procname glClear\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    std::map<std::string, std::string> answers;
    for (const std::string& line : TestSupport::SplitLines(run.out)) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && line.rfind("PGA:", 0) != 0) answers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    for (const auto& [name, expected] : kEdgeCases) EXPECT_EQ(answers[name], expected) << name;
}

}  // namespace
