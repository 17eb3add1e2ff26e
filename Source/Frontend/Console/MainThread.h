#pragma once
// The front-end's main thread (the Qt application's) for the parts that are called from other threads.

#include <functional>

// Runs block on the main thread: at once when called there or without a Qt application, else as a blocking queued
// call.
void RUN_SYNC_ON_MAIN_THREAD(const std::function<void()>& block);
