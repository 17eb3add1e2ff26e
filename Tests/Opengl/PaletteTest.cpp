// The paletted formats' colours and expansion.

#include "Opengl/Host/PgaTextureFormats.h"

#include <gtest/gtest.h>

#include <vector>

TEST(TextureFormats, PaletteColours) {
    struct Case {
        GLenum format;
        std::vector<uint8_t> entry;
        Color expected;
    };
    // Two-byte entries are read low byte first: {0x84, 0x2F} is 0x2F84, whose digits 2, F, 8 and 4
    // are each multiplied by 17 to give 34, 255, 136 and 68. Formats without alpha expect 0 there,
    // and the last case, which is not a palette format, expects opaque white.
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
    // Eleven formats are expected, so index 10 below is the last one filled.
    EXPECT_EQ(PgaGetCompressedFormats(formats), 11);
    EXPECT_EQ(formats[0], 0x8B91);
    EXPECT_EQ(formats[10], 0x8D64);
}

TEST(TextureFormats, UncoveredPixelsAreZero) {
    // A 4 x 2 PALETTE8_RGB8 image whose data stops after three of its eight indices.
    std::vector<uint8_t> data(256 * 3, 0);
    // Colour 5 starts at byte 15 of the 768-byte palette; the three indices appended next all
    // select it.
    data[5 * 3] = 50, data[5 * 3 + 1] = 60, data[5 * 3 + 2] = 70;
    data.insert(data.end(), {5, 5, 5});
    GLenum format = 0;
    auto image = PgaUncompressTexture(0x8B95, &format, 4, 2, static_cast<int>(data.size()), data.data(), 0);
    ASSERT_TRUE(image);
    EXPECT_EQ(format, static_cast<GLenum>(GL_RGB));
    // Eight pixels of three bytes make 24: nine bytes of colour 5, then fifteen zeros.
    const std::vector<uint8_t> pixels(image.get(), image.get() + 24);
    EXPECT_EQ(pixels, std::vector<uint8_t>({50, 60, 70, 50, 60, 70, 50, 60, 70, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0}));
    // 100 bytes cannot hold the 768-byte palette, so no image comes back.
    EXPECT_FALSE(PgaUncompressTexture(0x8B95, &format, 4, 2, 100, data.data(), 0)) << "shorter than its palette";
}
