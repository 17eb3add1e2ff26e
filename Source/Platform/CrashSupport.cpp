/*
 * Gives a crash handler memory reads that fail instead of faulting, a signal stack for each
 * thread, and text for signals and code addresses. The functions share no state with each other;
 * only the signal stack outlives a call, in a thread-local object. InstallAltStack has to run on
 * each thread that needs the stack, because sigaltstack affects the calling thread alone.
 */
#include "Platform/CrashSupport.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace CrashSupport {

bool SafeRead(uintptr_t address, void* buffer, size_t size) {
    iovec local {buffer, size};
    iovec remote {reinterpret_cast<void*>(address), size};
    // The kernel does the copy, so an unmapped address ends in -1 or a short count rather than a
    // signal. A short count also gives false, though the start of buffer may be overwritten by
    // then.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

namespace {

// The calling thread's alternate signal stack, given back when the thread ends (kernel threads come and go for the
// life of the service). A thread that ends while it runs on the stack (exit from a crash handler) keeps it.
struct AltStack {
    static constexpr size_t kSize = 64 * 1024;
    void* memory = nullptr;

    ~AltStack() {
        if (memory == nullptr) return;
        stack_t disable {};
        disable.ss_flags = SS_DISABLE;
        // Unmapping waits until the kernel has let go of the stack; otherwise a later signal could
        // be delivered onto unmapped memory.
        if (sigaltstack(&disable, nullptr) == 0) munmap(memory, kSize);
    }
};

}  // namespace

void InstallAltStack() {
    static thread_local AltStack altStack;
    if (altStack.memory != nullptr) return;
    void* memory =
        mmap(nullptr, AltStack::kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack {};
    stack.ss_sp = memory;
    stack.ss_size = AltStack::kSize;
    if (sigaltstack(&stack, nullptr) == 0) {
        altStack.memory = memory;
    } else {
        munmap(memory, AltStack::kSize);
    }
}

const char* SignalDescription(int signal) {
    if (signal == SIGPWR) return "Information request";
    const char* text = sigdescr_np(signal);
    return text != nullptr ? text : "Unknown signal";
}

void DescribeHostAddress(uintptr_t address, HostSymbol* result) {
    result->found = false;
    result->image = "?";
    snprintf(result->symbol, sizeof(result->symbol), "?");
    result->offset = 0;
    Dl_info info {};
    if (address == 0 || dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return;
    result->found = true;
    const char* slash = strrchr(info.dli_fname, '/');
    // Points into the string dladdr returned, not into a copy: "/usr/lib/libc.so.6" gives
    // "libc.so.6".
    result->image = slash != nullptr ? slash + 1 : info.dli_fname;
    if (info.dli_sname == nullptr) {
        result->offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
        return;
    }
    result->offset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
    int status = -1;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // A name that does not demangle, such as main, is used as it stands; a name longer than the
    // array is cut.
    snprintf(result->symbol, sizeof(result->symbol), "%s", status == 0 && demangled ? demangled : info.dli_sname);
    free(demangled);
}

}  // namespace CrashSupport
