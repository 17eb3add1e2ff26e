/*
 * Assembles a seccomp program in classic BPF that allows a system call when its architecture,
 * instruction pointer and number all pass, and traps it otherwise. Build emits the checks in order
 * through Program, which records jumps by label; Finish fills in the distances once the labels are
 * placed. The accumulator holds one loaded word at a time, so each comparison depends on the load
 * before it.
 */
#include "Platform/GuestProcess/StubFilter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cstddef>

namespace StubFilter {

namespace {

constexpr uint32_t kNumber = offsetof(seccomp_data, nr);
constexpr uint32_t kArch = offsetof(seccomp_data, arch);
constexpr uint32_t kIpLow = offsetof(seccomp_data, instruction_pointer);
constexpr uint32_t kIpHigh = offsetof(seccomp_data, instruction_pointer) + 4;
constexpr uint32_t kX32Bit = 0x40000000;

// What the stub calls once the filter is in place.
constexpr uint32_t kStubCalls[] = {SYS_recvmsg, SYS_sendmsg,      SYS_mmap,  SYS_munmap,     SYS_mprotect,
                                   SYS_close,   SYS_clone,        SYS_futex, SYS_sigaltstack, SYS_arch_prctl,
                                   SYS_rt_sigreturn, SYS_exit, SYS_exit_group};

// Straight-line filter code with forward jumps to named labels, resolved at the end.
class Program {
public:
    enum Label { kTrap, kAllow, kInStub, kCheckEnd, kLabelCount };

    void Load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    // Jumps to label when the comparison holds, else falls through (or the other way round).
    void JumpIf(uint16_t comparison, uint32_t value, int whenTrue, int whenFalse) {
        // Both distances stay 0 until Finish. The jump is remembered by index, as growing the
        // vector can move its elements.
        code_.push_back(BPF_JUMP(BPF_JMP | comparison | BPF_K, value, 0, 0));
        jumps_.push_back({code_.size() - 1, whenTrue, whenFalse});
    }
    void Place(Label label) { labels_[label] = code_.size(); }
    void Return(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }

    std::vector<sock_filter> Finish() {
        for (const Jump& jump : jumps_) {
            code_[jump.at].jt = Offset(jump.at, jump.whenTrue);
            code_[jump.at].jf = Offset(jump.at, jump.whenFalse);
        }
        return code_;
    }

    static constexpr int kNext = -1;

private:
    struct Jump {
        size_t at;
        int whenTrue;
        int whenFalse;
    };
    uint8_t Offset(size_t at, int label) const {
        // BPF counts from the instruction after the jump, in 8 bits: a label must lie behind its
        // jump, at most 255 instructions on. The architecture check at index 1 reaches kTrap at 28
        // with 28 - 1 - 1 = 26.
        return label == kNext ? 0 : static_cast<uint8_t>(labels_[label] - at - 1);
    }

    std::vector<sock_filter> code_;
    std::vector<Jump> jumps_;
    size_t labels_[kLabelCount] = {};
};

}  // namespace

std::vector<sock_filter> Build(uintptr_t codeStart, uintptr_t codeEnd) {
    // The instruction pointer seccomp sees is the address after the syscall instruction: (start, end].
    const auto startHigh = static_cast<uint32_t>(codeStart >> 32), startLow = static_cast<uint32_t>(codeStart);
    const auto endHigh = static_cast<uint32_t>(codeEnd >> 32), endLow = static_cast<uint32_t>(codeEnd);
    Program p;
    p.Load(kArch);
    p.JumpIf(BPF_JEQ, AUDIT_ARCH_X86_64, Program::kNext, Program::kTrap);
    p.Load(kNumber);
    // x32 calls report the same architecture value and differ by this bit in the number.
    p.JumpIf(BPF_JGE, kX32Bit, Program::kTrap, Program::kNext);
    // instruction pointer > start
    p.Load(kIpHigh);
    // A larger high half decides alone: with start 0x100001000, pointer 0x200000000 passes
    // although its low half is smaller. Low halves count only when the high halves are equal.
    p.JumpIf(BPF_JGT, startHigh, Program::kCheckEnd, Program::kNext);
    p.JumpIf(BPF_JEQ, startHigh, Program::kNext, Program::kTrap);
    p.Load(kIpLow);
    p.JumpIf(BPF_JGT, startLow, Program::kNext, Program::kTrap);
    // instruction pointer <= end
    p.Place(Program::kCheckEnd);
    p.Load(kIpHigh);
    p.JumpIf(BPF_JGT, endHigh, Program::kTrap, Program::kNext);
    p.JumpIf(BPF_JEQ, endHigh, Program::kNext, Program::kInStub);
    p.Load(kIpLow);
    p.JumpIf(BPF_JGT, endLow, Program::kTrap, Program::kNext);
    p.Place(Program::kInStub);
    // The pointer checks overwrote the number in the accumulator.
    p.Load(kNumber);
    for (uint32_t call : kStubCalls) p.JumpIf(BPF_JEQ, call, Program::kAllow, Program::kNext);
    // Placed right after the comparisons, so a number that matches none of them falls through into
    // the trap.
    p.Place(Program::kTrap);
    p.Return(SECCOMP_RET_TRAP);
    p.Place(Program::kAllow);
    p.Return(SECCOMP_RET_ALLOW);
    return p.Finish();
}

}  // namespace StubFilter
