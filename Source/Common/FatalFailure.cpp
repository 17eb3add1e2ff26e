/*
 * The call stack is taken in the constructor, because the frames that raised the failure are
 * unwound before a handler can call log.
 */
#include "Common/FatalFailure.h"

#include <execinfo.h>

#include <cstdlib>

#include "Common/Logger.h"

FatalFailure::FatalFailure(std::string reason) : reason_(std::move(reason)) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    // The array and its strings are one allocation, hence the single free; on null the stack stays
    // empty.
    if (char** symbols = backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) callStack_.emplace_back(symbols[i]);
        free(symbols);
    }
}

void FatalFailure::log() const {
    LoggerPrint("Caught fatal exception");
    LoggerPrint("    Name:   %s", kName);
    LoggerPrint("    Reason: %s", reason_.c_str());
    LoggerPrint("    UserInfo:");
    LoggerPrint("    Call Stack:");
    for (const std::string& symbol : callStack_) LoggerPrint("        %s", symbol.c_str());
}
