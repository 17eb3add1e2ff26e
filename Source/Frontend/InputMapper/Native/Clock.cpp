#include "Frontend/InputMapper/Native/Clock.h"

#include <cerrno>
#include <ctime>

namespace InputMapping {

namespace {

SleepFunction sSleep;

void RealSleep(unsigned microseconds) {
    timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

void SetSleepFunction(SleepFunction sleep) { sSleep = std::move(sleep); }

void SleepMicroseconds(unsigned microseconds) {
    if (sSleep) {
        sSleep(microseconds);
    } else {
        RealSleep(microseconds);
    }
}

}  // namespace InputMapping
