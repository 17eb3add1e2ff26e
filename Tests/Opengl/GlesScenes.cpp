/*
 * Runs small OpenGL ES 1.1 and 2.0 workloads through the function table in a GlesApi and returns
 * what came of them: the raw pixels of the surface, or lines of text with query answers and
 * errors. kScenes lists the workloads; GlesFindScene picks one by name, and GlesRunScene calls
 * either its query function or its draw function followed by a readback. The steps of a scene
 * share the state of the current GL context, such as bound buffers, enabled arrays and the active
 * unit, so their order matters. The GlesBench functions time draws between two waits for
 * completion.
 */
#include "Tests/Opengl/GlesScenes.h"

#include <android/ETC1/etc1.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Converts to 16.16 fixed point, truncating toward zero: X(1) is 65536, X(0.25) is 16384 and
// X(0.1) is 6553, as 6553.6 loses its fraction. The value must lie within about -32768 to 32768,
// or the cast overflows GLfixed.
constexpr GLfixed X(double value) { return static_cast<GLfixed>(value * 65536.0); }

// The start of every OpenGL ES 1.1 scene: the whole surface, identity matrices, a cleared frame.
void BeginFixedFunction(const GlesApi& gl, GLfixed red, GLfixed green, GLfixed blue) {
    // Enables, client arrays, texture bindings and the colour mask are left as they are; a scene
    // that depends on them sets them itself.
    gl.glViewport(0, 0, kGlesSceneSize, kGlesSceneSize);
    gl.glMatrixMode(GL_PROJECTION);
    gl.glLoadIdentity();
    // The modelview matrix comes last, so callers can go straight on with glRotatex or
    // glTranslatex; one that wants the projection must select it first and switch back.
    gl.glMatrixMode(GL_MODELVIEW);
    gl.glLoadIdentity();
    gl.glClearColorx(red, green, blue, X(1));
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

// A size x size RGBA texture whose texel (s, t) is colour(s, t), nearest filtering, on the active unit.
template <typename Colour>
GLuint MakeTexture(const GlesApi& gl, int size, Colour colour) {
    // Rows are appended from t = 0 upwards, which is the order glTexImage2D expects, with texel
    // (0, 0) at texture coordinate (0, 0). A row takes size * 4 bytes, so the default unpack
    // alignment of 4 adds no padding.
    std::vector<GLubyte> texels;
    for (int t = 0; t < size; ++t)
        for (int s = 0; s < size; ++s) {
            const std::array<GLubyte, 4> c = colour(s, t);
            texels.insert(texels.end(), c.begin(), c.end());
        }
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    // The texture stays bound after the return, which is why most callers can ignore the name they
    // get back.
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    // The default minifying filter uses mipmaps, and with level 0 alone the texture would be
    // incomplete and not sampled. Nearest filtering also keeps texel edges sharp, so results do
    // not hinge on how an implementation interpolates.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return texture;
}

// Squares of one texel: (0, 0) has an even sum and is near white, (1, 0) is red. A shift by a
// single texel therefore swaps the colours.
std::array<GLubyte, 4> Checker(int s, int t) {
    return (s + t) % 2 ? std::array<GLubyte, 4> {230, 40, 40, 255} : std::array<GLubyte, 4> {250, 250, 250, 255};
}

// Red tells left from right, green bottom from top, and blue climbs from 0 to 255 along s, so a
// flip, a mirroring or a wrong crop changes the picture. With size 16, s = 15 gives 15 * 255 / 15
// = 255. The size must be above 1, as size - 1 is the divisor.
std::array<GLubyte, 4> Quadrants(int s, int t, int size) {
    const bool right = s >= size / 2, top = t >= size / 2;
    return {static_cast<GLubyte>(right ? 255 : 30), static_cast<GLubyte>(top ? 220 : 20),
            static_cast<GLubyte>(s * 255 / (size - 1)), 255};
}

// A quad from (x0, y0) to (x1, y1) in normalized coordinates with texture coordinates 0 to 1, drawn from client
// memory as a strip.
void TexturedQuad(const GlesApi& gl, float x0, float y0, float x1, float y1) {
    // Strip order: with x0 < x1 and y0 < y1 the corners go bottom left, bottom right, top left,
    // top right, and the coordinates below follow the same order.
    const GLfloat positions[] = {x0, y0, x1, y0, x0, y1, x1, y1};
    const GLfloat coordinates[] = {0, 0, 1, 0, 0, 1, 1, 1};
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    // With no buffer bound to GL_ARRAY_BUFFER the pointer is an address in client memory, read
    // when the draw is made. The local arrays thus live long enough, but both client arrays stay
    // enabled, and a later draw needs new pointers first.
    gl.glVertexPointer(2, GL_FLOAT, 0, positions);
    gl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.glTexCoordPointer(2, GL_FLOAT, 0, coordinates);
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// ------------------------------------------------------------------------------------------ OpenGL ES 1.1 scenes

void FixedArraysFromClientMemory(const GlesApi& gl) {
    BeginFixedFunction(gl, X(0.1), X(0.1), X(0.3));
    gl.glMatrixMode(GL_PROJECTION);
    // Multiplies the identity by an orthographic matrix over -1 to 1, which leaves x and y
    // unchanged and only negates z. It exercises glOrthox without moving the picture.
    gl.glOrthox(X(-1), X(1), X(-1), X(1), X(-1), X(1));
    gl.glMatrixMode(GL_MODELVIEW);
    // The matrix calls multiply on the right, so a vertex is scaled by 0.9 first and then turned
    // by 20 degrees.
    gl.glRotatex(X(20), 0, 0, X(1));
    gl.glScalex(X(0.9), X(0.9), X(1));
    // Two triangles with an unused word after each position (stride 12), fixed-point colours.
    const GLfixed positions[] = {X(-1), X(-1), 7, X(0), X(-1), 7, X(-0.5), X(0), 7,
                                 X(0), X(0), 7, X(1), X(0), 7, X(0.5), X(1), 7};
    // Six RGBA colours in fixed point, where X(1) is full intensity; the last entry is white.
    const GLfixed colours[] = {X(1), 0, 0, X(1), 0, X(1), 0, X(1), 0, 0, X(1), X(1),
                               X(1), X(1), 0, X(1), 0, X(1), X(1), X(1), X(1), 0, X(1), X(1)};
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    // Two components are read from every 12 bytes, which skips the third word. If the stride were
    // ignored, the 7 would be taken for a coordinate of about 0.0001 and the triangles would
    // collapse.
    gl.glVertexPointer(2, GL_FIXED, 12, positions);
    gl.glEnableClientState(GL_COLOR_ARRAY);
    gl.glColorPointer(4, GL_FIXED, 0, colours);
    gl.glDrawArrays(GL_TRIANGLES, 0, 6);
    // From here on the colour comes from glColor4x and glColor4ub. Left enabled, the array would
    // override them.
    gl.glDisableClientState(GL_COLOR_ARRAY);

    // Byte positions, indexed from client memory, in units of 1/64.
    gl.glLoadIdentity();
    // Byte and short positions are not normalized: a byte of -60 means -60.0. Scaling by 1/64,
    // exactly 1024 in fixed point, brings it to -0.9375, inside the view.
    gl.glScalex(X(1.0 / 64), X(1.0 / 64), X(1));
    const GLbyte bytes[] = {-60, 20, -20, 20, -60, 60, -20, 60};
    // Two triangles over four shared corners: 0, 1, 2 and then 2, 1, 3 turn the same way round and
    // together fill the rectangle.
    const GLubyte indices[] = {0, 1, 2, 2, 1, 3};
    gl.glColor4x(X(0.2), X(0.8), X(0.4), X(1));
    gl.glVertexPointer(2, GL_BYTE, 0, bytes);
    // No element buffer is bound, so the last argument is the address of the indices and not an
    // offset.
    gl.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, indices);

    // Short positions with a stride, a fan.
    const GLshort shorts[] = {40, -40, 0, 60, -40, 0, 60, -20, 0, 40, -20, 0};
    gl.glColor4ub(250, 200, 0, 255);
    // The stride of 6 bytes steps over three shorts, of which the zero is padding. A fan needs its
    // corners in order around the outline, (40, -40), (60, -40), (60, -20), (40, -20), unlike the
    // zigzag order of the strips.
    gl.glVertexPointer(2, GL_SHORT, 6, shorts);
    gl.glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
}

void FixedArraysFromBuffers(const GlesApi& gl) {
    BeginFixedFunction(gl, 0, 0, 0);
    // In order of use: positions, colours, indices, and the interleaved positions and texture
    // coordinates.
    GLuint buffers[4] = {};
    gl.glGenBuffers(4, buffers);

    // Positions made in two pieces of sub-data into an empty buffer, then one vertex moved after the buffer was
    // first used (and converted).
    const GLfixed positions[] = {X(-0.9), X(-0.9), X(0.1), X(-0.9), X(-0.9), X(0.1), X(0.1), X(0.1),
                                 X(0.2), X(-0.9), X(0.9), X(-0.9), X(0.2), X(-0.2), X(0.9), X(-0.2)};
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    // A null pointer reserves the 64 bytes without filling them; the contents are undefined until
    // the two glBufferSubData calls below have covered the whole range.
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof positions, nullptr, GL_STATIC_DRAW);
    gl.glBufferSubData(GL_ARRAY_BUFFER, 0, 32, positions);
    // Words 8 to 15 belong at byte 32, since 8 words take 32 bytes. The two pieces meet at the
    // boundary between vertices 3 and 4, leaving no gap.
    gl.glBufferSubData(GL_ARRAY_BUFFER, 32, sizeof positions - 32, positions + 8);
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    // With a buffer bound, the null pointer means offset 0. The array remembers the buffer bound
    // at this call, so binding the colour buffer later does not redirect the positions.
    gl.glVertexPointer(2, GL_FIXED, 0, nullptr);
    const GLfixed moved[] = {X(0.5), X(0.3)};
    // At 8 bytes a vertex, byte 24 is vertex 3: its position changes from (0.1, 0.1) to (0.5,
    // 0.3). The indexed draw below uses that vertex, so a stale copy of the buffer would show as a
    // square corner.
    gl.glBufferSubData(GL_ARRAY_BUFFER, 24, sizeof moved, moved);

    const GLubyte colours[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255,
                               255, 128, 0, 255, 0, 128, 255, 255, 128, 0, 255, 255, 0, 255, 128, 255};
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof colours, colours, GL_STATIC_DRAW);
    gl.glEnableClientState(GL_COLOR_ARRAY);
    // Bytes used as colours are normalized, so 255 becomes 1.0, in contrast to bytes used as
    // positions or texture coordinates.
    gl.glColorPointer(4, GL_UNSIGNED_BYTE, 0, nullptr);

    // The 99 must not be drawn, as there are just eight vertices. It is there so that the draw has
    // to start at a non-zero offset.
    const GLushort indices[] = {99, 0, 1, 2, 2, 1, 3};
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[2]);
    gl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
    // The pointer is a byte offset into the bound element buffer: 2 bytes skip one GLushort, the
    // 99, and the six indices after it are used.
    gl.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, reinterpret_cast<const void*>(2));
    // Vertices 4 to 7 form the right-hand quad, drawn from the same buffers with a non-zero first
    // vertex.
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 4, 4);
    gl.glDisableClientState(GL_COLOR_ARRAY);
    // Later indexed draws can then pass client memory; with the buffer still bound their pointers
    // would be taken as offsets.
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);

    // Interleaved fixed-point positions and texture coordinates (stride 16) in one buffer.
    const GLfixed interleaved[] = {X(-0.9), X(0.2), 0, 0, X(0.9), X(0.2), X(2), 0,
                                   X(-0.9), X(0.9), 0, X(2), X(0.9), X(0.9), X(2), X(2)};
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffers[3]);
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof interleaved, interleaved, GL_STATIC_DRAW);
    // The new buffer has to be bound before this call, since glVertexPointer picks up the current
    // binding. Four words a vertex make the stride 16 bytes.
    gl.glVertexPointer(2, GL_FIXED, 16, nullptr);
    gl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    // The coordinates start after the two position words, at byte 8. They run to 2, and the
    // default repeat wrapping shows the 4 x 4 checker twice in each direction.
    gl.glTexCoordPointer(2, GL_FIXED, 16, reinterpret_cast<const void*>(8));
    MakeTexture(gl, 4, Checker);
    gl.glEnable(GL_TEXTURE_2D);
    // The default texture environment multiplies the texel by the current colour, so white leaves
    // the checker as it is.
    gl.glColor4x(X(1), X(1), X(1), X(1));
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // A scene run afterwards may use client arrays; with this buffer bound, their addresses would
    // be read as offsets into it.
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// One buffer of interleaved fixed-point positions and byte colours (12 bytes a vertex), drawn in parts: sub-data
// into vertices drawn before and into vertices not drawn yet, a colour between positions, and a second layout over
// the same words.
void FixedBufferDrawnInParts(const GlesApi& gl) {
    BeginFixedFunction(gl, 0, 0, 0);
    // The strides and offsets below are written as numbers (12 bytes a vertex, colour at byte 8),
    // so the layout must not change without them; the static_assert guards the size.
    struct Vertex {
        GLfixed x, y;
        GLubyte rgba[4];
    };
    const Vertex vertices[] = {
        {X(-0.9), X(-0.9), {255, 0, 0, 255}},   {X(-0.1), X(-0.9), {0, 255, 0, 255}},
        {X(-0.9), X(-0.1), {0, 0, 255, 255}},   {X(-0.1), X(-0.1), {255, 255, 0, 255}},
        {X(0.1), X(0.1), {255, 0, 255, 255}},   {X(0.9), X(0.1), {0, 255, 255, 255}},
        {X(0.1), X(0.9), {255, 255, 255, 255}}, {X(0.9), X(0.9), {128, 64, 32, 255}},
    };
    static_assert(sizeof(Vertex) == 12);
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    // GL_DYNAMIC_DRAW fits the use: parts of the contents are replaced between draws.
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof vertices, vertices, GL_DYNAMIC_DRAW);
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    gl.glEnableClientState(GL_COLOR_ARRAY);
    gl.glVertexPointer(2, GL_FIXED, 12, nullptr);
    gl.glColorPointer(4, GL_UNSIGNED_BYTE, 12, reinterpret_cast<const void*>(8));
    // Draws vertices 0 to 3 only, the lower left quad, so the buffer has been used but its second
    // half has not been drawn when the updates arrive.
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    const GLfixed drawn[] = {X(-0.3), X(-0.6)}, notYet[] = {X(0.2), X(0.7)};
    const GLubyte colour[] = {20, 200, 90, 255};
    // Byte 12 is the position of vertex 1, which the first draw already used: it moves from (-0.1,
    // -0.9) to (-0.3, -0.6). The 8 bytes stop short of its colour. The finished quad keeps the old
    // corner; the last draw sees the new one.
    gl.glBufferSubData(GL_ARRAY_BUFFER, 12 * 1, sizeof drawn, drawn);
    // Byte 72 is the position of vertex 6, not drawn so far. The next draw must show it at (0.2,
    // 0.7).
    gl.glBufferSubData(GL_ARRAY_BUFFER, 12 * 6, sizeof notYet, notYet);
    // Byte 12 * 5 + 8 = 68 is the colour of vertex 5. These four bytes lie between two positions,
    // so treating them as fixed-point data would spoil the colour.
    gl.glBufferSubData(GL_ARRAY_BUFFER, 12 * 5 + 8, sizeof colour, colour);
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 4, 4);
    // Starting at byte 12 with twice the stride picks every other vertex: 1, 3 and 5. The colour
    // offset follows as 12 + 8 = 20. The same bytes are now read with a different stride and start
    // than in the draws before.
    gl.glVertexPointer(2, GL_FIXED, 24, reinterpret_cast<const void*>(12));
    gl.glColorPointer(4, GL_UNSIGNED_BYTE, 24, reinterpret_cast<const void*>(20));
    // One triangle through (-0.3, -0.6), (-0.1, -0.1) and (0.9, 0.1), with the replaced colour at
    // the last corner.
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    gl.glDisableClientState(GL_COLOR_ARRAY);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);
}

void MultitextureWithCoordinateFixup(const GlesApi& gl) {
    BeginFixedFunction(gl, X(0.2), 0, X(0.2));
    gl.glActiveTexture(GL_TEXTURE0);
    MakeTexture(gl, 8, Checker);
    // Wrapping matters here, because the coordinates of unit 0 run to 3 along s and 2 along t.
    gl.glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    gl.glEnable(GL_TEXTURE_2D);
    // Enumerants go through the fixed-point calls unscaled; X() is for numeric values alone. The
    // environment mode belongs to the active unit, so it has to be set after glActiveTexture.
    gl.glTexEnvx(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    gl.glActiveTexture(GL_TEXTURE1);
    // A ramp in red and green, in steps of 60 from 0 to 180, with constant blue. Each of the 16
    // texels differs, so a wrong coordinate for unit 1 is visible.
    MakeTexture(gl, 4, [](int s, int t) {
        return std::array<GLubyte, 4> {static_cast<GLubyte>(s * 60), static_cast<GLubyte>(t * 60), 90, 255};
    });
    gl.glEnable(GL_TEXTURE_2D);
    // Unit 1 adds its texel to the output of unit 0, which is the checker multiplied by the vertex
    // colour. Sums above 1 are clamped.
    gl.glTexEnvx(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_ADD);
    // Unit 2 gets a coordinate array but no texturing.
    gl.glActiveTexture(GL_TEXTURE2);
    // Its coordinates are sent but must not change the picture. The scene needs at least three
    // texture units for these calls to be valid.
    gl.glDisable(GL_TEXTURE_2D);

    const GLfloat positions[] = {-0.9f, -0.9f, 0.9f, -0.9f, -0.9f, 0.5f, 0.9f, 0.5f};
    const GLfloat unit0[] = {0, 0, 3, 0, 0, 2, 3, 2};
    // Byte coordinates are taken as they are, so 1 means 1.0 and not 1/127.
    const GLbyte unit1[] = {0, 0, 1, 0, 0, 1, 1, 1};
    const GLfloat unit2[] = {5, 5, 5, 5, 5, 5, 5, 5};
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    gl.glVertexPointer(2, GL_FLOAT, 0, positions);
    // The two tables go together by unit: entry n of arrays holds values of type n in types.
    const void* arrays[] = {unit0, unit1, unit2};
    const GLenum types[] = {GL_FLOAT, GL_BYTE, GL_FLOAT};
    for (int unit = 0; unit < 3; ++unit) {
        // The client unit chooses which coordinate array the pointer calls address. It is separate
        // from glActiveTexture, which chooses the unit for textures and environments.
        gl.glClientActiveTexture(GL_TEXTURE0 + unit);
        gl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        gl.glTexCoordPointer(2, types[unit], 0, arrays[unit]);
    }
    gl.glClientActiveTexture(GL_TEXTURE0);
    gl.glColor4x(X(0.8), X(1), X(0.6), X(1));
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    // Unit 1 without its array takes one fixed-point coordinate for the whole strip.
    gl.glClientActiveTexture(GL_TEXTURE1);
    gl.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    // With the array off, the current coordinate of the unit holds for all four vertices. On the 4
    // x 4 texture, 0.6 * 4 = 2.4 and 0.1 * 4 = 0.4 pick texel (2, 0), whose colour is 120, 0, 90.
    gl.glMultiTexCoord4x(GL_TEXTURE1, X(0.6), X(0.1), 0, X(1));
    // Unit 2 was active until here; without the switch, the environment calls below would go to a
    // unit that does no texturing.
    gl.glActiveTexture(GL_TEXTURE1);
    const GLfixed envColour[] = {X(0.5), X(0.25), 0, X(1)};
    gl.glTexEnvxv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, envColour);
    // GL_BLEND mixes per channel: incoming * (1 - texel) + environment colour * texel. With the
    // texel's red of 120/255, about 0.47, red becomes 0.53 of the incoming value plus 0.47 * 0.5.
    gl.glTexEnvx(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_BLEND);
    // A strip above the first quad, so both results stay visible. The coordinate arrays of units 0
    // and 2 are still enabled and are used again; they hold four entries, as many as this draw has
    // vertices.
    const GLfloat band[] = {-0.9f, 0.6f, 0.9f, 0.6f, -0.9f, 0.9f, 0.9f, 0.9f};
    gl.glVertexPointer(2, GL_FLOAT, 0, band);
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void DrawTextureWithCrop(const GlesApi& gl) {
    BeginFixedFunction(gl, 0, X(0.2), X(0.2));
    // Neither the matrices, nor lighting, nor a colour array with fewer than four colours touch the rectangles.
    gl.glMatrixMode(GL_PROJECTION);
    // Off-centre bounds, together with the rotation below, would visibly move the rectangles if
    // the matrices were applied. glDrawTex takes window pixels instead.
    gl.glOrthox(X(-3), X(2), X(-1), X(4), X(-1), X(1));
    gl.glMatrixMode(GL_MODELVIEW);
    gl.glRotatex(X(45), 0, 0, X(1));
    // No light is switched on, so if lighting reached the rectangles they would come out dark.
    gl.glEnable(GL_LIGHTING);
    const GLubyte colours[] = {255, 0, 0, 255, 0, 255, 0, 255};
    gl.glEnableClientState(GL_COLOR_ARRAY);
    // Just two colours stand behind the pointer. That is enough because glDrawTex reads no vertex
    // arrays.
    gl.glColorPointer(4, GL_UNSIGNED_BYTE, 0, colours);

    // One unit and a white colour: Mesa's own draw-texture takes neither the current colour nor the coordinates of
    // a second unit (GlesDrawTest covers both).
    MakeTexture(gl, 16, [](int s, int t) { return Quadrants(s, t, 16); });
    gl.glEnable(GL_TEXTURE_2D);
    gl.glColor4x(X(1), X(1), X(1), X(1));
    // A crop rectangle is left, bottom, width, height in texels. This one takes texels 4 to 11
    // both ways, a part of each quadrant, and the draw below enlarges its 8 texels to 24 pixels, 3
    // pixels a texel.
    const GLint centre[] = {4, 4, 8, 8};
    gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, centre);
    gl.glDrawTexiOES(2, 2, 0, 24, 24);
    // A negative height reads downwards from the given edge: starting at 16 and going -16 shows
    // the whole texture upside down.
    const GLint flipped[] = {0, 16, 16, -16};
    gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, flipped);
    // The arguments are x, y, z, width and height. X(32) means 32 pixels, so taking the raw
    // fixed-point number for an integer would put the rectangle far off the surface.
    gl.glDrawTexxOES(X(32), X(2), X(0.5), X(28), X(24));
    // The same trick sideways: from the right edge with width -16, the texture is mirrored left to
    // right.
    const GLint mirrored[] = {16, 0, -16, 16};
    gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, mirrored);
    // The start at 2.25 and 30.25 lies between whole pixels, which the integer forms cannot
    // express.
    const GLfloat quarter[] = {2.25f, 30.25f, 0.0f, 20.0f, 14.0f};
    gl.glDrawTexfvOES(quarter);
    // Texels 12 to 15 by 10 to 15, in the upper right quadrant. Drawn at 32 x 30, a texel becomes
    // 8 pixels wide and 5 high.
    const GLint corner[] = {12, 10, 4, 6};
    gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, corner);
    gl.glDrawTexsOES(30, 32, 0, 32, 30);
}

void ClipPlanesAndLightsInFixedPoint(const GlesApi& gl) {
    BeginFixedFunction(gl, X(0.05), X(0.05), X(0.05));
    // The clear in BeginFixedFunction used whatever clear depth was set before. This sets the far
    // value explicitly and clears once more, so that the depth test starts from a known state.
    gl.glClearDepthx(X(1));
    gl.glClear(GL_DEPTH_BUFFER_BIT);
    gl.glEnable(GL_DEPTH_TEST);
    gl.glDepthRangex(0, X(1));
    gl.glMatrixMode(GL_PROJECTION);
    // At the near distance 1 the view reaches 0.5 to either side, so at distance 3 it reaches 1.5.
    // The grid, from -1 to 1 around that distance, fits inside.
    gl.glFrustumx(X(-0.5), X(0.5), X(-0.5), X(0.5), X(1), X(10));
    gl.glMatrixMode(GL_MODELVIEW);
    // Must come before the lights and the clip plane, because GL transforms both by the modelview
    // matrix in force when they are specified.
    gl.glTranslatex(0, 0, X(-3));

    // The lights stay below saturation: Mesa's OpenGL ES leaves lit colours above 1 unclamped until the fragments,
    // where desktop OpenGL (and OpenGL ES 1.1 itself) clamps them at each vertex.
    gl.glEnable(GL_LIGHTING);
    gl.glShadeModel(GL_SMOOTH);
    const GLfixed ambient[] = {X(0.1), X(0.1), X(0.15), X(1)};
    gl.glLightModelxv(GL_LIGHT_MODEL_AMBIENT, ambient);
    // A plain 0 switches two-sided lighting off; as a flag it needs no scaling.
    gl.glLightModelx(GL_LIGHT_MODEL_TWO_SIDE, 0);
    gl.glEnable(GL_LIGHT0);
    // A last component of 0 makes this a directional light: it shines from direction (1, 1, 2),
    // and the translation does not affect it.
    const GLfixed position0[] = {X(1), X(1), X(2), 0};
    const GLfixed diffuse0[] = {X(0.6), X(0.5), X(0.4), X(1)};
    gl.glLightxv(GL_LIGHT0, GL_POSITION, position0);
    gl.glLightxv(GL_LIGHT0, GL_DIFFUSE, diffuse0);
    gl.glEnable(GL_LIGHT1);
    // With w = 1 this is a light at a point. The translation by -3 takes z from 1 to -2 in eye
    // space, in front of the grid.
    const GLfixed position1[] = {X(-1), X(-0.5), X(1), X(1)};
    const GLfixed direction1[] = {X(0.5), X(0.3), X(-1)};
    const GLfixed diffuse1[] = {X(0.1), X(0.2), X(0.5), X(1)};
    gl.glLightxv(GL_LIGHT1, GL_POSITION, position1);
    gl.glLightxv(GL_LIGHT1, GL_SPOT_DIRECTION, direction1);
    gl.glLightxv(GL_LIGHT1, GL_DIFFUSE, diffuse1);
    // The cutoff is in degrees: the cone spans 40 degrees to each side of the spot direction, and
    // the exponent below makes it fade toward the rim.
    gl.glLightx(GL_LIGHT1, GL_SPOT_CUTOFF, X(40));
    gl.glLightx(GL_LIGHT1, GL_SPOT_EXPONENT, X(4));
    // The constant term keeps its default of 1, so at distance d the light is divided by 1 + 0.2 *
    // d.
    gl.glLightx(GL_LIGHT1, GL_LINEAR_ATTENUATION, X(0.2));
    const GLfixed material[] = {X(0.8), X(0.7), X(0.9), X(1)};
    const GLfixed specular[] = {X(0.3), X(0.3), X(0.3), X(1)};
    gl.glMaterialxv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, material);
    gl.glMaterialxv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
    // A shininess of 20 keeps the highlight small; it lies within the permitted range of 0 to 128.
    gl.glMaterialx(GL_FRONT_AND_BACK, GL_SHININESS, X(20));

    gl.glEnable(GL_FOG);
    gl.glFogx(GL_FOG_MODE, GL_LINEAR);
    gl.glFogx(GL_FOG_START, X(2.5));
    // Taking eye depth as the distance, the centre of the grid at 3 keeps (4 - 3) / 1.5, about
    // 0.67, of its colour. The corners lie at 4.2, past the end, and take the fog colour entirely.
    // The triangle at 2.5 gets no fog.
    gl.glFogx(GL_FOG_END, X(4));
    const GLfixed fog[] = {X(0.3), 0, X(0.1), X(1)};
    gl.glFogxv(GL_FOG_COLOR, fog);

    // Keeps points where x + y + 0.3 >= 0. The grid corner (-1, -1) gives -1.7 and is cut off,
    // while the centre gives 0.3 and stays. The triangle drawn later loses its corner at (-0.2,
    // -0.2), which gives -0.1.
    const GLfixed plane[] = {X(1), X(1), 0, X(0.3)};
    gl.glClipPlanex(GL_CLIP_PLANE0, plane);
    gl.glEnable(GL_CLIP_PLANE0);

    // A bent grid of 8 x 8 quads with fixed-point positions and normals, from client memory.
    std::vector<GLfixed> positions, normals;
    // Indices of 16 bits are enough: 9 * 9 vertices give indices up to 80.
    std::vector<GLushort> indices;
    constexpr int kCells = 8;
    // The loops include kCells, as 8 cells need 9 vertices along each side.
    for (int j = 0; j <= kCells; ++j)
        for (int i = 0; i <= kCells; ++i) {
            // Maps 0 to 8 onto -1 to 1; i = 4 gives exactly 0.
            const double x = -1 + 2.0 * i / kCells, y = -1 + 2.0 * j / kCells;
            // A dome whose top is at z = 0 and whose corners drop to -0.6 * 2 = -1.2.
            const double z = -0.6 * (x * x + y * y);
            positions.insert(positions.end(), {X(x), X(y), X(z)});
            // The normal of the surface is (-dz/dx, -dz/dy, 1), here (1.2x, 1.2y, 1). It is
            // brought to unit length because GL_NORMALIZE is not enabled. At x = 1, y = 0 the
            // length is about 1.562 and the normal (0.768, 0, 0.640).
            const double nx = 1.2 * x, ny = 1.2 * y, length = std::sqrt(nx * nx + ny * ny + 1);
            normals.insert(normals.end(), {X(nx / length), X(ny / length), X(1 / length)});
        }
    for (int j = 0; j < kCells; ++j)
        for (int i = 0; i < kCells; ++i) {
            // Vertices are stored in rows of 9, so the neighbour above is 9 further on. Cell i =
            // 1, j = 2 has a = 19, b = 20, c = 28, d = 29.
            const GLushort a = static_cast<GLushort>(j * (kCells + 1) + i), b = a + 1,
                           c = static_cast<GLushort>(a + kCells + 1), d = c + 1;
            // Both triangles share the edge from b to c and have the same winding. The 64 cells
            // make 384 indices.
            indices.insert(indices.end(), {a, b, c, c, b, d});
        }
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    gl.glVertexPointer(3, GL_FIXED, 0, positions.data());
    gl.glEnableClientState(GL_NORMAL_ARRAY);
    gl.glNormalPointer(GL_FIXED, 0, normals.data());
    // The vectors must not be changed between the pointer calls and this draw: a reallocation
    // would leave the pointers behind.
    gl.glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_SHORT, indices.data());

    // One triangle with a single fixed-point normal for all its corners, in front of the grid.
    gl.glDisableClientState(GL_NORMAL_ARRAY);
    // (0, 0.6, 0.8) already has unit length. With the normal array off, this current normal lights
    // all three corners.
    gl.glNormal3x(0, X(0.6), X(0.8));
    const GLfixed triangle[] = {X(-0.2), X(-0.2), X(0.5), X(0.8), X(-0.2), X(0.5), X(0.3), X(0.6), X(0.5)};
    // Replaces the grid's pointer. At z = 0.5 the triangle is nearer to the viewer than the grid,
    // which reaches 0 at most, so it passes the depth test wherever they overlap.
    gl.glVertexPointer(3, GL_FIXED, 0, triangle);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
}

// One level of a paletted image: the indices of width x height pixels, 4 or 8 bits each.
void AppendIndices(std::vector<uint8_t>& data, int width, int height, int bits, int seed) {
    // The pixels run on from row to row without padding, so a level takes one byte a pixel, or
    // half a byte a pixel rounded up.
    const int pixels = width * height;
    if (bits == 8) {
        // As 7 shares no factor with 256, the indices go through the whole palette before one
        // repeats. The seed moves the starting point.
        for (int p = 0; p < pixels; ++p) data.push_back(static_cast<uint8_t>((p * 7 + seed) % 256));
        return;
    }
    for (int p = 0; p < pixels; p += 2) {
        // The first pixel of a pair goes into the high four bits. With an odd count the last low
        // half is filled with 0. For seed 1, pixels 0 and 1 get indices 1 and 6, stored as 0x16.
        const int high = (p * 5 + seed) % 16, low = p + 1 < pixels ? ((p + 1) * 5 + seed) % 16 : 0;
        data.push_back(static_cast<uint8_t>(high << 4 | low));
    }
}

// A paletted image of the format: palette entries of varied colours, then the levels 0 to -level.
std::vector<uint8_t> PalettedImage(GLenum format, int width, int height, int level) {
    // Relies on the enumerants being consecutive: the five 4-bit formats come first, then the five
    // 8-bit ones, starting with GL_PALETTE8_RGB8_OES.
    const bool eightBits = format >= GL_PALETTE8_RGB8_OES;
    const int bits = eightBits ? 8 : 4;
    // Two bytes is the size for the formats that pack an entry into 16 bits: R5_G6_B5, RGBA4 and
    // RGB5_A1.
    int entryBytes = 2;
    if (format == GL_PALETTE4_RGB8_OES || format == GL_PALETTE8_RGB8_OES) entryBytes = 3;
    if (format == GL_PALETTE4_RGBA8_OES || format == GL_PALETTE8_RGBA8_OES) entryBytes = 4;
    std::vector<uint8_t> data;
    // A 4-bit format has 16 entries, an 8-bit one 256. The cast keeps the low byte: entry 0 is 11,
    // 102, 193 and, if there is a fourth byte, 284 - 256 = 28.
    for (int entry = 0; entry < (1 << bits); ++entry)
        for (int byte = 0; byte < entryBytes; ++byte) data.push_back(static_cast<uint8_t>(entry * 37 + byte * 91 + 11));
    // The level counts downwards as in the GL call: 0 adds the base image alone, -4 five levels.
    // For 16 x 8 these are 16 x 8, 8 x 4, 4 x 2, 2 x 1 and 1 x 1, where std::max stops the height
    // from becoming 0. The seed differs by level, so a mix-up of levels changes the picture.
    for (int i = 0; i <= -level; ++i)
        AppendIndices(data, std::max(1, width >> i), std::max(1, height >> i), bits, 3 * i + 1);
    return data;
}

void PalettedTextures(const GlesApi& gl) {
    BeginFixedFunction(gl, X(0.5), X(0.5), X(0.5));
    gl.glEnable(GL_TEXTURE_2D);
    gl.glEnable(GL_BLEND);
    // Some of the formats carry alpha, and blending over the grey background makes it visible in
    // the pixels read back.
    gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    struct Image {
        GLenum format;
        int size;
        float x0, y0, x1, y1;
    };
    // Each of the ten paletted formats gets its own cell, half a unit wide and high, filling two
    // rows and part of a third from the bottom.
    const Image images[] = {
        {GL_PALETTE4_RGB8_OES, 8, -1.0f, -1.0f, -0.5f, -0.5f},
        {GL_PALETTE4_RGBA8_OES, 4, -0.5f, -1.0f, 0.0f, -0.5f},
        {GL_PALETTE4_R5_G6_B5_OES, 8, 0.0f, -1.0f, 0.5f, -0.5f},
        {GL_PALETTE4_RGBA4_OES, 4, 0.5f, -1.0f, 1.0f, -0.5f},
        {GL_PALETTE4_RGB5_A1_OES, 8, -1.0f, -0.5f, -0.5f, 0.0f},
        {GL_PALETTE8_RGB8_OES, 16, -0.5f, -0.5f, 0.0f, 0.0f},
        {GL_PALETTE8_RGBA8_OES, 8, 0.0f, -0.5f, 0.5f, 0.0f},
        {GL_PALETTE8_R5_G6_B5_OES, 16, 0.5f, -0.5f, 1.0f, 0.0f},
        {GL_PALETTE8_RGBA4_OES, 4, -1.0f, 0.0f, -0.5f, 0.5f},
        {GL_PALETTE8_RGB5_A1_OES, 8, -0.5f, 0.0f, 0.0f, 0.5f},
    };
    for (const Image& image : images) {
        const std::vector<uint8_t> data = PalettedImage(image.format, image.size, image.size, 0);
        GLuint texture = 0;
        gl.glGenTextures(1, &texture);
        gl.glBindTexture(GL_TEXTURE_2D, texture);
        // The size passed must be exactly palette plus indices: for the 8 x 8 GL_PALETTE4_RGB8_OES
        // image, 16 * 3 + 32 = 80 bytes.
        gl.glCompressedTexImage2D(GL_TEXTURE_2D, 0, image.format, image.size, image.size, 0,
                                  static_cast<GLsizei>(data.size()), data.data());
        // One level was uploaded, so a filter that needs mipmaps would leave the texture
        // incomplete.
        gl.glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        TexturedQuad(gl, image.x0, image.y0, image.x1, image.y1);
    }

    // A 16 x 8 image with all its levels (16 x 8 down to 1 x 1), drawn at sizes that pick the smaller ones.
    const std::vector<uint8_t> levels = PalettedImage(GL_PALETTE4_RGB8_OES, 16, 8, -4);
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    // For paletted formats a level of -4 announces five levels in one block of data: 48 bytes of
    // palette, then 64 + 16 + 4 + 1 + 1 bytes of indices, 134 in all.
    gl.glCompressedTexImage2D(GL_TEXTURE_2D, -4, GL_PALETTE4_RGB8_OES, 16, 8, 0, static_cast<GLsizei>(levels.size()),
                              levels.data());
    // Chooses the one level nearest in scale, without blending between levels, so a quad shows the
    // texels of a single level.
    gl.glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    gl.glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    TexturedQuad(gl, 0.0f, 0.0f, 1.0f, 0.5f);
    // A quarter of the first quad's width and height, and the next one is a quarter of this, so
    // smaller and smaller levels are sampled. The last quad is square and squeezes the 2:1 image
    // unevenly.
    TexturedQuad(gl, 0.0f, 0.5f, 0.25f, 0.625f);
    TexturedQuad(gl, 0.25f, 0.5f, 0.3125f, 0.53125f);
    TexturedQuad(gl, -1.0f, 0.5f, -0.5f, 1.0f);
}

// An ETC1 image of width x height pixels, encoded from a smooth pattern.
std::vector<uint8_t> Etc1Image(int width, int height) {
    // Tightly packed rows of three bytes a pixel, which is what the encoder is told below with a
    // pixel size of 3 and a stride of width * 3.
    std::vector<uint8_t> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgb.insert(rgb.end(), {static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height),
                                   static_cast<uint8_t>((x + y) % 3 * 100)});
    // ETC1 stores blocks of 4 x 4 pixels in 8 bytes, with sides rounded up to whole blocks. A 6 x
    // 5 image thus takes 2 * 2 blocks, 32 bytes.
    std::vector<uint8_t> encoded(etc1_get_encoded_data_size(width, height));
    etc1_encode_image(rgb.data(), width, height, 3, width * 3, encoded.data());
    return encoded;
}

void Etc1Textures(const GlesApi& gl) {
    BeginFixedFunction(gl, X(0.2), X(0.2), X(0.2));
    gl.glEnable(GL_TEXTURE_2D);
    struct Image {
        int width, height, alignment;
        float x0, y0, x1, y1;
    };
    // Widths whose rows are not a multiple of the unpack alignment, and partial blocks.
    const Image images[] = {{16, 16, 4, -1.0f, -1.0f, 0.0f, 0.0f},
                            {6, 5, 4, 0.0f, -1.0f, 1.0f, 0.0f},
                            {7, 9, 1, -1.0f, 0.0f, 0.0f, 1.0f},
                            {12, 8, 8, 0.0f, 0.0f, 1.0f, 1.0f}};
    for (const Image& image : images) {
        const std::vector<uint8_t> data = Etc1Image(image.width, image.height);
        // GL does not apply pixel storage modes to compressed data, so the alignment must make no
        // difference to the picture. It would if the image were decoded to RGB rows and passed on
        // without care: 6 pixels make 18 bytes, not a multiple of 4. The value set last, 8, stays
        // in force after the loop.
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, image.alignment);
        GLuint texture = 0;
        gl.glGenTextures(1, &texture);
        gl.glBindTexture(GL_TEXTURE_2D, texture);
        // The blocks cover more than a 6 x 5 or 7 x 9 image; the width and height given here
        // decide which pixels belong to the texture.
        gl.glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_ETC1_RGB8_OES, image.width, image.height, 0,
                                  static_cast<GLsizei>(data.size()), data.data());
        gl.glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl.glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        TexturedQuad(gl, image.x0, image.y0, image.x1, image.y1);
    }
}

// ------------------------------------------------------------------------------------------ OpenGL ES 2.0 scenes

const char kVertexShader[] =
    "#version 100\n"
    "// The position comes in fixed point, the coordinates as floats.\n"
    "precision highp float;\n"
    "attribute vec4 a_position;\n"
    "attribute mediump vec2 a_uv;\n"
    "uniform mat4 u_transform;\n"
    "varying mediump vec2 v_uv;\n"
    "void main() {\n"
    "    v_uv = a_uv;\n"
    "    gl_Position = u_transform * a_position;\n"
    "}\n";

// Has no #version line, has a precision statement inside a comment, and declares v_uv highp where
// the vertex shader has mediump, which OpenGL ES allows for varyings. All of that is input for the
// shader compiler under test, so tidying the text would change what is covered.
const char kFragmentShader[] =
    "#extension GL_OES_standard_derivatives : enable\n"
    "/* precision lowp float; inside a comment stays */\n"
    "precision mediump float;\n"
    "precision lowp int;\n"
    "// mediump may run at lower precision natively; the derivatives are worked out at full precision.\n"
    "varying highp vec2 v_uv;\n"
    "uniform sampler2D u_texture;\n"
    "uniform lowp vec4 u_tint;\n"
    "void main() {\n"
    "    highp vec2 slope = vec2(dFdx(v_uv.x), dFdy(v_uv.y)) * 8.0;\n"
    "    highp float width = fwidth(v_uv.x * v_uv.y) * 12.0;\n"
    "    gl_FragColor = texture2D(u_texture, v_uv) * u_tint + vec4(slope, width, 0.0);\n"
    "}\n";

// With require, compiling fails where the extension is missing; enable would just warn. The
// default float precision is declared inside the #ifdef, so if the macro were undefined the float
// varying would have no precision and the shader would not compile either.
const char kRequiringFragmentShader[] =
    "#version 100\n"
    "#extension GL_OES_standard_derivatives : require\n"
    "#ifdef GL_OES_standard_derivatives\n"
    "precision mediump float;\n"
    "#endif\n"
    "varying vec2 v_uv;\n"
    "void main() {\n"
    "    lowp float edge = step(0.5, fract(v_uv.x * 4.0)) * 0.5 + fwidth(v_uv.y) * 8.0;\n"
    "    gl_FragColor = vec4(edge, v_uv, 1.0);\n"
    "}\n";

// Returns the program name whether or not compiling and linking worked. Where it matters,
// QueriesOfOpenGlEs2 reads the link status itself.
GLuint CompileProgram(const GlesApi& gl, const char* vertexText, const char* fragmentText) {
    const GLuint program = gl.glCreateProgram();
    for (const auto& [type, text] : {std::pair {GL_VERTEX_SHADER, vertexText}, {GL_FRAGMENT_SHADER, fragmentText}}) {
        const GLuint shader = gl.glCreateShader(type);
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        gl.glAttachShader(program, shader);
        // The shader is only marked for deletion while it is attached, and goes away with the
        // program. QueriesOfOpenGlEs2 depends on this: it still finds both shaders and reads their
        // delete status.
        gl.glDeleteShader(shader);
    }
    // Attribute locations take effect at the next link, so they must be bound before it. Callers
    // use 0 and 3 as plain numbers; the gap between them means that locations cannot be mistaken
    // for a simple count.
    gl.glBindAttribLocation(program, 0, "a_position");
    gl.glBindAttribLocation(program, 3, "a_uv");
    gl.glLinkProgram(program);
    return program;
}

void GlslEsShaders(const GlesApi& gl) {
    gl.glViewport(0, 0, kGlesSceneSize, kGlesSceneSize);
    gl.glClearColor(0.1f, 0.2f, 0.1f, 1.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    const GLuint program = CompileProgram(gl, kVertexShader, kFragmentShader);
    // The glUniform calls below act on the program in use, so this comes first.
    gl.glUseProgram(program);
    // Stored column by column, with the translation in elements 12 and 13. The vertex (-1, -1)
    // lands at x = -0.9 + 0.2 + 0.05 = -0.65 and y = -0.2 - 0.9 - 0.05 = -1.15. Reading it by rows
    // would turn the quad the other way.
    const GLfloat transform[16] = {0.9f, 0.2f, 0, 0, -0.2f, 0.9f, 0, 0, 0, 0, 1, 0, 0.05f, -0.05f, 0, 1};
    gl.glUniformMatrix4fv(gl.glGetUniformLocation(program, "u_transform"), 1, GL_FALSE, transform);
    gl.glUniform4f(gl.glGetUniformLocation(program, "u_tint"), 1.0f, 0.8f, 0.9f, 1.0f);
    gl.glActiveTexture(GL_TEXTURE1);
    MakeTexture(gl, 8, Checker);
    // A sampler takes the number of the unit, 1, and not the enumerant GL_TEXTURE1.
    gl.glUniform1i(gl.glGetUniformLocation(program, "u_texture"), 1);

    // Fixed-point positions from client memory, float coordinates from a buffer.
    const GLfixed positions[] = {X(-1), X(-1), X(0), X(-1), X(-1), X(0), X(0), X(0)};
    const GLfloat coordinates[] = {0, 0, 1, 0, 0, 1, 1, 1};
    GLuint buffers[2] = {};
    gl.glGenBuffers(2, buffers);
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof coordinates, coordinates, GL_STATIC_DRAW);
    // Attribute 3 remembers the buffer bound now, so the unbinding two calls later does not detach
    // it.
    gl.glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    gl.glEnableVertexAttribArray(3);
    // The next pointer is an address in client memory; with the buffer still bound it would be
    // taken for an offset.
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    // GL_FIXED values are divided by 65536 even though normalization is off. The shader's vec4
    // gets z = 0 and w = 1 for the two components not supplied.
    gl.glVertexAttribPointer(0, 2, GL_FIXED, GL_FALSE, 0, positions);
    gl.glEnableVertexAttribArray(0);
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    // Fixed-point positions from a buffer, float coordinates from client memory, the second program.
    const GLfixed shifted[] = {X(0), X(-0.2), X(1), X(-0.2), X(0), X(0.9), X(1), X(0.9)};
    // The s coordinate runs to 2, so the stripes that the second fragment shader makes from
    // fract(v_uv.x * 4.0) repeat eight times across the quad.
    const GLfloat stretched[] = {0, 0, 2, 0, 0, 1, 2, 1};
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof shifted, shifted, GL_STATIC_DRAW);
    // Attribute 0 moves from client memory to a buffer, and the call after next moves attribute 3
    // the opposite way. Both arrays stay enabled, so just their sources change.
    gl.glVertexAttribPointer(0, 2, GL_FIXED, GL_FALSE, 0, nullptr);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 0, stretched);
    // Shares the vertex shader and the fixed locations 0 and 3, which is why the arrays set up
    // above also fit this program.
    const GLuint second = CompileProgram(gl, kVertexShader, kRequiringFragmentShader);
    gl.glUseProgram(second);
    const GLfloat identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    gl.glUniformMatrix4fv(gl.glGetUniformLocation(second, "u_transform"), 1, GL_FALSE, identity);
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Deleting a program in use is put off until it is no longer in use, so it is released first.
    gl.glUseProgram(0);
    gl.glDeleteProgram(program);
    gl.glDeleteProgram(second);
}

// ------------------------------------------------------------------------------------------------ query scenes

// Query answers as text lines, "<query> = <values>".
class Answers {
public:
    // Keeps a reference, so the GlesApi must outlive this object.
    explicit Answers(const GlesApi& gl) : gl_(gl) {}

    // Add("q", {3, 4}) appends "q = 3 4" and a newline. An empty list leaves just "q =".
    void Add(const std::string& query, const std::vector<long long>& values) {
        text_ += query + " =";
        for (long long value : values) text_ += " " + std::to_string(value);
        text_ += "\n";
    }
    void Integers(const char* name, GLenum pname, int count) {
        // Values GL did not write show up as 1515870810, the decimal form of the fill pattern,
        // instead of a plausible 0. The 64 slots leave room for a query that writes more than
        // count values; count must not exceed 64.
        std::vector<GLint> values(64, 0x5A5A5A5A);
        gl_.glGetIntegerv(pname, values.data());
        Add(std::string("glGetIntegerv(") + name + ")", {values.begin(), values.begin() + count});
    }
    void Fixed(const char* name, GLenum pname, int count) {
        std::vector<GLfixed> values(64, 0x5A5A5A5A);
        // The raw fixed-point numbers are reported: a state of 0.5 appears as 32768.
        gl_.glGetFixedv(pname, values.data());
        Add(std::string("glGetFixedv(") + name + ")", {values.begin(), values.begin() + count});
    }
    // Floats in thousandths.
    void Floats(const char* name, GLenum pname, int count) {
        // A value that was not written appears as -1000.
        std::vector<GLfloat> values(64, -1.0f);
        gl_.glGetFloatv(pname, values.data());
        std::vector<long long> thousandths;
        // Rounding to thousandths hides differences in the last bits of a float: 0.25 becomes 250,
        // and 0.2500001 does too.
        for (int i = 0; i < count; ++i) thousandths.push_back(std::llround(values[i] * 1000.0));
        Add(std::string("glGetFloatv(") + name + ")", thousandths);
    }
    void Booleans(const char* name, GLenum pname, int count) {
        // A slot left unwritten is reported as 90, which is neither GL_TRUE nor GL_FALSE.
        std::vector<GLboolean> values(64, 0x5A);
        gl_.glGetBooleanv(pname, values.data());
        Add(std::string("glGetBooleanv(") + name + ")", {values.begin(), values.begin() + count});
    }
    void Enabled(const char* name, GLenum cap) {
        Add(std::string("glIsEnabled(") + name + ")", {gl_.glIsEnabled(cap)});
    }
    // The text goes in as it is. It must hold no newline, or one answer would spread over several
    // lines; Quoted sees to that for shader sources.
    void Text(const std::string& query, const std::string& text) { text_ += query + " = " + text + "\n"; }
    // The error the commands before left, and a clean slate.
    void Error(const std::string& after) {
        // glGetError also resets the error, so an answer tells of the calls since the previous
        // Error and must be placed right after the calls it names.
        Add("glGetError() after " + after, {static_cast<long long>(gl_.glGetError())});
    }

    std::string text() const { return text_; }

private:
    const GlesApi& gl_;
    std::string text_;
};

// Supplies two arguments at once, the name as text and its value: NAMED(GL_MAX_LIGHTS) becomes
// "GL_MAX_LIGHTS", GL_MAX_LIGHTS. It has to be used directly; passed through another macro, the
// name could be expanded to its number before it is turned into text.
#define NAMED(pname) #pname, pname

std::string QueriesOfOpenGlEs1(const GlesApi& gl) {
    BeginFixedFunction(gl, 0, 0, 0);
    Answers answers(gl);
    answers.Integers(NAMED(GL_MAX_TEXTURE_UNITS), 1);
    answers.Integers(NAMED(GL_MAX_LIGHTS), 1);
    answers.Integers(NAMED(GL_MAX_CLIP_PLANES), 1);
    answers.Integers(NAMED(GL_MAX_TEXTURE_SIZE), 1);
    answers.Integers(NAMED(GL_MAX_MODELVIEW_STACK_DEPTH), 1);
    answers.Integers(NAMED(GL_MAX_PROJECTION_STACK_DEPTH), 1);
    answers.Integers(NAMED(GL_MAX_TEXTURE_STACK_DEPTH), 1);
    answers.Integers(NAMED(GL_MAX_VIEWPORT_DIMS), 2);
    answers.Integers(NAMED(GL_SUBPIXEL_BITS), 1);
    answers.Integers(NAMED(GL_RED_BITS), 1);
    answers.Integers(NAMED(GL_ALPHA_BITS), 1);
    answers.Integers(NAMED(GL_DEPTH_BITS), 1);
    answers.Integers(NAMED(GL_STENCIL_BITS), 1);
    answers.Floats(NAMED(GL_ALIASED_POINT_SIZE_RANGE), 2);
    answers.Floats(NAMED(GL_ALIASED_LINE_WIDTH_RANGE), 2);
    answers.Integers(NAMED(GL_IMPLEMENTATION_COLOR_READ_FORMAT_OES), 1);
    answers.Integers(NAMED(GL_IMPLEMENTATION_COLOR_READ_TYPE_OES), 1);
    GLint formats = 0;
    gl.glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &formats);
    answers.Integers(NAMED(GL_NUM_COMPRESSED_TEXTURE_FORMATS), 1);
    answers.Fixed(NAMED(GL_NUM_COMPRESSED_TEXTURE_FORMATS), 1);
    // One element more than needed, so there is a valid pointer to pass even with no formats.
    // std::max keeps a negative count from producing a bad size or range.
    std::vector<GLint> list(std::max(formats, 0) + 1);
    gl.glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, list.data());
    // GL does not fix the order of this list, so it is sorted to make the answer depend on its
    // members alone.
    std::sort(list.begin(), list.begin() + std::max(formats, 0));
    answers.Add("glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS), sorted",
                {list.begin(), list.begin() + std::max(formats, 0)});

    // State set with fixed-point calls, read back in fixed point and as floats.
    gl.glColor4x(X(0.25), X(0.5), X(0.75), X(1));
    answers.Fixed(NAMED(GL_CURRENT_COLOR), 4);
    answers.Floats(NAMED(GL_CURRENT_COLOR), 4);
    gl.glLineWidthx(X(2.5));
    answers.Fixed(NAMED(GL_LINE_WIDTH), 1);
    gl.glPointSizex(X(3));
    answers.Floats(NAMED(GL_POINT_SIZE), 1);
    gl.glAlphaFuncx(GL_GREATER, X(0.5));
    answers.Fixed(NAMED(GL_ALPHA_TEST_REF), 1);
    answers.Integers(NAMED(GL_ALPHA_TEST_FUNC), 1);
    gl.glDepthRangex(X(0.25), X(0.75));
    answers.Fixed(NAMED(GL_DEPTH_RANGE), 2);
    gl.glPolygonOffsetx(X(1.5), X(-2));
    answers.Fixed(NAMED(GL_POLYGON_OFFSET_FACTOR), 1);
    answers.Fixed(NAMED(GL_POLYGON_OFFSET_UNITS), 1);
    // The mode is an enumerant and goes in unscaled, while the density in the next call is a
    // number and needs X().
    gl.glFogx(GL_FOG_MODE, GL_EXP2);
    gl.glFogx(GL_FOG_DENSITY, X(0.375));
    answers.Integers(NAMED(GL_FOG_MODE), 1);
    answers.Fixed(NAMED(GL_FOG_DENSITY), 1);
    const GLfixed ambient[] = {X(0.5), X(0.5), X(0.5), X(1)};
    gl.glLightModelxv(GL_LIGHT_MODEL_AMBIENT, ambient);
    answers.Fixed(NAMED(GL_LIGHT_MODEL_AMBIENT), 4);
    gl.glMatrixMode(GL_PROJECTION);
    // Near is above far here, which is allowed and flips the sign of the z scale: -2 / (far -
    // near) = -2 / -2 = 1. The x scale is 2 / 4 = 0.5, so the diagonal reads 500 1000 1000 1000 in
    // thousandths.
    gl.glOrthox(X(-2), X(2), X(-1), X(1), X(1), X(-1));
    answers.Floats(NAMED(GL_PROJECTION_MATRIX), 16);
    gl.glMatrixMode(GL_MODELVIEW);
    gl.glTranslatex(X(1.5), X(-2), X(0.5));
    gl.glScalex(X(200), X(-200), X(1));
    // Together the two scales give 40000 in x and -40000 in y, outside the 16.16 range that ends
    // just below 32768. The query that follows shows what reading such a matrix in fixed point
    // returns.
    gl.glScalex(X(200), X(200), X(1));
    answers.Fixed(NAMED(GL_MODELVIEW_MATRIX), 16);
    // The light position and clip plane set below are transformed by the modelview matrix. With
    // the identity they come back as they were given.
    gl.glLoadIdentity();
    answers.Integers(NAMED(GL_MATRIX_MODE), 1);
    gl.glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE);
    answers.Booleans(NAMED(GL_COLOR_WRITEMASK), 4);
    // A mask with green off would hold for later clears and draws too, so it is restored at once.
    gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    // Lights, materials and clip planes.
    const GLfixed position[] = {X(1), X(2), X(3), X(1)};
    gl.glLightxv(GL_LIGHT0, GL_POSITION, position);
    // Reused as the target of the fixed-point queries below; a query with one value overwrites the
    // first element and leaves the rest from the call before.
    GLfixed fixed[4] = {};
    gl.glGetLightxv(GL_LIGHT0, GL_POSITION, fixed);
    answers.Add("glGetLightxv(GL_LIGHT0, GL_POSITION)", {fixed[0], fixed[1], fixed[2], fixed[3]});
    gl.glLightx(GL_LIGHT0, GL_SPOT_CUTOFF, X(30));
    gl.glGetLightxv(GL_LIGHT0, GL_SPOT_CUTOFF, fixed);
    answers.Add("glGetLightxv(GL_LIGHT0, GL_SPOT_CUTOFF)", {fixed[0]});
    GLfloat floats[4] = {};
    gl.glGetLightfv(GL_LIGHT0, GL_DIFFUSE, floats);
    // Asks for a value never set here, so the defaults for light 0 are reported. Red and alpha are
    // enough, 1000 each for white.
    answers.Add("glGetLightfv(GL_LIGHT0, GL_DIFFUSE)",
                {std::llround(floats[0] * 1000), std::llround(floats[3] * 1000)});
    const GLfixed material[] = {X(0.2), X(0.4), X(0.6), X(0.8)};
    gl.glMaterialxv(GL_FRONT_AND_BACK, GL_DIFFUSE, material);
    gl.glMaterialx(GL_FRONT_AND_BACK, GL_SHININESS, X(12.5));
    // The material was set for both faces in one call; colour is checked on the front and
    // shininess on the back, so both faces are covered.
    gl.glGetMaterialxv(GL_FRONT, GL_DIFFUSE, fixed);
    answers.Add("glGetMaterialxv(GL_FRONT, GL_DIFFUSE)", {fixed[0], fixed[1], fixed[2], fixed[3]});
    gl.glGetMaterialxv(GL_BACK, GL_SHININESS, fixed);
    answers.Add("glGetMaterialxv(GL_BACK, GL_SHININESS)", {fixed[0]});
    // Negative and fractional parts show whether the sign and scale survive: 1.5 must come back as
    // 98304 and -1.5 as -98304.
    const GLfixed plane[] = {X(1.5), X(-1.5), 0, X(1)};
    gl.glClipPlanex(GL_CLIP_PLANE1, plane);
    gl.glGetClipPlanex(GL_CLIP_PLANE1, fixed);
    answers.Add("glGetClipPlanex(GL_CLIP_PLANE1)", {fixed[0], fixed[1], fixed[2], fixed[3]});
    gl.glGetClipPlanef(GL_CLIP_PLANE1, floats);
    answers.Add("glGetClipPlanef(GL_CLIP_PLANE1)", {std::llround(floats[0] * 1000), std::llround(floats[1] * 1000)});
    gl.glEnable(GL_CLIP_PLANE1);
    answers.Enabled(NAMED(GL_CLIP_PLANE1));
    answers.Enabled(NAMED(GL_LIGHTING));

    // Textures: guest names, crop rectangles, environment and parameters in fixed point.
    GLuint textures[2] = {};
    gl.glGenTextures(2, textures);
    gl.glActiveTexture(GL_TEXTURE1);
    gl.glBindTexture(GL_TEXTURE_2D, textures[1]);
    GLint bound = 0;
    // Which numbers glGenTextures hands out is up to the implementation, so the answer records 1
    // or 0 for equality and not the name itself.
    gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    answers.Add("glGetIntegerv(GL_TEXTURE_BINDING_2D) is the name generated",
                {bound == static_cast<GLint>(textures[1])});
    answers.Integers(NAMED(GL_ACTIVE_TEXTURE), 1);
    // Enabling GL_TEXTURE_2D is a state of the active unit. It is on for unit 1 and, after the
    // switch back, still off for unit 0, so the two answers should be 1 and 0.
    gl.glEnable(GL_TEXTURE_2D);
    answers.Enabled(NAMED(GL_TEXTURE_2D));
    gl.glActiveTexture(GL_TEXTURE0);
    answers.Enabled(NAMED(GL_TEXTURE_2D));
    // OpenGL ES creates a texture when an unused name is first bound, even without glGenTextures.
    // The calls down to the filter query then work on this texture.
    gl.glBindTexture(GL_TEXTURE_2D, 4242);
    answers.Add("glIsTexture(a name bound without glGenTextures)", {gl.glIsTexture(4242)});
    answers.Add("glIsTexture(a name never used)", {gl.glIsTexture(4343)});
    const GLint crop[] = {1, 2, 30, -40};
    // A negative height is valid in a crop rectangle and has to be returned with its sign.
    gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    GLint cropBack[4] = {};
    gl.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, cropBack);
    answers.Add("glGetTexParameteriv(GL_TEXTURE_CROP_RECT_OES)", {cropBack[0], cropBack[1], cropBack[2], cropBack[3]});
    gl.glTexParameterx(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // An enumerant comes back unscaled, as it went in: the answer is the number of GL_LINEAR, not
    // that number times 65536.
    gl.glGetTexParameterxv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, fixed);
    answers.Add("glGetTexParameterxv(GL_TEXTURE_MIN_FILTER)", {fixed[0]});
    gl.glTexEnvx(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
    gl.glGetTexEnvxv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, fixed);
    answers.Add("glGetTexEnvxv(GL_TEXTURE_ENV_MODE)", {fixed[0]});
    const GLfixed envColour[] = {X(0.125), X(0.25), X(0.5), X(1)};
    gl.glTexEnvxv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, envColour);
    gl.glGetTexEnvxv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, fixed);
    answers.Add("glGetTexEnvxv(GL_TEXTURE_ENV_COLOR)", {fixed[0], fixed[1], fixed[2], fixed[3]});
    // textures[1] is still bound to unit 1; deleting it puts that binding back to 0.
    gl.glDeleteTextures(2, textures);
    answers.Add("glIsTexture(a deleted name)", {gl.glIsTexture(textures[0])});

    // Arrays: a fixed-point client array once a draw has sent it, and a byte buffer used for coordinates.
    const GLfixed points[] = {0, 0, X(0.5), X(0.5)};
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    gl.glVertexPointer(2, GL_FIXED, 12, points);
    // A single point reads only the first 8 bytes. With a stride of 12, a second one would need
    // bytes 12 to 19, past the 16 bytes of the array.
    gl.glDrawArrays(GL_POINTS, 0, 1);
    answers.Integers(NAMED(GL_VERTEX_ARRAY_TYPE), 1);
    answers.Integers(NAMED(GL_VERTEX_ARRAY_STRIDE), 1);
    answers.Integers(NAMED(GL_VERTEX_ARRAY_SIZE), 1);
    answers.Enabled(NAMED(GL_VERTEX_ARRAY));
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    // A name from glGenBuffers becomes a buffer object when first bound, so this answer should be
    // 0 and the one after the bind 1.
    answers.Add("glIsBuffer(a name generated, never bound)", {gl.glIsBuffer(buffer)});
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const GLbyte bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof bytes, bytes, GL_DYNAMIC_DRAW);
    gl.glTexCoordPointer(2, GL_BYTE, 0, nullptr);
    GLint size = 0, usage = 0;
    // Asked after the bytes were named as GL_BYTE coordinates, so the answer must still be the 8
    // bytes handed over, whatever is done with them internally.
    gl.glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    gl.glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_USAGE, &usage);
    answers.Add("glGetBufferParameteriv(GL_BUFFER_SIZE) of 8 bytes used as GL_BYTE coordinates", {size});
    answers.Add("glGetBufferParameteriv(GL_BUFFER_USAGE)", {usage});
    answers.Integers(NAMED(GL_TEXTURE_COORD_ARRAY_TYPE), 1);
    answers.Add("glIsBuffer(a name bound)", {gl.glIsBuffer(buffer)});
    // The binding query below should therefore report 0.
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);
    answers.Integers(NAMED(GL_ARRAY_BUFFER_BINDING), 1);

    // Errors.
    answers.Error("the calls above");
    // Errors from the long run of calls above have just been reported and cleared, so the errors
    // provoked from here on are attributed to the right call.
    gl.glEnable(0x1234);
    answers.Error("glEnable(0x1234)");
    gl.glActiveTexture(GL_TEXTURE0 + 8);
    answers.Error("glActiveTexture(GL_TEXTURE8)");
    gl.glTexEnvx(GL_TEXTURE_ENV, 0x1234, GL_MODULATE);
    answers.Error("glTexEnvx(0x1234, GL_MODULATE)");
    return answers.text();
}

std::string QueriesOfOpenGlEs2(const GlesApi& gl) {
    gl.glViewport(0, 0, kGlesSceneSize, kGlesSceneSize);
    Answers answers(gl);
    answers.Integers(NAMED(GL_MAX_VERTEX_ATTRIBS), 1);
    answers.Integers(NAMED(GL_MAX_VERTEX_UNIFORM_VECTORS), 1);
    answers.Integers(NAMED(GL_MAX_VARYING_VECTORS), 1);
    answers.Integers(NAMED(GL_MAX_FRAGMENT_UNIFORM_VECTORS), 1);
    answers.Integers(NAMED(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS), 1);
    answers.Integers(NAMED(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS), 1);
    answers.Integers(NAMED(GL_MAX_TEXTURE_IMAGE_UNITS), 1);
    answers.Integers(NAMED(GL_MAX_TEXTURE_SIZE), 1);
    answers.Integers(NAMED(GL_MAX_CUBE_MAP_TEXTURE_SIZE), 1);
    answers.Integers(NAMED(GL_MAX_RENDERBUFFER_SIZE), 1);
    answers.Integers(NAMED(GL_MAX_VIEWPORT_DIMS), 2);
    answers.Integers(NAMED(GL_NUM_SHADER_BINARY_FORMATS), 1);
    answers.Booleans(NAMED(GL_SHADER_COMPILER), 1);
    answers.Integers(NAMED(GL_IMPLEMENTATION_COLOR_READ_FORMAT), 1);
    answers.Integers(NAMED(GL_IMPLEMENTATION_COLOR_READ_TYPE), 1);
    answers.Integers(NAMED(GL_NUM_COMPRESSED_TEXTURE_FORMATS), 1);
    answers.Integers(NAMED(GL_SAMPLE_BUFFERS), 1);
    answers.Integers(NAMED(GL_VIEWPORT), 4);
    // Reads and clears the error separately, so that an unsupported limit is not blamed on the
    // shader calls.
    answers.Error("the limits");

    const GLuint program = CompileProgram(gl, kVertexShader, kFragmentShader);
    // Reused for the single-value queries below. A query that fails leaves the previous answer in
    // it, which the error reported at the end of the section then explains.
    GLint value = 0;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &value);
    answers.Add("glGetProgramiv(GL_LINK_STATUS)", {value});
    gl.glGetProgramiv(program, GL_ACTIVE_ATTRIBUTES, &value);
    answers.Add("glGetProgramiv(GL_ACTIVE_ATTRIBUTES)", {value});
    gl.glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &value);
    answers.Add("glGetProgramiv(GL_ACTIVE_UNIFORMS)", {value});
    answers.Add("glGetAttribLocation(a_uv)", {gl.glGetAttribLocation(program, "a_uv")});
    GLuint shaders[2] = {};
    GLsizei count = 0;
    // The shaders are still there despite glDeleteShader in CompileProgram, since the program
    // holds on to them. The vertex shader was attached first, and shaders[0] is taken to be that
    // one.
    gl.glGetAttachedShaders(program, 2, &count, shaders);
    answers.Add("glGetAttachedShaders() count", {count});
    gl.glGetShaderiv(shaders[0], GL_COMPILE_STATUS, &value);
    answers.Add("glGetShaderiv(GL_COMPILE_STATUS)", {value});
    gl.glGetShaderiv(shaders[0], GL_DELETE_STATUS, &value);
    answers.Add("glGetShaderiv(GL_DELETE_STATUS)", {value});
    // The length counts the terminating NUL and refers to the text that was given, so editing
    // kVertexShader changes this answer.
    gl.glGetShaderiv(shaders[0], GL_SHADER_SOURCE_LENGTH, &value);
    answers.Add("glGetShaderiv(GL_SHADER_SOURCE_LENGTH) of the vertex shader", {value});
    GLint range[2] = {}, precision = 0;
    // The range holds the base-2 logarithms of the smallest and largest magnitudes, and precision
    // the number of bits, so these are small integers and not the limits themselves.
    gl.glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_MEDIUM_FLOAT, range, &precision);
    answers.Add("glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_MEDIUM_FLOAT)", {range[0], range[1], precision});
    // The program has three active uniforms: the transform, the sampler and the tint. Two are
    // listed, in whatever order the implementation numbers them.
    for (GLuint index = 0; index < 2; ++index) {
        char name[64] = {};
        GLint size = 0;
        GLenum type = 0;
        gl.glGetActiveUniform(program, index, sizeof name, nullptr, &size, &type, name);
        answers.Add(std::string("glGetActiveUniform(") + std::to_string(index) + ") " + name, {size, type});
    }
    gl.glUseProgram(program);
    const GLint tint = gl.glGetUniformLocation(program, "u_tint");
    gl.glUniform4f(tint, 0.5f, 0.25f, 0.125f, 1.0f);
    GLfloat floats[4] = {};
    // Binary fractions were chosen for the tint, so they survive exactly: red 0.5 reads 500 and
    // blue 0.125 reads 125.
    gl.glGetUniformfv(program, tint, floats);
    answers.Add("glGetUniformfv(u_tint)", {std::llround(floats[0] * 1000), std::llround(floats[2] * 1000)});

    // Attributes: a fixed-point client array once a draw has sent it.
    const GLfixed positions[] = {0, 0, X(0.5), 0, 0, X(0.5)};
    gl.glVertexAttribPointer(0, 2, GL_FIXED, GL_FALSE, 0, positions);
    gl.glEnableVertexAttribArray(0);
    // No array is enabled for attribute 3 here, so the draw uses this constant for all vertices.
    // It is read back below.
    gl.glVertexAttrib4f(3, 0.25f, 0.5f, 0.75f, 1.0f);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    GLint attribute[4] = {};
    // GL_FIXED must be reported as given, even if the data was sent to the driver in another type.
    gl.glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_TYPE, attribute);
    answers.Add("glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_TYPE) after a GL_FIXED array", {attribute[0]});
    gl.glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, attribute);
    answers.Add("glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED)", {attribute[0]});
    gl.glGetVertexAttribfv(3, GL_CURRENT_VERTEX_ATTRIB, floats);
    answers.Add("glGetVertexAttribfv(3, GL_CURRENT_VERTEX_ATTRIB)",
                {std::llround(floats[0] * 1000), std::llround(floats[1] * 1000), std::llround(floats[2] * 1000)});
    // Once no longer in use the program is deleted immediately, so glIsProgram should answer 0.
    gl.glUseProgram(0);
    gl.glDeleteProgram(program);
    answers.Add("glIsProgram(a deleted program)", {gl.glIsProgram(program)});
    answers.Error("programs and attributes");

    // A framebuffer with a texture and a renderbuffer.
    GLuint texture = 0, framebuffer = 0, renderbuffer = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    // Reserves storage without contents, which is sufficient for a render target; the clear below
    // fills it.
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 32, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.glGenFramebuffers(1, &framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    gl.glGenRenderbuffers(1, &renderbuffer);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    // The depth storage has the size of the texture, 32 x 16, since OpenGL ES 2.0 requires equal
    // sizes for a complete framebuffer.
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, 32, 16);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffer);
    // A complete framebuffer answers 36053, the value of GL_FRAMEBUFFER_COMPLETE.
    answers.Add("glCheckFramebufferStatus()", {gl.glCheckFramebufferStatus(GL_FRAMEBUFFER)});
    gl.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &value);
    answers.Add("glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE)", {value});
    gl.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &value);
    // As with the texture binding, equality is reported, because the number itself may differ
    // between implementations.
    answers.Add("glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME) is the texture",
                {value == static_cast<GLint>(texture)});
    gl.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &value);
    answers.Add("glGetRenderbufferParameteriv(GL_RENDERBUFFER_WIDTH)", {value});
    answers.Add("glIsFramebuffer()", {gl.glIsFramebuffer(framebuffer)});
    answers.Add("glIsRenderbuffer()", {gl.glIsRenderbuffer(renderbuffer)});
    gl.glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    GLubyte pixel[4] = {};
    // The clear went to the attached texture and not to the surface, so the expected pixel is 0
    // 255 0 255.
    gl.glReadPixels(3, 3, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    answers.Add("glReadPixels() of the cleared texture", {pixel[0], pixel[1], pixel[2], pixel[3]});
    // Returns rendering to the surface before the framebuffer is deleted.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDeleteFramebuffers(1, &framebuffer);
    gl.glDeleteRenderbuffers(1, &renderbuffer);
    answers.Add("glIsFramebuffer(a deleted framebuffer)", {gl.glIsFramebuffer(framebuffer)});
    answers.Error("framebuffers");
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The 32 x 16 texture is still bound and survives the framebuffer it was attached to. An error
    // here would be reported together with the next call.
    gl.glGenerateMipmap(GL_TEXTURE_2D);
    // No program is in use, so this is an invalid operation whatever the location.
    gl.glUniform1f(999, 1.0f);
    answers.Error("glUniform1f() without a program");
    return answers.text();
}

// The text of a shader source as an answer: printable, with escapes for the rest.
std::string Quoted(const GLchar* text, GLsizei length) {
    std::string quoted = "\"";
    for (GLsizei i = 0; i < length; ++i) {
        // A plain char may be signed; bytes above 127 would then be negative, compare below 32 and
        // print with extra digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            quoted += "\\n";
        } else if (c < 32 || c > 126 || c == '"' || c == '\\') {
            char escape[8];
            // Four characters and the NUL fit in the eight bytes. A quote or a backslash in the
            // source is also written in hexadecimal, so a backslash in the result always starts an
            // escape, and a NUL shows as \x00.
            snprintf(escape, sizeof escape, "\\x%02x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

// What a program reads back of the shaders it gave: the text as given (strings joined, explicit lengths honoured),
// its length with the NUL, whole and cut short.
std::string ShaderSourcesOfOpenGlEs2(const GlesApi& gl) {
    Answers answers(gl);
    // When lengths are given there must be one for each string, because glShaderSource reads as
    // many lengths as strings.
    struct Given {
        const char* name;
        std::vector<const GLchar*> strings;
        std::vector<GLint> lengths;  // none: every string ends at its NUL
    };
    const Given sources[] = {
        {"one text", {kVertexShader}, {}},
        {"three texts", {"#version 100\n", "precision mediump float;\n", "void main() { gl_FragColor = vec4(1.0); }\n"},
         {}},
        {"explicit lengths", {"precision mediump float;UNUSED", "\nvoid main() {}\n// the end", "unused"}, {24, -1, 0}},
        {"an empty text", {""}, {}},
        {"a length of zero", {"void main() {}\n"}, {0}},
    };
    for (const Given& given : sources) {
        const GLuint shader = gl.glCreateShader(GL_FRAGMENT_SHADER);
        // In the case with explicit lengths, 24 cuts the first string right before UNUSED, -1
        // means up to the NUL, and 0 drops the last string. That leaves 24 + 26 = 50 characters,
        // so a reported length of 51 with the NUL.
        gl.glShaderSource(shader, static_cast<GLsizei>(given.strings.size()), given.strings.data(),
                          given.lengths.empty() ? nullptr : given.lengths.data());
        const std::string name = given.name;
        GLint length = -1;
        gl.glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
        answers.Add("glGetShaderiv(GL_SHADER_SOURCE_LENGTH) of " + name, {length});
        // The sizes ask for the whole text, for 9 characters and a NUL, for a NUL alone, and for
        // nothing.
        for (GLsizei size : {4096, 10, 1, 0}) {
            // Bytes that GL did not write stay Z, so a missing terminator shows in the answer. The
            // buffer is larger than the sizes asked for, except the first, which it equals.
            std::vector<GLchar> text(4096, 'Z');
            GLsizei written = -1;
            gl.glGetShaderSource(shader, size, &written, text.data());
            // One more than written, to show the NUL too, but no further than the size asked for.
            // A size of 10 with 9 written shows 10 bytes. A size of 0 shows none, and neither does
            // a written still at -1.
            const GLsizei shown = std::clamp<GLsizei>(written + 1, 0, std::min<GLsizei>(size, 4096));
            answers.Add("glGetShaderSource(" + std::to_string(size) + ") length of " + name, {written});
            answers.Text("glGetShaderSource(" + std::to_string(size) + ") of " + name, Quoted(text.data(), shown));
        }
        gl.glCompileShader(shader);
        // Compiling must not replace the text the program sees, so the length should equal the one
        // reported before.
        gl.glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
        answers.Add("glGetShaderiv(GL_SHADER_SOURCE_LENGTH) of " + name + " compiled", {length});
        gl.glDeleteShader(shader);
    }
    answers.Error("the sources");

    // A shader without a source, one whose source is given twice, and names that are no shader.
    const GLuint shader = gl.glCreateShader(GL_VERTEX_SHADER);
    GLint length = -1;
    gl.glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
    answers.Add("glGetShaderiv(GL_SHADER_SOURCE_LENGTH) without a source", {length});
    // If the call writes nothing, this word appears in the answer. The rest of the array is zero,
    // so strlen finds an end either way.
    GLchar text[16] = "untouched";
    GLsizei written = -1;
    gl.glGetShaderSource(shader, sizeof text, &written, text);
    answers.Add("glGetShaderSource() length without a source", {written});
    answers.Text("glGetShaderSource() without a source", Quoted(text, static_cast<GLsizei>(strlen(text))));
    const GLchar* first = "void main() { gl_Position = vec4(0.0); }\n";
    const GLchar* second = "void main() { gl_Position = vec4(1.0); }";
    gl.glShaderSource(shader, 1, &first, nullptr);
    // The second source replaces the first and is not appended. It lacks the final newline, so the
    // length with the NUL is 41 and not 42, which tells the two apart.
    gl.glShaderSource(shader, 1, &second, nullptr);
    gl.glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
    answers.Add("glGetShaderiv(GL_SHADER_SOURCE_LENGTH) of a source given twice", {length});
    const GLuint program = gl.glCreateProgram();
    // Shaders and programs share one set of names, so this name exists but is of the wrong kind, a
    // different error from a name that does not exist.
    gl.glGetShaderSource(program, sizeof text, &written, text);
    answers.Error("glGetShaderSource() of a program");
    // The sum is above both names in use here, so it should belong to no object.
    gl.glGetShaderSource(shader + program + 100, sizeof text, &written, text);
    answers.Error("glGetShaderSource() of no object");
    gl.glGetShaderSource(shader, -1, &written, text);
    answers.Error("glGetShaderSource() with a negative size");
    gl.glDeleteShader(shader);
    gl.glDeleteProgram(program);
    // The shader is attached to nothing, so it was deleted at once and its name is no longer
    // valid.
    gl.glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
    answers.Error("glGetShaderiv(GL_SHADER_SOURCE_LENGTH) of a deleted shader");
    return answers.text();
}

// The arrays of two elements and the single vec4 are there for ErrorsOfOpenGlEs2, which passes
// counts that do and do not fit them. The sum uses every element, which keeps them active.
const char kUniformFragmentShader[] =
    "precision mediump float;\n"
    "uniform sampler2D u_textures[2];\n"
    "uniform float u_weights[2];\n"
    "uniform vec4 u_tint;\n"
    "varying mediump vec2 v_uv;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(u_textures[0], v_uv) * u_weights[0] +\n"
    "                   texture2D(u_textures[1], v_uv) * u_weights[1] + u_tint;\n"
    "}\n";


// Pairs the label printed in the answer with the calls to make. The closures built below capture
// local variables by reference, so they must run before the function that made them returns.
struct WrongCall {
    std::string call;
    std::function<void()> run;
};

// Runs each call, repeated, and answers the error it left.
std::string ErrorsOf(const GlesApi& gl, const std::vector<WrongCall>& calls) {
    Answers answers(gl);
    // Takes away an error left by the setup, so that it is not counted against the first call.
    answers.Error("the start");
    for (const WrongCall& call : calls) {
        // GL keeps the first error until it is read, so any number of repeats should give a single
        // answer. If errors piled up instead, the surplus would appear in the answers of the calls
        // that follow.
        for (int i = 0; i < kGlesWrongCallRepeats; ++i) call.run();
        answers.Error(call.call);
    }
    return answers.text();
}

// Calls outside the limits OpenGL ES 2.0 answers (each side's own: attributes and texture units) and outside its
// rules for attributes, texture units and uniform arrays.
std::string ErrorsOfOpenGlEs2(const GlesApi& gl) {
    gl.glViewport(0, 0, kGlesSceneSize, kGlesSceneSize);
    GLint attributes = 0, units = 0;
    gl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &attributes);
    gl.glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
    // Valid attributes are 0 to beyond - 1, so beyond is the first one outside. The other value is
    // -1 as an unsigned number, the largest possible index.
    const GLuint beyond = static_cast<GLuint>(attributes), none = 0xFFFFFFFFu;
    const GLenum lastUnit = GL_TEXTURE0 + units - 1;
    const GLuint program = CompileProgram(gl, kVertexShader, kUniformFragmentShader);
    gl.glUseProgram(program);
    const GLint textures = gl.glGetUniformLocation(program, "u_textures");
    const GLint weights = gl.glGetUniformLocation(program, "u_weights");
    const GLint tint = gl.glGetUniformLocation(program, "u_tint");
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    // Stays bound during the calls, so that the null pointers passed to glVertexAttribPointer are
    // offsets into a buffer and an error can come only from the other arguments.
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const GLfloat data[16] = {};
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof data, data, GL_STATIC_DRAW);
    const GLfloat four[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // Sized for the largest use: glUniform4fv with a count of 2 may read eight floats, and an
    // attribute query may write four.
    GLfloat floats[16] = {};
    GLint ints[16] = {};
    void* pointer = nullptr;
    char name[32] = {};
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    // The first unit is valid and the second is one too many, which checks that the whole array is
    // looked at and not just its first element.
    const GLint samplers[2] = {1, units};
    // Valid calls are mixed in, so a check that is too strict shows as well. Uniform location -1
    // is silently ignored, and a count running past the end of an array is cut to fit, while a
    // count of 2 for a uniform that is no array is an error. The order matters where a call takes
    // effect: the last texture unit stays active after its row.
    const std::vector<WrongCall> calls = {
        {"glEnableVertexAttribArray(-1)", [&] { gl.glEnableVertexAttribArray(none); }},
        {"glEnableVertexAttribArray(GL_MAX_VERTEX_ATTRIBS)", [&] { gl.glEnableVertexAttribArray(beyond); }},
        {"glEnableVertexAttribArray(GL_MAX_VERTEX_ATTRIBS - 1), glDisableVertexAttribArray(the same)",
         [&] {
             // The highest valid attribute; switching it off again keeps an array without data
             // from being enabled later on.
             gl.glEnableVertexAttribArray(beyond - 1);
             gl.glDisableVertexAttribArray(beyond - 1);
         }},
        {"glDisableVertexAttribArray(-1)", [&] { gl.glDisableVertexAttribArray(none); }},
        {"glDisableVertexAttribArray(GL_MAX_VERTEX_ATTRIBS)", [&] { gl.glDisableVertexAttribArray(beyond); }},
        {"glVertexAttrib4f(GL_MAX_VERTEX_ATTRIBS)", [&] { gl.glVertexAttrib4f(beyond, 1, 2, 3, 4); }},
        {"glVertexAttrib4fv(-1)", [&] { gl.glVertexAttrib4fv(none, four); }},
        {"glGetVertexAttribfv(GL_MAX_VERTEX_ATTRIBS, GL_CURRENT_VERTEX_ATTRIB)",
         [&] { gl.glGetVertexAttribfv(beyond, GL_CURRENT_VERTEX_ATTRIB, floats); }},
        {"glGetVertexAttribiv(-1, GL_VERTEX_ATTRIB_ARRAY_ENABLED)",
         [&] { gl.glGetVertexAttribiv(none, GL_VERTEX_ATTRIB_ARRAY_ENABLED, ints); }},
        {"glGetVertexAttribPointerv(GL_MAX_VERTEX_ATTRIBS)",
         [&] { gl.glGetVertexAttribPointerv(beyond, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer); }},
        {"glBindAttribLocation(GL_MAX_VERTEX_ATTRIBS)", [&] { gl.glBindAttribLocation(program, beyond, "a_more"); }},
        {"glVertexAttribPointer(GL_MAX_VERTEX_ATTRIBS) into a buffer",
         [&] { gl.glVertexAttribPointer(beyond, 2, GL_FLOAT, GL_FALSE, 0, nullptr); }},
        {"glVertexAttribPointer(-1) into a buffer",
         [&] { gl.glVertexAttribPointer(none, 2, GL_FLOAT, GL_FALSE, 0, nullptr); }},
        {"glVertexAttribPointer(size 5) into a buffer",
         [&] { gl.glVertexAttribPointer(0, 5, GL_FLOAT, GL_FALSE, 0, nullptr); }},
        {"glVertexAttribPointer(size 0) into a buffer",
         [&] { gl.glVertexAttribPointer(0, 0, GL_FLOAT, GL_FALSE, 0, nullptr); }},
        {"glVertexAttribPointer(stride -4) into a buffer",
         [&] { gl.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, -4, nullptr); }},
        {"glVertexAttribPointer(type 0x140a) into a buffer",
         [&] { gl.glVertexAttribPointer(0, 2, 0x140A, GL_FALSE, 0, nullptr); }},
        {"glVertexAttribPointer(GL_FIXED, size 1) into a buffer",
         [&] { gl.glVertexAttribPointer(0, 1, GL_FIXED, GL_FALSE, 0, nullptr); }},
        {"glActiveTexture(GL_TEXTURE0 + GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)",
         [&] { gl.glActiveTexture(GL_TEXTURE0 + units); }},
        {"glActiveTexture(GL_TEXTURE0 - 1)", [&] { gl.glActiveTexture(GL_TEXTURE0 - 1); }},
        {"glActiveTexture(the last unit)", [&] { gl.glActiveTexture(lastUnit); }},
        {"glUniform1i(a sampler, GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)", [&] { gl.glUniform1i(textures, units); }},
        {"glUniform1i(a sampler, -1)", [&] { gl.glUniform1i(textures, -1); }},
        {"glUniform1i(a sampler, the last unit)", [&] { gl.glUniform1i(textures + 1, units - 1); }},
        {"glUniform1iv(a sampler array, 2, {1, GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS})",
         [&] { gl.glUniform1iv(textures, 2, samplers); }},
        {"glUniform1fv(an array of 2, count 3)", [&] { gl.glUniform1fv(weights, 3, four); }},
        {"glUniform1fv(an array, count -1)", [&] { gl.glUniform1fv(weights, -1, four); }},
        {"glUniform4fv(a vec4, count 2)", [&] { gl.glUniform4fv(tint, 2, floats); }},
        {"glUniform4fv(location -1)", [&] { gl.glUniform4fv(-1, 1, four); }},
        {"glUniform1f(a vec4)", [&] { gl.glUniform1f(tint, 1.0f); }},
        {"glGetActiveAttrib(past the active attributes)",
         [&] { gl.glGetActiveAttrib(program, 99, sizeof name, &length, &size, &type, name); }},
        {"glGetActiveUniform(past the active uniforms)",
         [&] { gl.glGetActiveUniform(program, 99, sizeof name, &length, &size, &type, name); }},
        {"glDrawArrays(first -1)", [&] { gl.glDrawArrays(GL_TRIANGLES, -1, 3); }},
        {"glDrawArrays(count -1)", [&] { gl.glDrawArrays(GL_TRIANGLES, 0, -1); }},
        // The first error stays: one the desktop found, then one of the limits, and the other way round.
        {"glEnable(0x1234), glEnableVertexAttribArray(-1)",
         [&] {
             gl.glEnable(0x1234);
             gl.glEnableVertexAttribArray(none);
         }},
        {"glActiveTexture(GL_TEXTURE0 - 1), glEnable(0x1234)",
         [&] {
             gl.glActiveTexture(GL_TEXTURE0 - 1);
             gl.glEnable(0x1234);
         }},
        {"nothing wrong", [] {}},
    };
    std::string text = ErrorsOf(gl, calls);
    // The closures have run by now, so what they refer to can be released.
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);
    gl.glUseProgram(0);
    gl.glDeleteProgram(program);
    return text;
}

// The same for OpenGL ES 1.1: texture units, the fixed-function arrays, and compressed images whose level or size
// is not what their format and dimensions need.
std::string ErrorsOfOpenGlEs1(const GlesApi& gl) {
    BeginFixedFunction(gl, 0, 0, 0);
    GLint units = 0, largest = 0;
    gl.glGetIntegerv(GL_MAX_TEXTURE_UNITS, &units);
    gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    // Counts the levels of a full mipmap chain for the largest texture: for 4096 the loop ends at
    // 13, since 1 << 12 is 4096 and 1 << 13 is more. A level of -(levels + 1) is thus beyond what
    // any texture can have.
    GLint levels = 1;
    while ((GLint {1} << levels) <= largest) ++levels;
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    // Bound for the pointer calls below, so that their null pointers are offsets and the size,
    // stride or type is the sole cause of an error.
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const GLfixed data[16] = {};
    gl.glBufferData(GL_ARRAY_BUFFER, sizeof data, data, GL_STATIC_DRAW);
    // Leaves a texture bound, which the compressed uploads below then replace or fail to replace.
    MakeTexture(gl, 4, Checker);
    // Images of bytes bytes; a 4 x 4 GL_PALETTE4_RGB8_OES image has a palette of 16 entries of 3 bytes, then 16
    // indices of 4 bits.
    const auto compressed = [&](GLenum format, GLint level, GLsizei width, GLsizei height, GLint border,
                                GLsizei bytes) {
        // The image is exactly as long as the size announced to GL, so in the calls with too few
        // bytes a decoder that trusted the dimensions would read past its end.
        std::vector<uint8_t> image(static_cast<size_t>(std::max(bytes, 0)), 0x5A);
        gl.glCompressedTexImage2D(GL_TEXTURE_2D, level, format, width, height, border, bytes, image.data());
    };
    // Several of these are fine on desktop OpenGL but not in OpenGL ES 1.1, such as colours with
    // three components or of type GL_BYTE, so the checks have to come from the ES side. Sizes are
    // written as palette plus indices: 16 * 3 + 8 = 56 bytes is right for the 4 x 4 image, and the
    // rows with 7 and 9 miss it by one byte.
    const std::vector<WrongCall> calls = {
        {"glActiveTexture(GL_TEXTURE0 + GL_MAX_TEXTURE_UNITS)", [&] { gl.glActiveTexture(GL_TEXTURE0 + units); }},
        {"glClientActiveTexture(GL_TEXTURE0 + GL_MAX_TEXTURE_UNITS)",
         [&] { gl.glClientActiveTexture(GL_TEXTURE0 + units); }},
        {"glClientActiveTexture(the last unit)", [&] {
             // A valid call; unit 0 is selected again so that the texture coordinate rows below
             // work on the usual unit.
             gl.glClientActiveTexture(GL_TEXTURE0 + units - 1);
             gl.glClientActiveTexture(GL_TEXTURE0);
         }},
        {"glVertexPointer(size 5) into a buffer", [&] { gl.glVertexPointer(5, GL_FIXED, 0, nullptr); }},
        {"glVertexPointer(stride -4) into a buffer", [&] { gl.glVertexPointer(2, GL_FIXED, -4, nullptr); }},
        {"glColorPointer(size 3) into a buffer", [&] { gl.glColorPointer(3, GL_FIXED, 0, nullptr); }},
        {"glColorPointer(GL_BYTE) into a buffer", [&] { gl.glColorPointer(4, GL_BYTE, 0, nullptr); }},
        {"glTexCoordPointer(GL_UNSIGNED_BYTE) into a buffer",
         [&] { gl.glTexCoordPointer(2, GL_UNSIGNED_BYTE, 0, nullptr); }},
        {"glNormalPointer(GL_UNSIGNED_BYTE) into a buffer", [&] { gl.glNormalPointer(GL_UNSIGNED_BYTE, 0, nullptr); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, 4 x 4, level 0, its size)",
         [&] { compressed(GL_PALETTE4_RGB8_OES, 0, 4, 4, 0, 16 * 3 + 8); }},
        {"glCompressedTexImage2D(GL_PALETTE8_RGBA8_OES, 4 x 4, level -2, its size)",
         [&] { compressed(GL_PALETTE8_RGBA8_OES, -2, 4, 4, 0, 256 * 4 + 16 + 4 + 1); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, level -200000)",
         [&] { compressed(GL_PALETTE4_RGB8_OES, -200000, 4, 4, 0, 16 * 3 + 8); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, level 1)",
         [&] { compressed(GL_PALETTE4_RGB8_OES, 1, 4, 4, 0, 16 * 3 + 8); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, level -(the levels + 1))",
         [&] { compressed(GL_PALETTE4_RGB8_OES, -(levels + 1), 4, 4, 0, 16 * 3 + 8 + 4 + levels); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, the largest size, 64 bytes)",
         [&] { compressed(GL_PALETTE4_RGB8_OES, 0, largest, largest, 0, 64); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, 4 x 4, a byte short)",
         [&] { compressed(GL_PALETTE4_RGB8_OES, 0, 4, 4, 0, 16 * 3 + 7); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, 4 x 4, a byte over)",
         [&] { compressed(GL_PALETTE4_RGB8_OES, 0, 4, 4, 0, 16 * 3 + 9); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, wider than the largest)",
         [&] { compressed(GL_PALETTE4_RGB8_OES, 0, largest + 1, 1, 0, 16 * 3 + 1); }},
        {"glCompressedTexImage2D(GL_PALETTE4_RGB8_OES, border 1)",
         [&] { compressed(GL_PALETTE4_RGB8_OES, 0, 4, 4, 1, 16 * 3 + 8); }},
        {"glCompressedTexImage2D(GL_ETC1_RGB8_OES, 4 x 4, its size)",
         [&] { compressed(GL_ETC1_RGB8_OES, 0, 4, 4, 0, 8); }},
        {"glCompressedTexImage2D(GL_ETC1_RGB8_OES, 8 x 4, the size of 4 x 4)",
         [&] { compressed(GL_ETC1_RGB8_OES, 0, 8, 4, 0, 8); }},
        {"glCompressedTexImage2D(GL_ETC1_RGB8_OES, level -1)", [&] { compressed(GL_ETC1_RGB8_OES, -1, 4, 4, 0, 8); }},
        {"glCompressedTexImage2D(format 0x1234)", [&] { compressed(0x1234, 0, 4, 4, 0, 8); }},
        {"nothing wrong", [] {}},
    };
    std::string text = ErrorsOf(gl, calls);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);
    return text;
}

#undef NAMED

// Name, OpenGL ES version, draw function, query function. Exactly one of the two functions is set,
// which GlesRunScene relies on. Names must be unique, because GlesFindScene stops at the first
// match. A new scene needs only its function and a row here.
const std::vector<GlesScene> kScenes = {
    {"FixedArraysFromClientMemory", 1, FixedArraysFromClientMemory, nullptr},
    {"FixedArraysFromBuffers", 1, FixedArraysFromBuffers, nullptr},
    {"FixedBufferDrawnInParts", 1, FixedBufferDrawnInParts, nullptr},
    {"MultitextureWithCoordinateFixup", 1, MultitextureWithCoordinateFixup, nullptr},
    {"DrawTextureWithCrop", 1, DrawTextureWithCrop, nullptr},
    {"ClipPlanesAndLightsInFixedPoint", 1, ClipPlanesAndLightsInFixedPoint, nullptr},
    {"PalettedTextures", 1, PalettedTextures, nullptr},
    {"Etc1Textures", 1, Etc1Textures, nullptr},
    {"GlslEsShaders", 2, GlslEsShaders, nullptr},
    {"QueriesOfOpenGlEs1", 1, nullptr, QueriesOfOpenGlEs1},
    {"QueriesOfOpenGlEs2", 2, nullptr, QueriesOfOpenGlEs2},
    {"ShaderSourcesOfOpenGlEs2", 2, nullptr, ShaderSourcesOfOpenGlEs2},
    {"ErrorsOfOpenGlEs1", 1, nullptr, ErrorsOfOpenGlEs1},
    {"ErrorsOfOpenGlEs2", 2, nullptr, ErrorsOfOpenGlEs2},
};

}  // namespace

// The vector is built during static initialization, so it should not be used from the initializers
// of other source files.
const std::vector<GlesScene>& GlesScenes() { return kScenes; }

// The pointer refers to an element of kScenes and stays valid for the life of the program. An
// unknown name gives a null pointer, which callers must check.
const GlesScene* GlesFindScene(const std::string& name) {
    for (const GlesScene& scene : kScenes)
        if (name == scene.name) return &scene;
    return nullptr;
}

// Uses OpenGL ES 1.1 calls and leaves the matrices alone, since clears and glDrawTex work in
// window pixels. The layer must have at least kGlesSceneSize texels each way for the crop to make
// sense.
void GlesComposeFrame(const GlesApi& gl, GLuint layer, int width, int height) {
    gl.glViewport(0, 0, width, height);
    // Blending and the depth test may still be on from earlier drawing; either could change or
    // reject the layer's pixels.
    gl.glDisable(GL_BLEND);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glClearColor(0.1f, 0.2f, 0.6f, 1.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glEnable(GL_SCISSOR_TEST);
    // A scissored clear fills a plain rectangle without any geometry. It starts at 8 and is 16
    // larger than the layer drawn at 16, so a border of 8 pixels shows on all four sides.
    gl.glScissor(8, 8, kGlesSceneSize + 16, kGlesSceneSize + 16);
    gl.glClearColor(1.0f, 0.85f, 0.1f, 1.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    // A 32 x 16 mark in the upper right corner, 8 pixels from both edges: it ends at width - 8 and
    // height - 8.
    gl.glScissor(width - 40, height - 24, 32, 16);
    gl.glClearColor(0.9f, 0.1f, 0.2f, 1.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    // Without this the layer would be clipped to the small mark.
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, layer);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Crop and target have the same size, so one texel covers one pixel and nearest filtering
    // copies the layer unchanged.
    const GLint crop[4] = {0, 0, kGlesSceneSize, kGlesSceneSize};
    gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    // Takes the texel as it is; the default mode would multiply it by the current colour.
    gl.glTexEnvx(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    gl.glEnable(GL_TEXTURE_2D);
    gl.glDrawTexiOES(16, 16, 0, kGlesSceneSize, kGlesSceneSize);
    gl.glDisable(GL_TEXTURE_2D);
    gl.glFinish();
}

// Returns the text of a query scene, or the pixels of a drawn one: RGBA, four bytes each, bottom
// row first. A context of the scene's OpenGL ES version must be current and its surface at least
// kGlesSceneSize pixels each way.
std::string GlesRunScene(const GlesApi& gl, const GlesScene& scene) {
    if (scene.query != nullptr) return scene.query(gl);
    scene.draw(gl);
    // Filled with zeros, so a failed read gives a known result. The cast comes before the
    // multiplication, so the product is worked out in size_t.
    std::string pixels(static_cast<size_t>(kGlesSceneSize) * kGlesSceneSize * 4, '\0');
    // Rows of four-byte pixels are a multiple of 4 long in any case, so no padding gets between
    // them and the string has exactly the right size.
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.glReadPixels(0, 0, kGlesSceneSize, kGlesSceneSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// ------------------------------------------------------------------------------------------ benchmark workloads

namespace {

using Clock = std::chrono::steady_clock;

// Waits until everything sent before has been carried out: a guest's glFinish has no reply, its glGetError has.
double SecondsSince(const GlesApi& gl, Clock::time_point start) {
    gl.glFinish();
    gl.glGetError();
    // The clock is read after the two calls, so the time includes the work itself and not just the
    // sending of it. The benchmarks also call this for the wait alone and drop the result.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Returns the seconds for all count draws together. Fixed-point and float positions take the same
// 8 bytes a vertex, so comparing the two types shows what the type itself costs. Any type other
// than GL_FIXED gets the float data, so GL_FLOAT is the one to pass.
double GlesBenchClientArrayDraws(const GlesApi& gl, GLenum type, int count) {
    BeginFixedFunction(gl, 0, 0, 0);
    constexpr int kVertices = 1000;
    std::vector<GLfloat> floats;
    std::vector<GLfixed> fixed;
    for (int i = 0; i < kVertices; ++i) {
        // The integer division i / 2 gives two vertices the same x, one at -0.2 and one at 0.2,
        // which makes a band. Vertices 0 and 1 are at -1; 998 and 999 are at -1 + 2 * 499 / 500 =
        // 0.996.
        const double x = -1 + 2.0 * (i / 2) / (kVertices / 2), y = i % 2 ? 0.2 : -0.2;
        floats.insert(floats.end(), {static_cast<GLfloat>(x), static_cast<GLfloat>(y)});
        fixed.insert(fixed.end(), {X(x), X(y)});
    }
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    // Both arrays were filled beforehand, so preparing the data is not part of the time. The
    // pointer stays valid because the vectors are not touched again.
    gl.glVertexPointer(2, type, 0, type == GL_FIXED ? static_cast<const void*>(fixed.data()) : floats.data());
    gl.glColor4x(X(1), X(0.5), 0, X(1));
    gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, kVertices);  // compiles what the draws need
    // Waits for the setup and the first draw, so their cost does not fall into the measured span.
    SecondsSince(gl, Clock::now());
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, kVertices);
    return SecondsSince(gl, start);
}

// Returns the total seconds for count rectangles, after one has been drawn outside the
// measurement.
double GlesBenchDrawTexture(const GlesApi& gl, int count) {
    BeginFixedFunction(gl, 0, 0, 0);
    MakeTexture(gl, 16, [](int s, int t) { return Quadrants(s, t, 16); });
    gl.glEnable(GL_TEXTURE_2D);
    const GLint crop[] = {0, 0, 16, 16};
    gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    gl.glDrawTexiOES(0, 0, 0, 16, 24);
    SecondsSince(gl, Clock::now());
    const auto start = Clock::now();
    // The position changes from draw to draw and repeats after 240 of them. At most the right edge
    // is at 47 + 16 = 63 and the top edge at 39 + 24 = 63, so the same number of pixels is drawn
    // each time on a surface of 64 x 64 or more.
    for (int i = 0; i < count; ++i) gl.glDrawTexiOES(i % 48, i % 40, 0, 16, 24);
    return SecondsSince(gl, start);
}

// Measures the first use of a buffer as GL_FIXED positions, so there is deliberately no draw
// before the clock starts. The byte count must be a multiple of 4, as glBufferData reads that many
// bytes from the vector, and at least 8 for the one vertex drawn.
double GlesBenchFixedBufferFirstUse(const GlesApi& gl, int bytes) {
    BeginFixedFunction(gl, 0, 0, 0);
    std::vector<GLfixed> positions(static_cast<size_t>(bytes) / 4);
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = X(i % 2 ? 0.25 : -0.25);
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    gl.glBufferData(GL_ARRAY_BUFFER, bytes, positions.data(), GL_STATIC_DRAW);
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    // The upload has to be finished before timing begins; otherwise it would be counted as part of
    // the first use.
    SecondsSince(gl, Clock::now());
    const auto start = Clock::now();
    // Here the buffer's contents are first declared to be fixed point, so this call belongs inside
    // the measured span.
    gl.glVertexPointer(2, GL_FIXED, 0, nullptr);
    // One point costs next to nothing to draw, so the time is mostly what the first use does with
    // the buffer as a whole.
    gl.glDrawArrays(GL_POINTS, 0, 1);
    // Taken before the cleanup, so unbinding and deleting the buffer are not included.
    const double seconds = SecondsSince(gl, start);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);
    return seconds;
}
