#pragma once
// The log of a program with a user interface: the application form of the logging core (Core/Shared/LoggerBase.h)
// on "<log folder>/<name>.log", one file per program, with the process's own short name in the prefix. Lines written
// after LoggerFini are lost; the die forms abort the process (SIGABRT).

#include "Core/Shared/LoggerBase.h"

// Creates the log folder if needed and opens "<log folder>/<programName>.log". Called again with another name, the
// process writes to that file from then on. A log that cannot be opened ends the process (status 1) after a line
// in the system log.
void LoggerInit(const char* programName);
// Opens the log file anew (after it was rotated or moved away); ends the process like LoggerInit when it cannot.
void LoggerReopen();
// Closes the log.
void LoggerFini();

// The prefix a line written now by the calling thread would carry.
const char* LoggerMakePrefix();
