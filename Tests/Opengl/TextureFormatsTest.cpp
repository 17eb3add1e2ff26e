// Paletted and ETC1 textures: the palette colours, the levels and their sizes, pixels the data leaves uncovered,
// and ETC1 rows padded to the unpack alignment, read back from the desktop texture.

#include "GlesTestSupport.h"
#include "PgaGles.h"
#include "PgaProcsGl.h"
#include "PgaTextureFormats.h"

#include <android/ETC1/etc1.h>

#include <vector>

TEST(TextureFormats, PaletteColours) {
    struct Case {
        GLenum format;
        std::vector<uint8_t> entry;
        Color expected;
    };
    const Case cases[] = {
        {0x8B90, {1, 2, 3}, {1, 2, 3, 0}},
        {0x8B96, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {0x8B92, {0x00, 0xF8}, {255, 0, 0, 0}},
        {0x8B97, {0xE0, 0x07}, {0, 255, 0, 0}},
        {0x8B93, {0x84, 0x2F}, {34, 255, 136, 68}},
        {0x8B94, {0x01, 0x00}, {0, 0, 0, 255}},
        {0x8B99, {0x3E, 0x00}, {0, 0, 255, 0}},
        {0x83F0, {0, 0}, {255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        const Color color = PgaPaletteColor(c.entry.data(), 0, c.format);
        EXPECT_EQ(std::vector<int>({color.r, color.g, color.b, color.a}),
                  std::vector<int>({c.expected.r, c.expected.g, c.expected.b, c.expected.a}))
            << std::hex << c.format;
    }
    GLint formats[kPgaCompressedFormatCount] = {};
    EXPECT_EQ(PgaGetCompressedFormats(formats), 11);
    EXPECT_EQ(formats[0], 0x8B91);
    EXPECT_EQ(formats[10], 0x8D64);
}

TEST(TextureFormats, UncoveredPixelsAreZero) {
    // A 4 x 2 PALETTE8_RGB8 image whose data stops after three of its eight indices.
    std::vector<uint8_t> data(256 * 3, 0);
    data[5 * 3] = 50, data[5 * 3 + 1] = 60, data[5 * 3 + 2] = 70;
    data.insert(data.end(), {5, 5, 5});
    GLenum format = 0;
    auto image = PgaUncompressTexture(0x8B95, &format, 4, 2, static_cast<int>(data.size()), data.data(), 0);
    ASSERT_TRUE(image);
    EXPECT_EQ(format, static_cast<GLenum>(GL_RGB));
    const std::vector<uint8_t> pixels(image.get(), image.get() + 24);
    EXPECT_EQ(pixels, std::vector<uint8_t>({50, 60, 70, 50, 60, 70, 50, 60, 70, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(PgaUncompressTexture(0x8B95, &format, 4, 2, 100, data.data(), 0)) << "shorter than its palette";
}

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

    // Data shorter than the image is refused, not read past; an unknown format uploads nothing and says so.
    GLuint other = 0;
    pga_glGenTextures(1, &other);
    pga_glBindTexture(GL_TEXTURE_2D, other);
    const std::string log = LogOf([&] {
        pga_glCompressedTexImage2D(GL_TEXTURE_2D, 0, 0x8D64, 64, 64, 0, 8, encoded.data());
        pga_glCompressedTexImage2D(GL_TEXTURE_2D, 0, 0x83F0, 4, 4, 0, 8, encoded.data());
    });
    GLint width = -1;
    _gl.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 0);
    EXPECT_NE(log.find("is shorter than 64 x 64 pixels"), std::string::npos) << log;
    EXPECT_NE(log.find("PGA: ERROR: ::::: PgaDoCompressedTexImage2D:82 Invalid InternalFormat: 0x83f0"),
              std::string::npos)
        << log;
}
