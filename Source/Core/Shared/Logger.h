#pragma once
// The core processes' log: one shared file ("Core.log" in the log folder), one complete line per write, and the
// fatal-exit path that every core process ends in when something it cannot live without fails.
//
// Line: "<prefix>: <text>\n" or "<prefix>: <text>: <error text>\n", where the prefix is
// "YYYY-MM-DD hh:mm:ss.uuuuuu UTC <program>(<pid>:<thread id>)". Text is cut at its first CR or LF and the whole line
// at 1023 bytes (it always keeps its line end).

#include <cstdarg>

#include "LoggerPrefix.h"


using LoggerExitHook = void (*)();

// First call of main: names the program after the last part of argv[0] (without ".exe") and, unless stderrOnly is
// set, opens the log file. The log folder must exist.
void LoggerInit(const char* programPath, int stderrOnly);
void LoggerSetExitHook(LoggerExitHook hook);
// Reopens the log file onto the same descriptor number (after the file was rotated or moved away).
void LoggerReinit();

void LoggerPrint(const char* format, ...) QOR_PRINTF(1, 2);
void LoggerPrintV(const char* format, va_list args) QOR_PRINTF(1, 0);
void LoggerPrintErrno(int error, const char* format, ...) QOR_PRINTF(2, 3);
void LoggerPrintErrnoV(int error, const char* format, va_list args) QOR_PRINTF(2, 0);
// The error-object forms take the object's description (a parser's message, say).
void LoggerPrintCFError(const char* description, const char* format, ...) QOR_PRINTF(2, 3);
void LoggerPrintNSErrorV(const char* description, const char* format, va_list args) QOR_PRINTF(2, 0);

[[noreturn]] void LoggerDie(const char* format, ...) QOR_PRINTF(1, 2);
[[noreturn]] void LoggerDieErrno(int error, const char* format, ...) QOR_PRINTF(2, 3);
[[noreturn]] void LoggerDieCFError(const char* description, const char* format, ...) QOR_PRINTF(2, 3);
