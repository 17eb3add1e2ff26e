// The shader rewrite: its text for the directives and statements that matter.

#include "Opengl/Host/PgaShaderSource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The text the rewrite puts in front of the source. The empty defines make the precision
// qualifiers vanish, and the closing line directive restarts the numbering after the inserted
// lines.
const std::string kBlock =
    "const int _translator_gl_MaxVertexUniformVectors = 256;\n"
    "const int _translator_gl_MaxFragmentUniformVectors = 256;\n"
    "const int _translator_gl_MaxVaryingVectors = 15;\n"
    "#define gl_MaxVertexUniformVectors _translator_gl_MaxVertexUniformVectors\n"
    "#define gl_MaxFragmentUniformVectors _translator_gl_MaxFragmentUniformVectors\n"
    "#define gl_MaxVaryingVectors _translator_gl_MaxVaryingVectors\n"
    "#define GLES 1\n#define lowp \n#define mediump \n#define highp \n#line 1\n";

// Takes the source by value because the rewrite is handed a writable pointer to it.
std::string Fix(std::string source) {
    std::string out;
    PgaShaderFixSrc(source.data(), out);
    return out;
}

struct RewriteCase {
    const char* source;
    const char* expected;  // the output, kBlock standing at "@"
};

std::string Expand(const char* expected) {
    std::string text = expected;
    const size_t at = text.find('@');
    return at == std::string::npos ? text : text.replace(at, 1, kBlock);
}

}  // namespace

TEST(ShaderSource, RewritesDirectivesAndPrecisionStatements) {
    // A version forced from the environment would change the first line of each expected text.
    unsetenv("GOOGLE_GLES_FORCE_GLSL_VERSION");
    // Removed text becomes spaces and its newlines stay, so what follows keeps its line and
    // column: "#version 100" leaves 12 spaces. Versions 100 and 110, or none, come out as 120,
    // while 150 is kept. Extension lines move ahead of the block, with require turned into enable;
    // directives and statements inside comments stay as they are.
    const RewriteCase cases[] = {
        {"#version 100\nvoid main(){}", "#version 120\n@            \nvoid main(){}"},
        {"/* c */ #version 150\nx", "#version 150\n@/* c */             \nx"},
        {"// first\n#version 110\nx", "#version 120\n@// first\n            \nx"},
        {"void main(){}", "#version 120\n@void main(){}"},
        {"precision highp float;\nx", "#version 120\n@                      \nx"},
        {"precision mediump float ;\nx", "#version 120\n@                         \nx"},
        {"precision /*q*/ lowp\n  int;x", "#version 120\n@                    \n      x"},
        {"// precision highp float;\nx", "#version 120\n@// precision highp float;\nx"},
        {"uniform float precision_x;", "#version 120\n@uniform float precision_x;"},
        {"#extension GL_OES_standard_derivatives : require\nx",
         "#version 120\n#extension GL_OES_standard_derivatives : enable\n@"
         "                                                \nx"},
        {"void f();\n  #  extension GL_EXT_x : enable\n", "#version 120\n#  extension GL_EXT_x : enable\n@"
         "void f();\n                                \n"},
        {"/*\n#extension GL_X : enable\n*/x", "#version 120\n@/*\n#extension GL_X : enable\n*/x"},
    };
    for (const RewriteCase& c : cases) EXPECT_EQ(Fix(c.source), Expand(c.expected)) << c.source;
}

TEST(ShaderSource, ForcedVersion) {
    // A forced version replaces the source's own and is not raised to 120, as a 110 in the source
    // would be.
    setenv("GOOGLE_GLES_FORCE_GLSL_VERSION", "110", 1);
    EXPECT_EQ(Fix("#version 150\nx"), "#version 110\n" + kBlock + "            \nx");
    // Forcing 0 leaves out the version line altogether.
    setenv("GOOGLE_GLES_FORCE_GLSL_VERSION", "0", 1);
    EXPECT_EQ(Fix("x"), kBlock + "x");
    // The environment belongs to the whole process, so later tests would inherit the setting.
    unsetenv("GOOGLE_GLES_FORCE_GLSL_VERSION");
}
