/*
 * Turns the test program's ELF file into segments and symbols, starts the launcher, and builds
 * guest processes from that image. The constructor does the loading and the start once. After that
 * a loaded process is a fork request followed by an allocate, copy and protect pass for each
 * segment, and a thread takes its entry address from the symbol table. Error codes from the
 * process layer become exceptions through Check, so a test stops at the step that failed.
 */
#include "Tests/Platform/GuestProcess/GuestHarness.h"

#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "Platform/Constants.h"
#include "Platform/Rendezvous.h"

namespace GuestHarness {

namespace {

template <typename T>
T At(const std::string& file, uint64_t offset) {
    // The offset is compared first because file.size() - offset would wrap around for an offset
    // past the end. Subtracting also avoids the overflow that offset + sizeof(T) could have with a
    // huge offset from the file.
    if (offset > file.size() || sizeof(T) > file.size() - offset) throw std::runtime_error("truncated ELF file");
    T value;
    memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

void Check(int error, const char* what) {
    if (error != 0) throw std::runtime_error(std::string(what) + ": " + strerror(error));
}

}  // namespace

UserImage UserImage::Load(const std::string& path) {
    const std::string file = TestSupport::ReadFile(path);
    const auto header = At<Elf64_Ehdr>(file, 0);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_machine != EM_X86_64) {
        throw std::runtime_error("not an x86-64 ELF file: " + path);
    }
    UserImage image;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto program = At<Elf64_Phdr>(file, header.e_phoff + i * sizeof(Elf64_Phdr));
        if (program.p_type != PT_LOAD) continue;
        image.segments.push_back(Segment {program.p_vaddr, file.substr(program.p_offset, program.p_filesz),
                                          program.p_memsz, (program.p_flags & PF_W) != 0});
    }
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto section = At<Elf64_Shdr>(file, header.e_shoff + i * sizeof(Elf64_Shdr));
        if (section.sh_type != SHT_SYMTAB) continue;
        const auto strings = At<Elf64_Shdr>(file, header.e_shoff + section.sh_link * sizeof(Elf64_Shdr));
        for (uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size; offset += sizeof(Elf64_Sym)) {
            const auto symbol = At<Elf64_Sym>(file, section.sh_offset + offset);
            // A name offset of 0 means the symbol has no name. Named symbols are keyed by name, so
            // of two with the same name the later one stays.
            if (symbol.st_name == 0) continue;
            image.symbols[file.c_str() + strings.sh_offset + symbol.st_name] = symbol.st_value;
        }
    }
    return image;
}

uint64_t UserImage::Symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) throw std::runtime_error("no symbol " + name);
    return it->second;
}

// Members are built in declaration order, so the sandbox exists before the private directory's
// path is asked for, and it outlives link_ on the way down.
Harness::Harness()
    : privateDirectory_(Qor::InstancePrivateDir()),
      image_(UserImage::Load(TestSupport::TestProgram("qor-user-program"))) {
    Check(Rendezvous::MakePrivateDirectory(privateDirectory_), "private directory");
    LauncherLink::Step failed;
    Check(LauncherLink::Start(privateDirectory_, TestSupport::RuntimeProgram("Qor-Pal"), &link_, &failed), "start");
}

Harness::~Harness() {
    // The wait after the kill reaps the launcher. Without it a zombie child would stay in the test
    // process, where a later waitpid(-1) would find it.
    kill(link_->pid(), SIGKILL);
    waitpid(link_->pid(), nullptr, 0);
}

std::shared_ptr<GuestTask> Harness::NewProcess() {
    std::shared_ptr<GuestTask> task;
    Check(link_->Fork(++cookie_, &task), "fork");
    return task;
}

std::shared_ptr<GuestTask> Harness::NewLoadedProcess() {
    std::shared_ptr<GuestTask> task = NewProcess();
    constexpr uint64_t kPage = GuestLayout::kPageSize;
    for (const UserImage::Segment& segment : image_.segments) {
        // Rounds outwards to whole pages: with 4096-byte pages, 0x100 bytes at 0x401f80 give
        // 0x401000 to 0x403000. Two segments must not share a page, since allocating an occupied
        // range fails with EEXIST.
        const uint64_t start = segment.address & ~(kPage - 1);
        const uint64_t end = (segment.address + segment.memorySize + kPage - 1) & ~(kPage - 1);
        // Allocated writable whatever the segment asks for, because CopyOut fails on read-only
        // pages; the final protection has to come after the copy. Bytes past the file contents
        // stay zero from the allocation.
        Check(task->Allocate(start, end - start, true), "allocate");
        Check(task->CopyOut(segment.address, segment.bytes.data(), segment.bytes.size()), "copy out");
        Check(task->Protect(start, end - start, segment.writable), "protect");
    }
    Check(task->Allocate(kStackTop - kStackSize, kStackSize, true), "stack");
    return task;
}

std::unique_ptr<GuestThread> Harness::StartThread(GuestTask& task, const std::string& entry, USER_REGISTERS registers,
                                                  uint64_t fsBase) {
    registers.rip = image_.Symbol(entry);
    // The stack top is the first address past the stack, so the default starts 64 bytes below it,
    // at 0x7fefffc0, which is mapped and 16-byte aligned. An rsp of 0 counts as not given.
    if (registers.rsp == 0) registers.rsp = kStackTop - 64;
    std::unique_ptr<GuestThread> thread;
    Check(task.CreateThread(registers, fsBase, &thread), "create thread");
    return thread;
}

}  // namespace GuestHarness
