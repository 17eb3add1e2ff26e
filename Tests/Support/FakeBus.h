#pragma once
// The Python stand-in for the service's bus (fake_bus.py), started in the current sandbox.

#include <string>
#include <vector>

#include "Tests/Support/TestSupport.h"

namespace TestSupport {

class FakeBus {
public:
    // mode: how subscriptions are answered ("ok", "short", "badcode", "status1", "silent", "deaf"; fake_bus.py).
    explicit FakeBus(const std::string& mode);
    ~FakeBus();
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    // The next event line ("SUBSCRIBE smpl -1", "MESSAGE smpl 2 6869", ...), empty at end of output.
    std::string readLine();
    // "send TYPE ID HEX" or "raw HEX", to the last subscriber.
    void command(const std::string& text);

private:
    Child child_;
    int commands_ = -1;
};

}  // namespace TestSupport
