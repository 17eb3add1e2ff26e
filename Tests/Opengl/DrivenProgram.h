#pragma once
// A program driven by lines on its standard input that answers with lines on its standard output (the console
// stand-in, the guest programs, mesa-utils), for the renderer's tests and benchmarks. Waits have a limit that only
// bounds a hang; the program is killed when the object goes.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Tests/Support/TestSupport.h"

class DrivenProgram {
public:
    explicit DrivenProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {});
    ~DrivenProgram();
    DrivenProgram(const DrivenProgram&) = delete;
    DrivenProgram& operator=(const DrivenProgram&) = delete;

    // Whether the whole line went out.
    bool Send(const std::string& line);
    // The next line that starts with prefix; every line read on the way is kept in `seen`. Empty at the end of the
    // output or after the limit.
    std::string Expect(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Whether any line seen so far contains text; forgets them.
    bool SawAndForget(const std::string& text);
    pid_t Pid() const { return child_.pid; }
    TestSupport::Child& Child() { return child_; }

    std::vector<std::string> seen;

private:
    TestSupport::Child child_;
    int input_ = -1;
    std::string buffer_;
};
