#pragma once
// The failure of a step that ends a whole run (the first-run setup, an update): its reason and the call stack where
// it was raised, reported in one block when it is caught:
//   Caught fatal exception
//       Name:   Fatal
//       Reason: <reason>
//       UserInfo:
//       Call Stack:
//           <one symbol line per frame, as backtrace_symbols(3) writes it>
// The user information is always empty: no step attaches any.

#include <exception>
#include <string>
#include <vector>

class FatalFailure : public std::exception {
public:
    explicit FatalFailure(std::string reason);
    const char* what() const noexcept override { return reason_.c_str(); }
    static constexpr char kName[] = "Fatal";
    const std::string& reason() const { return reason_; }
    const std::vector<std::string>& callStack() const { return callStack_; }
    // The report above, through the log.
    void log() const;

private:
    std::string reason_;
    std::vector<std::string> callStack_;
};
