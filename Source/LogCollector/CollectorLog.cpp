/*
 * Formats printf-style messages into the system log at notice level, under the identity and
 * process id that CollectorLogInit sets.
 */
#include "LogCollector/CollectorLog.h"

#include <syslog.h>

#include <cstdarg>

#include "Platform/Constants.h"

void CollectorLogInit() { openlog(Qor::kFeedbackToolProgram, LOG_PID | LOG_PERROR, LOG_USER); }

void CollectorLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsyslog(LOG_NOTICE, format, arguments);
    va_end(arguments);
}
