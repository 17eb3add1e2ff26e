// Textures under guest names, the array-buffer shadow and its conversions, fixed-point setters, the layer's own
// query answers and the refusals of names beyond what the layer tracks.

#include "Opengl/Host/PgaDecode.h"
#include "Opengl/Host/PgaFixed.h"
#include "Opengl/Host/PgaGlesLayer.h"
#include "Opengl/Host/PgaProcsGl.h"
#include "Tests/Opengl/GlesTestSupport.h"

#include <cstring>
#include <vector>

namespace {

// Reads the buffer bound on the desktop, past the layer, so it shows what a draw would really
// fetch. Asking for more than the buffer holds is a GL error and leaves the zeros in place.
std::vector<float> DesktopBufferFloats(int count) {
    std::vector<float> values(count);
    _gl.glGetBufferSubData(GL_ARRAY_BUFFER, 0, count * 4, values.data());
    return values;
}

// The desktop buffer's words, as they are.
std::vector<GLfixed> DesktopBufferWords(int count) {
    std::vector<GLfixed> values(count);
    _gl.glGetBufferSubData(GL_ARRAY_BUFFER, 0, count * 4, values.data());
    return values;
}

// Asks the desktop, not the layer, whose own answer may differ. There is room for one value, so
// pname must be a query with a single answer.
GLint DesktopInteger(GLenum pname) {
    GLint value = 0;
    _gl.glGetIntegerv(pname, &value);
    return value;
}

}  // namespace

using GlesObjectsTest = GlesLayerTest;

TEST_F(GlesObjectsTest, GuestTextureNames) {
    // A name bound before it was generated stands for a desktop texture of another name.
    // The desktop's next name: either the lowest free one or the one after the last handed out.
    GLuint first = 0, second = 0;
    // Two rounds tell the two ways of numbering apart. If both give 1, the lowest free name is
    // reused and next is 1; if they give 1 and then 2, the desktop counts on and next is 3.
    _gl.glGenTextures(1, &first);
    _gl.glDeleteTextures(1, &first);
    _gl.glGenTextures(1, &second);
    _gl.glDeleteTextures(1, &second);
    const GLuint next = second == first ? first : second + 1;
    // One past the next name: the bind below uses up next for its desktop texture, so the
    // following glGenTextures runs into the guest's name. With next 1 the guest's name is 2, its
    // desktop texture 1, and the generated name must not be 2.
    const GLuint guest = next + 1;
    pga_glBindTexture(GL_TEXTURE_2D, guest);
    EXPECT_EQ(pga_glIsTexture(guest), 1);
    GLint bound = 0;
    pga_glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, static_cast<GLint>(guest));
    const GLuint host = context->textureMap.at(guest)->hostName;
    EXPECT_NE(host, guest);
    EXPECT_EQ(DesktopInteger(GL_TEXTURE_BINDING_2D), static_cast<GLint>(host));

    // The desktop now hands out the guest's name: it is marked and another name is given instead.
    GLuint generated = 0;
    pga_glGenTextures(1, &generated);
    EXPECT_NE(generated, guest);
    EXPECT_EQ(context->textureMap.at(guest)->DeleteLocalAsGlobal, 1);
    pga_glBindTexture_global(GL_TEXTURE_2D, guest);
    pga_glBindTexture(GL_TEXTURE_2D, 0);
    // One delete has to remove both desktop textures: the one that stood for the guest's name and
    // the one the desktop handed out under that same number.
    pga_glDeleteTextures(1, &guest);
    EXPECT_EQ(_gl.glIsTexture(host), 0);
    EXPECT_EQ(_gl.glIsTexture(guest), 0);
    EXPECT_EQ(pga_glIsTexture(guest), 0);

    // A name the context never saw costs no desktop call; a deleted bound name is no longer bound.
    pga_glBindTexture(GL_TEXTURE_2D, generated);
    const GLuint unknown = 4000;
    pga_glDeleteTextures(1, &unknown);
    pga_glDeleteTextures(1, &generated);
    pga_glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
}

TEST_F(GlesObjectsTest, CropRectangleStaysInTheLayer) {
    GLuint texture = 0;
    pga_glGenTextures(1, &texture);
    pga_glBindTexture(GL_TEXTURE_2D, texture);
    // The negative height is a legal crop that flips the image. Desktop OpenGL has no such
    // parameter and would answer GL_INVALID_ENUM, so the missing error shows that the call was not
    // passed on.
    const GLint crop[4] = {0, 32, 32, -32};
    pga_glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, crop);
    EXPECT_EQ(pga_glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLint answer[4] = {};
    pga_glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_CROP_RECT_OES, answer);
    EXPECT_EQ(std::vector<GLint>(answer, answer + 4), std::vector<GLint>(crop, crop + 4));
}

TEST_F(GlesObjectsTest, ArrayBufferShadowNeverShrinksAndKeepsItsHead) {
    GLuint buffers[2] = {};
    pga_glGenBuffers(2, buffers);
    pga_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[0]);
    pga_glBufferData(GL_ELEMENT_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    // A buffer used only for indices is known by name but has no shadow record; at() would throw
    // if the name itself were missing.
    EXPECT_EQ(context->bufferMap.at(buffers[0]), nullptr);

    pga_glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
    const GLfixed head[4] = {0x10000, 0x20000, 0x30000, 0x40000};
    pga_glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    _gl.glBufferSubData(GL_ARRAY_BUFFER, 0, 16, head);  // written behind the layer's back: only the desktop has it
    ASSERT_NE(context->bufferMap.at(buffers[1]), nullptr);
    // Without initial data the record exists but holds no bytes yet.
    EXPECT_EQ(context->bufferMap.at(buffers[1])->data, nullptr);
    const GLfixed middle[2] = {0x8000, -0x8000};
    // Eight bytes at offset 16 make the layer allocate the shadow for all 64 bytes, not just for
    // the 24 up to the end of the write. The first 16 must then come from the desktop, or the draw
    // below would convert the wrong head.
    pga_glBufferSubData(GL_ARRAY_BUFFER, 16, 8, middle);
    const PgaVboParams& record = *context->bufferMap.at(buffers[1]);
    ASSERT_NE(record.data, nullptr);
    EXPECT_EQ(record.size, 64);

    // The first draw converts the fixed-point words it reads, head included; the buffer keeps its size.
    pga_glVertexPointerOffset(2, GL_FIXED, 0, 0);
    pga_glEnableClientState(GL_VERTEX_ARRAY);
    // Three vertices of two words read six words: 0x10000 / 65536 is 1, and so on up to 0x8000,
    // which is 0.5, and -0x8000, which is -0.5.
    pga_glDrawArrays(GL_POINTS, 0, 3);
    GLint size = 0;
    pga_glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 64);
    EXPECT_EQ(DesktopBufferFloats(6), std::vector<float>({1, 2, 3, 4, 0.5f, -0.5f}));
    EXPECT_EQ(DesktopInteger(GL_VERTEX_ARRAY_TYPE), GL_FLOAT);
}

TEST_F(GlesObjectsTest, FixedBufferConvertedAsDrawsReadItOnceUntilItChanges) {
    GLuint buffers[2] = {};
    pga_glGenBuffers(2, buffers);
    pga_glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    // Twelve vertices of two words: vertex i holds i + 1 and -(i + 1).
    std::vector<GLfixed> words;
    for (int i = 0; i < 12; ++i) words.insert(words.end(), {(i + 1) << 16, -((i + 1) << 16)});
    pga_glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(words.size() * 4), words.data(), GL_STATIC_DRAW);
    pga_glVertexPointerOffset(2, GL_FIXED, 0, 0);
    pga_glEnableClientState(GL_VERTEX_ARRAY);
    // The pointer call alone converts nothing; a draw converts the vertices it reads.
    EXPECT_EQ(DesktopBufferWords(24), words);
    // The buffer as it should look with just the listed vertices converted: their words hold the
    // bits of floats, the others are still fixed point. For vertex 4 these are words 8 and 9, now
    // 5.0f and -5.0f. Comparing whole words also catches a vertex converted too early.
    const auto converted = [&](std::initializer_list<int> vertices) {
        std::vector<GLfixed> expected = words;
        for (int vertex : vertices)
            for (int word : {2 * vertex, 2 * vertex + 1}) {
                const float value = static_cast<float>(words[word]) / 65536.0f;
                memcpy(&expected[word], &value, 4);
            }
        return expected;
    };
    pga_glDrawArrays(GL_POINTS, 4, 2);
    EXPECT_EQ(DesktopBufferWords(24), converted({4, 5}));
    // Indices from an element buffer: the vertices between the lowest and the highest, each converted once.
    pga_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    const GLushort indices[] = {7, 2};
    pga_glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
    PgaDecodeSetTrace(true);
    const std::string log = LogOf([] {
        // With an element buffer bound, the null pointer is an offset of 0 into it. Indices 7 and
        // 2 span vertices 2 to 7, of which 4 and 5 are floats already; converting those again
        // would read float bits as fixed point.
        pga_glDrawElements(GL_POINTS, 2, GL_UNSIGNED_SHORT, nullptr);
        pga_glDrawArrays(GL_POINTS, 2, 6);
    });
    PgaDecodeSetTrace(false);
    EXPECT_EQ(DesktopBufferWords(24), converted({2, 3, 4, 5, 6, 7}));
    // Vertices 2, 3, 6 and 7 are new, at 8 bytes each: 32. The second draw reads the same range
    // and must add no line.
    const std::string line = "For VertexPointer data of size 32 has been converted for VBO";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last match being the same place means there is exactly one.
    EXPECT_EQ(log.find("has been converted"), log.rfind("has been converted")) << "converted twice:\n" << log;

    // New data: what the draws read is converted again.
    pga_glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    // Replacing the data makes the buffer fixed point again, even though the new words equal the
    // old ones; a record of converted ranges kept from before would leave vertex 11 unconverted.
    pga_glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(words.size() * 4), words.data(), GL_STATIC_DRAW);
    EXPECT_EQ(DesktopBufferWords(24), words);
    pga_glDrawArrays(GL_POINTS, 11, 1);
    EXPECT_EQ(DesktopBufferWords(24), converted({11}));
    pga_glDisableClientState(GL_VERTEX_ARRAY);
}

TEST_F(GlesObjectsTest, FixedBufferConvertedOnceAndSubDataConvertedToo) {
    GLuint buffer = 0;
    pga_glGenBuffers(1, &buffer);
    pga_glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const GLfixed words[4] = {0x10000, 0x8000, -0x10000, 0};
    pga_glBufferData(GL_ARRAY_BUFFER, 16, words, GL_STATIC_DRAW);
    pga_glEnableClientState(GL_VERTEX_ARRAY);
    PgaDecodeSetTrace(true);
    const std::string log = LogOf([] {
        pga_glVertexPointerOffset(2, GL_FIXED, 0, 0);
        pga_glDrawArrays(GL_POINTS, 0, 2);
        // Setting the same pointer again must not make the layer forget that the buffer has been
        // converted.
        pga_glVertexPointerOffset(2, GL_FIXED, 0, 0);
        pga_glDrawArrays(GL_POINTS, 0, 2);
        // A float pointer into a buffer that was converted for fixed point draws a warning, but
        // just once per buffer and not per call.
        pga_glColorPointerOffset(4, GL_FLOAT, 0, 0);
        pga_glColorPointerOffset(4, GL_FLOAT, 0, 0);
    });
    PgaDecodeSetTrace(false);
    pga_glDisableClientState(GL_VERTEX_ARRAY);
    EXPECT_EQ(DesktopBufferFloats(4), std::vector<float>({1.0f, 0.5f, -1.0f, 0.0f}));
    const std::string converted = "For VertexPointer data of size 16 has been converted for VBO";
    EXPECT_NE(log.find(converted), std::string::npos) << log;
    EXPECT_EQ(log.find(converted), log.rfind(converted)) << "converted twice:\n" << log;
    const std::string mixed = "WARNING: ::::: For ColorPointer type is not GL_FIXED, but data has been converted for VBO";
    EXPECT_NE(log.find(mixed), std::string::npos) << log;
    EXPECT_EQ(log.find(mixed), log.rfind(mixed)) << "warned twice:\n" << log;

    // Sub-data of a converted buffer reaches the desktop as floats; the shadow keeps the fixed words.
    const GLfixed two = 0x20000;
    // Offset 4 is the second word: 0x20000 arrives as 2.0 in place of 0.5, while its neighbours
    // stay as they were.
    pga_glBufferSubData(GL_ARRAY_BUFFER, 4, 4, &two);
    EXPECT_EQ(DesktopBufferFloats(4), std::vector<float>({1.0f, 2.0f, -1.0f, 0.0f}));
    GLfixed shadow = 0;
    // Fixed and float words are both 4 bytes wide, so the same offset finds the word in the
    // shadow.
    memcpy(&shadow, context->bufferMap.at(buffer)->data.get() + 4, 4);
    EXPECT_EQ(shadow, two);
}

TEST_F(GlesObjectsTest, ByteCoordinatesInBuffersAreWidened) {
    GLuint buffer = 0;
    pga_glGenBuffers(1, &buffer);
    pga_glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const GLbyte bytes[6] = {1, -2, 3, 4, 5, 6};
    pga_glBufferData(GL_ARRAY_BUFFER, 6, bytes, GL_STATIC_DRAW);
    // The offset of 2 bytes skips two coordinates. After widening each takes 4 bytes, so the
    // desktop's pointer must move to 2 * 4 = 8, and the buffer grows from 6 to 24 bytes.
    pga_glTexCoordPointerOffset(2, GL_BYTE, 0, 2);
    EXPECT_EQ(DesktopBufferFloats(6), std::vector<float>({1, -2, 3, 4, 5, 6}));
    EXPECT_EQ(DesktopInteger(GL_TEXTURE_COORD_ARRAY_TYPE), GL_FLOAT);
    void* pointer = nullptr;
    pga_glGetPointerv(GL_TEXTURE_COORD_ARRAY_POINTER, &pointer);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer), 8u);

    // The same for arrays in packets.
    pga_glVertexPointerData(2, GL_BYTE, 6, bytes);
    EXPECT_EQ(context->vertexArrayCopy.copyBytes, 24u);
    EXPECT_EQ(DesktopInteger(GL_VERTEX_ARRAY_TYPE), GL_FLOAT);
    EXPECT_EQ(pga_glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlesObjectsTest, FixedPointSetters) {
    // The fog mode is an enum, not a number in 16.16, so it must pass unscaled; divided by 65536
    // it would no longer name a mode.
    pga_glFogxv(GL_FOG_MODE, std::vector<GLfixed>{GL_LINEAR}.data());
    EXPECT_EQ(DesktopInteger(GL_FOG_MODE), GL_LINEAR);
    const GLfixed ambient[4] = {0x8000, 0x8000, 0x8000, 0x10000};
    pga_glLightModelxv(GL_LIGHT_MODEL_AMBIENT, ambient);
    GLfloat values[4] = {};
    _gl.glGetFloatv(GL_LIGHT_MODEL_AMBIENT, values);
    EXPECT_EQ(std::vector<GLfloat>(values, values + 4), std::vector<GLfloat>({0.5f, 0.5f, 0.5f, 1.0f}));
    const GLfixed plane[4] = {0x18000, -0x18000, 0, 0x10000};
    // OpenGL transforms a plane by the inverse of the modelview matrix when it is set, so it comes
    // back unchanged only while that matrix is the identity.
    pga_glClipPlanex(GL_CLIP_PLANE0, plane);
    GLfixed back[4] = {};
    pga_glGetClipPlanex(GL_CLIP_PLANE0, back);
    EXPECT_EQ(std::vector<GLfixed>(back, back + 4), std::vector<GLfixed>(plane, plane + 4));

    struct Case {
        double value;
        uint32_t fixed;
    };
    // 1.5 * 65536 is 98304, or 0x18000. 40000 lies beyond the 16.16 range and saturates, as does
    // -40000, whose limit is 0x8000FFFF and not 0x80000000.
    for (const Case& c : {Case{1.5, 0x00018000u}, Case{-1.5, 0xFFFE8000u}, Case{40000.0, 0x7FFFFFFFu},
                          Case{-40000.0, 0x8000FFFFu}})
        EXPECT_EQ(static_cast<uint32_t>(PgaF2X(c.value)), c.fixed) << c.value;
}

TEST_F(GlesObjectsTest, OwnQueryAnswersAndTextureUnitLimits) {
    GLfixed fixed = 0;
    pga_glGetFixedv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &fixed);
    // An integer answer read as fixed point is scaled: 11 * 65536 is 0x000B0000.
    EXPECT_EQ(fixed, 0x000B0000);
    struct Case {
        GLenum pname;
        GLint expected;
    };
    for (const Case& c : {Case{GL_MAX_VARYING_VECTORS, 15}, Case{GL_MAX_VERTEX_UNIFORM_VECTORS, 256},
                          Case{GL_NUM_COMPRESSED_TEXTURE_FORMATS, 11}, Case{GL_MAX_TEXTURE_UNITS, 8},
                          Case{GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, 8}, Case{GL_MAX_TEXTURE_IMAGE_UNITS, 8},
                          Case{GL_RED_BITS, 8}, Case{GL_ALPHA_BITS, 8}}) {
        GLint value = 0;
        pga_glGetIntegerv(c.pname, &value);
        EXPECT_EQ(value, c.expected) << std::hex << c.pname;
    }
    GLfloat units = 0;
    pga_glGetFloatv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
    EXPECT_EQ(units, 8.0f);

    // A unit beyond the tracked ones is refused with OpenGL ES's error and changes nothing; no line is logged.
    pga_glActiveTexture(GL_TEXTURE3);
    const std::string log = LogOf([] {
        // Units 0 to 7 are tracked, so 8 is the first one refused. Unit 3 was chosen beforehand so
        // that a refused call which still reset the unit to 0 would show.
        pga_glActiveTexture(GL_TEXTURE0 + 8);
        pga_glClientActiveTexture(GL_TEXTURE0 + 12);
    });
    EXPECT_EQ(context->activeTexture, static_cast<GLenum>(GL_TEXTURE3));
    EXPECT_EQ(context->clientActiveTexture, static_cast<GLenum>(GL_TEXTURE0));
    EXPECT_EQ(DesktopInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
    EXPECT_EQ(pga_glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    // Two refused calls leave one error between them, and reading it clears it.
    EXPECT_EQ(pga_glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(log, "");
}

// A guest program that repeats a refused call in a loop gets a few warnings a second, not one per call.
TEST_F(GlesObjectsTest, AWarningInALoopDoesNotFloodTheLog) {
    const std::string log = LogOf([] {
        const GLfixed values[4] = {};
        for (int i = 0; i < 20000; ++i) pga_glLightxv(GL_LIGHT0, 0xDEAD, values);
    });
    const size_t lines = std::count(log.begin(), log.end(), '\n');
    EXPECT_GE(lines, 1u);
    // The limit is per second and the loop's duration varies, so the bound is loose; it is still
    // far below 20000.
    EXPECT_LE(lines, 30u) << log.substr(0, 2000);
    EXPECT_NE(log.find("pga_glLightxv: Unsupported parameter 0xdead"), std::string::npos) << log;
}

TEST_F(GlesObjectsTest, PixelStoreKeepsToTheAlignments) {
    // A row length or skip would make the desktop read past the image the decoder hands over.
    pga_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    pga_glPixelStorei(GL_PACK_ALIGNMENT, 8);
    pga_glPixelStorei(GL_UNPACK_ROW_LENGTH, 100);
    pga_glPixelStorei(GL_PACK_SKIP_ROWS, 3);
    EXPECT_EQ(DesktopInteger(GL_UNPACK_ALIGNMENT), 1);
    EXPECT_EQ(DesktopInteger(GL_PACK_ALIGNMENT), 8);
    // 0 is OpenGL's initial value, so the 100 and the 3 never reached the desktop.
    EXPECT_EQ(DesktopInteger(GL_UNPACK_ROW_LENGTH), 0);
    EXPECT_EQ(DesktopInteger(GL_PACK_SKIP_ROWS), 0);
}

TEST_F(GlesObjectsTest, ProgramsShadersAndTeardown) {
    const GLuint program = pga_glCreateProgram();
    const GLuint shaders[2] = {pga_glCreateShader(GL_VERTEX_SHADER), pga_glCreateShader(GL_FRAGMENT_SHADER)};
    // Deleting a shader takes it off the context's list at once, so the teardown below counts one
    // shader and not two.
    pga_glDeleteShader(shaders[0]);
    EXPECT_EQ(context->programs, std::vector<GLuint>({program}));
    EXPECT_EQ(context->shaders, std::vector<GLuint>({shaders[1]}));
    EXPECT_NE(LogOf([] { pga_glShaderBinary(0, nullptr, 0, nullptr, 0); })
                  .find("PGA: WARNING: pga_glShaderBinary called but not available"),
              std::string::npos);

    GLuint textures[2] = {};
    pga_glGenTextures(2, textures);
    // Teardown deletes what the guest left behind: both textures, though neither was ever bound,
    // the program and the remaining shader.
    const std::string log = LogOf([&] { PgaGlesContextTeardown(context); });
    EXPECT_NE(log.find("Deleted 2 shared textures."), std::string::npos) << log;
    EXPECT_NE(log.find("Deleted 1 program objects."), std::string::npos) << log;
    EXPECT_NE(log.find("Deleted 1 shader objects."), std::string::npos) << log;
    EXPECT_EQ(pga_glIsProgram(program), 0);
}

TEST_F(GlesObjectsTest, CommandsWithoutContextAreDropped) {
    // The layer finds its context through the thread's record, so clearing it there is enough to
    // leave the commands without one.
    PgaTlsGet()->context = nullptr;
    const std::string log = LogOf([] {
        GLuint name = 0;
        pga_glGenTextures(1, &name);
        pga_glBindBuffer(GL_ARRAY_BUFFER, 1);
    });
    PgaTlsGet()->context = context;
    EXPECT_NE(log.find("PGA: ERROR: pga_glGenTextures: Context is NULL"), std::string::npos) << log;
    EXPECT_NE(log.find("PGA: ERROR: pga_glBindBuffer: Context is NULL"), std::string::npos) << log;
    // The dropped bind must leave no trace: had it been carried out, name 1 would now be in the
    // map.
    EXPECT_TRUE(context->bufferMap.empty());
}
