#pragma once
// The log of a program with a user interface: "<log folder>/<name>.log", one file per program, one complete line
// per write. Any thread may log.
//
// Line: "<prefix>: <text>\n" or "<prefix>: <text>: <error text>\n", with the prefix the core log uses
// ("YYYY-MM-DD hh:mm:ss.uuuuuu UTC <program>(<pid>:<thread id>)", at most 79 characters, the program being the
// process's own short name). The text is cut at its first line feed and at 511 characters, the line at 767
// characters (a cut line keeps its line feed). Lines written before LoggerInit or after LoggerFini are lost.

#include <cstdarg>

#ifndef QOR_PRINTF
#define QOR_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif

// Creates the log folder if needed and opens "<log folder>/<programName>.log". Called again with another name, the
// process writes to that file from then on. A log that cannot be opened ends the process (status 1) after a line
// in the system log.
void LoggerInit(const char* programName);
// Opens the log file anew (after it was rotated or moved away); ends the process like LoggerInit when it cannot.
void LoggerReopen();
// Closes the log.
void LoggerFini();

void LoggerPrint(const char* format, ...) QOR_PRINTF(1, 2);
void LoggerPrintV(const char* format, va_list args) QOR_PRINTF(1, 0);
void LoggerPrintErrno(int error, const char* format, ...) QOR_PRINTF(2, 3);
void LoggerPrintErrnoV(int error, const char* format, va_list args) QOR_PRINTF(2, 0);
// The error-object forms take the error's description (QNetworkReply::errorString(), a parser's message).
void LoggerPrintCFError(const char* description, const char* format, ...) QOR_PRINTF(2, 3);
void LoggerPrintNSErrorV(const char* description, const char* format, va_list args) QOR_PRINTF(2, 0);

// Write the line as the print forms do, then abort the process (SIGABRT).
[[noreturn]] void LoggerDie(const char* format, ...) QOR_PRINTF(1, 2);
[[noreturn]] void LoggerDieErrno(int error, const char* format, ...) QOR_PRINTF(2, 3);
[[noreturn]] void LoggerDieCFError(const char* description, const char* format, ...) QOR_PRINTF(2, 3);

// The prefix a line written now by the calling thread would carry.
const char* LoggerMakePrefix();
