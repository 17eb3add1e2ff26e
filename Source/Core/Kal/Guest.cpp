/*
 * Builds the guest inside the service's own address space from the configured kernel and RAM disk.
 * GuestPrepare reads the configuration, then the kernel's symbols fix the memory base, the range
 * is mapped at exactly that address, the sections are copied in and the symbol map is filled; the
 * RAM disk goes last because it needs the base and the kernel's end. Failures on the way end the
 * process instead of returning an error. The getters and GuestSetSymbol, except GuestGetTaskSize,
 * go through GuestLoaded and need a loaded guest.
 */
#include "Core/Kal/Guest.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Core/Kal/Debug.h"
#include "Core/Kal/ElfImage.h"
#include "Core/Shared/Config.h"
#include "Core/Shared/Logger.h"
#include "Platform/GuestProcess/GuestLayout.h"

// Set at the end of GuestLoadKernel, before the RAM disk is in place. It points at the caller's
// GUEST, which must stay alive as long as the accessors are used.
GUEST* GuestLoaded = nullptr;

namespace {

constexpr uint64_t kPageMask = 0xFFF;
constexpr char kGuestConfigPath[] = "Guests/Android";
constexpr char kUserGuidPlaceholder[] = "%USERGUID%";

// Returns a string that the caller releases with ConfigStringFree. fatalText must contain one %s,
// which receives the status text.
char* ConfigString(const char* key, bool expand, const char* fatalText) {
    char* value = nullptr;
    const unsigned status = expand ? ConfigGetStringExpand(&value, kGuestConfigPath, key)
                                   : ConfigGetString(&value, kGuestConfigPath, key);
    if (status != kConfigSuccess) LoggerDie(fatalText, ConfigStatusString(status));
    return value;
}

// The image mapped read-only; the mapping is kept for the life of the process.
ELF_IMAGE GuestMapImage(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) LoggerDieErrno(errno, "Cannot open %s", path);
    struct stat st {};
    if (fstat(fd, &st) != 0) LoggerDieErrno(errno, "Cannot stat %s", path);
    const auto size = static_cast<uint64_t>(st.st_size);
    void* data = nullptr;
    // mmap refuses a length of 0. An empty file keeps a null pointer and is rejected by
    // ElfImageOpen on its size, before any byte is read.
    if (size != 0) {
        data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) LoggerDieErrno(errno, "Cannot mmap %s", path);
    }
    // The mapping stays valid after the descriptor is closed.
    close(fd);

    LoggerPrint("Verifying ELF kernel image");
    ELF_IMAGE image;
    if (const char* failure = ElfImageOpen(&image, data, size)) {
        LoggerPrint("%s", failure);
        LoggerDieErrno(EINVAL, "Cannot verify ELF image for %s", path);
    }
    return image;
}

// Copies or zero-fills every allocated section. A section must lie inside the guest range, and its bytes inside the
// image: anything else would write outside guest memory or read outside the file.
void GuestLoadSections(const ELF_IMAGE* image, const GUEST* guest) {
    const uint64_t start = guest->memoryBase;
    const uint64_t limit = start + guest->memorySize;
    for (uint32_t i = 0; i < image->sectionCount; ++i) {
        const ELF_SECTION section = ElfImageSection(image, i);
        if ((section.flags & SHF_ALLOC) == 0 || section.size == 0) continue;
        // Comparing the size with the room left avoids overflow in address + size. With a limit of
        // 0x11000000, a section at 0x10FFF000 has 0x1000 bytes left, so one of 0x2000 bytes is
        // refused.
        const bool inGuest = section.address >= start && section.address <= limit &&
                             section.size <= limit - section.address;
        // A NOBITS section has a size but no bytes in the file, so the file check does not apply
        // and its memory is cleared.
        const bool nobits = section.type == SHT_NOBITS;
        if (!inGuest || (!nobits && !ElfImageSectionInFile(image, section))) {
            LoggerPrint("Cannot load section %s", section.name);
            LoggerDie("Cannot load ELF sections");
        }
        void* target = reinterpret_cast<void*>(section.address);
        if (nobits) {
            memset(target, 0, section.size);
        } else {
            memcpy(target, image->data + section.offset, section.size);
        }
    }
}

// Keeps only named functions and objects with a non-zero address and size. Values beyond 32 bits
// are dropped because the map takes u32, and narrowing them would file the symbol under a wrong
// address.
void GuestBuildSymbolMap(const ELF_IMAGE* image, GUEST* guest) {
    guest->symbolMap = SymbolMapCreate();
    const uint64_t count = ElfImageSymbolCount(image);
    for (uint64_t i = 0; i < count; ++i) {
        ELF_SYMBOL symbol;
        if (!ElfImageSymbol(image, i, &symbol)) continue;
        if (symbol.name[0] == '\0' || symbol.value == 0 || symbol.size == 0) continue;
        if (symbol.type != STT_OBJECT && symbol.type != STT_FUNC) continue;
        if (symbol.value > UINT32_MAX || symbol.size > UINT32_MAX) continue;
        SymbolMapInsert(guest->symbolMap, static_cast<uint32_t>(symbol.value), static_cast<uint32_t>(symbol.size),
                        "kernel", symbol.name);
    }
}

void GuestLoadKernel(GUEST* guest, const char* path) {
    const ELF_IMAGE image = GuestMapImage(path);

    const char* const required[] = {"_text", "_end", "qor_EntryPoint"};
    uint64_t values[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (!ElfImageFindSymbol(&image, required[i], &values[i])) {
            LoggerPrint("Cannot lookup symbol %s", required[i]);
            LoggerDie("Cannot lookup required symbols");
        }
    }
    const uint64_t base = values[0];
    const uint64_t end = values[1];
    const uint64_t entry = values[2];
    // The first test keeps end - base from wrapping when the symbols are in the wrong order.
    if (end < base || end - base > guest->memorySize) LoggerDie("Memory size is too small to load kernel");
    // Guest memory and the entry point are u32 addresses, and the entry point has to lie in guest memory.
    const uint64_t limit = base + guest->memorySize;
    // A limit of exactly 4 GiB is allowed: base 0xC0000000 with 0x40000000 bytes passes. If base +
    // memorySize wrapped around, limit would be below base and no entry could satisfy both
    // remaining tests.
    if (limit > (uint64_t {1} << 32) || entry < base || entry >= limit) {
        LoggerDie("Kernel image lies outside the guest address range");
    }
    guest->memoryBase = static_cast<uint32_t>(base);
    guest->end = static_cast<uint32_t>(end);
    guest->entry = static_cast<uint32_t>(entry);

    LoggerPrint("Allocating kernel memory range %08llx-%08llx", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(limit));
    // NOREPLACE: a range that is already in use fails instead of being silently replaced.
    void* memory = mmap(reinterpret_cast<void*>(base), guest->memorySize, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Linux kernels that do not know MAP_FIXED_NOREPLACE take the address as a hint and may map
    // elsewhere, so the result is compared too and a mismatch is reported as EEXIST.
    if (memory == MAP_FAILED || memory != reinterpret_cast<void*>(base)) {
        DebugDumpVmmapAndDie(nullptr, memory == MAP_FAILED ? errno : EEXIST, "Cannot map guest kernel memory");
    }
    LoggerPrint("Got base address 0x%08x\n", guest->memoryBase);

    // Needs memoryBase set and the range mapped, since it writes straight to the section
    // addresses.
    GuestLoadSections(&image, guest);
    GuestBuildSymbolMap(&image, guest);
    GuestLoaded = guest;
}

// The RAM disk sits page-aligned at the top of guest memory, above the kernel.
void GuestLoadRamDisk(GUEST* guest, const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) LoggerDieErrno(errno, "Cannot open initrd at %s", path);
    struct stat st {};
    if (fstat(fd, &st) != 0) LoggerDieErrno(errno, "Canot stat initrd at %s", path);
    const auto size = static_cast<uint64_t>(st.st_size);
    LoggerPrint("Initrd size %llu bytes\n", static_cast<unsigned long long>(size));

    const uint64_t top = static_cast<uint64_t>(guest->memoryBase) + guest->memorySize;
    // The first test keeps top - size from dropping below the kernel's end; the second repeats the
    // check after rounding down. With top 0x11000000, size 0x1800 and end 0x10FFE400, the data
    // alone would fit at 0x10FFE800, but the page start 0x10FFE000 overlaps the kernel, so it is
    // refused.
    if (size > top - guest->end || ((top - size) & ~kPageMask) < guest->end) {
        LoggerDie("Initrd at %s does not fit into guest memory above the kernel", path);
    }
    guest->ramDiskBase = static_cast<uint32_t>((top - size) & ~kPageMask);
    guest->ramDiskSize = static_cast<uint32_t>(size);

    auto* target = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(guest->ramDiskBase));
    uint64_t done = 0;
    // read may deliver less than requested, so the loop continues from what has arrived. End of
    // file before size bytes means the file became shorter after fstat.
    while (done < size) {
        const ssize_t got = read(fd, target + done, size - done);
        if (got == -1 && errno == EINTR) continue;
        if (got == -1) LoggerDieErrno(errno, "Cannot read guest initrd image");
        if (got == 0) LoggerDie("Short read while copying initrd");
        done += static_cast<uint64_t>(got);
    }
    close(fd);
}

}  // namespace

void GuestPrepare(GUEST* guest) {
    *guest = {};
    // Comes first because GuestLoadKernel sizes the mapping and checks the image against
    // memorySize.
    const unsigned status = ConfigGetUInt32(&guest->memorySize, kGuestConfigPath, "Memory");
    if (status != kConfigSuccess) LoggerDie("Cannot get memory configuration: %s", ConfigStatusString(status));
    char* kernel = ConfigString("Kernel", true, "Cannot get guest kernel path: %s");
    char* initrd = ConfigString("Initrd", true, "Cannot get guest initrd path: %s");
    char* parameters = ConfigString("BootParameters", false, "Cannot get guest boot parameters: %s");

    std::string commandLine(parameters);
    const size_t placeholder = commandLine.find(kUserGuidPlaceholder);
    if (placeholder != std::string::npos) {
        // Replaces the first placeholder only; sizeof counts the terminating NUL, hence the - 1.
        commandLine.replace(placeholder, sizeof(kUserGuidPlaceholder) - 1, ConfigGetGuid());
    }

    LoggerPrint("Using Android guest configuration:");
    LoggerPrint("    Command Line -> %s", commandLine.c_str());
    LoggerPrint("    Kernel Path  -> %s", kernel);
    LoggerPrint("    Initrd Path  -> %s", initrd);
    LoggerPrint("    Memory Size  -> %u", guest->memorySize);

    GuestLoadKernel(guest, kernel);
    // A command line longer than the buffer is cut to fit and still terminated.
    snprintf(guest->commandLine, sizeof(guest->commandLine), "%s", commandLine.c_str());
    GuestLoadRamDisk(guest, initrd);

    ConfigStringFree(kernel);
    ConfigStringFree(initrd);
    ConfigStringFree(parameters);
}

uint32_t GuestGetMemoryBase() { return GuestLoaded->memoryBase; }
uint32_t GuestGetMemorySize() { return GuestLoaded->memorySize; }
// Hands out the buffer inside GuestLoaded, not a copy.
char* GuestGetCommandLine() { return GuestLoaded->commandLine; }
// Where guest user memory ends, as the process layer places it.
uint32_t GuestGetTaskSize() { return static_cast<uint32_t>(GuestLayout::kTaskSize); }
uint32_t GuestGetRamDiskBase() { return GuestLoaded->ramDiskBase; }
uint32_t GuestGetRamDiskSize() { return GuestLoaded->ramDiskSize; }

// Adds to the same map that holds the kernel's own symbols, which are filed under the module
// "kernel".
void GuestSetSymbol(uint32_t address, uint32_t size, const char* module, const char* name) {
    SymbolMapInsert(GuestLoaded->symbolMap, address, size, module, name);
}
