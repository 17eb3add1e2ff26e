#pragma once
// Turns the text of an OpenGL ES shader (GLSL ES 1.00) into text that the desktop GLSL compiler accepts: a
// "#version" line (120 unless the shader asks for more or GOOGLE_GLES_FORCE_GLSL_VERSION says otherwise), the
// shader's #extension lines (which must come before any declaration), the ES limits as constants, defines that
// remove the precision qualifiers, "#line 1", then the shader with its #version directive, #extension lines and
// precision statements blanked in place (line breaks kept, so compiler messages name the shader's own lines).

#include <string>

// Appends the rewritten source to out; source is changed in place.
void PgaShaderFixSrc(char* source, std::string& out);

// The steps of PgaShaderFixSrc, in its order.
void PgaShaderFixVersion(char* source, std::string& out);
void PgaParserFixExtensions(char* source, std::string& out);
void PgaParserFixBuiltinConstants(char* source, std::string& out);
void PgaParserFixOmitPrecision(char* source, std::string& out);
void PgaParserFixLineNumbers(char* source, std::string& out);
void PgaParserFixOriginalSrc(char* source, std::string& out);
