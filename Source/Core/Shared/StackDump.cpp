/*
 * Prints a crashed context's registers and its call chain through the logger. StackDumpLogWalk
 * follows the saved frame pointers and hands each accepted caller to StackDumpLogFrame, which adds
 * the words above the return address and names the code, first through the style's guest lookup,
 * then through the host's symbols. Stack memory is read through CrashSupport::SafeRead, since a
 * damaged pointer may lead anywhere. The walk does not print the column titles: a caller that
 * wants them calls StackDumpLogHeader first.
 */
#include "Core/Shared/StackDump.h"

#include "Core/Shared/Logger.h"
#include "Platform/CrashSupport.h"

namespace {

// The largest stack a walk may climb through before it stops believing the chain.
constexpr uintptr_t kMaxStackSpan = 256u << 20;
// Bounds the output: a false chain rising 8 bytes at a time could otherwise give over 33 million
// lines within the span.
constexpr int kMaxFrames = 512;

// packed holds CS, GS, FS and SS from the lowest 16 bits up: 0x002b000000000033 gives 0x33 for
// index 0 and 0x2b for index 3.
uint16_t SegmentRegister(uint64_t packed, int index) { return static_cast<uint16_t>(packed >> (16 * index)); }

uint64_t ReadWord(uintptr_t address, uintptr_t limit) {
    uint64_t word = 0;
    // The whole word must lie below the limit: with 0x1000, address 0xff8 is read and 0xffc gives
    // 0. A printed 0 may thus also mean out of bounds or unreadable.
    if (limit != 0 && address + sizeof(word) > limit) return 0;
    if (!CrashSupport::SafeRead(address, &word, sizeof(word))) return 0;
    return word;
}

}  // namespace

void StackDumpLogSignal(int signal, const siginfo_t* info, const ucontext_t* context) {
    const greg_t* r = context->uc_mcontext.gregs;
    auto u = [](greg_t value) { return static_cast<unsigned long long>(value); };
    uint16_t ds = 0;
    uint16_t es = 0;
    // The saved context has no DS or ES, so these are the values at the time of the dump.
    asm volatile("mov %%ds, %0" : "=r"(ds));
    asm volatile("mov %%es, %0" : "=r"(es));
    const auto segments = static_cast<uint64_t>(r[REG_CSGSFS]);
    LoggerPrint("Caught Fatal Signal: %s\n", CrashSupport::SignalDescription(signal));
    LoggerPrint("    ADDR = %08llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->si_addr)));
    LoggerPrint("    RAX = %08llx  RBX = %08llx  RCX = %08llx  RDX = %08llx\n", u(r[REG_RAX]), u(r[REG_RBX]),
                u(r[REG_RCX]), u(r[REG_RDX]));
    LoggerPrint("    RSI = %08llx  RDI = %08llx  RBP = %08llx  RSP = %08llx\n", u(r[REG_RSI]), u(r[REG_RDI]),
                u(r[REG_RBP]), u(r[REG_RSP]));
    LoggerPrint("    RIP = %08llx  RFLAGS = %08llx\n", u(r[REG_RIP]), u(r[REG_EFL]));
    LoggerPrint("    R8 = %08llx  R9 = %08llx  R10 = %08llx  R11 = %08llx", u(r[REG_R8]), u(r[REG_R9]),
                u(r[REG_R10]), u(r[REG_R11]));
    LoggerPrint("    R12 = %08llx  R13 = %08llx  R14 = %08llx  R15 = %08llx", u(r[REG_R12]), u(r[REG_R13]),
                u(r[REG_R14]), u(r[REG_R15]));
    LoggerPrint("    CS = %04x  SS = %04x\n", SegmentRegister(segments, 0), SegmentRegister(segments, 3));
    LoggerPrint("    DS = %04x  ES = %04x FS = %04x  GS = %04x\n", ds, es, SegmentRegister(segments, 2),
                SegmentRegister(segments, 1));
}

void StackDumpLogHeader() {
    LoggerPrint("%-8s %-8s %-8s %-8s %-8s %-8s %-8s %-8s", "FRAME", "IP", "ARG0", "ARG1", "ARG2", "ARG3", "ARG4",
                "ARG5");
}

void StackDumpLogFrame(uintptr_t frame, uintptr_t ip, const StackDumpStyle& style) {
    unsigned long long args[6];
    // The saved frame pointer is at frame and the return address at frame + 8, so frame 0x7000
    // shows the six words at 0x7010 to 0x7038. They need not be real arguments: x86-64 passes the
    // first ones in registers.
    for (int i = 0; i < 6; ++i) args[i] = ReadWord(frame + 16 + 8 * static_cast<uintptr_t>(i), style.argumentLimit);

    const char* module = nullptr;
    const char* guestSymbol = nullptr;
    uintptr_t guestOffset = 0;
    if (style.guestLookup != nullptr && style.guestLookup(ip, &module, &guestSymbol, &guestOffset)) {
        LoggerPrint("%08llx %08llx %08llx %08llx %08llx %08llx %08llx %08llx %s%s%s %s+0x%llx",
                    static_cast<unsigned long long>(frame), static_cast<unsigned long long>(ip), args[0], args[1],
                    args[2], args[3], args[4], args[5], style.withKind ? "G" : "", style.withKind ? " " : "", module,
                    guestSymbol, static_cast<unsigned long long>(guestOffset));
        return;
    }
    CrashSupport::HostSymbol host;
    CrashSupport::DescribeHostAddress(ip, &host);
    const char* symbol = host.found ? host.symbol : "?";
    const unsigned long long offset = host.found ? host.offset : 0;
    LoggerPrint("%08llx %08llx %08llx %08llx %08llx %08llx %08llx %08llx %s%s%s %s+0x%llx",
                static_cast<unsigned long long>(frame), static_cast<unsigned long long>(ip), args[0], args[1], args[2],
                args[3], args[4], args[5], style.withKind ? "H" : "", style.withKind ? " " : "", host.image, symbol,
                offset);
}

void StackDumpLogWalk(uintptr_t frame, const StackDumpStyle& style) {
    const uintptr_t start = frame;
    auto plausible = [&](uintptr_t fp) {
        // A pointer below start wraps to a huge difference and fails the span test. The 16 bytes
        // are the two words read per frame.
        return fp % 8 == 0 && fp - start <= kMaxStackSpan && (style.frameLimit == 0 || fp + 16 <= style.frameLimit);
    };
    if (!plausible(frame)) return;
    for (int depth = 0; depth < kMaxFrames; ++depth) {
        uint64_t saved[2];
        // saved receives the caller's frame pointer and the return address into the caller, so
        // both belong on the caller's line; the starting frame gets no line.
        if (!CrashSupport::SafeRead(frame, saved, sizeof(saved))) return;
        const uintptr_t caller = saved[0];
        // Frames rise towards the stack's top; anything else is not a chain of frames.
        if (caller <= frame || !plausible(caller)) return;
        StackDumpLogFrame(caller, saved[1], style);
        frame = caller;
    }
}
