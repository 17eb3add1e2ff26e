#pragma once
// The core processes' log: the core form of the logging core (Core/Shared/LoggerBase.h) on one shared file,
// "Core.log" in the log folder, and the fatal-exit path that every core process ends in when something it cannot
// live without fails: LoggerDie and its siblings write their line, run the exit hook once, write "Process
// terminating due to fatal error" and leave with status 1.

#include <string>
#include <vector>

#include "Core/Shared/LoggerBase.h"

// First call of main: names the program after the last part of argv[0] (without ".exe") and, unless stderrOnly is
// set, opens the log file. The log folder must exist.
void LoggerInit(const char* programPath, int stderrOnly);
// Reopens the log file onto the same descriptor number (after the file was rotated or moved away).
void LoggerReinit();
// Part of a core program's start, before it creates anything: the first of the socket paths it will use (as
// Qor::ServiceSocketPaths and its siblings list them) that cannot fit a socket address ends it, with the line that
// names the path and the limit.
void LoggerDieUnlessSocketPathsFit(const std::vector<std::string>& paths);
