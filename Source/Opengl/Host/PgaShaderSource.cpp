#include "Opengl/Host/PgaShaderSource.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentifierStart(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentifierChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Blanks the characters in [begin, end), keeping line breaks.
void Blank(char* begin, char* end) {
    for (char* c = begin; c < end; ++c)
        if (*c != '\n' && *c != '\r') *c = ' ';
}

// The end of the comment that starts at p ("//" to the end of the line, "/*" to the next "*/"), or p itself when no
// comment starts there.
char* SkipComment(char* p) {
    if (p[0] != '/') return p;
    if (p[1] == '/') {
        p += 2;
        while (*p && *p != '\n') ++p;
        return p;
    }
    if (p[1] == '*') {
        char* end = strstr(p + 2, "*/");
        return end ? end + 2 : p + strlen(p);
    }
    return p;
}

// The next token at or after p: skips blanks and comments; the token is an identifier, or one other character.
// Returns its start (at the terminating NUL when the text ends) and sets *end behind it.
char* NextToken(char* p, char** end) {
    for (;;) {
        while (IsBlank(*p)) ++p;
        char* skipped = SkipComment(p);
        if (skipped == p) break;
        p = skipped;
    }
    char* q = p;
    if (IsIdentifierStart(*q)) {
        while (IsIdentifierChar(*q)) ++q;
    } else if (*q) {
        ++q;
    }
    *end = q;
    return p;
}

bool TokenIs(const char* token, const char* end, const char* word) {
    const size_t length = strlen(word);
    return static_cast<size_t>(end - token) == length && memcmp(token, word, length) == 0;
}

}  // namespace

void PgaShaderFixVersion(char* source, std::string& out) {
    int version = 120;
    char* p = source;
    for (;;) {
        while (IsBlank(*p)) ++p;
        char* skipped = SkipComment(p);
        if (skipped == p) break;
        p = skipped;
    }
    int number = 0;
    if (strncmp(p, "#version", 8) == 0 && sscanf(p + 8, "%d", &number) == 1) {
        char* q = p + 8;
        while (*q && !isdigit(static_cast<unsigned char>(*q))) ++q;
        while (isdigit(static_cast<unsigned char>(*q))) ++q;
        Blank(p, q);
        if (number > 120) version = number;
    }
    const char* forced = getenv("GOOGLE_GLES_FORCE_GLSL_VERSION");
    if (forced && sscanf(forced, "%d", &number) == 1) version = number;
    if (version > 0) out += "#version " + std::to_string(version) + "\n";
}

void PgaParserFixExtensions(char* source, std::string& out) {
    // Line by line: a directive is a line whose first token is "#"; comments are followed across lines so that a
    // directive inside a block comment stays where it is.
    char* p = source;
    while (*p) {
        char* line = p;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '#') {
            char* q = p + 1;
            while (*q == ' ' || *q == '\t') ++q;
            char* lineEnd = q;
            while (*lineEnd && *lineEnd != '\n') ++lineEnd;
            if (strncmp(q, "extension", 9) == 0 && !IsIdentifierChar(q[9])) {
                // Desktop GLSL has the derivative functions built in and refuses to "require" their ES extension:
                // asking for it is enough.
                std::string directive(p, lineEnd);
                const size_t require = directive.find("require");
                if (directive.find("GL_OES_standard_derivatives") != std::string::npos && require != std::string::npos)
                    directive.replace(require, 7, "enable");
                out += directive + "\n";
                Blank(line, lineEnd);
            }
            p = lineEnd;
        } else {
            while (*p && *p != '\n') {
                char* skipped = SkipComment(p);
                p = skipped == p ? p + 1 : skipped;
            }
        }
        if (*p == '\n') ++p;
    }
}

void PgaParserFixBuiltinConstants(char*, std::string& out) {
    out +=
        "const int _translator_gl_MaxVertexUniformVectors = 256;\n"
        "const int _translator_gl_MaxFragmentUniformVectors = 256;\n"
        "const int _translator_gl_MaxVaryingVectors = 15;\n"
        "#define gl_MaxVertexUniformVectors _translator_gl_MaxVertexUniformVectors\n"
        "#define gl_MaxFragmentUniformVectors _translator_gl_MaxFragmentUniformVectors\n"
        "#define gl_MaxVaryingVectors _translator_gl_MaxVaryingVectors\n";
}

void PgaParserFixOmitPrecision(char* source, std::string& out) {
    out += "#define GLES 1\n#define lowp \n#define mediump \n#define highp \n";
    // A precision statement is the four tokens: precision, a qualifier, a type, a semicolon, whatever blanks or
    // comments lie between them.
    char* end = nullptr;
    for (char* token = NextToken(source, &end); *token; token = NextToken(end, &end)) {
        if (!TokenIs(token, end, "precision")) continue;
        char* qualifierEnd = nullptr;
        char* qualifier = NextToken(end, &qualifierEnd);
        if (!TokenIs(qualifier, qualifierEnd, "lowp") && !TokenIs(qualifier, qualifierEnd, "mediump") &&
            !TokenIs(qualifier, qualifierEnd, "highp"))
            continue;
        char* typeEnd = nullptr;
        char* type = NextToken(qualifierEnd, &typeEnd);
        if (!IsIdentifierStart(*type)) continue;
        char* semicolonEnd = nullptr;
        char* semicolon = NextToken(typeEnd, &semicolonEnd);
        if (*semicolon != ';') continue;
        Blank(token, semicolonEnd);
        end = semicolonEnd;
    }
}

void PgaParserFixLineNumbers(char*, std::string& out) { out += "#line 1\n"; }

void PgaParserFixOriginalSrc(char* source, std::string& out) { out += source; }

void PgaShaderFixSrc(char* source, std::string& out) {
    PgaShaderFixVersion(source, out);
    PgaParserFixExtensions(source, out);
    PgaParserFixBuiltinConstants(source, out);
    PgaParserFixOmitPrecision(source, out);
    PgaParserFixLineNumbers(source, out);
    PgaParserFixOriginalSrc(source, out);
}
