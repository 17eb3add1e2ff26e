// The print and die forms that the core log and the log of the programs with a user interface both offer, written
// once. A logger's implementation defines LOGGER_WRITE_LINE (writes one line: error text or null, format, va_list)
// and LOGGER_FATAL_EXIT (ends the process, never returns) and then includes this file, once.

#ifndef LOGGER_WRITE_LINE
#error "LOGGER_WRITE_LINE must name the logger's line writer"
#endif
#ifndef LOGGER_FATAL_EXIT
#error "LOGGER_FATAL_EXIT must name the logger's fatal exit"
#endif

void LoggerPrintV(const char* format, va_list args) { LOGGER_WRITE_LINE(nullptr, format, args); }

void LoggerPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintV(format, args);
    va_end(args);
}

void LoggerPrintErrnoV(int error, const char* format, va_list args) {
    LOGGER_WRITE_LINE(strerror(error), format, args);
}

void LoggerPrintErrno(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintErrnoV(error, format, args);
    va_end(args);
}

void LoggerPrintNSErrorV(const char* description, const char* format, va_list args) {
    LOGGER_WRITE_LINE(description != nullptr ? description : "(no description)", format, args);
}

void LoggerPrintCFError(const char* description, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintNSErrorV(description, format, args);
    va_end(args);
}

void LoggerDie(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintV(format, args);
    va_end(args);
    LOGGER_FATAL_EXIT();
}

void LoggerDieErrno(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintErrnoV(error, format, args);
    va_end(args);
    LOGGER_FATAL_EXIT();
}

void LoggerDieCFError(const char* description, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LoggerPrintNSErrorV(description, format, args);
    va_end(args);
    LOGGER_FATAL_EXIT();
}

#undef LOGGER_WRITE_LINE
#undef LOGGER_FATAL_EXIT
