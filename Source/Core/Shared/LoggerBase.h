#pragma once
// The one logging core of every program, with the two forms that the programs use: the core processes' log
// (Core/Shared/Logger.h, the shared "Core.log") and the log of a program with a user interface (Common/Logger.h, one
// file per program). A program may link both runtimes; its last LoggerInit, of either form, decides where its lines
// go and how they are cut. Every line is one write:
//
//   "<prefix>: <text>\n" or "<prefix>: <text>: <error text>\n"
//
// with the prefix "YYYY-MM-DD hh:mm:ss.uuuuuu UTC <program>(<pid>:<thread id>)" (UTC, microseconds, gettid()).
//
//                       core form                                    application form
//   prefix              at most 63 characters                        at most 79 characters
//   text                cut at its first CR or LF, at 1023 bytes     cut at its first LF, at 511 bytes
//   line                at most 1023 bytes                           at most 767 bytes
//   no log file open    the line goes to standard error              the line is lost, a fatal one goes to
//                                                                    standard error
//   fatal forms         the exit hook (once), then the line          abort (SIGABRT)
//                       "Process terminating due to fatal error"
//                       and _exit(1)
//
// A cut line keeps its line feed, so the next line never joins it. Until the first LoggerInit the core form holds,
// with an empty program name. Any thread may log; lines of one process never interleave, and lines of several
// processes on one file neither (O_APPEND).

#include <cstdarg>
#include <cstddef>

#define QOR_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))

void LoggerPrint(const char* format, ...) QOR_PRINTF(1, 2);
void LoggerPrintV(const char* format, va_list args) QOR_PRINTF(1, 0);
void LoggerPrintErrno(int error, const char* format, ...) QOR_PRINTF(2, 3);
void LoggerPrintErrnoV(int error, const char* format, va_list args) QOR_PRINTF(2, 0);
// The error-object forms take the error's description (a parser's message, QNetworkReply::errorString()).
void LoggerPrintCFError(const char* description, const char* format, ...) QOR_PRINTF(2, 3);
void LoggerPrintNSErrorV(const char* description, const char* format, va_list args) QOR_PRINTF(2, 0);

// Lines that outside input can trigger (a datagram from the network, a request of another program or user, a call of
// the guest) go through these, so that no flood of them fills the log: of the lines of one kind, the first few a
// second are written and the rest counted, and a line "<text>... suppressed N similar lines" tells the count at
// most once a second (Core/Shared/LogSuppression.h). The kind is the call site's format, or the kind given (a
// wrapper's own caller's format, say). Each answers whether its line was written.
bool LoggerPrintLimited(const char* format, ...) QOR_PRINTF(1, 2);
bool LoggerPrintLimitedAs(const void* kind, const char* format, ...) QOR_PRINTF(2, 3);
bool LoggerPrintLimitedV(const void* kind, const char* format, va_list args) QOR_PRINTF(2, 0);
bool LoggerPrintErrnoLimited(int error, const char* format, ...) QOR_PRINTF(2, 3);

// The line as the print forms write it, then the form's fatal exit.
[[noreturn]] void LoggerDie(const char* format, ...) QOR_PRINTF(1, 2);
[[noreturn]] void LoggerDieErrno(int error, const char* format, ...) QOR_PRINTF(2, 3);
[[noreturn]] void LoggerDieCFError(const char* description, const char* format, ...) QOR_PRINTF(2, 3);

// Run once by the core form's fatal exit, before its last line; a hook that dies itself is not run again.
using LoggerExitHook = void (*)();
void LoggerSetExitHook(LoggerExitHook hook);

// The program name of a path: the last part after '/', '\\' or ':' (the first character is never taken for a
// separator), without ".exe" in any case unless that is all there is, at most size - 1 characters.
void LoggerProgramName(const char* programPath, char* name, unsigned size);

// What the two forms' own functions build on.
enum class LoggerForm { kCore, kApplication };
// Switches to the form, with the program name taken from programPath.
void LoggerSetForm(LoggerForm form, const char* programPath);
// The file that LoggerOpenFile opens.
void LoggerSetFilePath(const char* path);
// Opens the log file (appending, created with mode 0644) and copies its path into path. -1 with errno set when it
// cannot be opened.
int LoggerOpenFile(char* path, size_t size);
// Makes the descriptor the log file. An open log keeps its descriptor number (the new file is duplicated onto it),
// so a thread writing during the swap reaches the old or the new file, never a closed descriptor.
void LoggerUseFile(int descriptor);
// Closes the log file; from then on the form decides where lines go.
void LoggerCloseFile();
// The prefix a line written now by the calling thread would carry, cut as the form cuts it.
void LoggerFormatCurrentPrefix(char* buffer, unsigned size);
// The fork handler of the core form: the child of a fork may have copied the lock in a taken state, so from then on
// it logs without the lock (it logs only on its way to exec or to a fatal exit).
void LoggerForkChild();
