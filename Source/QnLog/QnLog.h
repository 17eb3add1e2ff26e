#pragma once
// The log of the renderer and of the Qn IPC library: every line goes to the application log (the front-end's
// "FrontendApp" log, through LoggerPrint) and the same line to standard output:
//
//   "<tag>: <priority name>: <text>\n"
//
// Priorities: 1 ERROR, 2 WARNING, 3 INFO, 4 DEBUG, 5 VERBOSE, anything else UNKNOWN; nothing is filtered, but errors
// and warnings, which a client's calls can trigger in a loop, pass the logger's suppression (LoggerPrintLimited),
// each format its own kind: a few a second are written, then a count. A null tag is written "NONE". The text is cut at 1023 characters and one line feed at its end is dropped. The renderer
// writes with the tag "PGA", the IPC library with "QnIpc".

#include <cstdarg>

#include "Core/Shared/LoggerBase.h"

inline constexpr char kQnLogTagPga[] = "PGA";
inline constexpr char kQnLogTagQnIpc[] = "QnIpc";

enum QnLogPriority { QN_LOG_ERROR = 1, QN_LOG_WARNING = 2, QN_LOG_INFO = 3, QN_LOG_DEBUG = 4, QN_LOG_VERBOSE = 5 };

void QnLogPrint(int priority, const char* tag, const char* format, ...) QOR_PRINTF(3, 4);
void QnLogPrintV(int priority, const char* tag, const char* format, va_list args) QOR_PRINTF(3, 0);
