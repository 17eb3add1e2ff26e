#pragma once
// What a crash handler needs from the platform: reading memory that may not be mapped without faulting again,
// an alternate signal stack per thread (a stack overflow must still be reported), signal descriptions and the
// names of host code addresses.

#include <cstddef>
#include <cstdint>

namespace CrashSupport {

// Copies size bytes from address in this process; false instead of a fault when any of them is unreadable.
bool SafeRead(uintptr_t address, void* buffer, size_t size);

// Gives the calling thread an alternate signal stack, once; it is released when the thread ends.
void InstallAltStack();

// "Segmentation fault", ...; SIGPWR, which stands for SIGINFO here, is "Information request".
const char* SignalDescription(int signal);

struct HostSymbol {
    bool found;           // the address lies in an image known to the dynamic linker
    const char* image;    // base name of the image, or "?"
    char symbol[512];     // demangled when mangled, or "?"
    uintptr_t offset;     // from the symbol, or from the image when it has no symbol there
};
void DescribeHostAddress(uintptr_t address, HostSymbol* result);

}  // namespace CrashSupport
