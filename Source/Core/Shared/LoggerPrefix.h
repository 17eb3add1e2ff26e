#pragma once
// What the core processes' log and the log of the programs with a user interface share: the line prefix
// "YYYY-MM-DD hh:mm:ss.uuuuuu UTC <program>(<pid>:<thread id>)", the program name it carries and the line form. Kept apart from
// either logger so that a program can link one logger and still use these.

#define QOR_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))

// Writes the line prefix for the given program name into buffer (at most size - 1 characters).
void LoggerFormatPrefix(char* buffer, unsigned size, const char* programName);
// The program name of a path (last part after '/', '\\' or ':', without ".exe", at most size - 1 characters).
void LoggerProgramName(const char* programPath, char* name, unsigned size);
// The whole line, "<prefix>: <text>\n" or "<prefix>: <text>: <error text>\n" (errorText may be null), cut to
// size - 1 bytes: a cut line keeps its line feed, so the next line never joins it. Returns the line's length.
int LoggerFormatLine(char* line, unsigned size, const char* prefix, const char* text, const char* errorText);
