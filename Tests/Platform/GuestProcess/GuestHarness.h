#pragma once
// A stand-in for the service in the process-layer tests and the benchmark: it starts the real launcher in a
// sandbox, creates guest processes, loads the test user program into them with Allocate/CopyOut/Protect and starts
// threads at the program's entry points.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/GuestProcess/GuestLayout.h"
#include "Platform/GuestProcess/GuestTask.h"
#include "Platform/GuestProcess/GuestThread.h"
#include "Platform/GuestProcess/LauncherLink.h"
#include "Tests/Support/TestSupport.h"

namespace GuestHarness {

// The loadable segments and the symbols of a static ELF64 program.
struct UserImage {
    struct Segment {
        uint64_t address;
        std::string bytes;   // file contents; the rest up to memorySize is zero
        uint64_t memorySize;
        bool writable;
    };
    std::vector<Segment> segments;
    std::map<std::string, uint64_t> symbols;

    static UserImage Load(const std::string& path);
    uint64_t Symbol(const std::string& name) const;
};

inline constexpr uint64_t kStackTop = 0x7ff00000;
inline constexpr uint64_t kStackSize = 0x100000;

class Harness {
public:
    Harness();   // a sandbox, its private directory, and a launcher that said hello
    ~Harness();  // kills the launcher (and with it every guest process)

    const TestSupport::Sandbox& sandbox() const { return sandbox_; }
    const std::string& privateDirectory() const { return privateDirectory_; }
    LauncherLink& link() { return *link_; }
    const UserImage& image() const { return image_; }

    std::shared_ptr<GuestTask> NewProcess();
    // A new process with the user program and a stack in it.
    std::shared_ptr<GuestTask> NewLoadedProcess();
    // A thread at the named entry point; registers not given are 0, rsp is the stack top.
    std::unique_ptr<GuestThread> StartThread(GuestTask& task, const std::string& entry, USER_REGISTERS registers = {},
                                             uint64_t fsBase = 0);

private:
    TestSupport::Sandbox sandbox_;
    std::string privateDirectory_;
    std::unique_ptr<LauncherLink> link_;
    UserImage image_;
    uint32_t cookie_ = 0;
};

}  // namespace GuestHarness
