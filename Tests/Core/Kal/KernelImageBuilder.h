/*
 * Lays out a complete ELF64 file in memory and returns its bytes, so a test can write it to disk
 * and boot it without a compiler or linker. The specification's defaults give a valid image; a
 * test either changes fields before the build, which keeps the tables consistent, or patches
 * single header fields in the finished bytes. The build appends code, symbols, string tables and
 * section headers in turn and notes the offset of each, then fills in the file header last.
 */
#pragma once
// Builds small ELF64 x86-64 kernel images for the loader's tests: a .text section holding "xor eax, eax; ret" at
// the entry point, a .bss section, and the symbols _text, _end and qor_EntryPoint. The fields are meant to be
// bent: every case of a malformed image starts from a valid one.

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct KernelImageSymbol {
    std::string name;
    uint64_t value;
    uint64_t size;
    unsigned char type;  // STT_FUNC, STT_OBJECT, ...
};

// The defaults fit together: .bss starts one page after the code and its 0x1000 bytes end exactly
// at _end.
struct KernelImageSpec {
    uint64_t text = 0x20000000;        // _text and the address of .text
    uint64_t end = 0x20002000;         // _end
    // Also becomes the file's entry address and the address in the .text section header.
    uint64_t entry = 0x20000000;       // qor_EntryPoint
    bool entrySymbol = true;
    uint64_t textOffset = 0;           // 0: where the builder puts the code
    uint64_t bssAddress = 0x20001000;  // .bss of 0x1000 bytes
    std::vector<KernelImageSymbol> extraSymbols;
};

inline std::string BuildKernelImage(const KernelImageSpec& spec) {
    // The code returns 0 in eax, which the service logs as "Guest kernel returned 0".
    const std::string code("\x31\xc0\xc3", 3);
    // Offset 0 must be the empty name, so real names start at 1: _text at 1, _end at 7,
    // qor_EntryPoint at 12.
    std::string strtab(1, '\0');
    auto addName = [&](const std::string& name) {
        const auto offset = static_cast<uint32_t>(strtab.size());
        strtab += name;
        strtab += '\0';
        return offset;
    };
    // ELF reserves symbol 0 as an all-zero entry.
    std::vector<Elf64_Sym> symbols(1, Elf64_Sym {});
    auto addSymbol = [&](const std::string& name, uint64_t value, uint64_t size, unsigned char type) {
        Elf64_Sym symbol {};
        symbol.st_name = addName(name);
        symbol.st_value = value;
        symbol.st_size = size;
        symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, type);
        symbol.st_shndx = 1;
        symbols.push_back(symbol);
    };
    addSymbol("_text", spec.text, 0, STT_NOTYPE);
    addSymbol("_end", spec.end, 0, STT_NOTYPE);
    if (spec.entrySymbol) addSymbol("qor_EntryPoint", spec.entry, code.size(), STT_FUNC);
    for (const KernelImageSymbol& symbol : spec.extraSymbols) addSymbol(symbol.name, symbol.value, symbol.size, symbol.type);
    // The length is explicit because the text contains NULs; 39 includes the literal's own
    // terminator. The names start at 1, 7, 12, 20 and 28, the numbers used in the section headers.
    const std::string shstrtab = std::string("\0.text\0.bss\0.symtab\0.strtab\0.shstrtab\0", 39);

    std::string image(sizeof(Elf64_Ehdr), '\0');
    auto append = [&](const void* data, size_t size) {
        while (image.size() % 8 != 0) image += '\0';
        const uint64_t offset = image.size();
        image.append(static_cast<const char*>(data), size);
        return offset;
    };
    const uint64_t codeOffset = append(code.data(), code.size());
    const uint64_t symtabOffset = append(symbols.data(), symbols.size() * sizeof(Elf64_Sym));
    const uint64_t strtabOffset = append(strtab.data(), strtab.size());
    const uint64_t shstrtabOffset = append(shstrtab.data(), shstrtab.size());

    auto section = [](uint32_t name, uint32_t type, uint64_t flags, uint64_t address, uint64_t offset,
                      uint64_t size) {
        Elf64_Shdr header {};
        header.sh_name = name;
        header.sh_type = type;
        header.sh_flags = flags;
        header.sh_addr = address;
        header.sh_offset = offset;
        header.sh_size = size;
        return header;
    };
    // A nonzero textOffset changes only the header; the code bytes stay where they were appended.
    const Elf64_Shdr sections[] = {
        {},
        section(1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, spec.entry,
                spec.textOffset != 0 ? spec.textOffset : codeOffset, code.size()),
        section(7, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, spec.bssAddress, 0, 0x1000),
        section(12, SHT_SYMTAB, 0, 0, symtabOffset, symbols.size() * sizeof(Elf64_Sym)),
        section(20, SHT_STRTAB, 0, 0, strtabOffset, strtab.size()),
        section(28, SHT_STRTAB, 0, 0, shstrtabOffset, shstrtab.size()),
    };
    const uint64_t sectionOffset = append(sections, sizeof(sections));

    Elf64_Ehdr header {};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_entry = spec.entry;
    header.e_shoff = sectionOffset;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = sizeof(sections) / sizeof(sections[0]);
    // Index of .shstrtab, the last section; adding or reordering sections must keep it in step.
    header.e_shstrndx = 5;
    memcpy(image.data(), &header, sizeof(header));
    return image;
}

// Overwrites a little-endian field of the image.
template <typename T>
void PatchImage(std::string& image, size_t offset, T value) {
    // The field must lie inside the image, and T must have its exact width, or neighbouring fields
    // change too.
    memcpy(image.data() + offset, &value, sizeof(T));
}
