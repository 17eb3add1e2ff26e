// The translation as Mesa's desktop OpenGL takes it: paletted levels and ETC1 rows read back from desktop textures,
// and GLSL ES shaders compiled by the desktop GLSL compiler after the rewrite.

#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Opengl/Host/PgaShaderSource.h"
#include "Opengl/Host/PgaTextureFormats.h"
#include "Tests/Opengl/GlesTestSupport.h"

#include <android/ETC1/etc1.h>

#include <vector>

using TextureUploadTest = GlesLayerTest;

TEST_F(TextureUploadTest, PalettedLevelsNeverReachSizeZero) {
    // PALETTE4_RGB8, 4 x 2 with levels 0 to 2 (4 x 2, 2 x 1, 1 x 1): entry i is (i, 2i, 3i); every level's indices
    // name entries 1, 2, 3 ...
    std::vector<uint8_t> data;
    for (int i = 0; i < 16; ++i) data.insert(data.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)});
    data.insert(data.end(), {0x12, 0x34, 0x56, 0x78});  // level 0: 8 indices
    data.insert(data.end(), {0x9A});                    // level 1: 2 indices
    data.insert(data.end(), {0xB0});                    // level 2: 1 index
    GLuint texture = 0;
    pga_glGenTextures(1, &texture);
    pga_glBindTexture(GL_TEXTURE_2D, texture);
    pga_glCompressedTexImage2D(GL_TEXTURE_2D, -2, 0x8B90, 4, 2, 0, static_cast<GLsizei>(data.size()), data.data());
    auto getTexImage = Desktop<decltype(&::glGetTexImage)>("glGetTexImage");
    struct Level {
        int width, height;
        std::vector<uint8_t> firstPixels;
    };
    const Level levels[] = {{4, 2, {1, 2, 3, 2, 4, 6}}, {2, 1, {9, 18, 27, 10, 20, 30}}, {1, 1, {11, 22, 33}}};
    _gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (int level = 0; level < 3; ++level) {
        GLint w = 0, h = 0;
        _gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
        _gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
        EXPECT_EQ(w, levels[level].width) << level;
        EXPECT_EQ(h, levels[level].height) << level;
        std::vector<uint8_t> pixels(w * h * 3);
        getTexImage(GL_TEXTURE_2D, level, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
        pixels.resize(levels[level].firstPixels.size());
        EXPECT_EQ(pixels, levels[level].firstPixels) << level;
    }
}

TEST_F(TextureUploadTest, Etc1RowsFollowTheUnpackAlignment) {
    // A 5 x 4 image encoded by the same codec, decoded by the layer with rows padded to 4 bytes (stride 16).
    std::vector<uint8_t> rgb(5 * 4 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> encoded(etc1_get_encoded_data_size(5, 4));
    ASSERT_EQ(etc1_encode_image(rgb.data(), 5, 4, 3, 15, encoded.data()), 0);
    std::vector<uint8_t> expected(5 * 4 * 3);
    etc1_decode_image(encoded.data(), expected.data(), 5, 4, 3, 15);

    GLuint texture = 0;
    pga_glGenTextures(1, &texture);
    pga_glBindTexture(GL_TEXTURE_2D, texture);
    pga_glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    pga_glCompressedTexImage2D(GL_TEXTURE_2D, 0, 0x8D64, 5, 4, 0, static_cast<GLsizei>(encoded.size()),
                               encoded.data());
    std::vector<uint8_t> pixels(5 * 4 * 3);
    _gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    Desktop<decltype(&::glGetTexImage)>("glGetTexImage")(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    EXPECT_EQ(pixels, expected);

    // Data shorter than the image is refused, not read past; an unknown format uploads nothing and says so, once.
    GLuint other = 0;
    pga_glGenTextures(1, &other);
    pga_glBindTexture(GL_TEXTURE_2D, other);
    EXPECT_EQ(pga_glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const std::string log = LogOf([&] {
        pga_glCompressedTexImage2D(GL_TEXTURE_2D, 0, 0x8D64, 64, 64, 0, 8, encoded.data());
        EXPECT_EQ(pga_glGetError(), static_cast<GLenum>(GL_INVALID_VALUE));
        for (int i = 0; i < 3; ++i) {
            pga_glCompressedTexImage2D(GL_TEXTURE_2D, 0, 0x83F0, 4, 4, 0, 8, encoded.data());
            EXPECT_EQ(pga_glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
        }
    });
    GLint width = -1;
    _gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 0);
    const std::string line = "PGA: ERROR: ::::: PgaDoCompressedTexImage2D:82 Invalid InternalFormat: 0x83f0";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

using ShaderCompileTest = GlesLayerTest;

// GLSL ES 1.00 shaders as applications write them; each must compile on the desktop after the rewrite.
TEST_F(ShaderCompileTest, MesaDesktopCompilerAcceptsRewrittenShaders) {
    struct Shader {
        GLenum type;
        const char* text;
    };
    const Shader shaders[] = {
        {GL_VERTEX_SHADER,
         "#version 100\nattribute highp vec4 position;\nattribute mediump vec2 uv;\nvarying lowp vec2 v;\n"
         "uniform mat4 m;\nvoid main() { v = uv; gl_Position = m * position; }\n"},
        {GL_FRAGMENT_SHADER,
         "precision mediump float;\nvarying vec2 v;\nuniform sampler2D t;\n"
         "void main() { gl_FragColor = texture2D(t, v); }\n"},
        {GL_FRAGMENT_SHADER,
         "#ifdef GL_ES\nprecision highp float ;\n#endif\nvoid main() { gl_FragColor = vec4(1.0); }\n"},
        {GL_FRAGMENT_SHADER,
         "#extension GL_OES_standard_derivatives : require\nprecision mediump float;\nvarying vec2 v;\n"
         "void main() { gl_FragColor = vec4(fwidth(v.x), dFdx(v.y), dFdy(v.x), 1.0); }\n"},
        {GL_FRAGMENT_SHADER,
         "// limits\nprecision lowp int;\nprecision lowp float;\nuniform vec4 u[gl_MaxFragmentUniformVectors];\n"
         "void main() { gl_FragColor = u[gl_MaxVaryingVectors - 15]; }\n"},
    };
    for (const Shader& s : shaders) {
        const GLuint shader = pga_glCreateShader(s.type);
        ASSERT_NE(shader, 0u);
        pga_glShaderSource(shader, 1, &s.text, nullptr);
        pga_glCompileShader(shader);
        GLint compiled = 0;
        pga_glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        char log[1024] = {};
        pga_glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        EXPECT_EQ(compiled, 1) << s.text << "\n" << log;
    }
}
