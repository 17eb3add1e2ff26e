// Mesa's own OpenGL ES as the oracle of the renderer: every scene is drawn natively (Mesa's OpenGL ES 1.1 or 2.0
// through EGL) and through the renderer (a guest program's stream through the test client into the decoders, the
// GLES layer and Mesa's desktop OpenGL), and both give the same pixels within a small tolerance per channel. Query
// scenes give the same answers but for the listed deliberate differences. A failing scene writes a PNG of both
// images and their difference into the working directory.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "Tests/Opengl/GlesNative.h"
#include "Tests/Opengl/GlesScenes.h"
#include "Tests/Opengl/PgaRendererRig.h"
#include "Tests/Support/TestSupport.h"

// Failure messages name the scene.
void PrintTo(const GlesScene& scene, std::ostream* out) { *out << scene.name; }

namespace {

// Mesa rasterises both ways alike; what may differ is the rounding of colours (expanded 16-bit palette entries,
// fixed-point conversions), by a step or two.
constexpr int kTolerance = 3;

// Answers of the renderer that differ from OpenGL ES on purpose: the query, then the renderer's answer.
struct Deliberate {
    int version;
    const char* query;
    const char* answer;
};
const Deliberate kDeliberate[] = {
    // Fixed-point answers below -32768.65535 saturate at 0x8000FFFF, not at the most negative value.
    {1, "glGetFixedv(GL_MODELVIEW_MATRIX)",
     "2147483647 0 0 0 0 -2147418113 0 0 0 0 65536 0 98304 -131072 32768 65536"},
    // The compressed formats are those the layer expands itself: the ten paletted ones and ETC1.
    {1, "glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS)", "11"},
    {1, "glGetFixedv(GL_NUM_COMPRESSED_TEXTURE_FORMATS)", "720896"},
    {1, "glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS), sorted",
     "35728 35729 35730 35731 35732 35733 35734 35735 35736 35737 36196"},
    {2, "glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS)", "11"},
    // Client arrays reach the desktop packed, fixed point and bytes as floats.
    {1, "glGetIntegerv(GL_VERTEX_ARRAY_TYPE)", "5126"},
    {1, "glGetIntegerv(GL_VERTEX_ARRAY_STRIDE)", "0"},
    {1, "glGetIntegerv(GL_TEXTURE_COORD_ARRAY_TYPE)", "5126"},
    {2, "glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_TYPE) after a GL_FIXED array", "5126"},
    // A buffer used for byte coordinates holds them as floats.
    {1, "glGetBufferParameteriv(GL_BUFFER_SIZE) of 8 bytes used as GL_BYTE coordinates", "32"},
    // The desktop's preferred format for reading pixels back, which OpenGL ES always accepts as well.
    {1, "glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT_OES)", "6408"},
    {2, "glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT)", "6408"},
    // OpenGL ES 1.1 refuses texture units from GL_MAX_TEXTURE_UNITS on; Mesa takes them up to its limit of
    // OpenGL ES 2.0.
    {1, "glGetError() after glActiveTexture(GL_TEXTURE8)", "1280"},
    {1, "glGetError() after glActiveTexture(GL_TEXTURE0 + GL_MAX_TEXTURE_UNITS)", "1280"},
    // The limits of OpenGL ES 2.0 that the shader rewrite declares, and the tracked texture units.
    {2, "glGetIntegerv(GL_MAX_VERTEX_UNIFORM_VECTORS)", "256"},
    {2, "glGetIntegerv(GL_MAX_VARYING_VECTORS)", "15"},
    {2, "glGetIntegerv(GL_MAX_FRAGMENT_UNIFORM_VECTORS)", "256"},
    {2, "glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)", "8"},
    {2, "glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS)", "8"},
    {2, "glGetIntegerv(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS)", "8"},
    // Not available on the desktop: nothing is written.
    {2, "glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_MEDIUM_FLOAT)", "0 0 0"},
};

std::map<std::string, std::string> AnswerMap(const std::string& text) {
    std::map<std::string, std::string> answers;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find(" = ");
        if (equals != std::string::npos) answers[line.substr(0, equals)] = line.substr(equals + 3);
    }
    return answers;
}

// The PNG of native, renderer and their difference (amplified) side by side, top row first, each pixel 4 x 4.
void WriteDiffPng(const std::string& path, const std::string& native, const std::string& renderer) {
    constexpr int kScale = 4, kSize = kGlesSceneSize, kWidth = 3 * kSize * kScale;
    std::vector<uint8_t> row(static_cast<size_t>(kWidth) * 4);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, kWidth, kSize * kScale, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < kSize * kScale; ++y) {
            const size_t line = static_cast<size_t>(kSize - 1 - y / kScale) * kSize;
            for (int x = 0; x < kSize * kScale; ++x)
                for (int c = 0; c < 4; ++c) {
                    const size_t at = (line + x / kScale) * 4 + c;
                    const int a = static_cast<uint8_t>(native[at]), b = static_cast<uint8_t>(renderer[at]);
                    row[static_cast<size_t>(x) * 4 + c] = static_cast<uint8_t>(a);
                    row[static_cast<size_t>(x + kSize * kScale) * 4 + c] = static_cast<uint8_t>(b);
                    row[static_cast<size_t>(x + 2 * kSize * kScale) * 4 + c] =
                        c == 3 ? 255 : static_cast<uint8_t>(std::min(255, 8 * abs(a - b)));
                }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    fclose(file);
}

class GlesOracleTest : public testing::TestWithParam<GlesScene> {
protected:
    // The scene's output through the renderer: the guest program's file. The renderer's log lines meanwhile (it
    // writes each to standard output too) go to log.
    std::string ThroughRenderer(const GlesScene& scene, std::string* log) {
        const std::string path = PgaRendererRig::Root() + "/output-" + scene.name;
        testing::internal::CaptureStdout();
        const auto run = TestSupport::RunProgram({TestSupport::TestProgram("GlesGuest"), "scene", scene.name, path});
        *log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(run.status, 0) << run.err;
        return TestSupport::ReadFile(path);
    }
};

TEST_P(GlesOracleTest, SameAsMesaOpenGlEs) {
    const GlesScene& scene = GetParam();
    testing::internal::CaptureStdout();
    const bool started = PgaRendererRig::Start();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    std::string log;
    const std::string renderer = ThroughRenderer(scene, &log);
    // Wrong calls leave errors, not log lines: fewer lines than one wrong call's repeats.
    EXPECT_LT(std::count(log.begin(), log.end(), '\n'), kGlesWrongCallRepeats) << log.substr(0, 4096);
    GlesNative native(scene.version);
    ASSERT_TRUE(native.Current()) << "no native OpenGL ES " << scene.version << " context";
    const std::string expected = GlesRunScene(native.EntryPoints(), scene);

    if (scene.query != nullptr) {
        const auto mine = AnswerMap(renderer), theirs = AnswerMap(expected);
        ASSERT_FALSE(theirs.empty());
        for (const auto& [query, answer] : theirs) {
            const Deliberate* deliberate = nullptr;
            for (const Deliberate& d : kDeliberate)
                if (d.version == scene.version && query == d.query) deliberate = &d;
            const auto found = mine.find(query);
            ASSERT_NE(found, mine.end()) << query;
            if (deliberate == nullptr) {
                EXPECT_EQ(found->second, answer) << query;
            } else {
                EXPECT_EQ(found->second, deliberate->answer) << query << " (OpenGL ES: " << answer << ")";
            }
        }
        return;
    }

    ASSERT_EQ(renderer.size(), expected.size());
    int worst = 0, differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const int difference = abs(static_cast<uint8_t>(expected[i]) - static_cast<uint8_t>(renderer[i]));
        worst = std::max(worst, difference);
        differing += difference > kTolerance;
    }
    if (differing > 0) {
        const std::string png = std::string("GlesOracle-") + scene.name + ".png";
        WriteDiffPng(png, expected, renderer);
        ADD_FAILURE() << differing << " channels differ by more than " << kTolerance << " (at most " << worst
                      << "); native, renderer and difference: " << png;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, GlesOracleTest, testing::ValuesIn(GlesScenes()),
                         [](const testing::TestParamInfo<GlesScene>& info) { return std::string(info.param.name); });

}  // namespace
