// The kernel image reader, the symbol map and the guest preparation in-process. The reader is fed every prefix and
// every single-byte corruption of a valid image (this program runs under AddressSanitizer in the sanitizer tree).

#include <gtest/gtest.h>

#include "Core/Kal/ElfImage.h"
#include "Core/Kal/Guest.h"
#include "Core/Kal/SymbolMap.h"
#include "Core/Shared/Config.h"
#include "Tests/Core/Kal/KernelImageBuilder.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Follows a kernel image built in memory from its ELF bytes to a loaded guest. One symbol list
// feeds the ELF tests, which read it back whole or damaged, and the guest test, where GuestPrepare
// turns it into mapped memory and a symbol map. The map is also tested by itself with hand-made
// entries. In the guest test the files and preferences must be written before ConfigInit, which
// must run before GuestPrepare.
KernelImageSpec SpecWithSymbols() {
    KernelImageSpec spec;
    // The entries after jiffies probe the rules of the guest's symbol map: no size, a section
    // type, address zero or an empty name keeps a symbol out, while a repeated name at another
    // address stays in.
    spec.extraSymbols = {
        {"start_kernel", 0x20000100, 0x40, STT_FUNC},
        {"jiffies", 0x20001000, 8, STT_OBJECT},
        {"no_size", 0x20000200, 0, STT_FUNC},
        {"a_section", 0x20000300, 0x10, STT_SECTION},
        {"at_zero", 0, 0x10, STT_FUNC},
        {"", 0x20000400, 0x10, STT_FUNC},
        {"start_kernel", 0x20000500, 0x10, STT_FUNC},
    };
    return spec;
}

// Opens the image and walks everything a loader would look at.
const char* Walk(const std::string& bytes) {
    ELF_IMAGE image;
    const char* failure = ElfImageOpen(&image, bytes.data(), bytes.size());
    if (failure != nullptr) return failure;
    for (uint32_t i = 0; i < image.sectionCount; ++i) {
        const ELF_SECTION section = ElfImageSection(&image, i);
        // For an empty section at offset 0, offset + size - 1 would wrap to a huge index. The last
        // byte is where a bounds check that is one too generous shows, and volatile keeps the read
        // from being optimised away.
        if (ElfImageSectionInFile(&image, section) && section.size != 0) {
            volatile unsigned char last = image.data[section.offset + section.size - 1];
            (void)last;
        }
    }
    ELF_SYMBOL symbol;
    for (uint64_t i = 0; i < ElfImageSymbolCount(&image); ++i) {
        if (ElfImageSymbol(&image, i, &symbol)) {
            // strlen stops only at a NUL, so a name left unterminated would run off the buffer.
            volatile size_t length = strlen(symbol.name);
            (void)length;
        }
    }
    return nullptr;
}

}  // namespace

TEST(ElfImage, FindsSectionsAndSymbols) {
    const std::string bytes = BuildKernelImage(SpecWithSymbols());
    ELF_IMAGE image;
    ASSERT_EQ(ElfImageOpen(&image, bytes.data(), bytes.size()), nullptr);
    EXPECT_STREQ(ElfImageSection(&image, 1).name, ".text");
    EXPECT_EQ(ElfImageSection(&image, 2).type, static_cast<uint32_t>(SHT_NOBITS));
    uint64_t value = 0;
    ASSERT_TRUE(ElfImageFindSymbol(&image, "start_kernel", &value));
    EXPECT_EQ(value, 0x20000100u);  // the first of two symbols of that name
    ASSERT_TRUE(ElfImageFindSymbol(&image, "qor_EntryPoint", &value));
    EXPECT_EQ(value, 0x20000000u);
    EXPECT_FALSE(ElfImageFindSymbol(&image, "missing", &value));
}

TEST(ElfImage, MalformedImagesNeverReadOutsideTheBuffer) {
    const std::string valid = BuildKernelImage(SpecWithSymbols());
    for (size_t length = 0; length < valid.size(); ++length) {
        const char* failure = Walk(valid.substr(0, length));
        // Lengths 0 to 63 cannot hold the 64-byte header and must give this message; from 64 on
        // either result is accepted.
        if (length < sizeof(Elf64_Ehdr)) {
            EXPECT_STREQ(failure, "Buffer too short for ELF header") << length;
        }
    }
    for (size_t offset = 0; offset < valid.size(); ++offset) {
        for (const unsigned char value : {0x00, 0x7F, 0xFF}) {
            // A fresh copy keeps the damage to one byte. The result is ignored because some
            // changes are harmless: 0x7F at offset 0 is already the first ELF magic byte.
            std::string bytes = valid;
            bytes[offset] = static_cast<char>(value);
            Walk(bytes);
        }
    }
}

TEST(SymbolMap, LookupFindsTheEnclosingSymbol) {
    static SYMBOL_MAP* map = SymbolMapCreate();  // lives as long as the process, as the service's does
    SymbolMapInsert(map, 0x1000, 0x100, "kernel", "first");
    SymbolMapInsert(map, 0x2000, 0x10, "kernel", "replaced");
    // The same start address replaces the entry before: 0x201F is found below although the old
    // size ended at 0x200F. Both strings are longer than the node keeps and come back cut.
    SymbolMapInsert(map, 0x2000, 0x20, "a-module-name-longer-than-31-characters", std::string(80, 'n').c_str());
    const struct {
        uint64_t address;
        const char* name;
    } cases[] = {
        {0xFFF, nullptr}, {0x1000, "first"}, {0x10FF, "first"}, {0x1100, nullptr},
        {0x201F, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"}, {0x2020, nullptr},
        {0x100002000, nullptr},
    };
    // 0x1000 plus 0x100 covers 0x10FF but not 0x1100. 0x100002000 must miss, though its low 32
    // bits are 0x2000.
    for (const auto& c : cases) {
        const SYMBOL_MAP_NODE* node = SymbolMapLookup(map, c.address);
        if (c.name == nullptr) {
            EXPECT_EQ(node, nullptr) << std::hex << c.address;
        } else {
            ASSERT_NE(node, nullptr) << std::hex << c.address;
            EXPECT_STREQ(node->name, c.name);
        }
    }
    EXPECT_STREQ(SymbolMapLookup(map, 0x2000)->module, "a-module-name-longer-than-31-ch");
}

// One guest per process: its range stays mapped for good.
TEST(GuestPrepare, LoadsImageRamDiskAndCommandLine) {
    Sandbox sandbox;
    const std::string kernel = sandbox.root() + "/kernel";
    const std::string initrd = sandbox.root() + "/initrd";
    WriteFile(kernel, BuildKernelImage(SpecWithSymbols()));
    WriteFile(initrd, std::string(5000, 'r'));
    sandbox.writeGuid("GUID-2");
    sandbox.writePreferences("{'Guests': {'Android': {'Memory': 1048576, 'Kernel': '" + kernel + "', 'Initrd': '" +
                             initrd + "', 'BootParameters': 'a=%USERGUID% b=%USERGUID% " + std::string(600, 'x') +
                             "'}}}");
    ConfigInit();
    static GUEST guest;
    GuestPrepare(&guest);

    EXPECT_EQ(GuestLoaded, &guest);
    EXPECT_EQ(guest.memoryBase, 0x20000000u);
    EXPECT_EQ(guest.end, 0x20002000u);
    // Only the first %USERGUID% is replaced. That leaves 22 + 600 = 622 characters, which are cut
    // to 511.
    EXPECT_EQ(std::string(guest.commandLine).substr(0, 24), "a=GUID-2 b=%USERGUID% xx");
    EXPECT_EQ(strlen(guest.commandLine), 511u);
    // 5000 bytes at the page boundary at or below the top minus the size.
    EXPECT_EQ(guest.ramDiskBase, 0x200FE000u);
    // The base above comes from 0x20000000 + 1 MiB = 0x20100000, minus 5000 = 0x200FEC78, rounded
    // down to a 4096-byte page.
    EXPECT_EQ(guest.ramDiskSize, 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(uintptr_t {guest.ramDiskBase}), 5000), std::string(5000, 'r'));
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(uintptr_t {0x20000000}), "\x31\xc0\xc3", 3), 0);

    // Only named, sized functions and objects at non-zero addresses are in the map.
    const struct {
        uint32_t address;
        const char* name;
    } cases[] = {
        {0x20000000, "qor_EntryPoint"}, {0x20000120, "start_kernel"}, {0x20001007, "jiffies"},
        {0x20000200, nullptr}, {0x20000300, nullptr}, {0x20000400, nullptr}, {0x5, nullptr},
        {0x20000500, "start_kernel"},
    };
    // 0x20000120 lies 0x20 bytes into start_kernel's 0x40, and 0x20001007 is the last byte of
    // jiffies. 0x5 would hit at_zero if that symbol had been kept.
    for (const auto& c : cases) {
        const SYMBOL_MAP_NODE* node = SymbolMapLookup(guest.symbolMap, c.address);
        if (c.name == nullptr) {
            EXPECT_EQ(node, nullptr) << std::hex << c.address;
        } else {
            ASSERT_NE(node, nullptr) << std::hex << c.address;
            EXPECT_STREQ(node->name, c.name);
            EXPECT_STREQ(node->module, "kernel");
        }
    }
    // The address had no entry above, so the hit on the last of these 4 bytes comes from this
    // call.
    GuestSetSymbol(0x20000200, 4, "guest", "registered");
    EXPECT_STREQ(SymbolMapLookup(guest.symbolMap, 0x20000203)->name, "registered");
    EXPECT_EQ(GuestGetTaskSize(), 0x80000000u);
}
