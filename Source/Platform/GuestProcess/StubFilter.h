#pragma once
// The system-call filter of a guest process: only the stub's own code may call the kernel, only through the
// x86-64 system-call interface and only for the calls the stub makes (its own exit among them). Every other call
// traps (SIGSYS), so guest code that makes a host system call, exit_group included, reaches the guest kernel as a
// fault.

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace StubFilter {

// The filter for stub code lying in [codeStart, codeEnd).
std::vector<sock_filter> Build(uintptr_t codeStart, uintptr_t codeEnd);

}  // namespace StubFilter
