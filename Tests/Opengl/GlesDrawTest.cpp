// Draw calls: arrays from packets with fixed-point data, the texture-coordinate fix-up, the colour after a draw
// with a colour array, draws that would read past the arrays sent, and draw-texture with crop rectangles.

#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Tests/Opengl/GlesTestSupport.h"

#include <vector>

namespace {

// A quad over the whole viewport in fixed point, as two triangles of a strip.
const GLfixed kQuad[8] = {-0x10000, -0x10000, 0x10000, -0x10000, -0x10000, 0x10000, 0x10000, 0x10000};

}  // namespace

using GlesDrawTest = GlesLayerTest;

// Fixed-point positions are checked at three points: the layer's converted copy, the array state
// the driver holds, and a pixel of the finished draw.
TEST_F(GlesDrawTest, FixedPointArrayFromThePacket) {
    pga_glClearColorx(0, 0, 0, 0x10000);
    pga_glClear(GL_COLOR_BUFFER_BIT);
    pga_glEnableClientState(GL_VERTEX_ARRAY);
    pga_glVertexPointerData(2, GL_FIXED, sizeof kQuad, kQuad);
    // Eight GLfixed values of 4 bytes each make 32 bytes, and the floats that replace them need
    // the same room: 0x10000 becomes 1 and -0x10000 becomes -1.
    ASSERT_EQ(context->vertexArrayCopy.copyBytes, 32u);
    const auto* floats = reinterpret_cast<const GLfloat*>(context->vertexArrayCopy.copy.get());
    EXPECT_EQ(std::vector<GLfloat>(floats, floats + 8), std::vector<GLfloat>({-1, -1, 1, -1, -1, 1, 1, 1}));
    GLint type = 0, stride = -1;
    // Asked of the driver directly, so this is what the layer passed on: floats, tightly packed,
    // although the caller said GL_FIXED.
    _gl.glGetIntegerv(GL_VERTEX_ARRAY_TYPE, &type);
    _gl.glGetIntegerv(GL_VERTEX_ARRAY_STRIDE, &stride);
    EXPECT_EQ(type, GL_FLOAT);
    EXPECT_EQ(stride, 0);
    pga_glColor4x(0x10000, 0, 0x10000, 0x10000);
    pga_glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Pixels read as RGBA from the top byte down: full red, no green, full blue, opaque. The black
    // clear above rules out a leftover colour.
    EXPECT_EQ(Pixel(10, 50), 0xFF00FFFFu);
}

// Unit 1 has a coordinate array but GL_TEXTURE_2D is not enabled on it here. The draw switches the
// array off and back on around itself, and the caller's state must look untouched afterwards.
TEST_F(GlesDrawTest, TextureCoordinateArrayOfAnUntexturedUnitIsParkedDuringDraws) {
    const GLfloat coordinates[8] = {};
    pga_glEnableClientState(GL_VERTEX_ARRAY);
    pga_glVertexPointerData(2, GL_FIXED, sizeof kQuad, kQuad);
    pga_glClientActiveTexture(GL_TEXTURE1);
    pga_glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    pga_glTexCoordPointerData(GL_TEXTURE1, 2, GL_FLOAT, sizeof coordinates, coordinates);
    // Back to unit 0 before drawing, so that the check of clientActiveTexture below can tell
    // whether the draw left another unit selected.
    pga_glClientActiveTexture(GL_TEXTURE0);
    const std::string first = LogOf([] { pga_glDrawArrays(GL_TRIANGLE_STRIP, 0, 4); });
    const std::string second = LogOf([] { pga_glDrawArrays(GL_TRIANGLE_STRIP, 0, 4); });
    EXPECT_NE(first.find("Disabling the client state of GL_TEXTURE_COORD_ARRAY for index 1"), std::string::npos)
        << first;
    EXPECT_NE(first.find("Enabling the client state of GL_TEXTURE_COORD_ARRAY for index 1"), std::string::npos)
        << first;
    // The messages come with the first draw; repeating the same draw logs nothing.
    EXPECT_EQ(second, "");
    EXPECT_EQ(context->textureUnits[1].texCoordArrayEnabled, 1);
    EXPECT_EQ(context->clientActiveTexture, static_cast<GLenum>(GL_TEXTURE0));
    // The coordinate array's enable belongs to the selected client unit, so unit 1 has to be
    // selected in the driver before asking.
    _gl.glClientActiveTexture(GL_TEXTURE1);
    EXPECT_EQ(_gl.glIsEnabled(GL_TEXTURE_COORD_ARRAY), 1);
}

// OpenGL leaves the current colour undefined after a draw with a colour array; the layer settles
// it as white, which the driver's own state must show.
TEST_F(GlesDrawTest, ColourArrayLeavesWhiteAsCurrentColour) {
    const GLubyte colours[16] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    pga_glEnableClientState(GL_VERTEX_ARRAY);
    pga_glVertexPointerData(2, GL_FIXED, sizeof kQuad, kQuad);
    pga_glEnableClientState(GL_COLOR_ARRAY);
    pga_glColorPointerData(GL_UNSIGNED_BYTE, sizeof colours, colours);
    pga_glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    EXPECT_EQ(Pixel(32, 32), 0xFF0000FFu);
    GLfloat colour[4] = {};
    _gl.glGetFloatv(GL_CURRENT_COLOR, colour);
    EXPECT_EQ(std::vector<GLfloat>(colour, colour + 4), std::vector<GLfloat>({1, 1, 1, 1}));
}

// Each bad draw must be dropped whole, leaving the cleared pixel, and the state must still serve a
// valid draw afterwards.
TEST_F(GlesDrawTest, DrawsReadingPastTheArraysSentAreRefused) {
    pga_glClearColor(0, 0, 0, 1);
    pga_glClear(GL_COLOR_BUFFER_BIT);
    pga_glColor4f(1, 1, 1, 1);
    pga_glEnableClientState(GL_VERTEX_ARRAY);
    pga_glVertexPointerData(2, GL_FIXED, sizeof kQuad, kQuad);  // four vertices
    // kQuad holds 8 values, two per vertex, so valid indices are 0 to 3 and the last one here is
    // one too far.
    const GLubyte outside[6] = {0, 1, 2, 1, 2, 4};
    GLuint elements = 0;
    pga_glGenBuffers(1, &elements);
    pga_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, elements);
    pga_glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof outside, outside, GL_STATIC_DRAW);
    const std::string log = LogOf([&] {
        // Starts at vertex 1 and takes four, so it would read vertices 1 to 4.
        pga_glDrawArrays(GL_TRIANGLE_STRIP, 1, 4);
        pga_glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, nullptr);  // index 4 from the buffer
        // Six one-byte indices from offset 4 would need bytes 4 to 9 of a 6-byte buffer.
        pga_glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, reinterpret_cast<const void*>(uintptr_t{4}));
        // With no element buffer bound, the last argument is a pointer to the indices instead of
        // an offset.
        pga_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        pga_glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, outside);  // index 4 from the packet
        pga_glEnableClientState(GL_NORMAL_ARRAY);                         // enabled, never given
        pga_glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    });
    EXPECT_EQ(Pixel(32, 32), 0x000000FFu) << log;
    size_t refusals = 0;
    for (size_t at = log.find("draw refused"); at != std::string::npos; at = log.find("draw refused", at + 1))
        ++refusals;
    // One refusal for each draw in the block: two DrawArrays and three DrawElements.
    EXPECT_EQ(refusals, 5u) << log;

    // The normal array still has no data, so leaving it enabled would have the next draw refused
    // too.
    pga_glDisableClientState(GL_NORMAL_ARRAY);
    const GLubyte inside[6] = {0, 1, 2, 1, 2, 3};
    pga_glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, inside);
    EXPECT_EQ(Pixel(32, 32), 0xFFFFFFFFu);
}

TEST_F(GlesDrawTest, DrawTextureFollowsTheCropRectangle) {
    // A 64 x 64 texture: rows 0-31 red, rows 32-63 blue.
    std::vector<GLubyte> pixels(64 * 64 * 4);
    for (int row = 0; row < 64; ++row)
        for (int column = 0; column < 64; ++column) {
            GLubyte* p = &pixels[(row * 64 + column) * 4];
            // Green is never written and stays at the vector's initial zero.
            p[0] = row < 32 ? 255 : 0;
            p[2] = row < 32 ? 0 : 255;
            p[3] = 255;
        }
    GLuint texture = 0;
    pga_glGenTextures(1, &texture);
    pga_glBindTexture(GL_TEXTURE_2D, texture);
    pga_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // The default minifying filter needs mipmaps, and with level 0 alone the texture would be
    // incomplete and not applied.
    pga_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    pga_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    pga_glEnable(GL_TEXTURE_2D);
    pga_glColor4f(1, 1, 1, 1);

    // The crop is left, bottom, width, height in texels. Drawn 1:1, pixel row 5 takes texel row 5
    // (red) and pixel row 60 takes row 60 (blue).
    const GLint upright[4] = {0, 0, 64, 64};
    pga_glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, upright);
    pga_glDrawTexiOES(0, 0, 0, 64, 64);
    EXPECT_EQ(Pixel(5, 5), 0xFF0000FFu);
    EXPECT_EQ(Pixel(5, 60), 0x0000FFFFu);

    // A negative height reads downwards from row 64: pixel row 5 lands on texel row 58 (blue),
    // pixel row 60 on row 3 (red).
    const GLint flipped[4] = {0, 64, 64, -64};
    pga_glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, flipped);
    pga_glDrawTexiOES(0, 0, 0, 64, 64);
    EXPECT_EQ(Pixel(5, 5), 0x0000FFFFu);
    EXPECT_EQ(Pixel(5, 60), 0xFF0000FFu);

    // A unit whose texture has no record is skipped, and with no unit left nothing is drawn.
    pga_glClear(GL_COLOR_BUFFER_BIT);
    // Drops the layer's record alone; the texture stays bound and enabled in OpenGL.
    context->textureMap.erase(texture);
    const std::string log = LogOf([] { pga_glDrawTexiOES(0, 0, 0, 64, 64); });
    EXPECT_NE(log.find("pga_glDrawTexfOES: Tex unit 0 enabled but tex"), std::string::npos) << log;
    // Zero is the default clear colour, distinct from both halves of the texture.
    EXPECT_EQ(Pixel(5, 5), 0u);
    EXPECT_EQ(pga_glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Two draws side by side differ only in unit 1's crop, so a layer that used unit 0's crop for both
// units would turn the right half black.
TEST_F(GlesDrawTest, DrawTextureTakesTheCurrentColourAndEachUnitsCrop) {
    // Unit 0: white. Unit 1, modulating: one black texel, then one white.
    const GLubyte white[4] = {255, 255, 255, 255};
    const GLubyte blackThenWhite[8] = {0, 0, 0, 255, 255, 255, 255, 255};
    GLuint textures[2] = {};
    pga_glGenTextures(2, textures);
    const struct {
        GLsizei width;
        const GLubyte* texels;
    } units[2] = {{1, white}, {2, blackThenWhite}};
    for (int unit = 0; unit < 2; ++unit) {
        pga_glActiveTexture(GL_TEXTURE0 + unit);
        pga_glBindTexture(GL_TEXTURE_2D, textures[unit]);
        pga_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, units[unit].width, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         units[unit].texels);
        pga_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        pga_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        pga_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        pga_glEnable(GL_TEXTURE_2D);
        const GLint crop[4] = {0, 0, 1, 1};
        pga_glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    }
    pga_glColor4f(1.0f, 0.5f, 0.25f, 1.0f);
    pga_glDrawTexiOES(0, 0, 0, 32, 64);
    const GLint whiteTexel[4] = {1, 0, 1, 1};
    // The loop left unit 1 active, so this moves the crop of the two-texel texture to its white
    // texel and unit 0 keeps its own.
    pga_glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, whiteTexel);
    pga_glDrawTexiOES(32, 0, 0, 32, 64);
    // Left half: the black texel multiplies the colour to zero, while alpha stays 1.
    EXPECT_EQ(Pixel(16, 32), 0x000000FFu);
    // Right half: white times white leaves the current colour, 1, 0.5 and 0.25, which in bytes is
    // FF, 80 and 40.
    EXPECT_EQ(Pixel(48, 32), 0xFF8040FFu);
}
