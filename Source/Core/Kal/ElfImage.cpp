/*
 * Parses an ELF64 image held in the caller's buffer without copying it: ElfImageOpen checks the
 * header and records where the section headers, section names, symbols and strings lie, and the
 * other functions read through that record. Names handed out point into the buffer, which must
 * therefore outlive the ELF_IMAGE and everything obtained from it. Tables are stored only after a
 * range check, so a size of 0 means absent and later lookups simply find nothing.
 */
#include "Core/Kal/ElfImage.h"

#include <elf.h>

#include <cstring>

namespace {

// [offset, offset + length) lies inside a buffer of size bytes, computed without overflow.
bool InRange(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

template <typename T>
T Read(const ELF_IMAGE* image, uint64_t offset) {
    // Copying avoids an unaligned access, since offsets in the image need not be aligned for T.
    // The caller must already have checked the range.
    T value;
    memcpy(&value, image->data + offset, sizeof(T));
    return value;
}

// The NUL-terminated string at offset inside the table, or null.
const char* TableString(const ELF_IMAGE* image, const ELF_SECTION& table, uint64_t offset) {
    if (table.size == 0 || offset >= table.size) return nullptr;
    const char* start = reinterpret_cast<const char*>(image->data + table.offset + offset);
    // The search stops at the table's end, so a last name without a terminator gives null instead
    // of running on into other data.
    return memchr(start, '\0', table.size - offset) != nullptr ? start : nullptr;
}

Elf64_Shdr SectionHeader(const ELF_IMAGE* image, uint32_t index) {
    // The stride is the image's own entry size, which may exceed sizeof(Elf64_Shdr). The index is
    // not checked here.
    return Read<Elf64_Shdr>(image, image->sectionTable + index * image->sectionEntrySize);
}

}  // namespace

const char* ElfImageOpen(ELF_IMAGE* image, const void* data, uint64_t size) {
    *image = {};
    image->data = static_cast<const unsigned char*>(data);
    image->size = size;
    if (size < sizeof(Elf64_Ehdr)) return "Buffer too short for ELF header";
    const auto header = Read<Elf64_Ehdr>(image, 0);
    if (header.e_ehsize != sizeof(Elf64_Ehdr)) return "ELF header size is invalid";
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "ELF magic is invalid";
    if (header.e_machine != EM_X86_64 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        return "Incorrect ELF machine architecture";
    }
    // Entries shorter than a section header would let the last one reach past the table.
    const uint64_t tableSize = static_cast<uint64_t>(header.e_shentsize) * header.e_shnum;
    // With 10 entries of 64 bytes at offset 400 in a 1000-byte image, 640 exceeds the remaining
    // 600 and the image is refused.
    if (!InRange(header.e_shoff, tableSize, size) ||
        (header.e_shnum != 0 && header.e_shentsize < sizeof(Elf64_Shdr))) {
        return "ELF image does not contain section headers";
    }
    image->sectionTable = header.e_shoff;
    image->sectionEntrySize = header.e_shentsize;
    image->sectionCount = header.e_shnum;

    // Without a usable name table every section is called "?", so no symbols are found, yet
    // opening still succeeds.
    if (header.e_shstrndx < image->sectionCount) {
        const ELF_SECTION names = ElfImageSection(image, header.e_shstrndx);
        if (ElfImageSectionInFile(image, names)) image->sectionNames = names;
    }
    for (uint32_t i = 0; i < image->sectionCount; ++i) {
        const ELF_SECTION section = ElfImageSection(image, i);
        if (!ElfImageSectionInFile(image, section)) continue;
        // The size test keeps the first non-empty match when a name occurs twice.
        if (strcmp(section.name, ".symtab") == 0 && image->symbolTable.size == 0) image->symbolTable = section;
        if (strcmp(section.name, ".strtab") == 0 && image->stringTable.size == 0) image->stringTable = section;
    }
    return nullptr;
}

// The index must be below sectionCount. The offset and size are returned as the image states them,
// so check ElfImageSectionInFile before touching the bytes.
ELF_SECTION ElfImageSection(const ELF_IMAGE* image, uint32_t index) {
    const Elf64_Shdr header = SectionHeader(image, index);
    ELF_SECTION section {"?", header.sh_type, header.sh_flags, header.sh_addr, header.sh_offset, header.sh_size};
    if (const char* name = TableString(image, image->sectionNames, header.sh_name)) section.name = name;
    return section;
}

bool ElfImageSectionInFile(const ELF_IMAGE* image, const ELF_SECTION& section) {
    return InRange(section.offset, section.size, image->size);
}

// Division drops a partial last entry: 100 bytes of 24-byte symbols count as 4.
uint64_t ElfImageSymbolCount(const ELF_IMAGE* image) { return image->symbolTable.size / sizeof(Elf64_Sym); }

bool ElfImageSymbol(const ELF_IMAGE* image, uint64_t index, ELF_SYMBOL* symbol) {
    if (index >= ElfImageSymbolCount(image)) return false;
    const auto entry = Read<Elf64_Sym>(image, image->symbolTable.offset + index * sizeof(Elf64_Sym));
    const char* name = TableString(image, image->stringTable, entry.st_name);
    if (name == nullptr) return false;
    *symbol = {name, entry.st_value, entry.st_size, static_cast<unsigned char>(ELF64_ST_TYPE(entry.st_info))};
    return true;
}

bool ElfImageFindSymbol(const ELF_IMAGE* image, const char* name, uint64_t* value) {
    const uint64_t count = ElfImageSymbolCount(image);
    for (uint64_t i = 0; i < count; ++i) {
        ELF_SYMBOL symbol;
        // Entries with unreadable names are skipped, and value stays untouched when nothing
        // matches.
        if (ElfImageSymbol(image, i, &symbol) && strcmp(symbol.name, name) == 0) {
            *value = symbol.value;
            return true;
        }
    }
    return false;
}
